#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "remote/child_run.hpp"
#include "remote/records.hpp"
#include "remote/remote_update.hpp"
#include "output_tail.hpp"
#include "remote/update_lock.hpp"
#include "request.hpp"
#include "npm_fixture.hpp"

using namespace updatertest;
namespace remote = velloro::updater::remote;
using velloro::platform::Command;

namespace {

// A remote computer's global npm installation of @velloro/cli 0.49.0 (the platform package nested,
// as a first install places it), the launcher stand-in that the installed package carries, and the
// files the launcher and the helper exchange.
struct RemoteFixture : GlobalNpm {
    // These paths are built from the base's dir, which is complete before the members start. The
    // environment entries below use them in turn, so the order of declaration matters.
    fs::path home = dir.path() / "home";
    fs::path launcher_log = dir.path() / "launcher.log";
    fs::path launcher_config = dir.path() / "launcher.conf";
    fs::path status_path = dir.path() / "state" / "remote-update.json";
    fs::path lock_directory = dir.path() / "locks";
    // The settings go into the test process's own environment, from which the helper, npm and the
    // launcher inherit them.
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv log_env{"STANDIN_VELLORO_LOG", launcher_log.string()};
    ScopedEnv config_env{"STANDIN_VELLORO_CONFIG", launcher_config.string()};

    // The options go to the registry and let a test make a certain release fail. They must leave
    // 0.49.0 usable, because the constructor installs it.
    explicit RemoteFixture(const std::vector<std::string>& registry_options = {})
        : GlobalNpm("velloro-remote-update", registry_options) {
        fs::create_directories(home);
        fs::create_directories(status_path.parent_path());
        first_install();
    }

    // The defaults describe what is on disk, so a test changes just the value it is about.
    nlohmann::ordered_json request(const std::string& version, const std::string& installed = "0.49.0",
                                   bool restart_only = false) const {
        return {{"version", version},          {"installedVersion", installed},
                {"restartOnly", restart_only}, {"node", node.string()},
                {"npm", npm_cli.string()},     {"launcher", (cli / "bin/velloro.js").string()},
                {"packageRoot", nested.string()}, {"statusPath", status_path.string()},
                {"lockDirectory", lock_directory.string()}};
    }

    // A name of its own keeps the request files of two helpers that run at once apart.
    fs::path write_request(const nlohmann::ordered_json& r, const std::string& name = "request.json") const {
        const fs::path p = dir.path() / name;
        write_text(p, r.dump());
        return p;
    }

    // The result is dereferenced without a test, so the request passed in must be valid.
    remote::Request parsed(const nlohmann::ordered_json& r) const { return *remote::parse_request(r.dump()); }

    std::vector<std::vector<std::string>> remote_calls() const { return logged_calls(launcher_log); }
    std::string status_text() const { return read_text(status_path); }
    fs::path lock_file() const { return lock_directory / "active-update-v1.lock"; }
};

// Builds the exact text of a status record: no blanks, keys in alphabetical order, null for an
// empty error. For example, record("failed", "0.49.0", 1, "npm went away") gives {"error":"npm
// went away","phase":"failed","targetVersion":"0.49.0","updaterPid":1}. The error passes through
// the JSON library, so quotes in it are escaped.
std::string record(const std::string& phase, const std::string& version, pid_t pid, const std::string& error = "") {
    const std::string e = error.empty() ? "null" : nlohmann::json(error).dump();
    return fmt::format(R"({{"error":{},"phase":"{}","targetVersion":"{}","updaterPid":{}}})", e, phase, version, pid);
}

const std::vector<std::string> stop = {"velloro", "remote", "stop"}, install = {"velloro", "remote", "install"},
                               start = {"velloro", "remote", "start"};

// A process id that no process holds now.
pid_t ended_pid() {
    // The child has to be waited for: an ended but unreaped process keeps its id and would still
    // look alive to a signal probe.
    auto child = Command("true").spawn();
    const pid_t pid = child->id();
    (void)child->wait();
    return pid;
}

}  // namespace

