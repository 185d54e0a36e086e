// Notifications of the real program, each test on a private bus: dunst for what a user sees (the
// banner, its click routed to the page, the badge), the scripted server for bursts, silence and
// servers that are not there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "private_bus.hpp"
#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets a new instance, and with it its own directory, bus and processes. A test starts
// dunst, the scripted server or neither, then calls `start` with the page's commands, and reads
// the results with `answers` and `clicks`.
class NotificationsFlow : public ::testing::Test {
protected:
    // Also runs after a failed assertion. The program is stopped before the notification servers
    // it talks to, and the bus goes last of these, as a member. Each process may be absent here,
    // if a test did not start it or failed early.
    ~NotificationsFlow() override {
        stop_program_and_service(child, data());
        server.reset();
        if (dunst) {
            (void)dunst->kill();
            (void)dunst->wait();
        }
    }
    fs::path data() const { return dir.path() / "data"; }

    void start_dunst() {
        auto d = velloro::platform::Command("dunst")
                     .env("DBUS_SESSION_BUS_ADDRESS", bus.address())
                     .env("HOME", dir.path().string())
                     .stdout_mode(velloro::platform::Stdio::Null)
                     .stderr_mode(velloro::platform::Stdio::Null)
                     .spawn();
        ASSERT_TRUE(d);
        dunst.emplace(std::move(*d));
        // A spawned dunst is not yet reachable on the bus. The first successful query shows that
        // it answers, so a test calls this before `start`.
        ASSERT_TRUE(wait_until([&] { return dunstctl({"count", "displayed"}).has_value(); }, 10s));
    }
    // dunstctl on the private bus; its output, or nothing when it failed.
    std::optional<std::string> dunstctl(const std::vector<std::string>& args) {
        // The address is passed explicitly, so the query reaches this test's bus and not that of
        // the user's session.
        auto out = velloro::platform::Command("dunstctl").args(args).env("DBUS_SESSION_BUS_ADDRESS", bus.address()).output();
        if (!out || !out->status.success()) return std::nullopt;
        return out->stdout_bytes;
    }
    // A failed query gives -1, which no expected count equals. `std::stoi` ignores the newline
    // after the number.
    int displayed() {
        auto text = dunstctl({"count", "displayed"});
        return text ? std::stoi(*text) : -1;
    }
    void start_server(std::vector<std::string> options) {
        // The server writes its log where `notify_calls` looks for it, so that count works only
        // with the scripted server.
        options.insert(options.end(), {"--log", (dir.path() / "server.log").string()});
        server = std::make_unique<velloro::testing::ScriptedNotificationServer>(VELLORO_NOTIFICATION_SERVER,
                                                                                 bus.address(), options);
        ASSERT_TRUE(server->ready());
    }
    std::size_t notify_calls() const {
        const auto log = dir.path() / "server.log";
        if (!fs::exists(log)) return 0;
        std::size_t n = 0;
        std::istringstream in(read_text(log));
        // Adds 1 for each line with the quoted method name. The quotes keep longer names that
        // merely contain the word from counting.
        for (std::string line; std::getline(in, line);) n += line.find("\"Notify\"") != std::string::npos;
        return n;
    }

