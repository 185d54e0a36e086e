// The waits on the native bridge against a scripted notification server on a private bus: the
// permission, delivery and its time-out, servers without actions or without an answer, and clicks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>
#include <velloro/platform/desktop/notification_bridge.hpp>

#include "notifications/notifications.hpp"
#include "private_bus.hpp"
#include "shell_test_support.hpp"

namespace n = velloro::shell::notifications;
using velloro::testing::ScriptedNotificationServer;
using namespace std::chrono_literals;

namespace {

// The bridge keeps the first bus it connects to for the process: one private bus for all tests here.
class NativeBridge : public ::testing::Test {
protected:
    // Runs once, before the first test, so the address is in the environment before the bridge
    // first looks for a bus. The directory comes first because the bus is made inside it.
    static void SetUpTestSuite() {
        dir = new TempDir();
        bus = new velloro::testing::PrivateBus(dir->path());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    // Starts a server that lives as long as the returned pointer; the tests put each one in its
    // own block so that the next finds the name on the bus free. All of them write to the same
    // log.
    std::unique_ptr<ScriptedNotificationServer> server(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--log", log().string()});
        auto s = std::make_unique<ScriptedNotificationServer>(VELLORO_NOTIFICATION_SERVER, bus->address(), options);
        // An EXPECT, because gtest's ASSERT macros only work in functions that return void.
        EXPECT_TRUE(s->ready());
        return s;
    }
    std::filesystem::path log() const { return dir->path() / "calls.log"; }
    // Arguments of the Notify calls in log order, across all servers so far. Other methods are
    // skipped, and no log yet means no calls.
    std::vector<nlohmann::json> notify_calls() const {
        std::vector<nlohmann::json> out;
        if (!std::filesystem::exists(log())) return out;
        for (auto& call : read_json_lines(log()))
            if (call["method"] == "Notify") out.push_back(call["args"]);
        return out;
    }
    static TempDir* dir;
    static velloro::testing::PrivateBus* bus;
};
TempDir* NativeBridge::dir = nullptr;
velloro::testing::PrivateBus* NativeBridge::bus = nullptr;

// Guards `clicks` between the bridge's callback and the test that polls it.
std::mutex clicks_mutex;
std::vector<std::pair<std::string, std::string>> clicks;
extern "C" void record_click(const char* session, const char* room) {
    // A missing id arrives as a null pointer, from which no std::string may be built; "<null>"
    // also keeps it apart from an empty id.
    std::lock_guard lock(clicks_mutex);
    clicks.emplace_back(session ? session : "<null>", room ? room : "<null>");
}
std::vector<std::pair<std::string, std::string>> clicks_so_far() {
    // Returns a copy, so a test can index it while more clicks come in.
    std::lock_guard lock(clicks_mutex);
    return clicks;
}

// The tag is always absent here. These notes skip sanitize_payload, which is how an empty title
// and body can reach the bridge at all.
n::SanitizedNotification note(std::string title, std::string body, std::optional<std::string> session = {},
                               std::optional<std::string> room = {}) {
    return {std::move(title), std::move(body), std::nullopt, std::move(session), std::move(room)};
}

}  // namespace

TEST_F(NativeBridge, PermissionAndDeliveryFollowTheServer) {
    {
        auto s = server({"--caps", "actions,body,body-markup"});
        EXPECT_EQ(n::permission_state(), n::NotificationPermission::Granted);
        EXPECT_EQ(n::request_permission(), n::NotificationPermission::Granted);
        // The backend follows the capabilities of the running server: 1 with "actions", 2 without,
        // and 0 further down where no server is left.
        EXPECT_EQ(velloro_macos_notifications_active_backend(), 1);
        EXPECT_TRUE(n::show_native(note("Build done", "a < b & c")));
        EXPECT_TRUE(n::show_native(note("", "")));
    }
    {
        auto s = server({"--caps", "body"});
        EXPECT_EQ(velloro_macos_notifications_active_backend(), 2);
        EXPECT_TRUE(n::show_native(note("Plain", "a < b")));
    }
    {
        auto s = server({"--info", "denied"});
        // The refusal comes from the server's information call alone; no Notify is sent in this
        // block.
        EXPECT_EQ(n::permission_state(), n::NotificationPermission::Denied);
        EXPECT_EQ(n::request_permission(), n::NotificationPermission::Denied);
    }
    const auto calls = notify_calls();
    // Two calls from the first server and one from the second. Nothing empties the log between
    // tests, so a delivery in a test that runs earlier would change this count.
    ASSERT_EQ(calls.size(), 3u);
    const nlohmann::json hints = {{"desktop-entry", "velloro-shell"}};
    // The order is that of the desktop Notify method: name, replaced id, icon, title, body,
    // actions, hints, expiry. This server announced "body-markup", so < and & are escaped.
    EXPECT_EQ(calls[0], nlohmann::json({"Velloro", 0, "", "Build done", "a &lt; b &amp; c", {"default", "Open"}, hints, -1}));
    // An empty title shows the application's name.
    EXPECT_EQ(calls[1][3], "Velloro");
    EXPECT_EQ(calls[1][4], "");
    // Without "actions" nothing can be clicked; without "body-markup" the body goes as it is.
    EXPECT_EQ(calls[2], nlohmann::json({"Velloro", 0, "", "Plain", "a < b", nlohmann::json::array(), hints, -1}));

    // No server on the bus (nothing is activated on it).
    EXPECT_EQ(n::permission_state(), n::NotificationPermission::Unsupported);
    EXPECT_EQ(n::request_permission(), n::NotificationPermission::Unsupported);
    EXPECT_EQ(velloro_macos_notifications_active_backend(), 0);
    // The text differs from the time-out's, so the delivery failed for want of a server and not by
    // waiting.
    EXPECT_EQ(n::show_native(note("t", "b")).error(),
              "Desktop notifications require an application bundle identifier on macOS");
}

TEST_F(NativeBridge, ServersThatDoNotAnswerOrFail) {
    {
        auto s = server({"--notify", "never", "--info", "never"});
        const auto start = std::chrono::steady_clock::now();
        // The two waits take about 600 ms together. Were the given wait ignored, the default of
        // 5000 ms would break the 3 s bound below.
        EXPECT_EQ(n::permission_state(300ms), n::NotificationPermission::Unsupported);
        EXPECT_EQ(n::show_native(note("t", "b"), 300ms).error(), "Timed out delivering macOS notification");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    {
        auto s = server({"--notify", "error"});
        // The server's own error text reaches the caller unchanged.
        EXPECT_EQ(n::show_native(note("t", "b")).error(), "Too many notifications");
    }
    {
        // A slow answer within the limit is a delivery.
        auto s = server({"--delay-ms", "200"});
        EXPECT_TRUE(n::show_native(note("t", "b")));
    }
}

TEST_F(NativeBridge, ClicksComeOnlyFromTheDeliveringServerAndItsDefaultAction) {
    // `clicks` is never cleared, so the counts below are totals; they hold because no other test
    // installs this callback.
    velloro_macos_notifications_install(record_click);
    auto s = server();
    ASSERT_TRUE(n::show_native(note("one", "b", "session-1", "room-1")));  // id 1
    ASSERT_TRUE(n::show_native(note("two", "b")));                          // id 2
    // For a click that should come, polls up to 5 s and then checks the exact number. For none
    // there is nothing to wait for, so a wrong click gets 300 ms to show up.
    auto expect_clicks = [&](std::size_t count) {
        if (count) EXPECT_TRUE(wait_until([&] { return clicks_so_far().size() >= count; }, 5s));
        else std::this_thread::sleep_for(300ms);
        EXPECT_EQ(clicks_so_far().size(), count);
    };

    // Another client of the bus claims a click: not from the server, so not heard.
    auto forged = velloro::platform::Command("gdbus")
                      .args({"emit", "--session", "--object-path", "/org/freedesktop/Notifications", "--signal",
                             "org.freedesktop.Notifications.ActionInvoked", "1", "default"})
                      .env("DBUS_SESSION_BUS_ADDRESS", bus->address())
                      .output();
    ASSERT_TRUE(forged && forged->status.success());
    // Three signals from the real server that are no clicks either: another action, an id never
    // delivered, and a closing.
    ASSERT_TRUE(s->command("invoke 1 snooze"));
    ASSERT_TRUE(s->command("invoke 77 default"));
    ASSERT_TRUE(s->command("close 2 2"));
    expect_clicks(0);

    ASSERT_TRUE(s->command("invoke 1 default"));
    expect_clicks(1);
    using Click = std::pair<std::string, std::string>;
    EXPECT_EQ(clicks_so_far()[0], Click("session-1", "room-1"));
    // Closed: a later action on it is no click.
    ASSERT_TRUE(s->command("invoke 2 default"));
    // Notification 1 was clicked once already; closing it ends its ids' use, so the repeated
    // action must not count again.
    ASSERT_TRUE(s->command("close 1 2"));
    ASSERT_TRUE(s->command("invoke 1 default"));
    expect_clicks(1);

    ASSERT_TRUE(n::show_native(note("three", "b")));  // id 3
    ASSERT_TRUE(s->command("invoke 3 default"));
    // Exactly 2 also shows that the actions on the closed notifications did not slip in late, as
    // the server sent them before this one.
    expect_clicks(2);
    // Ids left out of the note come back as null pointers, not as empty strings.
    EXPECT_EQ(clicks_so_far()[1], Click("<null>", "<null>"));
}
