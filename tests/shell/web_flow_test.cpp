// The real program with the stand-in launcher and Web service: it starts the service, shows the Web UI
// with the route it was given, follows a restart of the service, and answers page commands under their
// guards, also to frames inside the Web UI: foreign origins and a preview path of the Web origin.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <velloro/platform/unique_fd.hpp>

#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {


struct Service {
    int port = 0;
    std::uint32_t web_pid = 0;
    std::string login_url;
};

std::optional<Service> service(const fs::path& data) {
    try {
        const auto record = json::parse(read_text(data / "web-service-ready.json"));
        const std::string url = record.at("loginUrl");
        const auto colon = url.rfind(':');
        return Service{std::stoi(url.substr(colon + 1)), record.at("web_pid"), url};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class WebFlow : public ::testing::Test {
protected:
    ~WebFlow() override {
        stop_program_and_service(child, data());
    }
    fs::path data() const { return dir.path() / "data"; }
    // The system browser: xdg-open hands it the URL when no desktop environment is known.
    fs::path browser() const {
        const auto path = dir.path() / "browser";
        if (!fs::exists(path)) {
            write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
            fs::permissions(path, fs::perms::owner_all);
            install_system_browser(path, dir.path() / ".config", dir.path() / ".local/share");
        }
        return path;
    }
    void start(const std::vector<std::string>& extra) {
        fs::create_directories(dir.path() / "tmp");
        std::vector<std::string> args = {"--data-dir", data().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto c = command(args, {{"HOME", dir.path().string()},
                                {"TMPDIR", (dir.path() / "tmp").string()},
                                {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
                                {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()},
                                {"STANDIN_WEB_LOG", (dir.path() / "web.log").string()},
                                {"STANDIN_VELLORO_CONFIG", (dir.path() / "launcher.conf").string()},
                                {"BROWSER", browser().string()}})
                     .stdout_mode(velloro::platform::Stdio::Null)
                     .spawn();
        ASSERT_TRUE(c);
        child.emplace(std::move(*c));
    }
    // Page loads of the Web UI that the service saw (the token is redacted in its log).
    std::vector<json> web_ui_loads() {
        std::vector<json> loads;
        for (auto& r : read_json_lines(dir.path() / "web.log"))
            if (r["url"].get<std::string>().starts_with("/?")) loads.push_back(r);
        return loads;
    }
    TempDir dir;
    std::optional<velloro::platform::Child> child;
};

}  // namespace

TEST_F(WebFlow, ShowsTheWebUiFollowsARestartAndGuardsItsCommands) {
    const json calls = json::array({
        {"retry", json::object()},
        {"codex_desktop_installed", json::object()},
        {"Retry", json::object()},
        {"window_zoom_set", {{"percent", 70000}}},
        {"notification_set_mode", {{"mode", 5}}},  // any word is a mode, a number none
        {"download_start", {{"id", "d1"}, {"sessionId", "s"}}},
    });
    const json after = json::array({{"open", "https://example.com/new"},
                                    {"go", "other:/elsewhere"}});
    start({"--route", "/?test=commands&frames=localhost,other,preview&calls=" + calls.dump() + "&after=" + after.dump()});

    // The launcher ran once, as specified; the Web UI loads with the route and the program's user agent.
    std::optional<Service> first;
    ASSERT_TRUE(wait_until([&] { return (first = service(data())).has_value(); }, 30s));
    ASSERT_TRUE(wait_until([&] { return !web_ui_loads().empty(); }, 30s));
    const auto load = web_ui_loads().front();
    const std::string url = load["url"];
    EXPECT_TRUE(url.starts_with("/?test=commands&frames=localhost,other,preview&calls=%5B%5B%22retry%22,")) << url;
    EXPECT_TRUE(url.ends_with("%5D%5D&token=[redacted]")) << url;
    EXPECT_EQ(load["userAgent"], "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                                 "VelloroShell/0.49.1");
    // The page's codex_desktop_installed asks "launch-prefs" as well; only the Web service's runs count here.
    auto web_runs = [&] {
        std::vector<json> out;
        for (auto& r : read_json_lines(dir.path() / "launcher.log"))
            if (r["argv"][1] == "web") out.push_back(r);
        return out;
    };
    const auto runs = web_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({VELLORO_STANDIN_LAUNCHER, "web", "--background"}));
    EXPECT_EQ(runs[0]["env"]["VELLORO_DATA_DIR"], data().string());
    EXPECT_EQ(runs[0]["streams"][0], "/dev/null");
    EXPECT_EQ(runs[0]["streams"][1], "/dev/null");

    // Every answer, from the Web UI and from the two foreign frames.
    json reports;
    auto done = [&](const std::string& label) {
        for (const auto& r : reports)
            if (r.value("label", "") == label && r.value("event", "") == "done") return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] {
        reports = json::parse(http_get(first->port, "/api/test/reports"));
        return done("") && done("localhost") && done("other") && done("preview");
    }, 30s)) << reports.dump(1);
    auto answer = [&](const std::string& label, const std::string& command) {
        for (const auto& r : reports)
            if (r.value("label", "") == label && r.value("command", "") == command)
                return r.value("ok", false) ? std::string("ok") : r.value("error", std::string("?"));
        return std::string("<no answer>");
    };
    EXPECT_EQ(answer("", "retry"), "ok");
    EXPECT_EQ(answer("", "codex_desktop_installed"), "ok");
    EXPECT_EQ(answer("", "Retry"), "command Retry not found");
    EXPECT_TRUE(answer("", "window_zoom_set").starts_with("invalid args `percent` for command `window_zoom_set`"));
    EXPECT_TRUE(answer("", "notification_set_mode").starts_with("invalid args `mode` for command `notification_set_mode`"));
    EXPECT_EQ(answer("", "download_start"),
              "invalid args `path` for command `download_start`: command download_start missing required key path");
    // Frames of the Web UI: another host, another loopback port, a preview path of the Web origin.
    const std::pair<std::string, std::string> frames[] = {
        {"localhost", "Desktop shell commands are restricted to the active Velloro Web origin"},
        {"other", "Desktop shell commands are restricted to the active Velloro Web origin"},
        {"preview", "Desktop shell commands are restricted to the active Velloro Web origin"},
    };
    for (const auto& [frame, refusal] : frames) {
        EXPECT_EQ(answer(frame, "codex_desktop_installed"), refusal) << frame;
        EXPECT_EQ(answer(frame, "retry"), "ok") << frame;  // unguarded
    }

    // Foreign sites go to the system browser, from a new-window request and from the page itself.
    ASSERT_TRUE(wait_until([&] {
        const auto opened = read_text(dir.path() / "opened");
        return opened.find("https://example.com/new\n") != std::string::npos &&
               opened.find("/elsewhere\n") != std::string::npos;
    }, 20s)) << read_text(dir.path() / "opened");
    for (auto& r : read_json_lines(dir.path() / "web.log"))
        EXPECT_NE(r["url"], "/elsewhere") << "the page's own navigation left the program before it was refused";

    // The service dies and comes back with a new token: the window follows to the new login URL.
    const auto loads_before = web_ui_loads().size();
    ::kill(static_cast<pid_t>(first->web_pid), SIGKILL);
    std::optional<Service> second;
    ASSERT_TRUE(wait_until([&] {
        second = service(data());
        return second && second->login_url != first->login_url;
    }, 15s));
    ASSERT_TRUE(wait_until([&] { return web_ui_loads().size() > loads_before; }, 20s));
    EXPECT_EQ(web_ui_loads().back()["url"], "/?token=[redacted]");
    EXPECT_EQ(web_runs().size(), 1u);
}

TEST_F(WebFlow, ARecordOrSettingsFileThatIsAFifoIsPassedOverNotWaitedOn) {
    // FIFOs without a writer where the Web service's record and the notification settings belong; the
    // service writes its record (over the FIFO) only after a while.
    fs::create_directories(data());
    for (const char* name : {"web-service-ready.json", "desktop-shell-notifications-v1.json"})
        ASSERT_EQ(::mkfifo((data() / name).c_str(), 0600), 0) << name;
    write_text(dir.path() / "launcher.conf", "web.record_delay_ms=1500\n");
    start({});
    EXPECT_TRUE(wait_until([&] { return !web_ui_loads().empty(); }, 30s)) << "the window never reached the Web UI";
}