TEST(RemoteUpdate, InstallsTheReleaseAndRestartsTheService) {
    RemoteFixture f;
    const fs::path request = f.write_request(f.request("0.49.1"));
    // Running the real program gives the record a process id other than the test's, so the
    // updaterPid below is shown to be the helper's.
    Command updater(UPDATER_PROGRAM);
    updater.args({"remote", "--request", request.string()});
    auto child = updater.stderr_mode(velloro::platform::Stdio::Piped).spawn();
    ASSERT_TRUE(child);
    const pid_t pid = child->id();
    std::string err(4096, '\0');
    // The read blocks until the helper writes an error or closes the pipe by ending. End of file
    // gives 0 and a failed read gives -1; both leave an empty text.
    err.resize(std::max<ssize_t>(0, ::read(child->stderr_pipe().get(), err.data(), err.size())));
    auto status = child->wait();
    ASSERT_TRUE(status && status->success()) << err;
    EXPECT_EQ(err, "");

    EXPECT_EQ(f.status_text(), record("succeeded", "0.49.1", pid));
    EXPECT_EQ(f.installed(f.nested), distribution_of("0.49.1"));
    EXPECT_FALSE(fs::exists(f.top_level)) << "a nested platform package is updated where it is";
    EXPECT_EQ(f.remote_calls(), (std::vector<std::vector<std::string>>{stop, install, start}));
    EXPECT_FALSE(fs::exists(f.lock_file()));
    // A temporary file left beside the status file would show up here as a name that begins with a
    // dot.
    EXPECT_EQ(entries_starting_with(f.status_path.parent_path(), "."), std::vector<std::string>{});
}

TEST(RemoteUpdate, RestartOnlyInstallsNothingAndChecksTheReleaseTwice) {
    {
        RemoteFixture f;
        const fs::path registry_log = f.dir.path() / "registry.log";
        // The fixture's own first install has already asked the registry, so the count is compared
        // with this one and not with zero.
        const std::size_t requests_before = read_json_lines(registry_log).size();
        ASSERT_TRUE(remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true))));
        EXPECT_EQ(read_json_lines(registry_log).size(), requests_before) << "restartOnly asks npm nothing";
        // "Installs nothing" concerns npm: the launcher's own "remote install" is still run
        // between stop and start.
        EXPECT_EQ(f.remote_calls(), (std::vector<std::vector<std::string>>{stop, install, start}));
        EXPECT_EQ(f.status_text(), record("succeeded", "0.49.0", ::getpid()));
    }
    // The installed 0.49.0 passes one of the two tests, whichever names it.
    const struct {
        std::string version, installed, error;
    } mismatched[] = {
        {"0.49.0", "0.49.1", "The remote installation changed before the update acquired its lock; refresh and retry"},
        {"0.49.1", "0.49.0", "Installed remote version does not match the requested version"},
    };
    for (const auto& c : mismatched) {
        RemoteFixture f;
        EXPECT_EQ(remote::apply(f.write_request(f.request(c.version, c.installed, true))).error(), c.error);
        EXPECT_EQ(f.status_text(), record("failed", c.version, ::getpid(), c.error));
        // Both mismatches are found before the service is stopped, so the launcher is never
        // called.
        EXPECT_EQ(f.remote_calls(), std::vector<std::vector<std::string>>{});
    }
}

