/*
 * Tests the notification code without a live bridge: the settings file, the banner limit, the
 * payload's reading and cleaning, the click script and the bridge callbacks. Many tests are tables
 * of inputs and expected results run through one loop. Files go into temporary directories,
 * instants are passed in as arguments and callbacks are called by hand, so no test depends on a
 * desktop or on real seconds going by.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "notifications/notification_click.hpp"
#include "notifications/notifications.hpp"
#include "test_support.hpp"

namespace n = velloro::shell::notifications;
using n::NotificationMode;

TEST(Notifications, LoadsSettingsOrDefaults) {
    // No `file` means that none is written. "enabled" is required, so {"mode":"both"} loses its
    // valid mode as well, while an unknown word such as "loud" costs only the mode.
    const struct { std::optional<std::string> file; bool enabled; NotificationMode mode; } cases[] = {
        {std::nullopt, false, NotificationMode::Banner},
        {R"({"enabled":true})", true, NotificationMode::Banner},
        {R"({"mode":"both"})", false, NotificationMode::Banner},
        {R"({"enabled":true,"mode":"loud"})", true, NotificationMode::Banner},
        {R"({"enabled":true,"mode":"badge","extra":[1]})", true, NotificationMode::Badge},
        {R"({"enabled":"true","mode":"both"})", false, NotificationMode::Banner},
        {R"({"enabled":true,"enabled":true,"mode":"both"})", false, NotificationMode::Banner},
        {R"({"enabled":true,"mode":5})", false, NotificationMode::Banner},
        {"not json", false, NotificationMode::Banner},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so the case without a file cannot find the one before
        // it.
        TempDir tmp;
        if (c.file) write_text(tmp.path() / n::settings_file, *c.file);
        const auto controller = n::NotificationController::load(tmp.path());
        EXPECT_EQ(controller.enabled, c.enabled) << c.file.value_or("-");
        EXPECT_EQ(controller.mode, c.mode) << c.file.value_or("-");
        EXPECT_TRUE(controller.recent_sends.empty());
    }
}

TEST(Notifications, SettingsThatAreNoPlainFileGiveTheDefaults) {
    TempDir tmp;
    const auto valid = tmp.path() / "valid.json";
    // The link's target is valid and enabled, so getting the defaults proves that the link was not
    // followed.
    write_text(valid, R"({"enabled":true,"mode":"both"})");
    const auto settings = tmp.path() / n::settings_file;
    // Clears the settings path after each load so that the next kind of file can take it.
    // remove_all removes a link itself and leaves its target alone.
    auto loads_defaults = [&](const char* what) {
        const auto c = n::NotificationController::load(tmp.path());
        EXPECT_FALSE(c.enabled) << what;
        EXPECT_EQ(c.mode, NotificationMode::Banner) << what;
        std::filesystem::remove_all(settings);
    };
    std::filesystem::create_symlink(valid, settings);
    loads_defaults("a link to valid settings");
    // This device never ends, so a read without a bound would not return.
    std::filesystem::create_symlink("/dev/zero", settings);
    loads_defaults("a link to /dev/zero");
    // A plain open for reading would block until somebody writes, so a failure here shows as a
    // hang.
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    loads_defaults("a FIFO nobody writes");
    std::filesystem::create_directory(settings);
    loads_defaults("a directory");
    // The padding puts the closing brace past the limit of 16384 bytes. The text is valid JSON as
    // a whole, so only its length can cause the defaults.
    write_text(settings, R"({"enabled":true,"mode":"both")" + std::string(20000, ' ') + "}");
    loads_defaults("20 kB of settings");
}

TEST(Notifications, PersistsOnlyChangedSettings) {
    TempDir tmp;
    // Does not exist yet: load must cope with that, and the first real save has to create it.
    const auto dir = tmp.path() / "data";
    auto controller = std::make_shared<velloro::shell::app::Locked<n::NotificationController>>(n::NotificationController::load(dir));
    // Starts as the loaded record, so the first save below finds no difference and leaves no file
    // behind.
    auto saved = std::make_shared<velloro::shell::app::Locked<std::optional<n::NotificationRecord>>>(controller->lock()->record());
    velloro::shell::notifications::persist_latest_notifications(controller, saved, dir);
    EXPECT_FALSE(std::filesystem::exists(dir / n::settings_file));

    // Each lock() is released at the end of its statement. Holding one across the save would block
    // it, since the save takes the same lock.
    controller->lock()->enabled = true;
    controller->lock()->mode = NotificationMode::Both;
    velloro::shell::notifications::persist_latest_notifications(controller, saved, dir);
    // Compares the exact bytes, which pins the key order and the final newline too.
    EXPECT_EQ(read_text(dir / n::settings_file), "{\"enabled\":true,\"mode\":\"both\"}\n");
    EXPECT_EQ(std::filesystem::status(dir / n::settings_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The first star opens the guard, the second the optional.
    EXPECT_EQ(**saved->lock(), (n::NotificationRecord{true, NotificationMode::Both}));

    // A failed save reports itself and keeps the old record, so the next save tries again.
    auto blocked = tmp.path() / "file";
    // A regular file in the parent's place makes creating "sub" fail with "Not a directory",
    // whatever rights the test runs with.
    write_text(blocked, "x");
    controller->lock()->mode = NotificationMode::Badge;
    testing::internal::CaptureStderr();
    velloro::shell::notifications::persist_latest_notifications(controller, saved, blocked / "sub");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Velloro: could not save desktop shell notification state: Not a directory (os error 20)\n");
    // Still the mode of the last good save. That difference makes the next call write "badge"
    // although the controller has not changed since.
    EXPECT_EQ((*saved->lock())->mode, NotificationMode::Both);
    velloro::shell::notifications::persist_latest_notifications(controller, saved, dir);
    EXPECT_EQ(read_text(dir / n::settings_file), "{\"enabled\":true,\"mode\":\"badge\"}\n");
    std::size_t leftovers = 0;
    // Counts everything but the settings file, so a temporary file left by the atomic write would
    // show.
    for (const auto& e : std::filesystem::directory_iterator(dir)) leftovers += e.path().filename() != n::settings_file;
    EXPECT_EQ(leftovers, 0u);
}

TEST(Notifications, SendSlotsHoldTenBannersInFiveSeconds) {
    using std::chrono::milliseconds;
    // All instants are offsets from this one, so the test never sleeps.
    const auto t0 = std::chrono::steady_clock::now();
    n::NotificationController c;
    c.enabled = true;
    c.mode = NotificationMode::Both;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.try_acquire_send_slot(t0)) << i;
    EXPECT_FALSE(c.try_acquire_send_slot(t0));
    // 4999 ms truncates to 4 whole seconds, which is less than the window of 5.
    EXPECT_FALSE(c.try_acquire_send_slot(t0 + milliseconds(4999)));
    // The two refusals were not recorded; otherwise a page that keeps trying would lengthen its
    // own wait.
    EXPECT_EQ(c.recent_sends.size(), 10u);
    // An instant before the oldest counts as no time at all.
    EXPECT_FALSE(c.try_acquire_send_slot(t0 - milliseconds(10000)));
    // At 5 s the ten old entries expire together and only the new one remains.
    EXPECT_TRUE(c.try_acquire_send_slot(t0 + milliseconds(5000)));
    EXPECT_EQ(c.recent_sends.size(), 1u);

    // Disabled, or badge only: refused, and nothing is recorded or expired.
    for (auto [enabled, mode] : {std::pair{false, NotificationMode::Banner}, std::pair{true, NotificationMode::Badge}}) {
        n::NotificationController other;
        other.enabled = enabled;
        other.mode = mode;
        // Sixty seconds old, so the expiry would remove it if it ran; its survival shows that the
        // refusal comes first.
        other.recent_sends.push_back(t0 - std::chrono::seconds(60));
        EXPECT_FALSE(other.try_acquire_send_slot(t0));
        EXPECT_EQ(other.recent_sends.size(), 1u);
    }
}

TEST(Notifications, CleansThePayload) {
    // One character in two bytes, which tells a limit in characters from one in bytes.
    const std::string e_acute = "\xC3\xA9";
    std::string long_title;
    // 250 characters in 500 bytes; the expected title is the first 200 characters, hence substr(0,
    // 400).
    for (int i = 0; i < 250; ++i) long_title += e_acute;
    const struct {
        n::NotificationSendPayload in;
        std::optional<n::SanitizedNotification> out;
    } cases[] = {
        {{" \t\n", "\xE3\x80\x80 ", {}, {}, {}, {}}, std::nullopt},
        {{long_title, " b ", {}, {}, {}, {}}, n::SanitizedNotification{long_title.substr(0, 400), "b", {}, {}, {}}},
        {{"t", "", std::string("   "), std::string(" s "), std::string(""), std::string("test")},
         n::SanitizedNotification{"t", "", {}, std::string("s"), {}}},
        // The cut text is not trimmed again.
        {{std::string(199, 'a') + "  z", "", {}, {}, {}, {}}, n::SanitizedNotification{std::string(199, 'a') + " ", "", {}, {}, {}}},
        {{std::string("a\0b", 3), "", {}, std::string(600, 'x'), {}, {}},
         n::SanitizedNotification{std::string("a\0b", 3), "", {}, std::string(512, 'x'), {}}},
    };
    for (const auto& c : cases) {
        const auto got = n::sanitize_payload(c.in);
        // Stops here on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in.title;
        if (!got) continue;
        EXPECT_EQ(got->title, c.out->title);
        EXPECT_EQ(got->body, c.out->body);
        EXPECT_EQ(got->tag, c.out->tag);
        EXPECT_EQ(got->session_id, c.out->session_id);
        EXPECT_EQ(got->room_id, c.out->room_id);
    }
    // Zero bytes survive the cleaning, as the "a\0b" row shows, and go only on the way to a C
    // string. The explicit lengths are needed because a literal would otherwise end at its first
    // zero byte.
    EXPECT_EQ(n::macos_native::to_cstring_sanitized(std::string("a\0b\0", 4)), "ab");
}

TEST(Notifications, ReadsThePayloadStrictly) {
    const std::string prefix = "invalid args `payload` for command `notification_send`: ";
    // An empty `error` marks a payload that must be accepted. Columns count from 1 and point at
    // the last character of the offender: in {"payload":{"title":null}} the null fills 21 to 24.
    // For a duplicate it is the end of the second key, 31, not of its value.
    const struct { std::string args; std::string error; std::string title; std::optional<std::string> kind; } cases[] = {
        {R"({"payload":{}})", "", "", std::nullopt},
        {R"({"payload":{"title":"a","body":"b","tag":null,"kind":"test","extra":[1,2]}})", "", "a", "test"},
        {R"({"payload":{"title":null}})", prefix + "invalid type: null, expected a string at line 1 column 24", "", {}},
        {R"({"payload":{"title":5}})", prefix + "invalid type: integer `5`, expected a string at line 1 column 21", "", {}},
        {R"({"payload":{"title":"a","title":"b"}})", prefix + "duplicate field `title` at line 1 column 31", "", {}},
        {R"({"payload":{"sessionId":[]}})", prefix + "invalid type: sequence, expected a string at line 1 column 26", "", {}},
        {R"({"payload":"x"})", prefix + "invalid type: string \"x\", expected struct NotificationSendPayload at line 1 column 14", "", {}},
        {R"({})", "invalid args `payload` for command `notification_send`: command notification_send missing required key payload", "", {}},
    };
    for (const auto& c : cases) {
        const auto got = n::NotificationSendPayload::read(c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.args << ": " << got.error();
            EXPECT_EQ(got->title, c.title);
            EXPECT_EQ(got->kind, c.kind);
        } else {
            ASSERT_FALSE(got) << c.args;
            // Compares the whole text, since the position and the wording both go back to the
            // page.
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(Notifications, ClickScriptCarriesTheIdsAsJson) {
    // Absent ids leave their keys out instead of sending null. The `?.` makes the script do
    // nothing while the page has not defined the function.
    EXPECT_EQ(n::click_dispatch_script({}), "window.__velloroDispatchNotificationClick?.({});");
    // U+2028 and U+2029 are legal in JSON but end a line in older JavaScript, so they must be
    // escaped. The literal is split after \xA8 because the hex escape would otherwise swallow the
    // digit 2.
    EXPECT_EQ(n::click_dispatch_script({std::string("s\"1"), std::string("r\xE2\x80\xA8" "2\xE2\x80\xA9")}),
              "window.__velloroDispatchNotificationClick?.({\"sessionId\":\"s\\\"1\",\"roomId\":\"r\\u20282\\u2029\"});");
    EXPECT_EQ(n::click_dispatch_script({std::nullopt, std::string("r")}),
              "window.__velloroDispatchNotificationClick?.({\"roomId\":\"r\"});");
}

TEST(Notifications, BridgeCallbacksSendOnceAndDropLateAnswers) {
    namespace native = n::macos_native;
    // A null context is ignored.
    native::on_permission_result(nullptr, 0);
    // Passes if it returns: there is no slot to look at.
    native::on_request_permission_result(nullptr, 0, "x");
    native::on_show_result(nullptr, nullptr);

    // Only 0, 1 and 2 have a meaning of their own; every other number, negative ones included,
    // must read as unsupported.
    const struct { std::int32_t state; n::NotificationPermission permission; } states[] = {
        {0, n::NotificationPermission::Granted}, {1, n::NotificationPermission::Denied},
        {2, n::NotificationPermission::Prompt}, {3, n::NotificationPermission::Unsupported},
        {42, n::NotificationPermission::Unsupported}, {-1, n::NotificationPermission::Unsupported}};
    for (const auto& s : states) {
        auto slot = std::make_shared<native::PermissionSlot>();
        native::on_permission_result(native::box(slot), s.state);
        // The callback has already run, so the answer lies in the slot and a wait of zero is
        // enough.
        EXPECT_EQ(slot->receive_for(std::chrono::milliseconds(0)), s.permission) << s.state;
    }
    auto request = std::make_shared<native::RequestSlot>();
    // An error text wins over the state: 0 alone would mean granted.
    native::on_request_permission_result(native::box(request), 0, "refused");
    EXPECT_EQ(request->receive_for(std::chrono::milliseconds(0))->error(), "refused");
    auto empty_error = std::make_shared<native::RequestSlot>();
    // An empty text is no error, so the state counts and 1 reads as denied.
    native::on_request_permission_result(native::box(empty_error), 1, "");
    EXPECT_EQ(**empty_error->receive_for(std::chrono::milliseconds(0)), n::NotificationPermission::Denied);

    // The waiting side gave up: a late answer is dropped; a context freed without an answer closes the slot.
    auto late = std::make_shared<native::ShowSlot>();
    // Boxed before the wait and used after it, as when the bridge answers too late. The late call
    // must neither crash nor need a reader.
    void* context = native::box(late);
    EXPECT_FALSE(late->receive_for(std::chrono::milliseconds(10)));
    native::on_show_result(context, "late");
    auto dropped = std::make_shared<native::ShowSlot>();
    // Stands in for a bridge that drops its context. receive() has no time limit, so without the
    // closing it would block for ever.
    delete static_cast<native::Sender<std::expected<void, std::string>>*>(native::box(dropped));
    EXPECT_FALSE(dropped->receive());
    EXPECT_EQ(native::optional_c_str(""), std::nullopt);
    // A byte that is not UTF-8 becomes U+FFFD, so the text can go into JSON.
    EXPECT_EQ(native::optional_c_str("a\xFF"), "a\xEF\xBF\xBD");
}
