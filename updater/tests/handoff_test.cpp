#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>

#include "handoff.hpp"
#include "updater_test_support.hpp"
#include "velloro/platform/atomic_write.hpp"

using namespace updatertest;
namespace handoff = velloro::updater::handoff;

namespace {

// D/active-update-v1.lock for the status file D/update/status.json.
struct LockFixture {
    // Members initialise in declaration order, so dir has to stay first: the paths below are built
    // from it. The lock sits two levels above the status file's name, in state and not in update.
    TempDir dir{"velloro-handoff"};
    fs::path state = dir.path() / "state";
    fs::path status = state / "update" / "status.json";
    fs::path lock = state / "active-update-v1.lock";

    LockFixture() {
        fs::create_directories(status.parent_path());
        // The status file has to exist, since a lock whose statusPath cannot be found is refused
        // as another operation's.
        write_text(status, "{}\n");
    }
    // The atomic write keeps a waiter that polls at the same moment from reading half a lock,
    // which would end its wait with a parse error. The ordered JSON keeps ownerPid ahead of
    // statusPath.
    void write_lock(std::uint32_t owner, const fs::path& status_path) const {
        const std::string text = nlohmann::ordered_json{{"ownerPid", owner}, {"statusPath", status_path.string()}}.dump();
        ASSERT_TRUE(velloro::platform::write_file_atomically(lock, text + "\n"));
    }
    velloro::updater::Result<void> wait(std::chrono::milliseconds limit = 300ms) const {
        return handoff::wait_for_ownership(status, limit);
    }
};

// Since wait() runs inside the test process, its own id is the owner that counts as a completed
// transfer. Process 1 serves as the other owner.
const auto self = static_cast<std::uint32_t>(::getpid());

}  // namespace

// For about 300 ms there is no lock, for the next 300 ms process 1 owns it, and then this process
// does. Neither of the first two states may end the wait.
TEST(LockHandoff, WaitsThroughAMissingLockAndAnotherOwner) {
    LockFixture f;
    std::thread launcher([&] {
        std::this_thread::sleep_for(300ms);
        f.write_lock(1, f.status);
        std::this_thread::sleep_for(300ms);
        f.write_lock(self, f.status);
    });
    const auto start = std::chrono::steady_clock::now();
    auto owned = f.wait(10s);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, because a failing ASSERT returns from the test and
    // destroying a thread that is still joinable terminates the program.
    launcher.join();
    ASSERT_TRUE(owned) << owned.error();
    EXPECT_GE(took, 600ms);
    // Far below the 10 s limit, so the wait must notice the transfer soon after it happens and not
    // only when the limit runs out.
    EXPECT_LT(took, 1500ms);

    // Named through a link to the same status file, and as an array of its two fields.
    fs::create_symlink(f.status, f.dir.path() / "status-link.json");
    f.write_lock(self, f.dir.path() / "status-link.json");
    EXPECT_TRUE(f.wait());
    write_text(f.lock, fmt::format(R"([{},"{}"])", self, f.status.string()));
    EXPECT_TRUE(f.wait());
}

TEST(LockHandoff, TimesOutWhileNoLockOrAnotherOwner) {
    LockFixture f;
    // The pass without a lock has to come first, as the lock written in the second pass stays on
    // disk. Both passes must give the same error, no earlier than the limit and less than 300 ms
    // after it.
    for (bool other_owner : {false, true}) {
        if (other_owner) f.write_lock(1, f.status);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(f.wait(300ms).error(), "active update lock was not transferred to the Updater before timeout");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 600ms);
    }
}

