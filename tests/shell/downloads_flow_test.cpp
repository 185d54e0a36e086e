// The real program with the stand-in launcher and Web service: workspace files downloaded from the Web
// UI's commands and files the page itself downloads land in the Downloads folder under free names, with
// their events reported back by the test page; faults of the server end in their errors and leave no file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Drives downloads in the real program through a list of calls placed in the page's route, then
// compares the reported events with the files on disk. Small builders make the start and wait
// calls, the fixture runs the program and collects the page's reports, and its lookup helpers pick
// out a command's answer or a download's events. A test builds its calls, calls start(), then
// finished(), and only then inspects reports and folders. When a file manager is wanted,
// start_file_manager() has to come before start(), which passes the bus address on.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    // With the error code a missing folder gives an empty set instead of an exception, and the set
    // makes comparisons independent of directory order.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

// The calls as a query value: only what would end it or change it is escaped (a route has at most 2048 bytes).
std::string query_encoded(std::string_view text) {
    std::string out;
    for (char c : text) {
        // "a & b" becomes "a%20%26%20b". An unescaped & inside a download link would end the calls
        // parameter early; quotes and braces stay as they are to save bytes.
        if (c == '%' || c == '&' || c == '#' || c == '+' || c == ' ') out += fmt::format("%{:02X}", c);
        else out += c;
    }
    return out;
}

// Builds ["download_start", {...}]. Without a suggestion suggestedName is sent as null, not left
// out. The space in the session id comes back as session+1 in the request checked below.
json start_call(const std::string& id, const std::string& path, const json& suggested = nullptr) {
    return {"download_start", {{"id", id}, {"sessionId", "session 1"}, {"path", path}, {"suggestedName", suggested}}};
}
// An empty phase leaves the key out of the wait altogether, while bytes is sent even when it is 0.
json wait_call(const std::string& id, const std::string& phase = "", std::uint64_t bytes = 0) {
    json want = {{"id", id}, {"bytes", bytes}};
    if (!phase.empty()) want["phase"] = phase;
    return {"__waitEvent", want};
}

class DownloadsFlow : public ::testing::Test {
protected:
    // The program goes first, as it may still be using the bus; then the mock file manager, and
    // last the bus that both connect to. Each kill is followed by a wait to reap the process, and
    // the results are ignored because it may have ended already.
    ~DownloadsFlow() override {
        stop_program_and_service(child, data());
        if (file_manager) {
            (void)file_manager->kill();
            (void)file_manager->wait();
        }
        if (bus) {
            (void)bus->kill();
            (void)bus->wait();
        }
    }
    fs::path data() const { return dir.path() / "data"; }
    fs::path downloads() const { return dir.path() / "Downloads"; }

