// A large workspace-file download through velloro-shell, started by the stand-in Web service's test page
// with download_start, against `curl -o` of the same URL with the same bearer token, in turns, round by
// round. The program's time runs from its first "downloading" event to its "completed" event (the page
// stamps both); curl's is its whole run. While the program downloads, the bench samples the UI process's
// resident memory every 10 ms and reports the largest rise over the value just before.
// Usage (with a display, e.g. under scripts/harness): downloads_bench [bytes] [rounds]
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

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <velloro/platform/command.hpp>
#include <velloro/platform/unique_fd.hpp>

namespace vp = velloro::platform;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, because the stream iterator is at its end
// from the start. The wait for the ready file in main depends on that.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Slashes are escaped too, so `case/size/1024` becomes `case%2Fsize%2F1024` and stays one query
// value. The same function carries a whole JSON text inside the route.
std::string escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text)
        out += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return out;
}

// The body of one request to the stand-in service on 127.0.0.1:`port`.
std::string service_request(int port, const std::string& method, const std::string& target) {
    vp::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    const std::string request = fmt::format("{} {} HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", method, target);
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error; a SIGPIPE would end the
    // bench. A partly sent request counts as failed, with no retry for the rest.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
    std::string reply;
    char buffer[65536];
    // Reads until the service closes the connection, as it does after an HTTP/1.0 reply, so no
    // length header has to be parsed.
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// Gives -1 when the process is gone. The sampling loop takes the maximum of its readings, so such
// a value cannot lower the peak.
long resident_kib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Sorts its own copy. {1100, 900, 1000} gives 1000, two values give their mean, and no values give
// 0.
double middle(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Owns what one run leaves behind: the shell process, the service started for its data directory,
// and the directory itself.
struct Session {
    fs::path dir;
    int port = 0;
    std::string token;
    std::optional<vp::Child> shell;

    // The shell gets ten seconds to end after SIGTERM before it is killed and reaped. Only then is
    // the service stopped and the directory removed, so neither program is still writing there.
    ~Session() {
        if (shell) {
            ::kill(shell->id(), SIGTERM);
            if (auto ended = shell->wait_for(10s); !ended || !*ended) {
                (void)shell->kill();
                (void)shell->wait();
            }
        }
        vp::Command stop(STANDIN_LAUNCHER);
        stop.arg("stop").env("VELLORO_DATA_DIR", (dir / "data").string()).stdout_mode(vp::Stdio::Null).stderr_mode(vp::Stdio::Null);
        (void)stop.output();
        // Removal errors are ignored through the error code, since an exception must not leave a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A failed request or broken reply gives a discarded value and no exception, so callers must
    // check for an array before they use it.
    json reports() const { return json::parse(service_request(port, "GET", "/api/test/reports"), nullptr, false); }
    // The first and the final event of download `id` as the page reported them, once the final one is in.
    std::optional<std::pair<json, json>> finished(const std::string& id) const {
        std::optional<json> first, last;
        const json all = reports();
        if (!all.is_array()) return std::nullopt;
        for (const auto& r : all) {
            // The event name has to be tested first: `[]` on a const JSON object requires the key
            // to exist, and reports of other events need not have a `download` member.
            if (r.value("event", "") != "download" || r["download"].value("id", "") != id) continue;
            // Each phase other than `downloading` is taken as final, so a failed download ends the
            // wait as well, and the caller must still check for `completed`. Among the
            // `downloading` reports the lowest `seq` wins: with 4 and 5 downloading and 6
            // completed, the pair is 4 and 6.
            if (r["download"].value("phase", "") != "downloading") last = r;
            else if (!first || r.value("seq", 0) < first->value("seq", 0)) first = r;
        }
        if (!first || !last) return std::nullopt;
        return std::pair(*first, *last);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "downloads_bench needs a display (run it under scripts/harness)\n");
        return 2;
    }
    // Declared before anything is started, so its destructor cleans up on each return below.
    Session session;
    std::string tmpl = (fs::temp_directory_path() / "velloro-downloads-bench.XXXXXX").string();
    session.dir = ::mkdtemp(tmpl.data());
    fs::create_directories(session.dir / "tmp");
    // The requested size is part of the path. Both sides ask for this same path, and both results
    // are checked against the same byte count.
    const std::string path = fmt::format("case/size/{}", bytes);

    // The page waits for the bench's signal before each download, so the bench can read the memory first.
    json calls = json::array();
    // The page's whole script is fixed before the program starts. The ids built here must equal
    // those of the measuring loop further down, which uses `bench-0`, `bench-1` and so on both as
    // signal key and as download id.
    for (int round = 0; round < rounds; ++round) {
        const std::string id = fmt::format("bench-{}", round);
        // The nested braces become a two-element array, a name and an object of arguments:
        // `["__waitSignal", {"key": "bench-0"}]`.
        calls.push_back({"__waitSignal", {{"key", id}}});
        calls.push_back({"download_start", {{"id", id}, {"sessionId", "bench"}, {"path", path}, {"suggestedName", nullptr}}});
        calls.push_back({"__waitEvent", {{"id", id}}});
    }
    vp::Command shell(VELLORO_SHELL_EXE);
    shell.args({"--data-dir", (session.dir / "data").string(), "--route", "/?test=commands&downloadReports=ends&calls=" + escaped(calls.dump())})
        .env("HOME", session.dir.string())
        .env("TMPDIR", (session.dir / "tmp").string())
        .env("VELLORO_LAUNCHER_EXECUTABLE", STANDIN_LAUNCHER)
        .env("BROWSER", "/bin/true")
        .stdout_mode(vp::Stdio::Null)
        .stderr_mode(vp::Stdio::Null);
    auto child = shell.spawn();
    if (!child) {
        std::fprintf(stderr, "velloro-shell: %s\n", child.error().display().c_str());
        return 1;
    }
    // From here on the session's destructor stops the shell, also when the service never comes up.
    session.shell.emplace(std::move(*child));

    std::string login_url;
    // Waits about a minute at most, in steps of 100 ms; a missing or half-written file simply
    // counts as not ready.
    for (int i = 0; i < 600 && login_url.empty(); ++i) {
        const json record = json::parse(file_text(session.dir / "data" / "web-service-ready.json"), nullptr, false);
        if (record.is_object() && record.contains("loginUrl")) login_url = record["loginUrl"];
        else std::this_thread::sleep_for(100ms);
    }
    if (login_url.empty()) {
        std::fprintf(stderr, "no live Web service\n");
        return 1;
    }
    // stoi reads the digits after the last colon and stops at the next other character. The token
    // runs to the end of the URL, so no parameter may follow it.
    session.port = std::stoi(login_url.substr(login_url.rfind(':') + 1));
    session.token = login_url.substr(login_url.find("token=") + 6);
    // Names the same session and path as the page's download_start calls, so curl fetches the same
    // content.
    const std::string url = fmt::format("http://127.0.0.1:{}/api/workspace-file/download?sessionId=bench&path={}",
                                        session.port, escaped(path));

    // The page has loaded and subscribed; let the program settle before the first reading.
    for (int i = 0; i < 600; ++i) {
        const json all = session.reports();
        if (all.is_array() && std::ranges::any_of(all, [](const json& r) { return r.value("event", "") == "loaded"; })) break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(2s);

    // Line buffering makes each result appear as soon as it is printed, even when the output goes
    // to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%llu bytes from the stand-in Web service over loopback, %d rounds, velloro-shell and curl in turns\n",
                static_cast<unsigned long long>(bytes), rounds);
    std::vector<double> shell_rates, curl_rates;
    long largest_rise = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string id = fmt::format("bench-{}", round);
        for (int side = 0; side < 2; ++side) {
            // The shell goes first in even rounds and curl in odd ones, so that neither side
            // always profits from what the other has just warmed up.
            const bool with_shell = (side == 0) == (round % 2 == 0);
            if (with_shell) {
                const pid_t pid = session.shell->id();
                // Must be read before the signal is posted: the page is still holding the download
                // back, so this is the level without it.
                const long before = resident_kib(pid);
                long peak = before;
                service_request(session.port, "POST", "/api/test/signal?key=" + id);
                std::optional<std::pair<json, json>> events;
                // Memory is sampled about every 10 ms, but the reports are fetched only every 200
                // ms, because each fetch transfers and parses the whole list. Noticing the end
                // late does not distort the speed, which is computed from the page's own time
                // stamps.
                for (auto polled = Clock::now(); !events;) {
                    peak = std::max(peak, resident_kib(pid));
                    std::this_thread::sleep_for(10ms);
                    if (Clock::now() - polled >= 200ms) {
                        events = session.finished(id);
                        polled = Clock::now();
                    }
                }
                const json& last = events->second["download"];
                // Both conditions are needed: a download that calls itself completed but has
                // another byte count is a failure as well.
                if (last.value("phase", "") != "completed" || last.value("downloadedBytes", 0ull) != bytes) {
                    std::fprintf(stderr, "velloro-shell download failed: %s\n", last.dump().c_str());
                    return 1;
                }
                // The stamps are in milliseconds. Stamps of 1000 and 3000 give 2 s, and 1 GiB in
                // that time is 512 MiB/s.
                const double seconds = (events->second["at"].get<double>() - events->first["at"].get<double>()) / 1000;
                shell_rates.push_back(static_cast<double>(bytes) / seconds);
                // The peak starts at the value before the download, so the rise is never negative.
                largest_rise = std::max(largest_rise, peak - before);
                std::printf("round %d  velloro-shell %.2f s  %.0f MiB/s  RSS %ld KiB before, %ld KiB at most (%+ld KiB)\n",
                            round + 1, seconds, shell_rates.back() / 1048576, before, peak, peak - before);
                // Each side deletes its file before the next turn, so finished downloads do not
                // pile up on the disk.
                fs::remove(last["savedPath"].get<std::string>());
            } else {
                const fs::path out = session.dir / "curl.bin";
                vp::Command curl("curl");
                curl.args({"-s", "-o", out.string(), "-H", "Authorization: Bearer " + session.token, url})
                    .stdout_mode(vp::Stdio::Null);
                const auto start = Clock::now();
                auto done = curl.output();
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                std::error_code ec;
                // Without its fail option curl exits with success even when the server answers
                // with an HTTP error, so the size check is what catches an error page saved as the
                // file. If the size cannot be read, file_size returns the largest possible value,
                // which does not match either.
                if (!done || !done->status.success() || fs::file_size(out, ec) != bytes) {
                    std::fprintf(stderr, "curl failed\n");
                    return 1;
                }
                curl_rates.push_back(static_cast<double>(bytes) / seconds);
                std::printf("round %d  curl          %.2f s  %.0f MiB/s\n", round + 1, seconds, curl_rates.back() / 1048576);
                fs::remove(out);
            }
            std::fflush(stdout);
        }
    }
    // This is the ratio of the two medians: 950 against 1000 MiB/s gives 0.95. With no rounds both
    // medians are 0, the quotient is not a number, and the comparison below fails.
    const double ratio = middle(shell_rates) / middle(curl_rates);
    std::printf("median throughput: velloro-shell %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (target >= 0.90)\n",
                middle(shell_rates) / 1048576, middle(curl_rates) / 1048576, ratio);
    std::printf("largest RSS rise of the UI process during a download: %ld KiB (target <= 16384 KiB)\n", largest_rise);
    // Both targets decide the exit status: at least 0.9 of curl's speed and a rise of at most
    // 16384 KiB, which is 16 MiB. Missing either gives 3, apart from the 1 used for failed steps
    // and the 2 for a missing display.
    return ratio >= 0.9 && largest_rise <= 16384 ? 0 : 3;
}
