#include <gtest/gtest.h>

#include "notifications/notifications.hpp"
#include "test_support.hpp"

namespace n = velloro::shell::notifications;
using n::NotificationMode;

TEST(Notifications, LoadsSettingsOrDefaults) {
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
        TempDir tmp;
        if (c.file) write_text(tmp.path() / n::settings_file, *c.file);
        const auto controller = n::NotificationController::load(tmp.path());
        EXPECT_EQ(controller.enabled, c.enabled) << c.file.value_or("-");
        EXPECT_EQ(controller.mode, c.mode) << c.file.value_or("-");
        EXPECT_TRUE(controller.recent_sends.empty());
    }
}

TEST(Notifications, PersistsOnlyChangedSettings) {
    TempDir tmp;
    const auto dir = tmp.path() / "data";
    auto controller = std::make_shared<velloro::shell::app::Locked<n::NotificationController>>(n::NotificationController::load(dir));
    auto saved = std::make_shared<velloro::shell::app::Locked<std::optional<n::NotificationRecord>>>(controller->lock()->record());
    velloro::shell::notifications::persist_latest_notifications(controller, saved, dir);
    EXPECT_FALSE(std::filesystem::exists(dir / n::settings_file));

    controller->lock()->enabled = true;
    controller->lock()->mode = NotificationMode::Both;
    velloro::shell::notifications::persist_latest_notifications(controller, saved, dir);
    EXPECT_EQ(read_text(dir / n::settings_file), "{\"enabled\":true,\"mode\":\"both\"}\n");
    EXPECT_EQ(std::filesystem::status(dir / n::settings_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(**saved->lock(), (n::NotificationRecord{true, NotificationMode::Both}));

    // A failed save reports itself and keeps the old record, so the next save tries again.
    auto blocked = tmp.path() / "file";
    write_text(blocked, "x");
    controller->lock()->mode = NotificationMode::Badge;
    testing::internal::CaptureStderr();
    velloro::shell::notifications::persist_latest_notifications(controller, saved, blocked / "sub");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Velloro: could not save desktop shell notification state: Not a directory (os error 20)\n");
    EXPECT_EQ((*saved->lock())->mode, NotificationMode::Both);
    velloro::shell::notifications::persist_latest_notifications(controller, saved, dir);
    EXPECT_EQ(read_text(dir / n::settings_file), "{\"enabled\":true,\"mode\":\"badge\"}\n");
    std::size_t leftovers = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) leftovers += e.path().filename() != n::settings_file;
    EXPECT_EQ(leftovers, 0u);
}
