// shim_bench — three figures of velloro-shim, each against its direct counterpart in the same run,
// measured over several rounds (the median of the rounds counts, the rounds' range is the spread):
//   1. exec path: the shim replaced by a stand-in CLI that exits at once (found, as on every exec
//      path, through the official app's bundle), against the stand-in run directly; the added time
//      at the median (target under 1 ms), beside what one extra exec (env) adds on the same machine,
//      as wall time and as the CPU time the processes used (which waiting for a busy machine's
//      processors does not inflate). With another shim named, it runs in the same interleaving
//      (before and after a change, side by side);
//   2. throughput: 1 GiB through a supervised run's stdin, child and stdout, against the same bytes
//      through cat alone (throughput ratio; target at least 0.95);
//   3. latency: one line echoed back through a supervised run, against the same child run
//      directly (median round-trip ratio; target at most 2.5).
// Usage: shim_bench [rounds] [mebibytes, 0: the exec path alone] [another velloro-shim]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_files.hpp"
#include "velloro/platform/fd_io.hpp"

namespace fs = std::filesystem;
namespace fd_io = velloro::platform::fd_io;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path shim = VELLORO_SHIM_PATH;
const fs::path codex = fs::path(STANDIN_BIN_DIR) / "codex";

struct Proc {
    pid_t pid = -1;
    int in = -1, out = -1;
};

// Starts argv with `env` (NAME=value), stdin and stdout piped when asked, stderr to /dev/null.
Proc start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes) {
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> a, e;
    std::vector<std::string> av = argv, ev = env;
    for (auto& s : av) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : ev) e.push_back(s.data());
    e.push_back(nullptr);
    Proc p;
    if (posix_spawn(&p.pid, av[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
        ::close(in[0]);
        ::close(out[1]);
        p.in = in[1];
        p.out = out[0];
    }
    return p;
}

// Waits for the process; the CPU seconds it used (user and system).
double finish(Proc& p) {
    if (p.in >= 0) ::close(p.in);
    if (p.out >= 0) ::close(p.out);
    int status = 0;
    rusage usage{};
    ::wait4(p.pid, &status, 0, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> base_env() {
    std::vector<std::string> e;
    for (const char* name : {"PATH", "HOME"})
        if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    return e;
}

// Writes `total` bytes into p.in while reading p.out; the seconds until the last byte came back.
double pump_through(Proc& p, std::size_t total) {
    static std::string chunk(1 << 20, 'v');
    const auto t0 = Clock::now();
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t n = std::min(chunk.size(), total - sent);
            if (!fd_io::write_all(p.in, std::string_view(chunk).substr(0, n))) break;
            sent += n;
        }
        ::close(p.in);
        p.in = -1;
    });
    std::vector<char> buffer(1 << 20);
    std::size_t got = 0;
    for (;;) {
        auto n = fd_io::read_some(p.out, buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        got += *n;
    }
    const double s = seconds_since(t0);
    writer.join();
    if (got != total) std::fprintf(stderr, "shim_bench: %zu of %zu bytes came back\n", got, total);
    return s;
}

// Median seconds for one line to come back.
double round_trips(Proc& p, int count) {
    std::vector<double> samples;
    const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    std::string echoed(line.size(), '\0');
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!fd_io::write_all(p.in, line) || !fd_io::read_exact(p.out, echoed.data(), echoed.size())) std::abort();
        samples.push_back(seconds_since(t0));
    }
    return median(samples);
}

// Median of each round's figure, with the rounds listed and their range.
double report_rounds(const char* what, const std::vector<double>& rounds, const char* unit, double scale) {
    std::printf("%s rounds:", what);
    for (double r : rounds) std::printf(" %.3f%s", r * scale, unit);
    const auto [low, high] = std::minmax_element(rounds.begin(), rounds.end());
    std::printf("  (spread %.3f to %.3f%s)\n", *low * scale, *high * scale, unit);
    return median(rounds);
}