TEST(RemoteUpdate, RequestsThatAreRefusedBeforeAnythingIsRecorded) {
    RemoteFixture f;
    // Both helpers start from a valid request and spoil one field, so a refusal can be traced to
    // that field.
    auto with = [&](const std::string& key, nlohmann::ordered_json value) {
        auto r = f.request("0.49.1");
        r[key] = std::move(value);
        return r;
    };
    auto without = [&](const std::string& key) {
        auto r = f.request("0.49.1");
        r.erase(key);
        return r;
    };
    // An expected error is compared as a beginning, since the parser may add more after it. An
    // empty one stands for the text of validate_version itself. The last case is one byte over the
    // limit and is refused for its size, although blanks are no JSON either.
    const struct {
        std::string text, error;
    } cases[] = {
        {with("extra", 1).dump(), "unknown field `extra`, expected one of `version`, `installedVersion`, `restartOnly`, "
                                  "`node`, `npm`, `launcher`, `packageRoot`, `statusPath`, `lockDirectory`"},
        {without("restartOnly").dump(), "missing field `restartOnly`"},
        {with("restartOnly", "yes").dump(), "invalid type: string \"yes\", expected a boolean"},
        {with("version", "1.2").dump(), ""},
        {with("npm", "relative/npm-cli.js").dump(), "remote updater paths must be absolute"},
        {with("statusPath", "state.json").dump(), "remote updater paths must be absolute"},
        {std::string(16385, ' '), "remote update request is too large"},
    };
    for (const auto& c : cases) {
        const fs::path p = f.dir.path() / "refused.json";
        write_text(p, c.text);
        auto r = remote::apply(p);
        ASSERT_FALSE(r) << c.text;
        if (c.error.empty())
            EXPECT_EQ(r.error(), velloro::updater::request::validate_version("1.2").error());
        else
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        // Until a request is accepted, its statusPath is not acted on, so no "failed" record
        // appears.
        EXPECT_FALSE(fs::exists(f.status_path)) << c.text;
    }
    EXPECT_EQ(remote::apply(f.dir.path() / "absent.json").error(), "No such file or directory (os error 2)");

    // Exactly 16,384 bytes are read: a valid request padded with blanks passes the reading.
    std::string padded = f.request("0.49.0", "0.49.0", true).dump();
    // JSON allows trailing blanks, so the padding changes the length and not the meaning. Together
    // with the 16,385 blanks above, this fixes the limit from both sides.
    padded.append(16384 - padded.size(), ' ');
    const fs::path p = f.dir.path() / "padded.json";
    write_text(p, padded);
    EXPECT_TRUE(remote::apply(p));
    // A FIFO is no regular file: refused without waiting for a writer.
    ASSERT_EQ(::mkfifo((f.dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(remote::apply(f.dir.path() / "fifo").error(), "Invalid argument (os error 22)");
}

TEST(RemoteUpdate, CancellationStopsItAtTheNextPhaseRecord) {
    RemoteFixture f;
    // The marker lies beside the status file under the same stem: remote-update.json gives
    // remote-update.cancel. replace_extension changes its object, hence the copy.
    const auto marker = fs::path(f.status_path).replace_extension("cancel");
    // A marker naming another version is ignored.
    write_text(marker, R"({"targetVersion":"0.48.0"})");
    ASSERT_TRUE(remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true))));

    // Naming this version, before the helper starts: nothing is written.
    fs::remove(f.status_path);
    // Unlike the request, the marker may carry further fields: "by" does not stop it from being
    // honoured.
    write_text(marker, R"({"targetVersion":"0.49.0","by":"launcher"})");
    EXPECT_EQ(remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true))).error(), remote::cancelled_text);
    EXPECT_FALSE(fs::exists(f.status_path));

    // An earlier "failed" record for this version refuses every later non-failed record.
    fs::remove(marker);
    const std::string earlier = record("failed", "0.49.0", 1, "npm went away");
    write_text(f.status_path, earlier);
    EXPECT_EQ(remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true))).error(), remote::cancelled_text);
    // The refusal must not replace the earlier error with a record of its own.
    EXPECT_EQ(f.status_text(), earlier);

    // A marker that arrives while the service is stopped ends the update with a "failed" record.
    fs::remove(f.status_path);
    write_text(f.launcher_config, "remote.stop.delay_ms=1500\n");
    std::thread canceller([&] {
        // The launcher log has grown since the fixture was made. The first update added three
        // calls and the two refused ones none, so the fourth call is the stop of this update,
        // which then lasts 1500 ms and leaves time for the marker.
        eventually([&] { return f.remote_calls().size() == 4; }, std::chrono::seconds(20));
        write_text(marker, R"({"targetVersion":"0.49.0"})");
    });
    auto r = remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true)));
    // The thread uses locals of this test and has to end before they are looked at and destroyed.
    canceller.join();
    EXPECT_EQ(r.error(), remote::cancelled_text);
    EXPECT_EQ(f.status_text(), record("failed", "0.49.0", ::getpid(), std::string(remote::cancelled_text)));
    EXPECT_FALSE(fs::exists(f.lock_file()));
}

