// updater_bench — velloro-updater's own overhead on a successful npm update from 0.49.0 to 0.49.1
// (desktop target, services restored, desktop program relaunched), in rounds of a fresh installation
// each. The overhead is the wall time of `velloro-updater apply` minus the time spent on what runs
// outside it, on its critical path:
//   - every Node.js run (npm's queries and the installation), timed by a wrapper in place of Node.js;
//   - every launcher command (stop-for-update, launch, app), timed by the launcher stand-in;
//   - the services and the desktop program coming up after their launcher command: until the last of
//     their records (descriptor, Host Runtime, Web service; desktop program) was written;
//   - the launcher process ending, from the "waiting-for-exit" record to its end.
// Overlapping intervals count once. What remains is the updater's own work and its polling (100 ms
// passes while it waits). Target: a median under 250 ms.
// Usage: updater_bench [rounds]   (default 7)
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "updater_program_support.hpp"

using namespace updatertest;

namespace {

using Interval = std::pair<long long, long long>;  // realtime ns

long long now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long long modified_ns(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// "NAME START END" lines.
std::vector<std::pair<std::string, Interval>> read_times(const fs::path& file) {
    std::vector<std::pair<std::string, Interval>> out;
    std::ifstream in(file);
    std::string name;
    long long start = 0, end = 0;
    while (in >> name >> start >> end) out.push_back({name, {start, end}});
    return out;
}

long long union_length(std::vector<Interval> intervals) {
    std::sort(intervals.begin(), intervals.end());
    long long total = 0, open = 0, close = 0;
    bool any = false;
    for (auto [s, e] : intervals) {
        if (any && s <= close) {
            close = std::max(close, e);
            continue;
        }
        if (any) total += close - open;
        open = s, close = e, any = true;
    }
    if (any) total += close - open;
    return total;
}

struct Round {
    double wall_ms, npm_ms, launcher_ms, outside_ms, overhead_ms;
};

std::optional<Round> one_round() {
    NpmUpdate u;
    u.start_old_installation();
    const fs::path launcher_times = u.dir.path() / "launcher-times", node_times = u.dir.path() / "node-times";
    ScopedEnv launcher_env("STANDIN_VELLORO_TIMES", launcher_times.string());
    ScopedEnv node_env("TIMED_NODE_LOG", node_times.string());
    u.request["installation"]["node_path"] = TIMED_NODE;
    u.start_launcher_process();
    u.write_request();

    Interval launcher_exit{0, 0};
    PhaseWatcher watcher(u.status, [&](const std::string& phase) {
        if (phase != "waiting-for-exit") return;
        launcher_exit.first = modified_ns(u.status);
        u.end_launcher_process();
        launcher_exit.second = now_ns();
    });
    velloro::platform::UniqueFd fd;
    auto command = updater_command({"apply", "--request", u.request_file.string()}, u.dir.path() / "stderr", fd);
    const long long start = now_ns();
    auto child = command.spawn();
    fd.reset();
    if (!child) return std::nullopt;
    auto status = child->wait();
    const long long end = now_ns();
    watcher.stop();
    if (!status || !status->success()) {
        std::fprintf(stderr, "the update failed:\n%s", read_text(u.dir.path() / "stderr").c_str());
        return std::nullopt;
    }

    std::vector<Interval> npm, launcher_runs, outside = {launcher_exit};
    for (const auto& [name, interval] : read_times(node_times)) npm.push_back(interval);
    for (auto [name, interval] : read_times(launcher_times)) {
        if (interval.first < start) continue;  // the installation started before the update
        launcher_runs.push_back(interval);
        if (name == "launch")
            for (const char* record : {"desktop-runtime.json", "shared-host-ready.json", "web-service-ready.json"})
                interval.second = std::max(interval.second, modified_ns(u.data / record));
        if (name == "app") interval.second = std::max(interval.second, modified_ns(u.data / "desktop-shell-ready.json"));
        outside.push_back(interval);
    }
    outside.insert(outside.end(), npm.begin(), npm.end());
    const double ms = 1e6;
    return Round{(end - start) / ms, union_length(npm) / ms, union_length(launcher_runs) / ms, union_length(outside) / ms,
                 (end - start - union_length(outside)) / ms};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    std::vector<Round> done;
    std::printf("%-6s %10s %10s %12s %12s %12s\n", "round", "wall ms", "npm ms", "launcher ms", "outside ms", "overhead ms");
    for (int i = 0; i < rounds; ++i) {
        auto r = one_round();
        if (!r) return 1;
        done.push_back(*r);
        std::printf("%-6d %10.1f %10.1f %12.1f %12.1f %12.1f\n", i + 1, r->wall_ms, r->npm_ms, r->launcher_ms, r->outside_ms,
                    r->overhead_ms);
    }
    auto column = [&](double Round::*field) {
        std::vector<double> v;
        for (const auto& r : done) v.push_back(r.*field);
        return v;
    };
    const auto overhead = column(&Round::overhead_ms);
    std::printf("median %10.1f %10.1f %12.1f %12.1f %12.1f\n", median(column(&Round::wall_ms)), median(column(&Round::npm_ms)),
                median(column(&Round::launcher_ms)), median(column(&Round::outside_ms)), median(overhead));
    std::printf("overhead min %.1f ms, max %.1f ms; target: median under 250 ms\n",
                *std::min_element(overhead.begin(), overhead.end()), *std::max_element(overhead.begin(), overhead.end()));
    return 0;
}
