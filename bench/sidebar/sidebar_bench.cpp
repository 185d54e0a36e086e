// The sidebar browser of velloro-shell, started against the stand-in launcher and Web service, with the
// panes' pages served by a loopback server of the bench's own:
// - opening and showing a pane, from the page's command to the pane's first load-finished as the page
//   hears it, against a bare second WebKitGTK webview in the floor program (sidebar_floor: from its
//   creation to its load-finished), round by round, the median of the rounds after the first;
// - the memory (PSS and USS of velloro-shell and its WebKit processes, each the median of five samples)
//   before the first pane, with eight panes open, and after a new page of window "main" has closed them.
// Usage (with a display, e.g. under scripts/harness): sidebar_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <velloro/platform/process_tree.hpp>

#include "http_server.hpp"
#include "program.hpp"

namespace vp = velloro::platform;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* label = "bench";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One process's memory in KiB: PSS (its share of every page it maps) and USS (the pages only it maps).
// Other programs' WebKit processes on the machine change the PSS of the shared libraries; the USS is
// the process's own whatever runs beside it.
struct Usage {
    long pss = 0;
    long uss = 0;
};

Usage usage_of(std::uint32_t pid) {
    Usage u;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        auto value = [&](std::size_t at) { return std::strtol(line.c_str() + at, nullptr, 10); };
        if (line.rfind("Pss:", 0) == 0) u.pss = value(4);
        else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) u.uss += value(14);
    }
    return u;
}

struct Memory {
    double pss_mib = 0;
    double uss_mib = 0;
    std::size_t processes = 0;
    std::map<std::string, double> pss_by_program;  // MiB
    std::string programs() const {
        std::string out;
        for (const auto& [name, mib] : pss_by_program) out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", name, mib);
        return out;
    }
};

// The program and every process below it, once.
Memory sample(std::uint32_t pid) {
    Memory m;
    auto root = vp::process_snapshot(pid);
    if (!root) return m;
    auto tree = vp::ObservedProcessTree::new_with_process_group(*root, std::nullopt, std::nullopt);
    auto members = tree.observe();
    if (!members) return m;
    for (const auto& p : *members) {
        const Usage u = usage_of(p.pid);
        m.pss_mib += static_cast<double>(u.pss) / 1024.0;
        m.uss_mib += static_cast<double>(u.uss) / 1024.0;
        m.pss_by_program[p.executable.filename().string()] += static_cast<double>(u.pss) / 1024.0;
        ++m.processes;
    }
    return m;
}

// The sample of median PSS among five taken a second apart.
Memory memory_of(std::uint32_t pid) {
    std::vector<Memory> samples;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) std::this_thread::sleep_for(1s);
        samples.push_back(sample(pid));
    }
    std::sort(samples.begin(), samples.end(), [](const Memory& a, const Memory& b) { return a.pss_mib < b.pss_mib; });
    Memory m = samples[2];
    std::vector<double> uss;
    for (const auto& s : samples) uss.push_back(s.uss_mib);
    m.uss_mib = median(uss);
    return m;
}

class Shell {
public:
    explicit Shell(fs::path dir) : dir_(std::move(dir)) {}
    ~Shell() { shell_program::stop_program_and_service(child_, data()); }

    fs::path data() const { return dir_ / "data"; }
    vp::Command command() const {
        return shell_program::command({"--data-dir", data().string(), "--route", "/?test=commands&poll=1&label=" + std::string(label)},
                                      {{"HOME", dir_.string()},
                                       {"TMPDIR", (dir_ / "tmp").string()},
                                       {"BROWSER", "/bin/true"},
                                       {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER}});
    }
    bool start() {
        fs::create_directories(dir_ / "tmp");
        auto child = command().stdout_mode(vp::Stdio::Null).stderr_mode(vp::Stdio::Null).spawn();
        if (!child) return false;
        child_.emplace(std::move(*child));
        port_ = shell_program::web_port(data(), 60s);
        return port_ != 0;
    }
    pid_t pid() const { return child_->id(); }

    std::vector<json> reports(std::string_view of) const {
        std::vector<json> out;
        for (const auto& r : shell_program::test_reports(port_))
            if (r.value("label", "") == label && (r.value("event", "") == of || r.value("command", "") == of))
                out.push_back(r);
        return out;
    }
    // Waits until there are `n` reports of `of`; the last one.
    std::optional<json> nth(std::string_view of, std::size_t n) const {
        std::vector<json> found;
        if (!shell_program::wait_until([&] { return (found = reports(of)).size() >= n; }, 120s)) return std::nullopt;
        return found[n - 1];
    }
    bool queue(const json& calls) const {
        return shell_program::http_post(port_, "/api/test/calls?label=" + std::string(label), calls.dump());
    }

private:
    fs::path dir_;
    std::optional<vp::Child> child_;
    int port_ = 0;
};