TEST(LockHandoff, RefusesWhatIsNotThisOperationsLock) {
    LockFixture f;
    // This file exists, so the "another operation" case compares two real files, unlike the case
    // whose status file is gone.
    const fs::path other = f.dir.path() / "other-status.json";
    write_text(other, "{}\n");
    using Setup = std::function<void()>;
    const struct {
        const char* name;
        Setup setup;
        std::string error;
    } cases[] = {
        {"symlink", [&] { write_text(f.dir.path() / "real.lock", "{}"), fs::create_symlink(f.dir.path() / "real.lock", f.lock); },
         "active update lock is not a bounded regular file"},
        {"oversized", [&] { write_text(f.lock, std::string(5000, ' ')); }, "active update lock is not a bounded regular file"},
        {"fifo", [&] { ::mkfifo(f.lock.c_str(), 0600); }, "active update lock is not a bounded regular file"},
        {"directory", [&] { fs::create_directory(f.lock); }, "active update lock is not a bounded regular file"},
        {"another operation", [&] { f.write_lock(self, other); }, "active update lock belongs to a different update operation"},
        {"a status file that is gone", [&] { f.write_lock(self, f.dir.path() / "gone.json"); },
         "active update lock belongs to a different update operation"},
        {"owner 0", [&] { f.write_lock(0, f.status); }, "active update lock identity is invalid"},
        {"relative status", [&] { f.write_lock(self, "update/status.json"); }, "active update lock identity is invalid"},
        {"extra key", [&] { write_text(f.lock, fmt::format(R"({{"ownerPid":{},"statusPath":"{}","note":1}})", self, f.status.string())); },
         "unknown field `note`, expected one of `ownerPid`, `statusPath`"},
        {"repeated key", [&] { write_text(f.lock, R"({"ownerPid":1,"ownerPid":2})"); }, "duplicate field `ownerPid`"},
        {"missing key", [&] { write_text(f.lock, fmt::format(R"({{"ownerPid":{}}})", self)); }, "missing field `statusPath`"},
        {"partly written", [&] { write_text(f.lock, R"({"ownerPid":1,"stat)"); }, "EOF while parsing a string"},
        {"not UTF-8", [&] { write_text(f.lock, "{\"ownerPid\":1,\"statusPath\":\"/\xc3\"}"); }, "stream did not contain valid UTF-8"},
        {"not an object", [&] { write_text(f.lock, "7"); }, "invalid type: integer `7`, expected struct ActiveUpdateLock"},
    };
    // Each case must fail well within 1 s although 5 s are allowed, which tells a final refusal
    // from a state worth waiting on. Errors are compared by prefix, so a message may carry further
    // detail after it.
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears whatever kind of entry the case before left. Otherwise the oversized text would
        // be written through the first case's link, and the directory could not be created over
        // the fifo.
        fs::remove_all(f.lock, ec);
        c.setup();
        const auto start = std::chrono::steady_clock::now();
        auto result = f.wait(5s);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name << " ends the wait at once";
    }
    // 4096 bytes are a lock; the limit is not 4097.
    std::string padded = fmt::format(R"({{"ownerPid":{},"statusPath":"{}"}})", self, f.status.string());
    // Trailing spaces leave the JSON valid while the size grows: a text of 100 bytes gets 3996
    // spaces. One more space below makes 4097 bytes, and the same lock is refused for its size
    // alone.
    padded.append(4096 - padded.size(), ' ');
    fs::remove(f.lock);
    write_text(f.lock, padded);
    EXPECT_TRUE(f.wait());
    write_text(f.lock, padded + " ");
    EXPECT_EQ(f.wait().error(), "active update lock is not a bounded regular file");

    // The state folder is the parent of the status file's folder. Here that folder is the root
    // itself, which has nothing above it.
    EXPECT_EQ(handoff::wait_for_ownership("/status.json", 1s).error(), "update status path has no state directory");
    EXPECT_EQ(handoff::wait_for_ownership(f.dir.path() / "none/status.json", 1s).error(),
              "No such file or directory (os error 2)");
}

// The probe reads the request, records "waiting-for-exit" and then waits for the lock, which has
// to name the probe's own process and not this one.
TEST(LockHandoff, TheLauncherHandsTheUpdateToTheUpdater) {
    LockFixture f;
    const fs::path request = f.dir.path() / "request.json", config = f.dir.path() / "launcher.conf";
    fs::create_directories(f.dir.path() / "data");
    write_text(f.dir.path() / "velloro.js", "");
    // service_managed has to be true: the probe waits for the lock only then, and would otherwise
    // report an acknowledged handoff without looking at one.
    write_text(request, nlohmann::ordered_json{
                            {"schema_version", 1}, {"version", "0.49.1"}, {"wait_pid", 1},
                            {"wait_executable", launcher.string()},
                            {"runtime_descriptor_path", (f.dir.path() / "runtime.json").string()},
                            {"data_directory", (f.dir.path() / "data").string()}, {"service_managed", true},
                            {"status_path", f.status.string()},
                            {"installation", {{"kind", "npm"}, {"node_path", node.string()}, {"npm_cli_path", npm_cli.string()},
                                              {"npm_launcher_path", (f.dir.path() / "velloro.js").string()},
                                              {"npm_package_root", (f.dir.path() / "@velloro/cli-linux-x64").string()}}}}
                            .dump());
    auto run_launcher = [&](const std::string& settings) {
        write_text(config, fmt::format("update.request={}\nupdate.updater={}\n{}", request.string(), probe.string(), settings));
        // Removed before each run, so that the text returned below belongs to this run alone.
        fs::remove(f.status.parent_path() / "updater.log");
        velloro::platform::Command update(launcher.string());
        update.arg("update").env("STANDIN_VELLORO_CONFIG", config.string());
        auto out = update.output();
        // An EXPECT because the lambda returns a value, and a failing ASSERT can only return from
        // a void function. The line after it therefore copes with a missing result.
        EXPECT_TRUE(out);
        return std::pair{out ? out->status.success() : false, read_text(f.status.parent_path() / "updater.log")};
    };

    auto [handed, log] = run_launcher("update.handoff_ms=300\n");
    EXPECT_TRUE(handed);
    EXPECT_EQ(log, "updater-probe: handoff acknowledged\n");
    EXPECT_TRUE(read_text(f.status).find(R"("phase":"waiting-for-exit")") != std::string::npos);

    // request.json is a file that exists but is not the status file, so the lock is well formed
    // and still refused. The probe's exit code 1 must show up as a failure of the launcher.
    auto [stale, stale_log] = run_launcher(fmt::format("update.lock_status_path={}\n", (f.dir.path() / "request.json").string()));
    EXPECT_FALSE(stale);
    EXPECT_EQ(stale_log, "updater-probe: active update lock belongs to a different update operation\n");
}
