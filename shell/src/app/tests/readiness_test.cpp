#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velloro/platform/process.hpp>
#include <velloro/version.hpp>

#include "app/readiness.hpp"
#include "test_support.hpp"

namespace r = velloro::shell::app::readiness;

TEST(Readiness, PublishesTheExactRecordPrivately) {
    TempDir tmp;
    const auto dir = tmp.path() / "new" / "data";
    const mode_t old_mask = ::umask(0);
    auto ready = r::ShellReady::publish(dir);
    ::umask(old_mask);
    ASSERT_TRUE(ready) << ready.error();
    const auto own = velloro::platform::process_snapshot(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    const auto path = dir / "desktop-shell-ready.json";
    EXPECT_EQ(read_text(path), "{\"pid\":" + std::to_string(::getpid()) + ",\"started_at_micros\":" +
                                   std::to_string(own->started_at_micros) + ",\"executable\":\"" +
                                   own->executable.string() + "\",\"version\":\"" + velloro::version + "\"}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
    ready->remove_if_owned();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Readiness, WithdrawsOnlyItsOwnRecord) {
    TempDir tmp;
    const auto path = tmp.path() / "desktop-shell-ready.json";
    auto ready = r::ShellReady::publish(tmp.path());
    ASSERT_TRUE(ready) << ready.error();
    const auto& mine = ready->record();
    auto other = mine;
    other.version = mine.version + "-rc";
    const std::string not_owned[] = {
        "not json",
        R"({"pid":)" + std::to_string(mine.pid) + R"(,"started_at_micros":)" + std::to_string(mine.started_at_micros) +
            R"(,"executable":")" + mine.executable.string() + R"("})",
        other.to_json(),
        r::ShellRecord{mine.pid + 1, mine.started_at_micros, mine.executable, mine.version}.to_json(),
        r::ShellRecord{mine.pid, mine.started_at_micros + 1, mine.executable, mine.version}.to_json(),
    };
    // Our record padded past the readers' bound is not taken as ours.
    std::string padded = mine.to_json();
    padded.insert(padded.size() - 1, std::string(16384, ' '));
    std::vector<std::string> texts(std::begin(not_owned), std::end(not_owned));
    texts.push_back(padded);
    for (const auto& text : texts) {
        write_text(path, text);
        ready->remove_if_owned();
        EXPECT_EQ(read_text(path), text);
    }
    // The array form names the same record; the path compares by components.
    write_text(path, "[" + std::to_string(mine.pid) + "," + std::to_string(mine.started_at_micros) + ",\"" +
                         mine.executable.parent_path().string() + "//" + mine.executable.filename().string() +
                         "\",\"" + mine.version + "\",\"extra\"]");
    auto array = r::ShellRecord::from_json(read_text(path));
    EXPECT_FALSE(array);  // five elements: trailing element refused
    write_text(path, "[" + std::to_string(mine.pid) + "," + std::to_string(mine.started_at_micros) + ",\"" +
                         mine.executable.parent_path().string() + "//" + mine.executable.filename().string() +
                         "\",\"" + mine.version + "\"]");
    ready->remove_if_owned();
    EXPECT_FALSE(std::filesystem::exists(path));

    // Destroying the owner withdraws a record that is still ours, and only once moved.
    {
        auto again = r::ShellReady::publish(tmp.path());
        ASSERT_TRUE(again);
        auto moved = std::move(*again);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Readiness, ReaderRules) {
    EXPECT_TRUE(r::ShellRecord::from_json(R"({"version":"1","pid":1,"other":{},"executable":"/x","started_at_micros":2})"));
    EXPECT_EQ(r::ShellRecord::from_json(R"({"pid":1,"pid":1,"started_at_micros":2,"executable":"/x","version":"1"})").error(),
              "duplicate field `pid` at line 1 column 14");
    EXPECT_FALSE(r::ShellRecord::from_json(R"({"pid":-1,"started_at_micros":2,"executable":"/x","version":"1"})"));
}

TEST(Readiness, FailedPublicationLeavesNothingBehind) {
    TempDir tmp;
    write_text(tmp.path() / "file", "x");
    auto ready = r::ShellReady::publish(tmp.path() / "file" / "data");
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "Not a directory (os error 20)");
}
