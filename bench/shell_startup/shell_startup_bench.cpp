// Start-up to the first page's load-finished, and total memory (PSS of the program and its WebKit
// processes), of velloro-shell (with a stored frame and zoom level to restore) against the floor
// program, alternating the two in each round.
// Usage (with a display, e.g. under scripts/harness): shell_startup_bench [rounds] [settle-ms]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <velloro/platform/command.hpp>
#include <velloro/platform/fd_io.hpp>
#include <velloro/platform/process.hpp>

namespace vp = velloro::platform;

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Reads stdout until "load-finished <ns>" or the deadline.
std::optional<long long> wait_for_load(int fd, std::chrono::seconds limit) {
    std::string buffer;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        auto n = velloro::platform::fd_io::read_some(fd, chunk, sizeof chunk);
        if (!n || *n == 0) return std::nullopt;
        buffer.append(chunk, *n);
        const auto at = buffer.find("load-finished ");
        const auto eol = at == std::string::npos ? std::string::npos : buffer.find('\n', at);
        if (eol != std::string::npos) return std::stoll(buffer.substr(at + 14, eol - at - 14));
    }
    return std::nullopt;
}

long pss_kib(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    return 0;
}

// The process and everything below it.
std::vector<std::uint32_t> tree(std::uint32_t root) {
    std::vector<std::uint32_t> members{root};
    auto all = vp::process_snapshots();
    if (!all) return members;
    for (std::size_t i = 0; i < members.size(); ++i)
        for (const auto& s : *all)
            if (s.parent_pid == members[i] && s.pid != members[i]) members.push_back(s.pid);
    return members;
}

struct Sample {
    double startup_ms = 0;
    double pss_mib = 0;
    std::size_t processes = 0;
};

std::optional<Sample> measure(const std::string& name, vp::Command command, int settle_ms) {
    const long long started = monotonic_ns();
    auto child = command.stdout_mode(vp::Stdio::Piped).stderr_mode(vp::Stdio::Null).spawn();
    if (!child) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), child.error().display().c_str());
        return std::nullopt;
    }
    auto loaded = wait_for_load(child->stdout_pipe().get(), std::chrono::seconds(60));
    std::optional<Sample> sample;
    if (loaded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        Sample s;
        s.startup_ms = static_cast<double>(*loaded - started) / 1e6;
        for (auto pid : tree(static_cast<std::uint32_t>(child->id()))) {
            s.pss_mib += static_cast<double>(pss_kib(pid)) / 1024.0;
            ++s.processes;
        }
        sample = s;
    } else {
        std::fprintf(stderr, "%s: no load-finished\n", name.c_str());
    }
    const auto members = tree(static_cast<std::uint32_t>(child->id()));
    ::kill(child->id(), SIGTERM);
    if (auto done = child->wait_for(std::chrono::seconds(10)); !done || !*done) {
        (void)child->kill();
        (void)child->wait();
    }
    for (auto pid : members)  // WebKit helpers end with their UI process; make sure
        if (pid != static_cast<std::uint32_t>(child->id())) ::kill(static_cast<pid_t>(pid), SIGKILL);
    return sample;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

std::string temp_dir() {
    std::string tmpl = "/tmp/velloro-startup-bench.XXXXXX";
    return ::mkdtemp(tmpl.data());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int settle_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "shell_startup_bench needs a display (run it under scripts/harness)\n");
        return 2;
    }
    std::map<std::string, std::vector<Sample>> samples;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool floor_first = round % 2 == 0;
            const bool floor = (k == 0) == floor_first;
            const std::string dir = temp_dir();
            vp::Command command(floor ? WEBKIT_FLOOR : SHELL_PROBE);
            if (floor) command.arg(dir + "/webview");
            else {
                // A user's settings in place: the frame to restore and a zoom level to apply.
                std::filesystem::create_directories(dir + "/data");
                std::ofstream(dir + "/data/main-window-state.json")
                    << R"({"x":120,"y":80,"width":1140,"height":800,"maximized":false,"fullscreen":false})";
                std::ofstream(dir + "/data/desktop-shell-zoom-v1.json") << "{\"percent\":110}\n";
                command.args({"--data-dir", dir + "/data"});
            }
            const std::string name = floor ? "floor" : "velloro-shell";
            if (auto s = measure(name, std::move(command), settle_ms)) {
                std::printf("round %d %-13s start-up %7.1f ms  PSS %7.1f MiB in %zu processes\n", round + 1,
                            name.c_str(), s->startup_ms, s->pss_mib, s->processes);
                std::fflush(stdout);
                samples[name].push_back(*s);
            }
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    auto column = [&](const std::string& name, auto field) {
        std::vector<double> v;
        for (const auto& s : samples[name]) v.push_back(field(s));
        return median(v);
    };
    const double floor_ms = column("floor", [](const Sample& s) { return s.startup_ms; });
    const double shell_ms = column("velloro-shell", [](const Sample& s) { return s.startup_ms; });
    const double floor_mib = column("floor", [](const Sample& s) { return s.pss_mib; });
    const double shell_mib = column("velloro-shell", [](const Sample& s) { return s.pss_mib; });
    std::printf("median start-up: floor %.1f ms, velloro-shell %.1f ms, ratio %.2f (target <= 1.30)\n", floor_ms,
                shell_ms, floor_ms > 0 ? shell_ms / floor_ms : 0);
    std::printf("median PSS:      floor %.1f MiB, velloro-shell %.1f MiB, ratio %.2f (target <= 1.20)\n", floor_mib,
                shell_mib, floor_mib > 0 ? shell_mib / floor_mib : 0);
    return 0;
}