TEST(RemoteUpdate, TheUpdateLock) {
    RemoteFixture f;
    // The fixture only names this folder. It has to exist before a lock can be planted in it.
    fs::create_directories(f.lock_directory);
    const std::string busy(remote::lock_busy_text);
    const pid_t dead = ended_pid();
    // Locks that stay: a live owner, and every lock that does not name a remote helper's process.
    const std::string kept[] = {
        fmt::format(R"({{"ownerPid":{},"remoteUpdate":true,"statusPath":null}})", ::getpid()),
        R"({"ownerPid":0,"remoteUpdate":true})",
        R"({"ownerPid":-5,"remoteUpdate":true})",
        fmt::format(R"({{"ownerPid":{}.5,"remoteUpdate":true}})", dead),
        R"({"remoteUpdate":true})",
        fmt::format(R"({{"ownerPid":{},"statusPath":"/x/status.json"}})", dead),
        fmt::format(R"({{"ownerPid":{},"remoteUpdate":"true"}})", dead),
        "",
        "{",
    };
    // The owner must be a positive whole number and remoteUpdate the boolean true. Zero, a
    // negative, a fraction, a missing field, the string "true" or unreadable JSON do not prove
    // that a helper left the lock, so it stays, even when the number in it belongs to an ended
    // process.
    for (const std::string& text : kept) {
        write_text(f.lock_file(), text);
        EXPECT_EQ(remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true))).error(), busy) << text;
        // A refused helper must neither rewrite nor remove a lock that it does not own.
        EXPECT_EQ(read_text(f.lock_file()), text);
        EXPECT_EQ(f.status_text(), record("failed", "0.49.0", ::getpid(), busy));
        // The "failed" record has to go, because for the same version it would turn the next
        // refusal into a cancellation instead of a busy lock.
        fs::remove(f.status_path);
    }
    // A remote helper that no longer runs left it: taken over, and gone once the update ends.
    for (const std::string& stale : {fmt::format(R"({{"ownerPid":{},"remoteUpdate":true,"statusPath":null}})", dead),
                                     std::string(R"({"ownerPid":4294967295,"remoteUpdate":true})")}) {
        write_text(f.lock_file(), stale);
        // The slow stop keeps the lock in place long enough for the reader thread to see it.
        write_text(f.launcher_config, "remote.stop.delay_ms=800\n");
        std::string held;
        std::thread reader([&] {
            // The first launcher call comes after the lock was taken, so the text read next is the
            // new owner's.
            eventually([&] { return !f.remote_calls().empty(); }, std::chrono::seconds(20));
            held = read_text(f.lock_file());
        });
        EXPECT_TRUE(remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true)))) << stale;
        reader.join();
        // The record names this process, and its statusPath is null although the request has one.
        EXPECT_EQ(held, fmt::format(R"({{"ownerPid":{},"remoteUpdate":true,"statusPath":null}})", ::getpid()));
        EXPECT_FALSE(fs::exists(f.lock_file()));
        // With the old calls still in the log, the reader of the next round would not wait and
        // might read the stale lock.
        fs::remove(f.launcher_log);
    }
}

