/*
 * Tests the one-line JSON status record of an update, byte for byte, and what a failed or killed
 * write leaves in its folder. Most writes happen in this process, through a request built by
 * request_for. Where the writer needs another uid or has to be killed, the probe program does the
 * writing as a child process and gets its request from a JSON file. Both kinds of request carry
 * version 0.49.1 and an npm installation by default, and the expected texts spell these out, so
 * the values must change together.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "request.hpp"
#include "status.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace request = velloro::updater::request;
namespace status = velloro::updater::status;

namespace {

request::UpdateRequest request_for(const fs::path& status_path, request::Installation installation = request::NpmInstallation{}) {
    request::UpdateRequest r;
    r.version = "0.49.1";
    r.status_path = status_path;
    r.installation = std::move(installation);
    return r;
}

// Returns bare file names, not paths. A folder that is missing or can't be read also gives an
// empty list.
std::vector<std::string> temporaries(const fs::path& dir) { return entries_starting_with(dir, ".update-status-"); }

}  // namespace

TEST(UpdateStatus, ExactRecordOfEachPhase) {
    TempDir dir;
    const fs::path path = dir.path() / "update" / "status.json";  // the folder is created by the first record
    const auto r = request_for(path);
    const struct {
        const char* phase;
        std::optional<std::string_view> error, output;
        std::string tail;
    } cases[] = {
        {"waiting-for-exit", {}, {}, ""},
        {"installing", {}, "stopped 2 services\n", R"(,"serviceStopOutput":"stopped 2 services\n")"},
        {"restarting", {}, "\"quoted\" \\ \t\x01 caf\xc3\xa9", R"(,"serviceStopOutput":"\"quoted\" \\ \t\u0001 café")"},
        {"succeeded", {}, {}, ""},
        {"failed", "npm update failed with exit status: 1; log: /x/npm-install.log", "out",
         R"(,"error":"npm update failed with exit status: 1; log: /x/npm-install.log","serviceStopOutput":"out")"},
    };
    for (const auto& c : cases) {
        // The clock is read on both sides of the write, so the test accepts a second that ticks
        // over in between.
        const auto before = status::unix_seconds();
        ASSERT_TRUE(status::write_status(r, c.phase, c.error, c.output)) << c.phase;
        const auto after = status::unix_seconds();
        const std::string text = read_text(path);
        const auto at = text.find(R"("updatedAt":)");
        ASSERT_NE(at, std::string::npos);
        // The key with its quotes and colon is 12 characters long; stoull then stops at the comma
        // or brace after the digits.
        const auto seconds = std::stoull(text.substr(at + 12));
        EXPECT_TRUE(seconds >= before && seconds <= after);
        EXPECT_EQ(text, fmt::format(R"({{"schemaVersion":1,"version":"0.49.1","installation":"npm","phase":"{}","updatedAt":{}{}}})",
                                    c.phase, seconds, c.tail) +
                            "\n")
            << c.phase;
        // Encoding again with the time read back must give the file's bytes, final newline
        // included.
        EXPECT_EQ(status::encode(r, c.phase, seconds, c.error, c.output), text);
    }
    EXPECT_EQ(status::encode(request_for(path, request::MacOsInstallation{}), "installing", 7, {}, {}),
              R"({"schemaVersion":1,"version":"0.49.1","installation":"macos-dmg","phase":"installing","updatedAt":7})"
              "\n");
    // Records written within one second by one process all succeed, and no temporary file stays.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(status::write_status(r, "installing", {}, {}));
    EXPECT_TRUE(temporaries(path.parent_path()).empty());
}

TEST(UpdateStatus, FailuresLeaveNoTemporaryFile) {
    TempDir dir;
    // std::filesystem gives "/" as its own parent_path(), so a test for an empty parent alone
    // would not produce this error.
    EXPECT_EQ(status::write_status(request_for("/"), "failed", {}, {}).error(), "update status path has no parent directory");
    write_text(dir.path() / "file", "");
    EXPECT_EQ(status::write_status(request_for(dir.path() / "file" / "status.json"), "failed", {}, {}).error(),
              "Not a directory (os error 20)");
    // The rename fails: a folder stands where the status file should be.
    fs::create_directories(dir.path() / "taken" / "status.json");
    EXPECT_EQ(status::write_status(request_for(dir.path() / "taken" / "status.json"), "failed", {}, {}).error(),
              "Is a directory (os error 21)");
    // By now the record was already in a temporary file, which the failed rename must not leave
    // behind.
    EXPECT_TRUE(temporaries(dir.path() / "taken").empty());

    // A folder this user may not write (root writes anywhere, so the write runs as an ordinary user).
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    write_text(dir.path() / "request.json", nlohmann::json{{"schema_version", 1}, {"version", "0.49.1"}, {"wait_pid", 1},
                                                          {"wait_executable", "/x"}, {"runtime_descriptor_path", "/x"},
                                                          {"status_path", (locked / "status.json").string()},
                                                          {"installation", {{"kind", "npm"}, {"node_path", "/x"},
                                                                            {"npm_cli_path", "/x"}, {"npm_launcher_path", "/x"},
                                                                            {"npm_package_root", "/x"}}}}
                                                .dump());
    // This only builds the command; nothing runs until output() is called.
    auto run = as_nobody({probe.string(), "write-status", (dir.path() / "request.json").string(), "installing"});
    if (!run) GTEST_SKIP() << "needs root to run the write as uid 65534";
    ::chmod(dir.path().c_str(), 0755);
    // The child starts here, after the chmod: without search permission on the temporary folder,
    // uid 65534 could reach neither request.json nor the locked folder.
    auto out = run->output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "error: Permission denied (os error 13)\n");
    EXPECT_TRUE(temporaries(locked).empty());
    EXPECT_FALSE(fs::exists(locked / "status.json"));
}

TEST(UpdateStatus, AKilledWriterLeavesAWholeRecordAndNoTemporaryFile) {
    TempDir dir;
    const fs::path path = dir.path() / "status.json";
    const auto r = request_for(path);
    ASSERT_TRUE(status::write_status(r, "waiting-for-exit", {}, {}));
    // This record's phase differs from the one the writers use, so it stays recognisable until a
    // first rename replaces it.
    const std::string old_record = read_text(path);
    write_text(dir.path() / "request.json",
               nlohmann::json{{"schema_version", 1}, {"version", "0.49.1"}, {"wait_pid", 1}, {"wait_executable", "/x"},
                              {"runtime_descriptor_path", "/x"}, {"status_path", path.string()},
                              {"installation", {{"kind", "npm"}, {"node_path", "/x"}, {"npm_cli_path", "/x"},
                                                {"npm_launcher_path", "/x"}, {"npm_package_root", "/x"}}}}
                   .dump());
    // Writers killed after a spread of delays, so the kill lands in every step of the write.
    for (int round = 0; round < 60; ++round) {
        velloro::platform::Command writer(probe.string());
        writer.args({"write-status", (dir.path() / "request.json").string(), "installing", "100000"})
            .stdout_mode(velloro::platform::Stdio::Null);
        auto child = writer.spawn();
        ASSERT_TRUE(child);
        // The delay grows from 500 µs in round 0 to 9350 µs in round 59 and includes the time the
        // child needs to start.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 150 * round));
        ::kill(child->id(), SIGKILL);
        // Reaping the child first ensures that it can't change the folder during the checks below.
        ASSERT_TRUE(child->wait());
        // The time varies between writes, so a new record is checked by its fixed beginning and
        // its closing brace and newline; one cut short lacks that ending.
        auto whole = [&](const std::string& record) {
            return record == old_record ||
                   (record.starts_with(R"({"schemaVersion":1,"version":"0.49.1","installation":"npm","phase":"installing","updatedAt":)") &&
                    record.ends_with("}\n"));
        };
        EXPECT_TRUE(whole(read_text(path))) << read_text(path);
        // A file takes the temporary name only once its record is complete, in the instant before the
        // rename; a kill anywhere in the write itself leaves nothing.
        for (const auto& name : temporaries(dir.path())) {
            EXPECT_TRUE(whole(read_text(dir.path() / name))) << "round " << round << ": " << name;
            // Removed so that a leftover is not counted again in the next round. The names were
            // collected before the loop, so deleting here doesn't disturb it.
            fs::remove(dir.path() / name);
        }
    }
}
