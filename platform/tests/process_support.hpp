// process_support.hpp — real processes for the process tests: started, read from, reaped.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "linux/proc.hpp"
#include "temp_files.hpp"
#include "velloro/platform/command.hpp"

// Orphans of a test come back to the test process, which reaps them (PID 1 here does not).
inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

[[gnu::noinline]] inline velloro::platform::Child start(const velloro::platform::Command& c) {
    auto r = c.spawn();
    if (!r) {
        ADD_FAILURE() << r.error().display();
        std::abort();
    }
    return std::move(*r);
}

// One line from a pipe, or "" after the deadline.
inline std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

inline std::uint32_t read_pid(int fd) {
    std::string line = read_line(fd);
    return line.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(line));
}

// Waits for a child (or an orphan handed to this subreaper); its wait status, or -1.
inline int reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // Not (yet) ours: an orphan reaches this subreaper only once its parent is gone.
        if (r < 0 && !std::filesystem::exists("/proc/" + std::to_string(pid))) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// Kills the given processes and waits until each is gone from the process table, reaping those
// that are (or, as orphans of this subreaper, become) children of the test.
inline void kill_and_reap(std::initializer_list<std::uint32_t> pids) {
    for (auto pid : pids)
        if (pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (auto pid : pids) {
        if (!pid) continue;
        auto entry = "/proc/" + std::to_string(pid);
        while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline) {
            int status;
            ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

inline bool alive(std::uint32_t pid) {
    // From the stat data: a zombie is gone, a process whose executable is hidden is not.
    const std::string stat = velloro::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 3, ") Z") != 0;
}

// The signal that ended the child within the limit; nothing when it exited or still runs then.
inline std::optional<int> ending_signal(velloro::platform::Child& child,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto status = child.wait_for(limit);
    if (!status || !*status) return std::nullopt;
    return (*status)->signal();
}

// A process that makes itself non-dumpable, so that an ordinary user cannot read its executable
// (root still can); it prints its id once it is.
inline velloro::platform::Command hidden_process(unsigned seconds = 300) {
    return velloro::platform::Command(VELLORO_TEST_HIDDEN_PROCESS)
        .arg(std::to_string(seconds))
        .stdout_mode(velloro::platform::Stdio::Piped);
}

// Its executable as the process table shows it to this user: empty where it is hidden.
inline std::filesystem::path hidden_process_as_shown() {
    return ::geteuid() == 0 ? std::filesystem::canonical(VELLORO_TEST_HIDDEN_PROCESS) : std::filesystem::path();
}

// Waits until `pred` holds or the limit passes.
template <class F> bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// The boot time moved by `seconds` while it lives, as a process started after a clock step sees
// it: every start time it computes moves by as many whole seconds.
struct MovedBootTime {
    explicit MovedBootTime(std::int64_t seconds) {
        velloro::platform::linux_proc::supply_boot_time(
            velloro::platform::linux_proc::boot_time_seconds() + static_cast<std::uint64_t>(seconds));
    }
    MovedBootTime(const MovedBootTime&) = delete;
    MovedBootTime& operator=(const MovedBootTime&) = delete;
    ~MovedBootTime() { velloro::platform::linux_proc::supply_boot_time(std::nullopt); }
};