// One command of the exec-path interleaving, and the medians of its runs in the current round.
struct Timed {
    std::vector<std::string> argv, env;
    std::vector<double> wall, cpu;
    void run() {
        const auto t0 = Clock::now();
        Proc p = start(argv, env, false);
        cpu.push_back(finish(p));
        wall.push_back(seconds_since(t0));
    }
    std::pair<double, double> round_medians() {
        std::pair<double, double> m{median(wall), median(cpu)};
        wall.clear();
        cpu.clear();
        return m;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const fs::path other_shim = argc > 3 ? fs::path(argv[3]) : fs::path();
    const int runs = 101;  // exec-path runs per round
    ::signal(SIGPIPE, SIG_IGN);

    // 1. The shim replaces itself with a CLI that exits at once: nothing of the product is configured,
    //    so it finds the desktop-managed CLI in the bundle and becomes it. Added time = the shim's
    //    median minus the direct median, all commands interleaved run by run.
    const velloro::testing::TempDir dir("velloro-shim-bench");
    const fs::path bundle = dir.path() / "Codex.app";
    if (std::system(("sh " + (fs::path(STANDIN_BIN_DIR) / "make-codex-app").native() + " " + bundle.native()).c_str()) != 0)
        return 1;
    const fs::path managed = bundle / "Contents/Resources/codex";
    auto through = [&](const fs::path& program) {
        auto env = base_env();
        env.push_back("CODEX_CLI_PATH=" + program.native());
        env.push_back("VELLORO_INSTALL_ROOT=" + bundle.native());
        return Timed{{program.native(), "app-server"}, env, {}, {}};
    };
    std::vector<Timed> commands{
        Timed{{managed.native(), "app-server"}, base_env(), {}, {}},
        Timed{{"/usr/bin/env", managed.native(), "app-server"}, base_env(), {}, {}},
        through(shim),
    };
    if (!other_shim.empty()) commands.push_back(through(other_shim));
    const char* names[] = {"direct", "one extra exec (env)", "exec path", "exec path of the other shim"};
    // Per command after the direct run: the added wall and CPU time of each round.
    std::vector<std::vector<double>> added_wall(commands.size()), added_cpu(commands.size());
    double direct_ms = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < runs; ++i)
            for (auto& c : commands) c.run();
        const auto [direct_wall, direct_cpu] = commands[0].round_medians();
        direct_ms = direct_wall * 1e3;
        for (std::size_t c = 1; c < commands.size(); ++c) {
            const auto [wall, cpu] = commands[c].round_medians();
            added_wall[c].push_back(wall - direct_wall);
            added_cpu[c].push_back(cpu - direct_cpu);
        }
    }
    std::vector<std::pair<double, double>> added(commands.size());
    for (std::size_t c = 1; c < commands.size(); ++c) {
        added[c].first = report_rounds((std::string(names[c]) + " added time").c_str(), added_wall[c], " ms", 1e3);
        added[c].second = report_rounds((std::string(names[c]) + " added CPU time").c_str(), added_cpu[c], " ms", 1e3);
    }
    std::printf("exec path: direct run %.2f ms, added time at the median %.3f ms (target < 1 ms), CPU %.3f ms; "
                "one extra exec of env adds %.3f ms here, CPU %.3f ms\n",
                direct_ms, added[2].first * 1e3, added[2].second * 1e3, added[1].first * 1e3, added[1].second * 1e3);
    if (!other_shim.empty())
        std::printf("exec path of %s: added time at the median %.3f ms, CPU %.3f ms\n", other_shim.c_str(),
                    added[3].first * 1e3, added[3].second * 1e3);
    if (mib == 0) return 0;

    // 2. Throughput of a supervised run against cat, alternated round by round.
    const std::size_t total = mib << 20;
    auto echo = base_env();
    echo.push_back("CODEX_STANDIN_ECHO=1");
    auto supervised = echo;
    supervised.push_back("VELLORO_STOCK_CODEX_PATH=" + codex.native());
    std::vector<double> ratios;
    double cat_rate = 0, sup_rate = 0;
    for (int round = 0; round < rounds; ++round) {
        Proc cat = start({"/bin/cat"}, base_env(), true);
        const double cat_s = pump_through(cat, total);
        finish(cat);
        Proc sup = start({shim.native(), "exec"}, supervised, true);
        const double sup_s = pump_through(sup, total);
        finish(sup);
        ratios.push_back(cat_s / sup_s);
        cat_rate += static_cast<double>(mib) / cat_s / rounds;
        sup_rate += static_cast<double>(mib) / sup_s / rounds;
    }
    const double throughput_ratio = report_rounds("throughput ratio", ratios, "", 1);
    std::printf("throughput of %zu MiB: supervised %.0f MiB/s, cat %.0f MiB/s (means); median ratio %.3f (target >= 0.95)\n",
                mib, sup_rate, cat_rate, throughput_ratio);

    // 3. One line echoed back.
    const int lines = 20 * runs;
    Proc direct_echo = start({codex.native(), "exec"}, echo, true);
    const double direct_rt = round_trips(direct_echo, lines);
    finish(direct_echo);
    Proc shim_echo = start({shim.native(), "exec"}, supervised, true);
    const double shim_rt = round_trips(shim_echo, lines);
    finish(shim_echo);
    std::printf("round trip: supervised %.1f us, direct %.1f us, median ratio %.2f (target <= 2.5)\n", shim_rt * 1e6,
                direct_rt * 1e6, shim_rt / direct_rt);

    return 0;
}
