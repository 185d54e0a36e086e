// velloro-process-list — prints the process table as the platform library reads it:
// "pid ppid pgid started_at_micros executable", one process a line. With process ids as
// arguments it prints only those (a script can learn a process's identity this way).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "velloro/platform/process.hpp"
#include "velloro/platform/paths.hpp"

namespace vp = velloro::platform;

namespace {

void print(const vp::ProcessSnapshot& s) {
    fmt::print("{} {} {} {} {}\n", s.pid, s.parent_pid, s.process_group, s.started_at_micros,
               vp::display_path(s.executable));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        int status = 0;
        for (int i = 1; i < argc; ++i) {
            char* end = nullptr;
            unsigned long long pid = std::strtoull(argv[i], &end, 10);
            if (!*argv[i] || *end || pid > 0xffffffffull) {
                fmt::print(stderr, "velloro-process-list: not a process id: {}\n", argv[i]);
                return 2;
            }
            auto s = vp::process_snapshot(static_cast<std::uint32_t>(pid));
            if (s) {
                print(*s);
            } else {
                fmt::print(stderr, "velloro-process-list: {}\n", s.error().display());
                status = 1;
            }
        }
        return status;
    }
    auto all = vp::process_snapshots();
    if (!all) {
        fmt::print(stderr, "velloro-process-list: {}\n", all.error().display());
        return 1;
    }
    fmt::print("PID PPID PGID STARTED_AT_MICROS EXECUTABLE\n");
    for (const auto& s : *all) print(s);
    return 0;
}