    // Sets child and port, which the report helpers depend on. Its ASSERTs return from start()
    // alone, not from the calling test.
    void start(const json& calls, std::vector<std::pair<std::string, std::string>> env = {}) {
        fs::create_directories(dir.path() / "tmp");
        env.insert(env.end(), {{"HOME", dir.path().string()},
                               {"TMPDIR", (dir.path() / "tmp").string()},
                               {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
                               {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()},
                               {"STANDIN_WEB_LOG", (dir.path() / "web.log").string()}});
        // Set only by start_file_manager(); otherwise the program keeps whatever bus the
        // environment gives it.
        if (bus_address) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", *bus_address);
        auto c = command({"--data-dir", data().string(), "--route", "/?test=commands&calls=" + query_encoded(calls.dump())}, env)
                     .stdout_mode(velloro::platform::Stdio::Null)
                     .spawn();
        ASSERT_TRUE(c);
        child.emplace(std::move(*c));
        port = web_port(data());
        ASSERT_NE(port, 0);
    }
    json reports() const {
        const auto text = http_get(port, "/api/test/reports");
        return text.empty() ? json::array() : json::parse(text, nullptr, false);
    }
    // Waits for the page's "done" report (its calls have all answered) and returns every report.
    json finished(std::chrono::seconds limit = 60s) const {
        // Overwritten by each poll, so after a timeout the caller still gets the last reports
        // seen, and the failure message prints them.
        json all;
        const bool done = wait_until([&] {
            all = reports();
            for (const auto& r : all)
                if (r.value("event", "") == "done") return true;
            return false;
        }, limit);
        EXPECT_TRUE(done) << all.dump(1);
        return all;
    }
    // nth counts from 0 and goes down only on a matching command, because && stops before the
    // decrement otherwise. With nth 1 the first match lowers it to 0 and the second is returned;
    // if there are too few, the result is null.
    static json answer(const json& all, const std::string& command, std::size_t nth = 0) {
        for (const auto& r : all)
            if (r.value("command", "") == command && nth-- == 0) return r;
        return json();
    }
    // In the order the page received them (its reports may arrive in another).
    static std::vector<json> events(const json& all, const std::string& id) {
        std::vector<json> out;
        for (const auto& r : all)
            if (r.value("event", "") == "download" && r["download"].value("id", "") == id) out.push_back(r);
        // The empty braces choose the default ascending comparison, and the projection sorts by
        // seq, with 0 for a report that lacks one.
        std::ranges::sort(out, {}, [](const json& r) { return r.value("seq", 0); });
        return out;
    }
    // The first event in page order whose phase is not "downloading", or null if the download
    // never ended.
    static json final_event(const json& all, const std::string& id) {
        for (const auto& r : events(all, id))
            if (r["download"].value("phase", "") != "downloading") return r["download"];
        return json();
    }
    // A private session bus with a mock file manager on it that logs what it is asked.
    void start_file_manager() {
        // With --nofork the daemon stays the direct child, so the destructor's kill reaches it.
        auto daemon = velloro::platform::Command("dbus-daemon")
                          .args({"--session", "--nofork", "--address=unix:path=" + (dir.path() / "bus").string()})
                          .stdout_mode(velloro::platform::Stdio::Null)
                          .spawn();
        ASSERT_TRUE(daemon);
        bus.emplace(std::move(*daemon));
        bus_address = "unix:path=" + (dir.path() / "bus").string();
        // The mock and the program can't connect before the daemon has created its socket.
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "bus"); }, 10s));
        auto mock = velloro::platform::Command("/usr/bin/python3")
                        .args({"-m", "dbusmock", "-l", (dir.path() / "file-manager.log").string(), "org.freedesktop.FileManager1",
                               "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"})
                        .env("DBUS_SESSION_BUS_ADDRESS", *bus_address)
                        .env("DBUS_STARTER_BUS_TYPE", "session")
                        .stdout_mode(velloro::platform::Stdio::Null)
                        .spawn();
        ASSERT_TRUE(mock);
        file_manager.emplace(std::move(*mock));
        // The call fails until the mock has taken its name on the bus, so it is repeated and its
        // error output dropped. When it succeeds, the mock has a ShowItems method that takes an
        // array of strings and a string ("as" and "s") and returns nothing.
        ASSERT_TRUE(wait_until([&] {
            auto r = velloro::platform::Command("gdbus")
                         .args({"call", "--address", *bus_address, "--dest", "org.freedesktop.FileManager1", "--object-path",
                                "/org/freedesktop/FileManager1", "--method", "org.freedesktop.DBus.Mock.AddMethod",
                                "org.freedesktop.FileManager1", "ShowItems", "ass", "", ""})
                         .stdout_mode(velloro::platform::Stdio::Null)
                         .stderr_mode(velloro::platform::Stdio::Null)
                         .output();
            return r && r->status.success();
        }, 10s));
    }

    // Declared first and so destroyed last, after the handles of the processes that work in it.
    TempDir dir;
    int port = 0;
    std::optional<velloro::platform::Child> child, bus, file_manager;
    std::optional<std::string> bus_address;
};

}  // namespace