json timed_ensure(const std::string& tab, const std::string& url, int x) {
    return {"__timed",
            {{"command", "sidebar_browser_ensure"},
             {"args", {{"tabId", tab}, {"bounds", {{"x", x}, {"y", 60}, {"width", 400}, {"height", 600}, {"visible", true}}}, {"url", url}}},
             {"until", {{"tabId", tab}, {"kind", "state"}, {"loading", false}}}}};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "sidebar_bench needs a display (run it under scripts/harness)\n");
        return 2;
    }
    HttpServer panes;
    panes.route("/pane.html", "<!doctype html><title>Pane</title><style>body{font:14px sans-serif;margin:16px}</style>"
                              "<h1>A pane</h1><p>An ordinary page of a few lines, with a link to <a href=\"/other\">another</a>.</p>");
    panes.route("/main.html", "<!doctype html><title>Main</title><p>The floor's own first page.</p>");
    const std::string pane_url = panes.url("/pane.html");
    shell_program::TempDir dir;

    // The floor, alone.
    vp::Command floor(SIDEBAR_FLOOR);
    floor.args({panes.url("/main.html"), pane_url, std::to_string(rounds), (dir.path() / "floor-store").string()})
        .env("HOME", dir.path().string())
        .stdout_mode(vp::Stdio::Piped)
        .stderr_mode(vp::Stdio::Null);
    auto floor_out = floor.output();
    std::vector<double> floor_ms;
    if (floor_out) {
        std::istringstream in(floor_out->stdout_bytes);
        for (std::string word; in >> word;)
            if (word == "round") {
                double ms = 0;
                in >> ms;
                floor_ms.push_back(ms);
            }
    }
    if (floor_ms.size() != static_cast<std::size_t>(rounds)) {
        std::fprintf(stderr, "sidebar_floor gave %zu rounds of %d\n", floor_ms.size(), rounds);
        return 1;
    }

    Shell shell(dir.path());
    if (!shell.start() || !shell.nth("loaded", 1)) {
        std::fprintf(stderr, "velloro-shell did not show the test page\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);

    // Memory: before the first pane, with eight, and after a new page closed them.
    const Memory before = memory_of(static_cast<std::uint32_t>(shell.pid()));
    json eight = json::array();
    for (int i = 0; i < 8; ++i) eight.push_back(timed_ensure("m" + std::to_string(i), pane_url, 20 + 90 * i));
    if (!shell.queue(eight) || !shell.nth("__timed", 8)) {
        std::fprintf(stderr, "the eight panes did not load\n");
        return 1;
    }
    for (const auto& r : shell.reports("__timed"))
        if (!r.value("ok", false)) {
            std::fprintf(stderr, "a pane failed: %s\n", r.dump().c_str());
            return 1;
        }
    std::this_thread::sleep_for(2s);
    const Memory with_eight = memory_of(static_cast<std::uint32_t>(shell.pid()));
    // A second start's route loads the Web UI again, which closes every pane.
    auto second = shell.command().stdout_mode(vp::Stdio::Null).stderr_mode(vp::Stdio::Null).output();
    if (!second || !shell.nth("loaded", 2)) {
        std::fprintf(stderr, "the Web UI did not load again\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);
    const Memory after = memory_of(static_cast<std::uint32_t>(shell.pid()));

    // Opening and showing: one pane a round, closed before the next.
    std::vector<double> shell_ms;
    for (int i = 0; i < rounds; ++i) {
        const std::string tab = "r" + std::to_string(i);
        if (!shell.queue(json::array({timed_ensure(tab, pane_url, 700), {"sidebar_browser_close", {{"tabId", tab}}}}))) return 1;
        auto r = shell.nth("__timed", 9 + static_cast<std::size_t>(i));
        if (!r || !r->value("ok", false)) {
            std::fprintf(stderr, "round %d: %s\n", i + 1, r ? r->dump().c_str() : "no answer");
            return 1;
        }
        shell_ms.push_back(r->at("ms").get<double>());
        std::this_thread::sleep_for(300ms);
    }

    for (int i = 0; i < rounds; ++i)
        std::printf("round %2d  velloro-shell %7.1f ms  floor %7.1f ms\n", i + 1, shell_ms[i], floor_ms[i]);
    const double shell_median = median({shell_ms.begin() + 1, shell_ms.end()});
    const double floor_median = median({floor_ms.begin() + 1, floor_ms.end()});
    std::printf("open and show a pane to its first load-finished, median of rounds 2-%d: velloro-shell %.1f ms, floor %.1f ms, "
                "ratio %.2f (target <= 1.30)\n",
                rounds, shell_median, floor_median, shell_median / floor_median);
    std::printf("memory of velloro-shell and its WebKit processes, before the first pane / with eight panes / after close-all:\n");
    std::printf("  PSS %.1f / %.1f / %.1f MiB: after close-all %+.1f %% of before (target within 10 %%)\n", before.pss_mib,
                with_eight.pss_mib, after.pss_mib, (after.pss_mib / before.pss_mib - 1) * 100);
    std::printf("  USS %.1f / %.1f / %.1f MiB: after close-all %+.1f %% of before (target within 10 %%)\n", before.uss_mib,
                with_eight.uss_mib, after.uss_mib, (after.uss_mib / before.uss_mib - 1) * 100);
    std::printf("  processes %zu / %zu / %zu; PSS by program:\n    before: %s\n    with eight: %s\n    after: %s\n",
                before.processes, with_eight.processes, after.processes, before.programs().c_str(),
                with_eight.programs().c_str(), after.programs().c_str());
    return 0;
}