    // The program on the test page, running `calls`.
    void start(const json& calls, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        fs::create_directories(dir.path() / "tmp");
        std::ofstream(dir.path() / "launcher.conf") << "";
        std::string route = "/?test=commands&listen=clicks&calls=";
        // The calls travel as JSON inside the route. Only spaces are escaped, so "All green"
        // becomes "All%20green"; other characters go in unchanged, which matters when choosing
        // test texts.
        for (char c : calls.dump()) route += c == ' ' ? std::string("%20") : std::string(1, c);
        // Checked before the spawn, so a list of calls that has grown too long fails here and not
        // as a puzzling page error.
        ASSERT_LE(route.size(), 2048u);
        auto program = command({"--data-dir", data().string(), "--route", route},
                               {{"HOME", dir.path().string()},
                                {"TMPDIR", (dir.path() / "tmp").string()},
                                {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
                                {"STANDIN_VELLORO_CONFIG", (dir.path() / "launcher.conf").string()},
                                {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()}});
        program.env("DBUS_SESSION_BUS_ADDRESS", bus.address()).stdout_mode(velloro::platform::Stdio::Null);
        // Applied after the common settings; tests use it to name their own settings command.
        for (const auto& [name, value] : env) program.env(name, value);
        auto c = program.spawn();
        ASSERT_TRUE(c);
        child.emplace(std::move(*c));
        // The port is how `answers` and `clicks` reach the page's reports, so neither works before
        // this has succeeded.
        port = web_port(data());
        ASSERT_NE(port, 0);
    }
    // The answers by command name, in call order, once the page is done.
    std::vector<json> answers(std::chrono::seconds limit = 30s) {
        bool done = false;
        auto all = answers_when_done(port, limit, &done);
        // Only expected, so the answers gathered by the time limit are still returned and the
        // test's own size check shows how far the page got.
        EXPECT_TRUE(done);
        return all;
    }
    std::vector<json> clicks() {
        std::vector<json> out;
        // The page reports other events too. One without an "event" key reads as empty text and is
        // skipped.
        for (const auto& r : test_reports(port))
            if (r.value("event", "") == "notification-click") out.push_back(r["detail"]);
        return out;
    }
    bool main_window_visible() {
        // The exit status tells whether a window was found. The anchored name leaves out windows
        // of the same process whose title only contains the word. `child` must be set.
        auto found = velloro::platform::Command("xdotool")
                         .args({"search", "--onlyvisible", "--pid", std::to_string(child->id()), "--name", "^Velloro$"})
                         .output();
        return found && found->status.success();
    }

    // Declared first because the bus is built from its path. Members are destroyed in reverse, so
    // the directory outlasts everything that uses it.
    TempDir dir;
    velloro::testing::PrivateBus bus{dir.path()};
    std::optional<velloro::platform::Child> dunst;
    std::unique_ptr<velloro::testing::ScriptedNotificationServer> server;
    std::optional<velloro::platform::Child> child;
    int port = 0;
};

// One call as a [name, arguments] pair. Tests also build the outer list with `json::array`: a
// plain braced list of pairs that start with a string would become a JSON object and lose the
// order and the repeated names.
json call(const std::string& command, json args = json::object()) { return json::array({command, std::move(args)}); }
json send(json payload) { return call("notification_send", {{"payload", std::move(payload)}}); }

}  // namespace

TEST_F(NotificationsFlow, DunstShowsTheBannerAndItsClickBringsTheWindowAndRoutesThePage) {
    start_dunst();
    // The settings command is replaced by one that touches this file, so its existence proves the
    // command ran.
    const auto marker = dir.path() / "settings-opened";
    start(json::array({call("notification_set_enabled", {{"enabled", true}}), call("notification_set_mode", {{"mode", "both"}}),
                       call("notification_get_state"), call("notification_request_permission"),
                       send({{"title", "Build finished"}, {"body", "  All green  "}, {"sessionId", "s-1"}, {"roomId", "r-1"}}),
                       send({{"title", "Second"}, {"body", "b"}, {"sessionId", "s-2"}}), call("notification_open_settings"),
                       call("window_close")}),
          {{"VELLORO_NOTIFICATION_SETTINGS_COMMAND", "/usr/bin/touch " + marker.string()}});
    const auto got = answers();
    // Answers are matched to calls by position, so the size is asserted before any index is used.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0]["value"], true);
    EXPECT_EQ(got[1]["value"], "both");
    EXPECT_EQ(got[2]["value"], json::parse(R"({"enabled":true,"permission":"granted","mode":"both","badgeSupported":true})"));
    EXPECT_EQ(got[3]["value"], "granted");
    EXPECT_EQ(got[4]["value"], true) << got[4].dump();
    EXPECT_EQ(got[5]["value"], true);
    EXPECT_EQ(got[6]["value"], nullptr) << got[6].dump();
    EXPECT_TRUE(fs::exists(marker));
    // The settings are saved as they are, compactly.
    EXPECT_TRUE(wait_until([&] {
        // Compared as exact text, with the newline. It is polled because the file may be written
        // after the page has its answers.
        return fs::exists(data() / "desktop-shell-notifications-v1.json") &&
               read_text(data() / "desktop-shell-notifications-v1.json") == "{\"enabled\":true,\"mode\":\"both\"}\n";
    }, 5s));

    ASSERT_TRUE(wait_until([&] { return displayed() == 2; }, 10s));
    // The last call closed the window. It must be hidden before the click, or its return could not
    // be seen.
    ASSERT_TRUE(wait_until([&] { return !main_window_visible(); }, 10s));
    EXPECT_TRUE(clicks().empty());

    // The default action of the topmost banner is a click: the window comes back and the page
    // receives the ids of that notification.
    ASSERT_TRUE(dunstctl({"action", "0"}));
    ASSERT_TRUE(wait_until([&] { return !clicks().empty(); }, 10s));
    const json click = clicks()[0];
    // Which banner is topmost is left open, so either is accepted. The second was sent without a
    // room, and its click must lack that key altogether.
    EXPECT_TRUE(click == json({{"sessionId", "s-1"}, {"roomId", "r-1"}}) || click == json({{"sessionId", "s-2"}}))
        << click.dump();
    EXPECT_TRUE(wait_until([&] { return main_window_visible(); }, 10s));

    // Closing the rest routes nothing.
    ASSERT_TRUE(dunstctl({"close-all"}));
    ASSERT_TRUE(wait_until([&] { return displayed() == 0; }, 10s));
    // Allows time for a stray click report to arrive. The count must stay at the one from the real
    // click.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(clicks().size(), 1u);

    const auto history = dunstctl({"history"});
    ASSERT_TRUE(history);
    const json closed = json::parse(*history)["data"][0];
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& n : closed) {
        // dunst wraps each field in an object with its type, hence the inner "data".
        shown.emplace_back(n["summary"]["data"], n["body"]["data"]);
        EXPECT_EQ(n["appname"]["data"], "Velloro");
    }
    // The order in the history does not matter here. The body sent with blanks around it must come
    // back trimmed, as "All green".
    std::ranges::sort(shown);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Build finished", "All green"}, {"Second", "b"}}));
}

