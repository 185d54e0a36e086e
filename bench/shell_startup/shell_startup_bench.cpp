// Start-up to the Web UI: the time from the spawn of a program to the load event of the Web UI page,
// which the stand-in Web service's page reports back to the service (each report stamped with its arrival
// on CLOCK_MONOTONIC), and the memory of the program's process tree once the page has loaded.
//
// Each round runs, in an order that turns from round to round:
//   floor          a bare GTK + WebKitGTK window loading the Web UI's login URL (service already up)
//   shell-warm     velloro-shell on a data directory whose Web service is already up (every velloro-shell
//                  starts with a stored frame and zoom level to restore)
//   shell-cold     velloro-shell on a new data directory: it starts the Web service through the launcher
//   shell-late     the same with the service's record a second late, so that the Web UI replaces a loading
//                  page that has finished (its start-up is not a target; its switch to the Web UI is shown)
//   chromium, surf, pywebview   the same URL in other webview programs, when they are installed
// Every program gets a new profile (data directory) in every round. For velloro-shell the bench also
// reports where the time goes: the launcher's `web` run, the service's start, its record, the pages of
// window "main" and the Web UI's first script.
// Usage (with a display, e.g. under scripts/harness): shell_startup_bench [rounds] [settle-ms]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#include <nlohmann/json.hpp>
#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/command.hpp>
#include <velloro/platform/fd_io.hpp>

#include "tree_memory.hpp"

namespace vp = velloro::platform;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

long long clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string read_text(const fs::path& p) {
    return vp::fd_io::read_file_bounded(p, vp::fd_io::unlimited, vp::fd_io::Links::Follow).value_or("");
}

