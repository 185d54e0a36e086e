// process_list_bench — lists every process with process_snapshots and with
// `ps -e -o pid=,ppid=,pgid=,lstart=,args=`, side by side, while it keeps more and more idle
// processes running (500 at least), and reports wall time and peak memory of each.
//
//   process_list_bench [--counts 500,1000,2000] [--rounds 15]
//
// Peak memory is read in fresh processes: a child started by posix_spawn shares this large
// process's memory until it execs, and the kernel would charge that to the child's peak.
// "--list-once" lists in-process and prints its own VmHWM; "--rusage PROG ARGS..." forks a
// child (from a small process) and prints the child's peak RSS, less this helper's floor.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velloro/platform/command.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/process.hpp"

namespace vp = velloro::platform;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr const char* ps_format = "pid=,ppid=,pgid=,lstart=,args=";

struct Run {
    double millis;
    std::size_t lines;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs a listing program to its end, draining its output; wall time and its own peak RSS.
Run run_listing(vp::Command command) {
    command.stdout_mode(vp::Stdio::Piped).stderr_mode(vp::Stdio::Null).stdin_mode(vp::Stdio::Null);
    auto begin = clock_type::now();
    auto child = command.spawn();
    if (!child) {
        fmt::print(stderr, "cannot start {}: {}\n", command.program(), child.error().display());
        std::exit(1);
    }
    std::size_t lines = 0;
    char buffer[65536];
    for (;;) {
        auto got = vp::fd_io::read_some(child->stdout_pipe().get(), buffer, sizeof buffer);
        if (!got || *got == 0) break;
        lines += static_cast<std::size_t>(std::count(buffer, buffer + *got, '\n'));
    }
    (void)child->wait();
    double millis = std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
    return {millis, lines};
}

long own_peak_kib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

int list_once() {
    auto all = vp::process_snapshots();
    if (!all) return 1;
    fmt::print("{}\n", own_peak_kib());
    return 0;
}

int rusage_of(char** argv) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    fmt::print("{}\n", usage.ru_maxrss);
    return 0;
}

// The first line a helper run of this program prints, as a number.
long helper_number(const std::vector<std::string>& args) {
    auto out = vp::Command("/proc/self/exe").args(args).output();
    if (!out || !out->status.success()) return -1;
    return std::atol(out->stdout_bytes.c_str());
}

std::vector<int> parse_counts(const std::string& text) {
    std::vector<int> counts;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        counts.push_back(std::stoi(text.substr(at, end - at)));
        at = end + 1;
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--list-once") return list_once();
    if (argc >= 3 && std::string(argv[1]) == "--rusage") return rusage_of(argv + 2);
    std::vector<int> counts = {500, 1000, 2000};
    int rounds = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--counts") counts = parse_counts(argv[i + 1]);
        else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::sort(counts.begin(), counts.end());

    std::vector<vp::Child> idle;
    auto cleanup = [&] {
        for (auto& c : idle) (void)c.kill();
        for (auto& c : idle) (void)c.wait();
    };
    fmt::print("{:>7} {:>6} | {:>10} {:>10} {:>10} | {:>9} {:>9} {:>9} {:>9} | {:>8} {:>8}\n", "idle", "listed",
               "snapshots", "lister", "ps -e", "snapshots", "lister", "ps", "floor", "ratio", "ratio");
    fmt::print("{:>7} {:>6} | {:>10} {:>10} {:>10} | {:>9} {:>9} {:>9} {:>9} | {:>8} {:>8}\n", "procs", "procs",
               "median ms", "median ms", "median ms", "VmHWM KiB", "peak KiB", "peak KiB", "KiB", "in-proc", "process");
    for (int target : counts) {
        while (static_cast<int>(idle.size()) < target) {
            auto c = vp::Command("sleep")
                         .arg("600")
                         .stdin_mode(vp::Stdio::Null)
                         .stdout_mode(vp::Stdio::Null)
                         .stderr_mode(vp::Stdio::Null)
                         .spawn();
            if (!c) {
                fmt::print(stderr, "cannot start an idle process: {}\n", c.error().display());
                cleanup();
                return 1;
            }
            idle.push_back(std::move(*c));
        }
        std::vector<double> in_process, lister, ps;
        std::size_t listed = 0;
        for (int r = 0; r < rounds; ++r) {
            // Alternating, so that neither side profits from a warmer cache.
            auto begin = clock_type::now();
            auto all = vp::process_snapshots();
            in_process.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - begin).count());
            if (all) listed = all->size();

            lister.push_back(run_listing(vp::Command(PROCESS_LIST_TOOL)).millis);
            ps.push_back(run_listing(vp::Command("ps").args({"-e", "-o", ps_format})).millis);
        }
        long snapshots_peak = helper_number({"--list-once"});
        long lister_peak = helper_number({"--rusage", PROCESS_LIST_TOOL});
        long ps_peak = helper_number({"--rusage", "ps", "-e", "-o", ps_format});
        long floor = helper_number({"--rusage", "true"});
        double ps_ms = median(ps);
        fmt::print("{:>7} {:>6} | {:>10.2f} {:>10.2f} {:>10.2f} | {:>9} {:>9} {:>9} {:>9} | {:>8.3f} {:>8.3f}\n",
                   target, listed, median(in_process), median(lister), ps_ms, snapshots_peak, lister_peak, ps_peak,
                   floor, median(in_process) / ps_ms, median(lister) / ps_ms);
        std::fflush(stdout);
    }
    cleanup();
    return 0;
}
