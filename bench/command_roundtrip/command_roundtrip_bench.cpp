// A page command's round trip (page to native and back) in velloro-shell's window "main", started against
// the stand-in launcher and Web service, side by side with the framework's bare round trip (bridge_floor:
// the same page, a handler that answers at once). Both windows show the stand-in's bench page and take
// turns, round by round; then each runs one long run of commands in a row, and the bench reads the RSS of
// both UI processes before and after it.
// Usage (with a display, e.g. under scripts/harness):
//   command_roundtrip_bench [run-calls] [rounds] [calls-per-round] [command] [args-json]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <velloro/platform/command.hpp>
#include <velloro/platform/fd_io.hpp>
#include <velloro/platform/unique_fd.hpp>

namespace vp = velloro::platform;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A file that is missing or cannot be read yields empty text, not an error. main relies on this
// while it polls for the service's ready file: empty text does not parse as a JSON object, so the
// poll goes on.
std::string read_text(const fs::path& p) {
    return vp::fd_io::read_file_bounded(p, vp::fd_io::unlimited, vp::fd_io::Links::Follow).value_or("");
}

// Works byte by byte, so each byte of a UTF-8 sequence gets its own escape. `{"active":false}`
// becomes `%7B%22active%22%3Afalse%7D`; without this, an `&` or `=` inside the command's arguments
// would split the page's query.
std::string percent_encoded(std::string_view text) {
    std::string out;
    // The bytes must be unsigned: std::isalnum is undefined for negative values other than EOF,
    // and a negative value would print as more than two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            // Room for the percent sign, two digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The body of one HTTP/1.0 request to 127.0.0.1:`port`; empty when it fails.
std::string http(int port, const std::string& method, const std::string& path) {
    vp::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
    // With HTTP/1.0 and no keep-alive the server closes the connection after its reply, and that
    // end of stream is what lets read_all finish. The zero Content-Length tells the server that a
    // POST carries no body.
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    if (!vp::fd_io::write_all(fd.get(), request)) return "";
    const std::string reply = vp::fd_io::read_all(fd.get()).value_or("");
    // The status line is not looked at, so an error reply's body is returned like any other;
    // wait_report copes by accepting nothing but a JSON array.
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

// From a line such as `VmRSS:   51200 kB`, strtol starts after the six characters of the label,
// skips the blanks and stops before the unit, giving 51200. The result is -1 if the process is
// gone or has no such line.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Takes a copy because it sorts. An even count gives the mean of the two middle values: {9, 1, 4,
// 2} sorts to {1, 2, 4, 9} and yields (2 + 4) / 2 = 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Does nothing for a child that was never started, so it suits every early exit. Once the child
// has ended, the optional is emptied, and its process id cannot be signalled again.
void stop(std::optional<vp::Child>& child) {
    if (!child) return;
    ::kill(child->id(), SIGTERM);
    // An error from the wait and a child still running after ten seconds are handled alike: kill
    // it, then wait so that it is reaped.
    if (auto done = child->wait_for(10s); !done || !*done) {
        (void)child->kill();
        (void)child->wait();
    }
    child.reset();
}

class Bench {
public:
    // Runs on every return from main once the Bench exists, so the early returns need no cleanup
    // of their own. The order matters: both windows end first, then the launcher is told to stop
    // the service that uses the same data directory, and the directory they all work in goes last.
    ~Bench() {
        stop(floor);
        stop(shell);
        vp::Command launcher_stop(STANDIN_LAUNCHER);
        launcher_stop.arg("stop").env("VELLORO_DATA_DIR", (dir / "data").string()).stdout_mode(vp::Stdio::Null)
            .stderr_mode(vp::Stdio::Null);
        (void)launcher_stop.output();
        // The error_code overload reports a failed removal without throwing a filesystem error,
        // which would end the program if it left a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir;
    int port = 0;
    std::optional<vp::Child> shell, floor;

    // The first report of `label` for which `match` holds, within `limit`; a "failed" report ends the wait.
    template <class F> std::optional<json> wait_report(const std::string& label, F match, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // The whole list is fetched again on each pass and searched from its start, so a
            // report that arrived before the wait began also counts. The match function must
            // therefore tell a new report from earlier ones of the same kind.
            const std::string body = http(port, "GET", "/api/test/reports");
            // With exceptions turned off, an empty or broken body gives a discarded value, which
            // is not an array, and the next pass tries again.
            const json all = json::parse(body, nullptr, false);
            if (all.is_array())
                for (const auto& r : all) {
                    if (r.value("label", "") != label) continue;
                    if (r.value("event", "") == "failed") {
                        std::fprintf(stderr, "%s: %s\n", label.c_str(), r.dump().c_str());
                        return std::nullopt;
                    }
                    if (match(r)) return r;
                }
            // The measured times come from inside the report, so this pause delays only the bench
            // and does not lengthen a measured round trip.
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "%s: no report in time\n", label.c_str());
        return std::nullopt;
    }
    // Releases one page and waits for its result. The signal's key joins label and key, as in
    // `shell-0` or `floor-run`, so the other window's page is not addressed. Passing the round
    // matters because reports of earlier rounds carry the same event name: without it, round 3
    // would be answered by the report of round 0. A negative round accepts any.
    std::optional<json> turn(const std::string& label, const std::string& key, const std::string& event,
                             int round = -1) {
        http(port, "POST", "/api/test/signal?key=" + percent_encoded(label + "-" + key));
        return wait_report(label, [&](const json& r) {
            return r.value("event", "") == event && (round < 0 || r.value("round", -1) == round);
        }, 600s);
    }
};

// The figures in `groupMs` are used as they are, with no division by the number of calls, so the
// page has to report them per call. The median keeps a few slow groups from moving the result.
double per_call_ms(const json& report) { return median(report.at("groupMs").get<std::vector<double>>()); }

// Turns the tally of answer texts into one line: {"ok": 998, "refused": 2} becomes `998 x ok, 2 x
// refused`.
std::string answers(const json& report) {
    std::string out;
    for (const auto& [text, count] : report.at("answers").items())
        out += (out.empty() ? "" : ", ") + std::to_string(count.get<long>()) + " x " + text;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // A value that is not a number reads as 0, and 0 skips the long run and its memory readings.
    const int run = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
    const int per = argc > 3 ? std::atoi(argv[3]) : 1000;
    // A guarded command whose body answers at once: the guard reads the URL and takes the view lock.
    const std::string command = argc > 4 ? argv[4] : "shortcut_recording_set";
    const std::string args = argc > 5 ? argv[5] : R"({"active":false})";
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "command_roundtrip_bench needs a display (run it under scripts/harness)\n");
        return 2;
    }
    // Created before the directory and the children, so that whatever is started below is also
    // stopped and removed by its destructor.
    Bench bench;
    std::string tmpl = (fs::temp_directory_path() / "velloro-roundtrip-bench.XXXXXX").string();
    bench.dir = ::mkdtemp(tmpl.data());
    fs::create_directories(bench.dir / "tmp");
    // Both windows get this same query and differ only in label and token, so their pages do the
    // same work.
    const std::string query = "test=bench&command=" + percent_encoded(command) + "&args=" + percent_encoded(args) +
                              "&rounds=" + std::to_string(rounds) + "&per=" + std::to_string(per) +
                              "&run=" + std::to_string(run);

    vp::Command shell_command(VELLORO_SHELL_EXE);
    shell_command.args({"--data-dir", (bench.dir / "data").string(), "--route", "/?label=shell&" + query})
        .env("HOME", bench.dir.string())
        .env("TMPDIR", (bench.dir / "tmp").string())
        .env("VELLORO_LAUNCHER_EXECUTABLE", STANDIN_LAUNCHER)
        .env("BROWSER", "/bin/true")
        .stdout_mode(vp::Stdio::Null)
        .stderr_mode(vp::Stdio::Null);
    auto shell = shell_command.spawn();
    if (!shell) {
        std::fprintf(stderr, "velloro-shell: %s\n", shell.error().display().c_str());
        return 1;
    }
    // Handed over at once: from here on a failed step still stops the shell.
    bench.shell.emplace(std::move(*shell));

    // The live service: its port and token.
    std::string login_url;
    // Up to 600 tries, 100 ms apart, give the service about a minute. A file that is absent or
    // only half written does not parse to an object and counts as not ready.
    for (int i = 0; i < 600 && login_url.empty(); ++i) {
        const json record = json::parse(read_text(bench.dir / "data" / "web-service-ready.json"), nullptr, false);
        if (record.is_object() && record.contains("loginUrl")) login_url = record["loginUrl"];
        else std::this_thread::sleep_for(100ms);
    }
    if (login_url.empty()) {
        std::fprintf(stderr, "no live Web service\n");
        return 1;
    }
    // The last colon is taken as the one before the port, and stoi stops at the first character
    // that is not a digit: an ending of `:4567/?token=abc` gives 4567. The token is everything
    // after `token=`, so it has to be the last parameter.
    bench.port = std::stoi(login_url.substr(login_url.rfind(':') + 1));
    const std::string token = login_url.substr(login_url.find("token=") + 6);

    // The floor's handler answers anything; it calls the same command name so the pages are identical.
    vp::Command floor_command(BRIDGE_FLOOR);
    // The floor can start only now, because its page comes from the service that the shell brought
    // up and needs that service's port and token.
    floor_command.arg("http://127.0.0.1:" + std::to_string(bench.port) + "/?label=floor&" + query + "&token=" + token)
        .env("HOME", bench.dir.string())
        .stdout_mode(vp::Stdio::Null)
        .stderr_mode(vp::Stdio::Null);
    auto floor = floor_command.spawn();
    if (!floor) {
        std::fprintf(stderr, "bridge_floor: %s\n", floor.error().display().c_str());
        return 1;
    }
    bench.floor.emplace(std::move(*floor));

    // Neither side is measured until both pages have reported `warm`; otherwise one window's
    // loading would fall into the other's first round.
    for (const std::string label : {"shell", "floor"})
        if (!bench.wait_report(label, [](const json& r) { return r.value("event", "") == "warm"; }, 120s)) return 1;

    std::printf("command %s %s, %d rounds of %d calls, each side in turn\n", command.c_str(), args.c_str(), rounds, per);
    std::vector<double> ratios, shell_ms, floor_ms;
    for (int round = 0; round < rounds; ++round) {
        double ms[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            // The side that goes first changes each round: shell then floor in round 0, floor then
            // shell in round 1. A drift in machine load thus does not favour one side. Results are
            // stored by side, not by turn.
            const bool shell_side = (k == 0) == (round % 2 == 0);
            auto r = bench.turn(shell_side ? "shell" : "floor", std::to_string(round), "round", round);
            if (!r) return 1;
            ms[shell_side ? 0 : 1] = per_call_ms(*r);
            if (round == 0) std::printf("  answers %s: %s\n", shell_side ? "shell" : "floor", answers(*r).c_str());
        }
        shell_ms.push_back(ms[0]);
        floor_ms.push_back(ms[1]);
        // A floor time of zero gives a ratio of 0 in place of a division by zero.
        ratios.push_back(ms[1] > 0 ? ms[0] / ms[1] : 0);
        std::printf("round %d  velloro-shell %.3f ms  floor %.3f ms  ratio %.2f\n", round + 1, ms[0], ms[1], ratios.back());
        std::fflush(stdout);
    }
    // The ratio is the median of the per-round ratios, not the ratio of the two medians. Shell
    // times {3, 4, 10} and floor times {2, 4, 5} give ratios 1.5, 1 and 2, so 1.50, although both
    // medians are 4. The target is only printed; it does not affect the exit status.
    std::printf("median round trip: velloro-shell %.3f ms, floor %.3f ms, median ratio %.2f (target <= 1.50)\n",
                median(shell_ms), median(floor_ms), median(ratios));

    int failures = 0;
    if (run > 0) {
        for (const std::string label : {"shell", "floor"}) {
            const pid_t pid = label == "shell" ? bench.shell->id() : bench.floor->id();
            const long before = rss_kib(pid);
            auto r = bench.turn(label, "run", "run");
            if (!r) return 1;
            // Gives the process half a second to settle, so that the second reading shows what
            // stays in memory after the calls.
            std::this_thread::sleep_for(500ms);
            const long after = rss_kib(pid);
            // A routed command whose body comes later answers with its placeholder after passing the guard;
            // anything else (a guard's refusal, an argument error, a dropped answer) is an error.
            long errors = 0;
            for (const auto& [text, count] : r->at("answers").items())
                if (text != "ok" && text != command + " is not available yet") errors += count.get<long>();
            std::printf("%-13s %d calls in a row in %.0f ms: %s; UI process RSS %ld KiB before, %ld KiB after (%+ld KiB)\n",
                        label == "shell" ? "velloro-shell" : "floor", run, r->at("totalMs").get<double>(),
                        answers(*r).c_str(), before, after, after - before);
            if (label == "shell") std::printf("velloro-shell errors: %ld\n", errors);
            // Only the shell's errors can turn the exit status to 3.
            if (label == "shell" && errors > 0) ++failures;
        }
    }
    return failures ? 3 : 0;
}
