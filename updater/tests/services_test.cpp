/*
 * Runs the pre-update service stop against a configurable launcher and checks what the caller gets
 * back, what reaches stderr and what stays on disk. A test writes the launcher's settings, calls
 * stop_with_timeout, then reads the launcher's log for the arguments, environment and process ids
 * it really had. Settings must be written before the call, and the log removed between calls if a
 * count is to cover just the later one. The last two tests check the capture files and the text
 * helpers directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "services.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace request = velloro::updater::request;
namespace services = velloro::updater::services;

namespace {

// An npm installation whose launcher is the stand-in, with its log and configuration.
struct StopFixture {
    // Declared first because the paths below are built from it in member order. It is also
    // destroyed last, after the environment overrides that name files in it.
    TempDir dir{"velloro-stop"};
    fs::path root = dir.path() / "lib/node_modules/@velloro/cli-linux-x64";
    fs::path status = dir.path() / "update" / "status.json";
    fs::path log = dir.path() / "launcher.log";
    fs::path config = dir.path() / "launcher.conf";
    ScopedEnv log_env{"STANDIN_VELLORO_LOG", log.string()};
    ScopedEnv config_env{"STANDIN_VELLORO_CONFIG", config.string()};
    // Keeps a value from the developer's own environment out of the test, so the launcher sees the
    // variable only when the request carries a data directory.
    ScopedEnv data_env{"VELLORO_DATA_DIR", std::nullopt};
    request::UpdateRequest request;

    // The launcher is reached through a symbolic link, so a test can delete bin/velloro and leave
    // the shared program in place. The status directory must exist because the capture files are
    // expected beside the status file.
    StopFixture() {
        fs::create_directories(root / "bin");
        fs::create_directories(status.parent_path());
        fs::create_symlink(launcher, root / "bin/velloro");
        request.version = "0.49.1";
        request.status_path = status;
        request.installation = request::NpmInstallation{node, npm_cli, root.parent_path() / "cli/bin/velloro.js", root, {}};
    }
    void configure(const std::string& text) const { write_text(config, text); }
    // A log that does not exist counts as no calls instead of a read error.
    std::vector<nlohmann::json> calls() const { return fs::exists(log) ? read_json_lines(log) : std::vector<nlohmann::json>{}; }
    std::vector<std::string> captures() const { return entries_starting_with(status.parent_path(), ".stop-for-update-"); }
};

}  // namespace

TEST(ServiceShutdown, ReturnsTheLaunchersOutputOnSuccess) {
    StopFixture f;
    // Each setting ends at a real newline, while the doubled backslash leaves a literal \n inside
    // the value for the launcher to turn into a line break.
    f.configure("stop-for-update.stdout=stopped web and host\\n\nstop-for-update.stderr=progress\\n\n");
    auto stopped = services::stop_with_timeout(f.request, 10s);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, std::optional<std::string>("stopped web and host\n"));
    auto calls = f.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], nlohmann::json({(f.root / "bin/velloro").string(), "stop-for-update", "--node", node.string()}));
    EXPECT_FALSE(calls[0]["env"].contains("VELLORO_DATA_DIR"));
    EXPECT_EQ(calls[0]["streams"][0], "/dev/null");
    EXPECT_TRUE(f.captures().empty());

    // Silent, and with a data directory, which the launcher gets on its command line and in its environment.
    f.configure("");
    // Starts the log afresh, so the count of one below covers just the second stop.
    fs::remove(f.log);
    f.request.data_directory = f.dir.path() / "data";
    auto silent = services::stop_with_timeout(f.request, 10s);
    ASSERT_TRUE(silent) << silent.error();
    // Empty stdout comes back as no value, not as an empty string.
    EXPECT_EQ(*silent, std::nullopt);
    calls = f.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], nlohmann::json({(f.root / "bin/velloro").string(), "stop-for-update", "--node", node.string(),
                                                "--data", (f.dir.path() / "data").string()}));
    EXPECT_EQ(calls[0]["env"]["VELLORO_DATA_DIR"], (f.dir.path() / "data").string());
    EXPECT_TRUE(f.captures().empty());
}

TEST(ServiceShutdown, AFailedStopPrintsBothStreamsAndFails) {
    StopFixture f;
    f.configure("stop-for-update.stdout=partial\\n\nstop-for-update.stderr=cannot stop the Web service\\n\nstop-for-update.exit=3\n");
    CapturedStderr err;
    auto stopped = services::stop_with_timeout(f.request, 10s);
    ASSERT_FALSE(stopped);
    // The error carries stdout first and then stderr, each with its own line end. The timeout
    // summary further down uses the opposite order.
    EXPECT_EQ(stopped.error(), "pre-update service shutdown failed (exit status: 3): partial\ncannot stop the Web service\n");
    EXPECT_EQ(err.text(), "velloro updater: stop-for-update stdout:\npartial\n\n"
                          "velloro updater: stop-for-update stderr:\ncannot stop the Web service\n\n");
    EXPECT_TRUE(f.captures().empty());

    // Blank streams are not printed; a launcher that cannot be started is the start error.
    f.configure("stop-for-update.stdout= \\n\nstop-for-update.exit=1\n");
    CapturedStderr quiet;
    // A space and a newline count as blank for printing, yet they still appear unchanged in the
    // error text.
    EXPECT_EQ(services::stop_with_timeout(f.request, 10s).error(), "pre-update service shutdown failed (exit status: 1):  \n");
    EXPECT_EQ(quiet.text(), "");
    fs::remove(f.root / "bin/velloro");
    EXPECT_EQ(services::stop_with_timeout(f.request, 10s).error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(f.captures().empty());
}

TEST(ServiceShutdown, AStopThatOutlivesItsLimitIsKilledWithItsWholeTree) {
    // A helper in its own session has left the launcher's process group, so signalling that group
    // alone would not reach it. Both arrangements must end with no survivors.
    for (bool own_session : {false, true}) {
        StopFixture f;
        // The launcher would stay for 60 seconds, far beyond the 700ms limit, so the stop can end
        // in time only by being killed.
        f.configure(fmt::format("stop-for-update.stdout=line one\\n\nstop-for-update.stderr=err a\\r\\n\\nerr b\\n\n"
                                "stop-for-update.spawn=2\nstop-for-update.spawn_session={}\nstop-for-update.after_ms=60000\n",
                                own_session ? 1 : 0));
        CapturedStderr err;
        const auto start = std::chrono::steady_clock::now();
        auto stopped = services::stop_with_timeout(f.request, 700ms);
        const auto took = std::chrono::steady_clock::now() - start;
        err.restore();
        ASSERT_FALSE(stopped);
        // The summary puts stderr before stdout, trims each line, which drops the \r, and skips
        // the empty line between "err a" and "err b".
        EXPECT_EQ(stopped.error(), "pre-update service shutdown timed out after 700ms: err a | err b | line one");
        EXPECT_GE(took, 700ms);
        EXPECT_LT(took, 3s);
        EXPECT_EQ(err.text(), "velloro updater: stop-for-update stdout before timeout:\nline one\n\n"
                              "velloro updater: stop-for-update stderr before timeout:\nerr a\r\n\nerr b\n\n");
        // The launcher and both of its helpers are gone.
        auto calls = f.calls();
        ASSERT_EQ(calls.size(), 3u) << "own session " << own_session;
        // Polls for up to two seconds, because a killed process can keep its id for a moment until
        // it is reaped.
        for (const auto& call : calls)
            EXPECT_TRUE(eventually([&] { return !process_alive(call["pid"].get<pid_t>()); }, 2s))
                << call["argv"].dump() << " in own session " << own_session;
        EXPECT_TRUE(f.captures().empty());
    }

    StopFixture silent;
    silent.configure("stop-for-update.after_ms=60000\n");
    EXPECT_EQ(services::stop_with_timeout(silent.request, 1500ms).error(), "pre-update service shutdown timed out after 1500ms");
}

TEST(ServiceShutdown, CaptureFiles) {
    TempDir dir;
    // The counter is shared by the whole process and earlier tests may have advanced it, so the
    // expected names start from its current value.
    const auto first = services::NEXT_CAPTURE_ID.load();
    fs::path path;
    {
        auto out = services::TempOutputFile::create(dir.path(), "stdout");
        ASSERT_TRUE(out) << out.error();
        path = out->path();
        EXPECT_EQ(path, dir.path() / fmt::format(".stop-for-update-stdout-{}-{}.tmp", ::getpid(), first));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Seven bytes come before the x run: five for "café", a space, and 0xff, which is not
        // valid UTF-8 and is read back as the three-byte replacement character.
        const std::string bytes = "caf\xc3\xa9 \xff" + std::string(70000, 'x');
        ASSERT_EQ(::write(out->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const std::string text = out->read_lossy();
        EXPECT_TRUE(text.starts_with("café \xEF\xBF\xBDx"));
        EXPECT_EQ(text.size(), 65536u + 2);  // 64 KiB read; the stray byte became three
        // A directory that does not exist is no error: the file goes to the system's temporary
        // directory and still takes the next id.
        auto err = services::TempOutputFile::create(dir.path() / "missing", "stderr");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->path().parent_path(), fs::temp_directory_path());
        EXPECT_EQ(err->path().filename(), fmt::format(".stop-for-update-stderr-{}-{}.tmp", ::getpid(), first + 1));
    }
    // Leaving the block destroys the TempOutputFile, which removes its file.
    EXPECT_FALSE(fs::exists(path));
}

TEST(ServiceShutdown, TimeoutTextsAndSummaries) {
    using std::chrono::nanoseconds;
    // Limits are cut to whole milliseconds first, then shown in seconds if they divide evenly: 1s
    // plus 500µs becomes 1000ms and so "1s", and 2500µs becomes "2ms". Zero stays "0ms".
    const struct {
        nanoseconds limit;
        const char* text;
    } limits[] = {{60s, "60s"}, {1500ms, "1500ms"}, {0s, "0ms"}, {1s + std::chrono::microseconds(500), "1s"},
                  {999ms, "999ms"}, {std::chrono::microseconds(2500), "2ms"}};
    for (const auto& c : limits) EXPECT_EQ(services::format_timeout(c.limit), c.text) << c.text;

    // The cut is at 300 characters, not bytes: 299 z and one é fit although they take 301 bytes,
    // and the second é turns into "...". Exactly 300 characters get no dots.
    const struct {
        std::string out, err, summary;
    } summaries[] = {
        {"c\n", "a\nb\n", "a | b | c"},
        {" one \r\n\r\n two\n", "", "one | two"},
        {"", " \n\t\n", ""},
        {std::string(400, 'x'), "", std::string(300, 'x') + "..."},
        {std::string(300, 'y'), "", std::string(300, 'y')},
        {std::string(299, 'z') + "\xc3\xa9\xc3\xa9", "", std::string(299, 'z') + "\xc3\xa9..."},
    };
    for (const auto& c : summaries) EXPECT_EQ(services::summarize_timeout_output(c.out, c.err), c.summary);
}
