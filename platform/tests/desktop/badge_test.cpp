// The badge reaches the session bus as the launcher-entry signal, seen by a real dbus-monitor.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <velloro/platform/command.hpp>
#include <velloro/platform/desktop/badge.hpp>

namespace badge = velloro::platform::desktop::badge;

// Bus signals are not kept for late listeners, so the test first waits until the monitor is
// listening, then sends three counts, and last compares the monitor's printed text with them.
TEST(Badge, IsTheLauncherEntrySignal) {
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
    // Each wait lasts at most 100 ms, so the deadline is checked again even while the monitor
    // prints nothing.
    while (std::chrono::steady_clock::now() < ready_by && startup.find("member=NameLost") == std::string::npos) {
        pollfd p{monitor->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(monitor->stdout_pipe().get(), buffer, sizeof buffer);
        if (got <= 0) break;
        startup.append(buffer, static_cast<std::size_t>(got));
    }
    badge::show_count(7);
    // Does not fit in 32 bits. The check below expects 4294967295, the largest unsigned 32-bit
    // value, where plain truncation would give 705032704.
    badge::show_count(5000000000ULL);
    badge::show_count(0);
    // Kept apart from the startup output, so that bus messages read above are not counted.
    std::string text;
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // Each signal ends with its count-visible flag: read until the third one has arrived.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // count holds text by reference and so sees what each pass has appended. If a signal is lost,
    // the deadline ends the loop and the checks below fail with the text instead of hanging.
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
    // 7 and the capped count are sent as visible; 0 still sends a signal, but with the flag off.
    EXPECT_EQ(count("boolean true"), 2u);
    EXPECT_EQ(count("boolean false"), 1u);
}