TEST_F(DownloadsFlow, WorkspaceFilesLandUnderFreeNamesInTheUsersDownloadsFolder) {
    // The user keeps downloads elsewhere than ~/Downloads.
    fs::create_directories(dir.path() / "config");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it. $HOME stands for the test's directory, which start() passes as HOME.
    std::ofstream(dir.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    // Each wait ends one download before the next starts, so the second copy finds the first one's
    // name taken. The suggested "ignored.txt" gives way to the name "chunked.txt", as checked
    // below.
    const json calls = json::array({start_call("first", "case/resume"), wait_call("first"),
                                    start_call("second", "case/resume"), wait_call("second"),
                                    start_call("chunked", "case/chunked", "ignored.txt"), wait_call("chunked")});
    start(calls, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
    const json all = finished();
    const fs::path folder = dir.path() / "Fetched";

    EXPECT_EQ(answer(all, "download_start")["value"], nullptr);
    const json first = final_event(all, "first");
    // The escapes are the UTF-8 bytes of an e with an acute accent. 15 is the length of the body
    // "%PDF-1.4 resume", both as received and as announced.
    EXPECT_EQ(first, json({{"id", "first"}, {"phase", "completed"}, {"fileName", "r\xC3\xA9sum\xC3\xA9.pdf"},
                           {"downloadedBytes", 15}, {"totalBytes", 15},
                           {"savedPath", (folder / "r\xC3\xA9sum\xC3\xA9.pdf").string()}}));
    EXPECT_EQ(final_event(all, "second")["fileName"], "r\xC3\xA9sum\xC3\xA9 (1).pdf");
    EXPECT_EQ(final_event(all, "chunked")["fileName"], "chunked.txt");
    EXPECT_EQ(read_text(folder / "chunked.txt"), "hello world");
    EXPECT_EQ(read_text(folder / "r\xC3\xA9sum\xC3\xA9 (1).pdf"), "%PDF-1.4 resume");
    // An exact set, so a leftover partial file would fail here too.
    EXPECT_EQ(entries(folder), (std::set<std::string>{"chunked.txt", "r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9 (1).pdf"}));
    EXPECT_FALSE(fs::exists(downloads()));

    // The request, byte for byte as it arrived (the service's log redacts the token it checked).
    std::vector<json> requests;
    // The log holds other lines as well; only those with the raw text of a request count.
    for (const auto& line : read_json_lines(dir.path() / "web.log"))
        if (line.contains("raw")) requests.push_back(line);
    // One request for each download, so nothing was fetched twice.
    ASSERT_EQ(requests.size(), 3u);
    // The query is form-encoded: the space turns into + and the slash into %2F. Comparing the full
    // text also fixes the order of the headers.
    EXPECT_EQ(requests[0]["raw"],
              "GET /api/workspace-file/download?sessionId=session+1&path=case%2Fresume HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer [redacted]\r\n"
              "Accept-Encoding: identity\r\nConnection: close\r\nUser-Agent: VelloroDesktop\r\n\r\n");
    // The raw text has its token redacted, so this flag is what shows that the right one was sent.
    EXPECT_EQ(requests[0]["bearer"], true);
}

TEST_F(DownloadsFlow, ServerFaultsEndInTheirErrorsAndLeaveNoFile) {
    // Each name serves as download id, as the end of the workspace path and, with ".bin" added, as
    // the suggested file name.
    const std::vector<std::pair<std::string, json>> cases = {
        {"not-found", {{"phase", "failed"}, {"error", "No such workspace file"}, {"httpStatus", 404}}},
        {"server-error", {{"phase", "failed"}, {"error", "HTTP 500"}, {"httpStatus", 500}}},
        {"redirect", {{"phase", "failed"}, {"error", "HTTP 302"}, {"httpStatus", 302}}},
        {"early-close", {{"phase", "failed"}, {"error", "Download ended early (10 of 100 bytes)"}}},
        {"bare-lf-chunk", {{"phase", "failed"}, {"error", "Malformed chunked download stream: missing chunk size CRLF"}}},
        {"oversized-head", {{"phase", "failed"}, {"error", "HTTP header line too long"}}},
        {"malformed-head", {{"phase", "failed"}, {"error", "Invalid HTTP response status"}}},
        {"stall", {{"phase", "failed"}, {"error", "Download stalled and timed out"}}},
        {"silent", {{"phase", "failed"}, {"error", "Download timed out"}}},
    };
    json calls = json::array();
    // All downloads are started before the first wait, so they overlap and the two that run into a
    // time limit cost about 35 seconds together, not 70.
    for (const auto& [name, want] : cases) calls.push_back(start_call(name, "case/" + name, name + ".bin"));
    for (const auto& [name, want] : cases) calls.push_back(wait_call(name));
    start(calls);
    // The stall and the silent server take the 35-second limits.
    const json all = finished(90s);
    for (const auto& [name, want] : cases) {
        // Compared as a whole object: httpStatus must be absent where no HTTP error is expected,
        // and a failed event carries no savedPath or byte counts.
        json expected = {{"id", name}, {"phase", want["phase"]}, {"fileName", name + ".bin"}, {"error", want["error"]}};
        if (want.contains("httpStatus")) expected["httpStatus"] = want["httpStatus"];
        EXPECT_EQ(final_event(all, name), expected) << name;
        // A "downloading" event comes first only where the head was accepted.
        const bool body_began = name == "early-close" || name == "stall" || name == "bare-lf-chunk";
        // Two events are "downloading" and then "failed"; a fault in or before the head gives the
        // failure alone.
        EXPECT_EQ(events(all, name).size(), body_began ? 2u : 1u) << name;
    }
    // Holds whether the folder was never created or is empty, since entries() treats both alike.
    EXPECT_EQ(entries(downloads()), std::set<std::string>{});
}

TEST_F(DownloadsFlow, ProgressIsThrottledAndACancelledDownloadLeavesNothing) {
    // The cut download is cancelled only after the wait for its "downloading" event. The last call
    // cancels it again once it has ended, which has to answer false.
    const json calls = json::array({start_call("whole", "case/slow"), wait_call("whole"),
                                    start_call("cut", "case/slow"), wait_call("cut", "downloading", 1),
                                    {"download_cancel", {{"id", "cut"}}}, wait_call("cut"),
                                    {"download_cancel", {{"id", "cut"}}}});
    start(calls);
    const json all = finished();

    const auto progress = events(all, "whole");
    ASSERT_GE(progress.size(), 5u);
    // The first event comes before any data, with 0 bytes and the full size already known from the
    // response.
    EXPECT_EQ(progress.front()["download"], json({{"id", "whole"}, {"phase", "downloading"}, {"fileName", "slow.bin"},
                                                 {"downloadedBytes", 0}, {"totalBytes", 2097152}}));
    const json done = progress.back()["download"];
    EXPECT_EQ(done["phase"], "completed");
    EXPECT_EQ(done["downloadedBytes"], 2097152);
    // 2 MiB over about 1.3 s: one event per 100 ms, never more, each with more bytes than the last.
    const double span_ms = progress.back()["at"].get<double>() - progress.front()["at"].get<double>();
    // A span of 1300 ms allows 13 + 3 = 16 events; the extra three leave room for the first and
    // last events and for rounding.
    EXPECT_LE(progress.size(), static_cast<std::size_t>(span_ms / 100) + 3) << span_ms;
    // Starts at 1 because each event is compared with the one before it, and stops short of the
    // last, which is the completed one.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        const json& e = progress[i]["download"];
        EXPECT_EQ(e["phase"], "downloading");
        EXPECT_GT(e["downloadedBytes"].get<std::uint64_t>(), progress[i - 1]["download"]["downloadedBytes"].get<std::uint64_t>());
        EXPECT_EQ(e["totalBytes"], 2097152);
        EXPECT_TRUE(e.contains("speedBytesPerSec"));
    }

    EXPECT_EQ(answer(all, "download_cancel", 0)["value"], true);
    // A cancelled event has neither byte counts nor a path, and its name is the end of the
    // workspace path, "slow", where the completed download has "slow.bin".
    EXPECT_EQ(final_event(all, "cut"), json({{"id", "cut"}, {"phase", "cancelled"}, {"fileName", "slow"}}));
    EXPECT_EQ(answer(all, "download_cancel", 1)["value"], false);
    EXPECT_EQ(entries(downloads()), std::set<std::string>{"slow.bin"});
}

TEST_F(DownloadsFlow, RevealShowsTheSavedFileInTheFileManager) {
    // Must come before start(), which copies the bus address into the program's environment.
    start_file_manager();
    const json calls = json::array({start_call("doc", "case/resume"), wait_call("doc"), {"download_reveal", {{"id", "doc"}}},
                                    {"download_reveal", {{"id", "never"}}}});
    start(calls);
    const json all = finished();
    EXPECT_EQ(answer(all, "download_reveal", 0)["value"], nullptr) << answer(all, "download_reveal", 0);
    // No download ever had this id, so there is no saved path to show.
    EXPECT_EQ(answer(all, "download_reveal", 1)["error"], "Download path is not available");
    const std::string log = read_text(dir.path() / "file-manager.log");
    EXPECT_NE(log.find("ShowItems"), std::string::npos) << log;
    // The file manager is given a file URI, so each accented letter appears as its two UTF-8
    // bytes, percent-encoded: %C3%A9.
    EXPECT_NE(log.find("file://" + downloads().string() + "/r%C3%A9sum%C3%A9.pdf"), std::string::npos) << log;
}

TEST_F(DownloadsFlow, DownloadsThePageStartsLandUnderUniqueNames) {
    // The ampersands belong to this link, not to the page's route; query_encoded() turns them into
    // %26 so that they survive until the page reads its calls.
    const std::string held = "/api/workspace-file/download?path=case/hold&key=twice&count=2";
    // Downloads started by the page are numbered in order of their start: two for the link, then
    // the blob as 3 and the short one as 4. Waiting after each step keeps those numbers
    // predictable.
    const json calls = json::array({
        {"__link", {{"href", held}, {"count", 2}}},
        wait_call("webview-download-1"), wait_call("webview-download-2"),
        {"__blob", {{"name", "notes.txt"}, {"text", "blob body"}}}, wait_call("webview-download-3"),
        {"__link", {{"href", "/api/workspace-file/download?path=case/early-close"}}}, wait_call("webview-download-4"),
    });
    start(calls);
    const json all = finished();

    const json first = final_event(all, "webview-download-1"), second = final_event(all, "webview-download-2");
    EXPECT_EQ(first.value("phase", ""), "completed") << first;
    EXPECT_EQ(second.value("phase", ""), "completed") << second;
    // Either of the two may get the plain name, so the names are compared as a set.
    EXPECT_EQ(std::set<std::string>({first.value("fileName", ""), second.value("fileName", "")}),
              (std::set<std::string>{"held.txt", "held (1).txt"}));
    EXPECT_EQ(read_text(downloads() / "held.txt"), "held body");
    EXPECT_EQ(read_text(downloads() / "held (1).txt"), "held body");
    // "blob body" is 9 bytes long, and the name is the one given in the blob call.
    EXPECT_EQ(final_event(all, "webview-download-3"),
              json({{"id", "webview-download-3"}, {"phase", "completed"}, {"fileName", "notes.txt"}, {"downloadedBytes", 9},
                    {"totalBytes", 9}, {"savedPath", (downloads() / "notes.txt").string()}}));
    // Ended short of its length: it never takes its name.
    EXPECT_EQ(final_event(all, "webview-download-4"),
              json({{"id", "webview-download-4"}, {"phase", "failed"}, {"fileName", "early.bin"}, {"error", "Download failed"}}));
    // early.bin is missing from the set, and so is any partial file of the failed download.
    EXPECT_EQ(entries(downloads()), (std::set<std::string>{"held.txt", "held (1).txt", "notes.txt"}));
}