TEST(RemoteUpdate, ExactlyOneOfTwoHelpersTakesAStaleLockOver) {
    RemoteFixture f;
    fs::create_directories(f.lock_directory);
    // The winner holds the lock through this delay, so that a helper which starts a little later
    // still meets it and does not simply find it gone.
    write_text(f.launcher_config, "remote.stop.delay_ms=300\n");
    for (int round = 0; round < 8; ++round) {
        write_text(f.lock_file(), fmt::format(R"({{"ownerPid":{},"remoteUpdate":true}})", ended_pid()));
        std::vector<velloro::platform::Child> helpers;
        std::vector<fs::path> statuses;
        for (int k = 0; k < 2; ++k) {
            auto r = f.request("0.49.0", "0.49.0", true);
            // The two need separate status files: in a shared one, the loser's "failed" record for
            // the same version would cancel the winner.
            statuses.push_back(f.dir.path() / fmt::format("status-{}-{}.json", round, k));
            r["statusPath"] = statuses.back().string();
            Command helper(UPDATER_PROGRAM);
            helper.args({"remote", "--request", f.write_request(r, fmt::format("r{}.json", k)).string()})
                .stderr_mode(velloro::platform::Stdio::Null);
            helpers.push_back(*helper.spawn());
        }
        int succeeded = 0;
        // Both helpers are waited for before the round ends, so the request files r0.json and
        // r1.json can be written again in the next one.
        for (auto& h : helpers) succeeded += h.wait()->success() ? 1 : 0;
        EXPECT_EQ(succeeded, 1) << "round " << round;
        for (const fs::path& s : statuses) {
            const std::string text = read_text(s);
            // The loser has to fail for the lock and for no other reason.
            EXPECT_TRUE(text.find(R"("phase":"succeeded")") != std::string::npos ||
                        text.find(remote::lock_busy_text) != std::string::npos)
                << text;
        }
        EXPECT_FALSE(fs::exists(f.lock_file()));
    }
}

TEST(RemoteUpdate, ReleasesThatNpmCannotFetch) {
    // One release lacks its platform tarball and the other is hidden from the registry. Both count
    // as not yet available, and the message ends with the package that failed.
    const struct {
        std::vector<std::string> registry;
        std::string error;
    } cases[] = {
        {{"--no-tarball", "@velloro/cli-linux-x64@0.49.1"},
         "The requested release packages are not all available on npm yet; retry later: @velloro/cli-linux-x64@0.49.1 "
         "(exit status: 1)"},
        {{"--hide", "@velloro/cli@0.49.1"},
         "The requested release packages are not all available on npm yet; retry later: @velloro/cli@0.49.1 (exit "
         "status: 1)"},
    };
    for (const auto& c : cases) {
        RemoteFixture f(c.registry);
        EXPECT_EQ(remote::apply(f.write_request(f.request("0.49.1"))).error(), c.error);
        EXPECT_EQ(f.status_text(), record("failed", "0.49.1", ::getpid(), c.error));
        EXPECT_EQ(f.installed(f.nested), distribution_of("0.49.0"));
        // The fetch comes before the stop, so a release that cannot be had does not interrupt the
        // service.
        EXPECT_EQ(f.remote_calls(), std::vector<std::vector<std::string>>{});
    }
    // A registry that never answers: npm is killed at the helper's limit, long before its own.
    RemoteFixture f({"--stall", "@velloro/cli@0.49.1"});
    const auto started = std::chrono::steady_clock::now();
    // The first value is the time limit for a child, shortened here to two seconds. The timeout
    // message carries no exit status, unlike the failures above.
    EXPECT_EQ(remote::apply(f.write_request(f.request("0.49.1")), {std::chrono::seconds(2), std::chrono::milliseconds(100)})
                  .error(),
              "Checking or downloading the release from npm timed out; retry later: @velloro/cli@0.49.1");
    // The bound is wide enough for a slow machine and still shows that the helper did not wait for
    // npm to give up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(RemoteUpdate, NpmErrorsAreClassifiedFromTheTailOfStandardError) {
    RemoteFixture f;
    // Longer than the 16,384 bytes kept of standard error: an E404 before this filler is lost and
    // the error falls to the general message, while one after it is still found.
    const std::string tail_filler(20000, 'x');
    // A code counts when it stands as a word of its own, so E4040, XE404 and E404_x do not match.
    // "Network Timeout" is recognised with its capitals. P is the package argument given below.
    const struct {
        std::string stderr_text, error;
    } cases[] = {
        {"npm error code E404\n", "The requested release packages are not all available on npm yet; retry later: P (exit status: 1)"},
        {"npm error code ETARGET", "The requested release packages are not all available on npm yet; retry later: P (exit status: 1)"},
        {"(ETIMEDOUT) connect", "Checking or downloading the release from npm timed out; retry later: P (exit status: 1)"},
        {"npm error Network Timeout at ...", "Checking or downloading the release from npm timed out; retry later: P (exit status: 1)"},
        {"error E4040 XE404 E404_x", "The requested release is unavailable or npm cannot reach the registry: P (exit status: 1)"},
        {"E404 " + tail_filler, "The requested release is unavailable or npm cannot reach the registry: P (exit status: 1)"},
        {tail_filler + " E404", "The requested release packages are not all available on npm yet; retry later: P (exit status: 1)"},
    };
    const fs::path fake_npm = f.dir.path() / "fake-npm.js";
    // npm is run through Node.js, so the replacement is a script in JavaScript. It copies the
    // prepared file to standard error and exits with 1.
    make_executable(fake_npm, "process.stderr.write(require('fs').readFileSync(process.env.FAKE_STDERR)); process.exit(1);\n");
    const fs::path text_file = f.dir.path() / "stderr.txt";
    ScopedEnv text_env("FAKE_STDERR", text_file.string());
    auto r = f.parsed(f.request("0.49.1"));
    // The parsed request is changed directly, and prefetch_package is called without apply, so no
    // lock or status record plays a part.
    r.npm = fake_npm;
    for (const auto& c : cases) {
        write_text(text_file, c.stderr_text);
        EXPECT_EQ(remote::prefetch_package(r, "P").error(), c.error) << c.stderr_text.substr(0, 40);
    }
    // A signal is rendered as the platform renders it.
    make_executable(fake_npm, "process.kill(process.pid, 'SIGTERM');\n");
    EXPECT_EQ(remote::prefetch_package(r, "P").error(),
              "The requested release is unavailable or npm cannot reach the registry: P (signal: 15 (SIGTERM))");
    // When the program cannot be started at all, the system's own error is returned without the
    // npm wording or the package name.
    r.node = f.dir.path() / "no-node";
    EXPECT_EQ(remote::prefetch_package(r, "P").error(), "No such file or directory (os error 2)");
}