std::vector<json> json_lines(const fs::path& p) {
    std::vector<json> out;
    std::istringstream in(read_text(p));
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

bool python_has_webview() {
    vp::Command c("/usr/bin/python3");
    c.args({"-c", "import webview"}).stdout_mode(vp::Stdio::Null).stderr_mode(vp::Stdio::Null);
    auto out = c.output();
    return out && out->status.success();
}

// The stand-in launcher, run with the data directory `dir`.
vp::Command launcher(const fs::path& dir, const fs::path& reports) {
    vp::Command c(STANDIN_LAUNCHER);
    c.env("VELLORO_DATA_DIR", dir.string()).env("STANDIN_WEB_REPORTS", reports.string());
    c.stdin_mode(vp::Stdio::Null).stdout_mode(vp::Stdio::Null).stderr_mode(vp::Stdio::Null);
    return c;
}

void stop_service(const fs::path& dir) {
    auto c = launcher(dir, "/dev/null");
    c.arg("stop");
    (void)c.output();
}

// The login URL of the service's record.
std::optional<std::string> service_record(const fs::path& dir) {
    try {
        return json::parse(read_text(dir / "web-service-ready.json")).at("loginUrl").get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> start_service(const fs::path& dir, const fs::path& reports) {
    auto c = launcher(dir, reports);
    c.args({"web", "--background"});
    if (auto out = c.output(); !out || !out->status.success()) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto s = service_record(dir)) return s;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The first report of `event` that arrived after `since` (CLOCK_MONOTONIC ns), at its arrival.
std::optional<long long> report_after(const fs::path& reports, const std::string& event, long long since) {
    for (const auto& r : json_lines(reports)) {
        if (r.value("event", "") != event) continue;
        const long long at = std::stoll(r.value("receivedNs", std::string("0")));
        if (at > since) return at;
    }
    return std::nullopt;
}

struct Sample {
    double startup_ms = 0;
    shell_startup::TreeMemory memory;
    std::map<std::string, double> marks;  // ms after the spawn
};

struct Case {
    std::string name;
    fs::path reports;                                  // where the Web UI's beacon lands
    std::function<vp::Command(const fs::path&)> make;  // the command, given a new profile directory
    std::function<void(const fs::path&, long long, long long, Sample&)> after;  // marks, then clean-up
    bool probe = false;                                // velloro-shell: stdout carries page events
};

// "page started|finished <ns> <url>" lines of the probe: the first of each kind of page.
void page_marks(const std::string& text, long long spawned, Sample& s) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string page, event, url;
        long long at = 0;
        if (!(words >> page >> event >> at >> url) || page != "page") continue;
        const std::string kind = url.rfind("http", 0) == 0                       ? "web-ui"
                                 : url.find("loading.html") != std::string::npos ? "loading"
                                                                                 : "other";
        const std::string key = kind + " " + event;
        if (!s.marks.contains(key)) s.marks[key] = static_cast<double>(at - spawned) / 1e6;
    }
}

std::optional<Sample> measure(const Case& c, const fs::path& profile, int settle_ms) {
    auto command = c.make(profile);
    command.stdin_mode(vp::Stdio::Null).stdout_mode(c.probe ? vp::Stdio::Piped : vp::Stdio::Null).stderr_mode(vp::Stdio::Null);
    const long long spawned = clock_ns(CLOCK_MONOTONIC), spawned_real = clock_ns(CLOCK_REALTIME);
    auto child = command.spawn();
    if (!child) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), child.error().display().c_str());
        return std::nullopt;
    }
    std::string out;
    auto drain = [&] {
        if (!c.probe) return;
        for (;;) {
            pollfd p{child->stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            char chunk[4096];
            auto n = vp::fd_io::read_some(p.fd, chunk, sizeof chunk);
            if (!n || *n == 0) return;
            out.append(chunk, *n);
        }
    };
    std::optional<long long> loaded;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!loaded && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
        drain();
        loaded = report_after(c.reports, "web-ui-load", spawned);
        if (auto ended = child->try_wait(); ended && *ended) break;
    }
    std::optional<Sample> sample;
    if (loaded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        drain();
        Sample s;
        s.startup_ms = static_cast<double>(*loaded - spawned) / 1e6;
        s.memory = shell_startup::tree_memory(shell_startup::process_tree(static_cast<std::uint32_t>(child->id())));
        if (auto request = report_after(c.reports, "web-ui-request", spawned))
            s.marks["web-ui requested"] = static_cast<double>(*request - spawned) / 1e6;
        if (auto script = report_after(c.reports, "web-ui-script", spawned))
            s.marks["web-ui first script"] = static_cast<double>(*script - spawned) / 1e6;
        page_marks(out, spawned, s);
        if (c.after) c.after(profile, spawned, spawned_real, s);
        sample = s;
    } else {
        std::fprintf(stderr, "%s: no load event of the Web UI within 60 s\n", c.name.c_str());
        if (c.after) {
            Sample ignored;
            c.after(profile, spawned, spawned_real, ignored);
        }
    }
    const auto members = shell_startup::process_tree(static_cast<std::uint32_t>(child->id()));
    ::kill(child->id(), SIGTERM);
    if (auto done = child->wait_for(10s); !done || !*done) {
        (void)child->kill();
        (void)child->wait();
    }
    for (auto pid : members)  // helpers normally end with their UI process; make sure
        if (pid != static_cast<std::uint32_t>(child->id())) ::kill(static_cast<pid_t>(pid), SIGKILL);
    return sample;
}

// Marks of the cold start that the service and the launcher leave: the launcher's `web` run (its times
// file, CLOCK_REALTIME), the service's start and listen (its report log), and when its record was written.
void service_marks(const fs::path& data, const fs::path& times, const fs::path& reports, long long spawned,
                   long long spawned_real, Sample& s) {
    std::istringstream in(read_text(times));
    for (std::string sub; in >> sub;) {
        long long start = 0, finish = 0;
        in >> start >> finish;
        if (sub == "web" && !s.marks.contains("launcher web started")) {
            s.marks["launcher web started"] = static_cast<double>(start - spawned_real) / 1e6;
            s.marks["launcher web ended"] = static_cast<double>(finish - spawned_real) / 1e6;
        }
    }
    struct stat st{};
    if (::stat((data / "web-service-ready.json").c_str(), &st) == 0)
        s.marks["record written"] =
            static_cast<double>(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec - spawned_real) / 1e6;
    for (const auto& r : json_lines(reports))
        if (r.value("event", "") == "service-listening" && std::stoll(r.value("receivedNs", std::string("0"))) > spawned) {
            s.marks["service script started"] = static_cast<double>(std::stoll(r.value("startedNs", std::string("0"))) - spawned) / 1e6;
            s.marks["service listening"] = static_cast<double>(std::stoll(r.value("receivedNs", std::string("0"))) - spawned) / 1e6;
        }
}

fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "velloro-startup-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int settle_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "shell_startup_bench needs a display (run it under scripts/harness)\n");
        return 2;
    }
    const fs::path work = make_temp_dir();
    const fs::path warm_data = work / "warm-data", warm_reports = work / "warm-reports.jsonl";
    const bool root = ::geteuid() == 0;

    auto shell_command = [](const fs::path& data) {
        // A user's settings in place: the frame to restore and a zoom level to apply.
        std::error_code ec;
        fs::create_directories(data, ec);
        (void)vp::write_file_atomically(data / "main-window-state.json",
                                        R"({"x":120,"y":80,"width":1140,"height":800,"maximized":false,"fullscreen":false})");
        (void)vp::write_file_atomically(data / "desktop-shell-zoom-v1.json", "{\"percent\":110}\n");
        vp::Command c(SHELL_PROBE);
        c.args({"--data-dir", data.string()}).env("VELLORO_LAUNCHER_EXECUTABLE", STANDIN_LAUNCHER);
        return c;
    };
    std::vector<Case> cases;
    std::string url;  // the warm service's login URL of the round
    cases.push_back({"floor", warm_reports, [&](const fs::path& p) {
        vp::Command c(WEBKIT_FLOOR);
        c.args({p.string(), url});
        return c;
    }, nullptr});
    cases.push_back({"shell-warm", warm_reports, [&](const fs::path&) {
        return shell_command(warm_data).env("STANDIN_WEB_REPORTS", warm_reports.string());
    }, nullptr, true});
    cases.push_back({"shell-cold", work / "cold-reports.jsonl", [&](const fs::path& p) {
        return shell_command(p / "data")
            .env("STANDIN_WEB_REPORTS", (work / "cold-reports.jsonl").string())
            .env("STANDIN_VELLORO_TIMES", (p / "launcher-times").string());
    }, [&](const fs::path& p, long long spawned, long long spawned_real, Sample& s) {
        service_marks(p / "data", p / "launcher-times", work / "cold-reports.jsonl", spawned, spawned_real, s);
        stop_service(p / "data");
    }, true});
    // The service's record comes a second late: the Web UI replaces a loading page that has finished.
    const fs::path late_config = work / "late-config";
    (void)vp::write_file_atomically(late_config, "web.record_delay_ms=1000\n");
    cases.push_back({"shell-late", work / "late-reports.jsonl", [&](const fs::path& p) {
        return shell_command(p / "data")
            .env("STANDIN_WEB_REPORTS", (work / "late-reports.jsonl").string())
            .env("STANDIN_VELLORO_CONFIG", late_config.string());
    }, [&](const fs::path& p, long long, long long, Sample&) { stop_service(p / "data"); }, true});
    if (on_path("chromium"))
        cases.push_back({"chromium", warm_reports, [&](const fs::path& p) {
            vp::Command c("chromium");
            c.args({"--app=" + url, "--user-data-dir=" + p.string(), "--no-first-run", "--no-default-browser-check",
                    "--window-size=1140,800"});
            if (root) c.arg("--no-sandbox");
            return c;
        }, nullptr});
    if (on_path("surf"))
        cases.push_back({"surf", warm_reports, [&](const fs::path& p) {
            vp::Command c("surf");  // its profile lives in $HOME/.surf
            c.arg(url).env("HOME", p.string());
            return c;
        }, nullptr});
    if (python_has_webview())
        cases.push_back({"pywebview", warm_reports, [&](const fs::path& p) {
            vp::Command c("/usr/bin/python3");
            c.args({"-c", "import sys, webview; webview.create_window('Velloro', sys.argv[1], width=1140, height=800); "
                          "webview.start(gui='gtk')",
                    url})
                .env("HOME", p.string());
            return c;
        }, nullptr});

    std::map<std::string, std::vector<Sample>> samples;
    std::vector<std::map<std::string, Sample>> by_round(static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        std::error_code ec;
        fs::remove_all(warm_data, ec);
        auto service = start_service(warm_data, warm_reports);
        if (!service) {
            std::fprintf(stderr, "round %d: the Web service did not start\n", round + 1);
            continue;
        }
        url = *service;
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[(k + static_cast<std::size_t>(round)) % cases.size()];
            const fs::path profile = work / ("profile-" + c.name);
            fs::remove_all(profile, ec);
            fs::create_directories(profile, ec);
            std::this_thread::sleep_for(300ms);
            if (auto s = measure(c, profile, settle_ms)) {
                std::printf("round %d %-11s start-up %7.1f ms  PSS %6.1f MiB  unique %6.1f MiB  %zu processes\n",
                            round + 1, c.name.c_str(), s->startup_ms, s->memory.pss_mib,
                            s->memory.unique_mib.value_or(0), s->memory.processes);
                std::fflush(stdout);
                samples[c.name].push_back(*s);
                by_round[static_cast<std::size_t>(round)][c.name] = *s;
            }
            fs::remove_all(profile, ec);
        }
        stop_service(warm_data);
    }
    fs::remove_all(work);

    auto column = [&](const std::string& name, auto field) {
        std::vector<double> v;
        for (const auto& s : samples[name]) v.push_back(field(s));
        return median(v);
    };
    auto ms = [](const Sample& s) { return s.startup_ms; };
    auto pss = [](const Sample& s) { return s.memory.pss_mib; };
    auto unique = [](const Sample& s) { return s.memory.unique_mib.value_or(0); };
    std::printf("\nmedians over %d rounds (settle %d ms):\n", rounds, settle_ms);
    std::printf("%-11s %10s %10s %11s\n", "program", "start-up", "PSS", "unique");
    for (const auto& c : cases)
        if (!samples[c.name].empty())
            std::printf("%-11s %7.1f ms %6.1f MiB %7.1f MiB\n", c.name.c_str(), column(c.name, ms),
                        column(c.name, pss), column(c.name, unique));
    // Each target as the ratio of the medians and as the median of the ratios within a round, which holds
    // better while the machine's speed drifts (the programs of one round run within seconds of each other).
    auto paired = [&](const std::string& name, auto field) {
        std::vector<double> v;
        for (const auto& round : by_round)
            if (round.contains(name) && round.contains("floor") && field(round.at("floor")) > 0)
                v.push_back(field(round.at(name)) / field(round.at("floor")));
        return median(v);
    };
    auto target = [&](const char* what, const std::string& name, auto field, double limit) {
        const double floor = column("floor", field);
        std::printf("%-26s %-10s / floor: %.2f, paired %.2f (target <= %.2f)\n", what, name.c_str(),
                    floor > 0 ? column(name, field) / floor : 0, paired(name, field), limit);
    };
    std::printf("\n");
    target("start-up", "shell-cold", ms, 1.30);
    target("start-up", "shell-warm", ms, 1.10);
    if (column("floor", unique) > 0) {
        target("unique memory", "shell-warm", unique, 1.05);
        target("unique memory", "shell-cold", unique, 1.05);
    } else {
        std::printf("unique memory: page frames are not readable (run as root)\n");
    }
    // What the switch to the Web UI costs: from its request's arrival at the service to its first script.
    std::printf("\nthe Web UI's first script after its request reached the service (medians):\n");
    for (const auto& c : cases) {
        std::vector<double> v;
        for (const auto& s : samples[c.name])
            if (s.marks.contains("web-ui requested") && s.marks.contains("web-ui first script"))
                v.push_back(s.marks.at("web-ui first script") - s.marks.at("web-ui requested"));
        if (!v.empty()) std::printf("  %-11s %6.1f ms\n", c.name.c_str(), median(v));
    }
    for (const std::string name : {"shell-cold", "shell-warm", "shell-late"}) {
        std::map<std::string, std::vector<double>> marks;
        for (const auto& s : samples[name])
            for (const auto& [key, at] : s.marks) marks[key].push_back(at);
        std::vector<std::pair<double, std::string>> ordered;
        for (const auto& [key, values] : marks) ordered.emplace_back(median(values), key);
        std::sort(ordered.begin(), ordered.end());
        std::printf("\n%s, medians after the spawn:\n", name.c_str());
        for (const auto& [at, key] : ordered) std::printf("  %7.1f ms  %s\n", at, key.c_str());
        std::printf("  %7.1f ms  web-ui load event\n", column(name, ms));
    }
    return 0;
}
