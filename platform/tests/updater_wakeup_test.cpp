/*
 * Checks that a pause ends early when a watched process exits or a watched folder changes, and
 * otherwise lasts its full interval. Each case times a pause with a steady clock, then pauses
 * again to show that an event already seen does not cut the next one short.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/updater/wakeup.hpp"

using namespace velloro::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Clock::duration timed_pause(updater::Wakeup& w, std::chrono::nanoseconds at_most) {
    const auto start = Clock::now();
    w.pause(at_most);
    return Clock::now() - start;
}

}  // namespace

TEST(UpdaterWakeup, APauseEndsWhenAWatchedProcessEndsAndOnlyThen) {
    auto child = Command("sleep").arg("0.2").spawn();
    ASSERT_TRUE(child);
    updater::Wakeup w;
    w.watch_process(child->id());
    EXPECT_LT(timed_pause(w, 5s), 2s);
    // Reaps the child before the second pause, so that pause is tested against a process that no
    // longer exists.
    ASSERT_TRUE(child->wait());
    // The ended process woke its one pause; the next lasts the whole interval, not a busy loop.
    EXPECT_GE(timed_pause(w, 300ms), 290ms);
    updater::Wakeup nothing_watched;
    EXPECT_GE(timed_pause(nothing_watched, 50ms), 50ms);
}

TEST(UpdaterWakeup, APauseEndsWhenAFileOfAWatchedFolderIsWrittenOrRenamedIntoPlace) {
    TempDir dir;
    for (bool rename : {false, true}) {
        updater::Wakeup w;
        w.watch_directory(dir.path());
        w.watch_directory(dir.path() / "missing");  // never watched
        const auto start = Clock::now();
        // Writes after 200 ms, when the pause below should already be under way.
        std::thread writer([&] {
            std::this_thread::sleep_for(200ms);
            const fs::path target = dir.path() / (rename ? "record.json" : "written.json");
            // The temporary file sits beside the watched folder, so writing it changes nothing
            // inside and only the rename can end the pause.
            const fs::path temporary = dir.path().parent_path() / (dir.path().filename().string() + ".tmp");
            write_text(rename ? temporary : target, "{}");
            if (rename) fs::rename(temporary, target);
        });
        w.pause(5s);
        writer.join();
        EXPECT_LT(Clock::now() - start, 2s) << rename;
        // Nothing changes afterwards: the next pause lasts.
        EXPECT_GE(timed_pause(w, 200ms), 190ms) << rename;
    }
}