TEST(RemoteUpdate, LauncherFailuresAndTheRetriedStart) {
    // A failed stop ends the update at once. After a failed install the service is still started,
    // and the install's error is the one reported. A failed start is tried once more, which gives
    // the second start in the list.
    const struct {
        std::string config, error;
        std::vector<std::vector<std::string>> calls;
    } cases[] = {
        {"remote.stop.exit=2\n", "Remote stop failed: remote update command failed (exit status: 2)", {stop}},
        {"remote.install.exit=3\n", "Remote install failed: remote update command failed (exit status: 3)",
         {stop, install, start}},
        {"remote.start.exit=4\n", "Remote start failed: remote update command failed (exit status: 4)",
         {stop, install, start, start}},
        {"remote.start.delay_ms=2500\n", "Remote start failed: remote update command timed out", {stop, install, start, start}},
    };
    for (const auto& c : cases) {
        RemoteFixture f;
        write_text(f.launcher_config, c.config);
        // The limit of 1000 ms is below the 2500 ms delay of the last case, so both of its starts
        // run out of time.
        auto r = remote::apply(f.write_request(f.request("0.49.0", "0.49.0", true)),
                               {std::chrono::milliseconds(1000), std::chrono::milliseconds(50)});
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(f.status_text(), record("failed", "0.49.0", ::getpid(), c.error));
        EXPECT_EQ(f.remote_calls(), c.calls) << c.config;
    }
}