TEST_F(NotificationsFlow, TheBadgeFollowsTheModeAsTheMonitorSeesIt) {
    start_dunst();
    // Started before the program, so that the first badge signal is not missed.
    auto monitor = velloro::platform::Command("dbus-monitor")
                       .args({"--address", bus.address(), "interface='com.canonical.Unity.LauncherEntry'"})
                       .stdout_mode(velloro::platform::Stdio::Piped)
                       .stderr_mode(velloro::platform::Stdio::Null)
                       .spawn();
    ASSERT_TRUE(monitor);
    // dbus-monitor loses its name once its match is in place.
    std::string seen;
    ASSERT_TRUE(wait_until([&] {
        // Lines are collected, not just tested one by one, and reading them here also keeps them
        // out of the counts gathered later.
        seen += velloro::testing::read_line_within(monitor->stdout_pipe().get(), 100ms) + "\n";
        return seen.find("NameLost") != std::string::npos;
    }, 10s));
    start(json::array({call("notification_set_badge_count", {{"count", 3}}),  // disabled: cleared
                       call("notification_set_enabled", {{"enabled", true}}), call("notification_set_mode", {{"mode", "badge"}}),
                       call("notification_set_badge_count", {{"count", 7}}),
                       call("notification_set_badge_count", {{"count", 5000000000ULL}}),
                       send({{"title", "t"}, {"kind", "test"}}), send({{"title", "t"}, {"kind", "Test"}}),
                       call("notification_set_mode", {{"mode", "banner"}}),
                       call("notification_set_badge_count", {{"count", 7}})}));
    const auto got = answers();
    ASSERT_EQ(got.size(), 9u);
    // One value per call. The sends differ only in case: "test" is accepted in badge mode, while
    // "Test" is taken as an ordinary notification and refused. The last count is refused because
    // the mode is banner by then.
    const std::vector<json> values = {false, true, "badge", true, true, true, false, "banner", false};
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(got[i]["value"], values[i]) << got[i].dump();
    // A test in badge mode shows no banner.
    EXPECT_EQ(displayed(), 0);

    std::vector<std::string> counts;
    EXPECT_TRUE(wait_until([&] {
        const auto line = velloro::testing::read_line_within(monitor->stdout_pipe().get(), 100ms);
        // Skips the six characters of "int64 ", so a line ending in "int64 7" yields "7". Lines
        // without a number of that type are ignored.
        if (const auto at = line.find("int64 "); at != std::string::npos) counts.push_back(line.substr(at + 6));
        return counts.size() >= 6;
    }, 10s));
    (void)monitor->kill();
    (void)monitor->wait();
    // Counts in signal order. 5000000000 does not fit in 32 bits and is capped at 4294967295, the
    // test notification sets 1, and the zeros at the end clear the badge.
    EXPECT_EQ(counts, (std::vector<std::string>{"0", "7", "4294967295", "1", "0", "0"}));
}

TEST_F(NotificationsFlow, BurstsStopAtTenBannersAndTestsStillSetTheBadge) {
    start_server({});
    json calls = json::array({call("notification_set_enabled", {{"enabled", true}}), call("notification_set_mode", {{"mode", "both"}})});
    // Eleven sends, one more than the burst allows. After the two setters their answers sit at 2
    // to 12: the first ten are true and the one at 12 is false.
    for (int i = 0; i < 11; ++i) calls.push_back(send({{"title", "n" + std::to_string(i)}}));
    calls.push_back(send({{"title", "t"}, {"kind", "test"}}));
    start(calls);
    const auto got = answers();
    ASSERT_EQ(got.size(), 14u);
    for (std::size_t i = 2; i < 12; ++i) EXPECT_EQ(got[i]["value"], true) << i << got[i].dump();
    EXPECT_EQ(got[12]["value"], false);
    // The test notification is accepted after the banners have run out, since mode "both" also has
    // a badge to set. The server still sees only ten calls.
    EXPECT_EQ(got[13]["value"], true);
    EXPECT_EQ(notify_calls(), 10u);
}

