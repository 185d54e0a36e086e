/*
 * Lets a caller sleep until a watched process ends, a file is finished or moved into a watched
 * directory, or the time runs out. Processes and directories are registered first, and pause then
 * polls their descriptors together. A watch that cannot be set up is dropped silently, so the wait
 * falls back to the time limit.
 */
#include "velloro/platform/updater/wakeup.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace velloro::platform::updater {

void Wakeup::watch_process(pid_t pid) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd) processes_.push_back(std::move(fd));
}

void Wakeup::watch_directory(const std::filesystem::path& directory) {
    if (!changes_) changes_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (changes_) (void)::inotify_add_watch(changes_.get(), directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
}

void Wakeup::pause(std::chrono::nanoseconds at_most) {
    using namespace std::chrono;
    std::vector<pollfd> fds;
    if (changes_) fds.push_back({changes_.get(), POLLIN, 0});
    for (const auto& p : processes_) fds.push_back({p.get(), POLLIN, 0});
    if (fds.empty()) {
        std::this_thread::sleep_for(at_most);
        return;
    }
    const auto deadline = steady_clock::now() + at_most;
    for (;;) {
        // Recomputed after each EINTR so signals cannot extend the wait; rounding up keeps a
        // remainder of 0.4 ms from becoming a zero timeout.
        const auto left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return;
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        break;
    }
    if (changes_) {
        alignas(inotify_event) char events[4096];
        // Empties the queue, or the next pause would return at once for old events; IN_NONBLOCK is
        // what ends this loop.
        while (::read(changes_.get(), events, sizeof events) > 0) {
        }
    }
    // An ended process stays readable: it has woken its one pause.
    std::erase_if(processes_, [&](const UniqueFd& p) {
        for (const auto& f : fds)
            if (f.fd == p.get()) return (f.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return false;
    });
}

}  // namespace velloro::platform::updater