TEST(RemoteUpdate, TheStatusFileIsReplacedWholeWhateverItsName) {
    RemoteFixture f;
    auto r = f.parsed(f.request("0.49.1"));
    // Named like a temporary file: still never written in place.
    r.status_path = f.dir.path() / "state" / "remote-update.tmp";
    ASSERT_TRUE(remote::status(r, "installing", std::nullopt));
    // The inode number tells a replaced file from one that was rewritten: writing in place would
    // keep it. The old file still exists while the new one is made, so the two numbers must
    // differ.
    struct stat before {};
    ::stat(r.status_path.c_str(), &before);
    ASSERT_TRUE(remote::status(r, "restarting", std::nullopt));
    struct stat after {};
    ::stat(r.status_path.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(read_text(r.status_path), record("restarting", "0.49.1", ::getpid()));
    // The file gets ordinary permissions, not the private ones usual for temporary files: a umask
    // of 022 gives 0644. The umask can be read only by setting it, so the lambda sets 0 and puts
    // the old value back at once.
    EXPECT_EQ(after.st_mode & 07777, 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    EXPECT_EQ(entries_starting_with(r.status_path.parent_path(), "."), std::vector<std::string>{});

    // A "failed" record is written even when cancelled; the others are not.
    write_text(fs::path(r.status_path).replace_extension("cancel"), R"({"targetVersion":"0.49.1"})");
    // The marker refuses this record, so the file still says "restarting" until the "failed"
    // record replaces it.
    EXPECT_EQ(remote::status(r, "succeeded", std::nullopt).error(), remote::cancelled_text);
    EXPECT_TRUE(remote::status(r, "failed", "stopped"));
    EXPECT_EQ(read_text(r.status_path), record("failed", "0.49.1", ::getpid(), "stopped"));
    // A missing folder is an error of its own.
    r.status_path = f.dir.path() / "missing" / "status.json";
    EXPECT_EQ(remote::status(r, "installing", std::nullopt).error(), "No such file or directory (os error 2)");
}

TEST(RemoteUpdate, ChildrenUnderTheTimeLimit) {
    // The first value is the limit that the scripts below are measured against: 0.3 seconds of
    // sleep fit into 600 ms, 30 seconds do not.
    const remote::Limits limits{std::chrono::milliseconds(600), std::chrono::milliseconds(20)};
    auto sh = [](const std::string& script) {
        Command c("/bin/sh");
        c.args({"-c", script});
        return c;
    };
    EXPECT_TRUE(std::holds_alternative<remote::Succeeded>(remote::run_with_stderr(sh("sleep 0.3"), limits)));
    // Octal 377 is the byte 0xFF, which never occurs in UTF-8. It comes back as U+FFFD, the three
    // bytes EF BF BD, so the text can go into a JSON record.
    auto failed = remote::run_with_stderr(sh("printf 'bad \\377 byte' >&2; exit 7"), limits);
    ASSERT_TRUE(std::holds_alternative<remote::Failed>(failed));
    EXPECT_EQ(std::get<remote::Failed>(failed).status.code(), 7);
    EXPECT_EQ(std::get<remote::Failed>(failed).stderr_text, "bad \xEF\xBF\xBD byte");

    const auto started = std::chrono::steady_clock::now();
    // With exec, the sleep takes the place of the shell. Otherwise killing the shell could leave a
    // sleep behind that still holds the standard error pipe open.
    EXPECT_TRUE(std::holds_alternative<remote::TimedOut>(remote::run_with_stderr(sh("exec sleep 30"), limits)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(remote::run(sh("exec sleep 30"), limits).error(), "remote update command timed out");
    EXPECT_EQ(remote::run(sh("exit 3"), limits).error(), "remote update command failed (exit status: 3)");
    // A program that cannot be started is a result of its own, apart from one that ran and failed.
    auto not_run = remote::run_with_stderr(Command("/nonexistent/program"), limits);
    ASSERT_TRUE(std::holds_alternative<remote::NotRun>(not_run));
    EXPECT_EQ(std::get<remote::NotRun>(not_run).error, "No such file or directory (os error 2)");
}

TEST(RemoteUpdate, WordsAndTails) {
    // Letters, digits and underscores next to the word spoil the match, while blanks, brackets,
    // line breaks and the ends of the text do not. Case matters. In "E4040 E404" the search has to
    // go on after the first, spoiled place.
    const struct {
        std::string_view text, word;
        bool found;
    } words[] = {
        {"E404", "E404", true},          {"code E404 ", "E404", true},   {"x\nE404\n", "E404", true},
        {"(E404)", "E404", true},        {"E4040", "E404", false},       {"XE404", "E404", false},
        {"_E404", "E404", false},        {"E404_", "E404", false},       {"e404", "E404", false},
        {"E4040 E404", "E404", true},    {"", "E404", false},
    };
    for (const auto& c : words) EXPECT_EQ(remote::has_word(c.text, c.word), c.found) << c.text;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The thread owns the write end, which closes when its function object is destroyed. Without
    // that the reader would never see the end of the data.
    std::thread writer([w = velloro::platform::UniqueFd(fds[1])] {
        const std::string head(5000, 'h'), body(20000, 'b');
        (void)!::write(w.get(), head.data(), head.size());
        (void)!::write(w.get(), body.data(), body.size());
    });
    auto tail = velloro::updater::output_tail::read_tail(velloro::platform::UniqueFd(fds[0]));
    writer.join();
    ASSERT_TRUE(tail);
    // Of the 25,000 bytes written, the last 16,384 are kept. The 20,000 letters b are more than
    // that, so no h may be left.
    EXPECT_EQ(*tail, std::string(16384, 'b'));
}

TEST(RemoteUpdate, ConcurrentTakeoversOfOneStaleLock) {
    RemoteFixture f;
    const auto r = f.parsed(f.request("0.49.0", "0.49.0", true));
    fs::create_directories(f.lock_directory);
    const pid_t dead = ended_pid();
    constexpr int takers = 6;
    for (int round = 0; round < 200; ++round) {
        write_text(f.lock_file(), fmt::format(R"({{"ownerPid":{},"remoteUpdate":true}})", dead));
        std::atomic<int> ready{0};
        // Declared outside the threads so that the winner's lock stays held until the owners are
        // counted. If it were released inside the thread, a slower taker could rightly get it as
        // well and the count would be 2. Each thread writes just its own slot, so no mutex is
        // needed.
        std::vector<std::optional<remote::UpdateLock>> held(takers);
        std::vector<std::thread> threads;
        for (int k = 0; k < takers; ++k)
            threads.emplace_back([&, k] {
                ++ready;
                // The threads spin until all six are running, which makes their attempts fall as
                // close together as possible.
                while (ready < takers) {
                }
                auto lock = remote::UpdateLock::take(r);
                // A taker counts as owner only when both steps succeed, taking the lock and
                // writing its record.
                if (lock && lock->write_record()) held[k].emplace(std::move(*lock));
            });
        for (auto& t : threads) t.join();
        const auto owners = std::count_if(held.begin(), held.end(), [](const auto& h) { return h.has_value(); });
        ASSERT_EQ(owners, 1) << "round " << round;
    }
}

TEST(RemoteUpdate, AsAnOrdinaryUserALockThatCannotBeCreatedIsAnotherUpdate) {
    RemoteFixture f;
    fs::create_directories(f.lock_directory);
    // The lock folder is not handed over with the other two, so the helper can write its status
    // but cannot create a file beside the lock's place.
    give_to_nobody(f.dir.path(), f.status_path.parent_path());
    const fs::path request = f.write_request(f.request("0.49.0", "0.49.0", true));
    ::chmod(request.c_str(), 0644);
    auto helper = as_nobody({UPDATER_PROGRAM, "remote", "--request", request.string()});
    // as_nobody gives no command when the user cannot be changed, and the test is then skipped,
    // not failed.
    if (!helper) GTEST_SKIP() << "needs root to run the helper as uid 65534";
    auto out = helper->output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 1);
    EXPECT_EQ(out->stderr_bytes, fmt::format("velloro updater: {}\n", remote::lock_busy_text));
    const std::string text = f.status_text();
    // The record carries the helper's process id, which is not known here, so just the phase is
    // looked for.
    EXPECT_NE(text.find(R"("phase":"failed")"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(f.lock_file()));
}
