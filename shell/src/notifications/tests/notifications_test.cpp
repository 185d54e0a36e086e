#include <gtest/gtest.h>

#include "downloads/download.hpp"
#include "notifications/notifications.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <velloro/platform/command.hpp>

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

TEST(Downloads, ManagerStartsEmpty) {
    auto manager = velloro::shell::downloads::DownloadManager::create();
    EXPECT_EQ(manager->active_count(), 0u);
    EXPECT_EQ(manager->completed_count(), 0u);
    EXPECT_EQ(manager->webview_download_count(), 0u);
    EXPECT_EQ(manager->next_webview_download_id(), 1u);
}

TEST(Notifications, BadgeIsTheLauncherEntrySignal) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (scripts/harness)";
    auto monitor = velloro::platform::Command("dbus-monitor")
                       .args({"--session", "interface='com.canonical.Unity.LauncherEntry'"})
                       .stdout_mode(velloro::platform::Stdio::Piped)
                       .stderr_mode(velloro::platform::Stdio::Null)
                       .spawn();
    ASSERT_TRUE(monitor);
    // dbus-monitor loses its name once it has become a monitor: from then on its match is in place.
    std::string startup;
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < ready_by && startup.find("member=NameLost") == std::string::npos) {
        pollfd p{monitor->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(monitor->stdout_pipe().get(), buffer, sizeof buffer);
        if (got <= 0) break;
        startup.append(buffer, static_cast<std::size_t>(got));
    }
    n::emit_badge(7);
    n::emit_badge(5000000000ULL);
    n::emit_badge(0);
    std::string text;
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // Each signal ends with its count-visible flag: read until the third one has arrived.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && count("boolean ") < 3) {
        pollfd p{monitor->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(monitor->stdout_pipe().get(), buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    (void)monitor->kill();
    (void)monitor->wait();
    EXPECT_EQ(count("member=Update"), 3u) << text;
    EXPECT_EQ(count("string \"application://velloro-shell.desktop\""), 3u);
    EXPECT_NE(text.find("int64 7"), std::string::npos);
    EXPECT_NE(text.find("int64 4294967295"), std::string::npos);
    EXPECT_NE(text.find("int64 0"), std::string::npos);
    EXPECT_EQ(count("boolean true"), 2u);
    EXPECT_EQ(count("boolean false"), 1u);
}