TEST_F(NotificationsFlow, ASilentServerTimesOutTheDelivery) {
    start_server({"--notify", "never"});
    start(json::array({call("notification_set_enabled", {{"enabled", true}}), send({{"title", "t"}}),
                       call("notification_get_state")}));
    // Longer than the default, to leave room for the delivery to time out before the page is done.
    const auto got = answers(40s);
    ASSERT_EQ(got.size(), 3u);
    // The text is expected word for word, platform name included.
    EXPECT_EQ(got[1]["error"], "Timed out delivering macOS notification") << got[1].dump();
    // A delivery that timed out does not change the permission; the server is still there.
    EXPECT_EQ(got[2]["value"]["permission"], "granted");
}

TEST_F(NotificationsFlow, WithoutAServerNotificationsAreUnsupported) {
    // Neither dunst nor the scripted server is started, so nobody on the bus takes notifications.
    // Sending then answers false and not an error, while the badge stays supported.
    start(json::array({call("notification_set_enabled", {{"enabled", true}}), call("notification_get_state"),
                       call("notification_request_permission"), send({{"title", "t"}, {"body", "b"}})}));
    const auto got = answers();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1]["value"], json::parse(R"({"enabled":true,"permission":"unsupported","mode":"banner","badgeSupported":true})"));
    EXPECT_EQ(got[2]["value"], "unsupported");
    EXPECT_EQ(got[3]["value"], false);
}

TEST_F(NotificationsFlow, BadArgumentsAndABadSettingsFileChangeNothing) {
    fs::create_directories(data());
    // The key "enabled" appears twice. The file is refused as a whole: the first answer shows the
    // defaults, without even the valid mode "both".
    const std::string stored = R"({"enabled":true,"enabled":true,"mode":"both"})";
    velloro::testing::write_text(data() / "desktop-shell-notifications-v1.json", stored);
    start(json::array({call("notification_get_state"), call("notification_set_enabled", {{"enabled", "yes"}}),
                       call("notification_set_enabled"), call("notification_set_mode", {{"mode", 5}}),
                       call("notification_set_badge_count", {{"count", -1}}), call("notification_set_badge_count", {{"count", 1.5}}),
                       call("notification_set_badge_count", {{"count", "7"}}), send("x"), send(json::array()),
                       send({{"title", nullptr}}), call("notification_open_settings"),
                       call("notification_set_mode", {{"mode", "LOUD"}})}),
          {{"VELLORO_NOTIFICATION_SETTINGS_COMMAND", "/bin/false"}});
    const auto got = answers();
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0]["value"]["enabled"], false);
    EXPECT_EQ(got[0]["value"]["mode"], "banner");
    // Builds the common start of an argument error, so the list below spells out only what
    // differs.
    auto args = [](std::string key, std::string command) { return "invalid args `" + key + "` for command `" + command + "`: "; };
    const std::string set_enabled = args("enabled", "notification_set_enabled"), count = args("count", "notification_set_badge_count"),
                      payload = args("payload", "notification_send");
    // In the order of the calls. The column counts the serialized arguments: in
    // {"payload":{"title":null}} the null ends at character 24.
    const std::vector<std::string> errors = {
        set_enabled + "invalid type: \"yes\", expected a boolean",
        set_enabled + "command notification_set_enabled missing required key enabled",
        args("mode", "notification_set_mode") + "invalid type: 5, expected a string",
        count + "invalid type: -1, expected u64",
        count + "invalid type: 1.5, expected u64",
        count + "invalid type: \"7\", expected u64",
        payload + "invalid type: \"x\", expected an object",
        payload + "invalid type: [], expected an object",
        payload + "invalid type: null, expected a string at line 1 column 24",
        "Could not open system notification settings: the notification settings command exited unsuccessfully",
    };
    // Shifted by one because the first call succeeds and has no error. An answer without an error
    // reads as empty text and so fails the comparison.
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(got[i + 1].value("error", ""), errors[i]) << got[i + 1].dump();
    // An unknown mode is no error but falls back to banner. That is already the mode in use, so
    // there is nothing to save.
    EXPECT_EQ(got[11]["value"], "banner");
    // Nothing changed, so nothing was written over the file.
    stop_program_and_service(child, data());
    // The program has been stopped first, so a write made on exit would show in the comparison
    // below. Clearing `child` leaves the destructor no process to stop again.
    child.reset();
    EXPECT_EQ(read_text(data() / "desktop-shell-notifications-v1.json"), stored);
}
