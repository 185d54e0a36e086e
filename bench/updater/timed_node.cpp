// updater-bench-node — Node.js as the benchmarked updater runs it: runs /usr/bin/node with the same
// arguments and environment and appends "node START_NS END_NS" (realtime clock) to $TIMED_NODE_LOG.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

long long now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int, char** argv) {
    const long long start = now_ns();
    argv[0] = const_cast<char*>("/usr/bin/node");
    pid_t child = 0;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return 127;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (const char* log = std::getenv("TIMED_NODE_LOG")) {
        const std::string line = "node " + std::to_string(start) + " " + std::to_string(now_ns()) + "\n";
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
