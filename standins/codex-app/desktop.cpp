// codex-desktop — stands in for the official desktop app's main executable (and its helper
// processes): `Codex <program> [args...]` runs the program as its child with the same standard
// streams and environment, stays its parent until it ends, and exits with its status (128+N for
// a signal). Its id goes to DESKTOP_STANDIN_PIDFILE when that is set.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velloro/platform/fd_io.hpp"

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: Codex <program> [args...]\n");
        return 2;
    }
    if (const char* file = std::getenv("DESKTOP_STANDIN_PIDFILE"); file && *file) {
        velloro::platform::UniqueFd fd(::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd) (void)velloro::platform::fd_io::write_all(fd.get(), std::to_string(::getpid()));
    }
    pid_t child = 0;
    if (int e = ::posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, environ); e != 0) {
        std::fprintf(stderr, "Codex: cannot start %s: %d\n", argv[1], e);
        return 127;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
