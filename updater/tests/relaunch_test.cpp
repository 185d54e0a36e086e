/*
 * Checks that relaunching the desktop program after an update or during a recovery ends with a
 * live desktop of the right installation and version, or with an exact error. The tests build an
 * Installed fixture, steer its launcher with key=value lines, and compare results with the ready
 * record, the launcher's logged calls or the restart log. The ready record is the shared state: a
 * started desktop publishes it, and shell_owner and the relaunch judge by it. Configuration has to
 * be written before the launcher run it is meant to affect.
 */
#include <fmt/format.h>

#include "installed_fixture.hpp"
#include "restart/relaunch.hpp"

using namespace updatertest;
namespace restart = velloro::updater::restart;

namespace {

using Clock = std::chrono::steady_clock;

fs::path shell_record(const Installed& f) { return f.data / "desktop-shell-ready.json"; }

// The desktop program of the installation, started as the launcher starts it, once its record is there.
restart::PreviousOwner start_desktop(const Installed& f) {
    // The launcher can exit before the desktop program has written its record, so the record is
    // polled for after the exit status is checked.
    auto out = velloro::platform::Command(f.launcher_path.string()).arg("app").env("VELLORO_DATA_DIR", f.data.string()).output();
    EXPECT_TRUE(out && out->status.success());
    EXPECT_TRUE(eventually([&] { return fs::exists(shell_record(f)); }));
    auto record = nlohmann::json::parse(read_text(shell_record(f)));
    // The start time goes with the process id because an id can be given to a later process; only
    // the pair names one desktop.
    return {record.at("started_at_micros").get<std::uint64_t>(), record.at("pid").get<std::uint32_t>()};
}

std::string no_new_owner(const Installed& f, const std::string& lines = "") {
    return fmt::format("Desktop Shell did not publish a new ready record for the expected installation and version; {}log: {}",
                       lines, f.log_path("desktop-shell-restart.log"));
}

}  // namespace

TEST(DesktopRelaunch, StartsTheLauncherDetachedAndWaitsForANewDesktopOfTheVersion) {
    Installed f;
    f.configure("app.stdout=opening the desktop\\n\n");
    // Both variables are set in the test's own environment, which a child would normally inherit,
    // so their absence from the logged call shows that the relaunch removes them.
    ScopedEnv managed("CODEX_DESKTOP_MANAGED", "1");
    ScopedEnv owner("CODEX_SERVICE_OWNER", "codex");
    const auto previous = start_desktop(f);

    auto relaunched = restart::relaunch_desktop_shell(f.request, "0.49.1", previous, false, 10s);
    ASSERT_TRUE(relaunched) << relaunched.error();
    auto record = nlohmann::json::parse(read_text(shell_record(f)));
    EXPECT_NE(record.at("pid"), previous.pid);
    EXPECT_EQ(record.at("executable"), (f.root / "libexec/velloro-shell").string());

    const auto calls = f.call_lines();
    ASSERT_EQ(calls.size(), 2u);
    const auto& call = calls[1];
    // With recovering false the launcher gets --update-recovery; the recovering run at the end of
    // this test is logged as plain "velloro app".
    EXPECT_EQ(call.at("argv"), nlohmann::json({f.launcher_path.string(), "app", "--update-recovery"}));
    const std::string log = f.log_path("desktop-shell-restart.log");
    EXPECT_EQ(call.at("streams"), nlohmann::json({"/dev/null", log, log}));
    EXPECT_FALSE(call.at("env").contains("CODEX_DESKTOP_MANAGED"));
    EXPECT_FALSE(call.at("env").contains("CODEX_SERVICE_OWNER"));
    EXPECT_EQ(call.at("env").at("VELLORO_DATA_DIR"), f.data.string());
    EXPECT_EQ(call.at("env").at("VELLORO_NPM_PACKAGE_ROOT"), f.root.string());
    // It leads a session of its own.
    EXPECT_EQ(call.at("session"), call.at("pid"));
    EXPECT_NE(call.at("session"), ::getsid(0));

    // The log holds the last relaunch after an update, then what a recovery relaunch adds.
    ASSERT_TRUE(restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, false, 10s));
    // Two runs with recovering false leave one line, so each of them starts the log afresh; the
    // recovering run appends and makes it two. The log is polled because the desktop's record can
    // be ready before the launcher's output is in it.
    EXPECT_TRUE(eventually([&] { return read_text(log) == "opening the desktop\n"; })) << read_text(log);
    ASSERT_TRUE(restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, true, 10s));
    EXPECT_TRUE(eventually([&] { return read_text(log) == "opening the desktop\nopening the desktop\n"; })) << read_text(log);
    EXPECT_EQ(f.calls().back(), (std::vector<std::string>{"velloro", "app"}));
}

TEST(DesktopRelaunch, ALauncherThatOnlyActivatesTheRunningDesktop) {
    // A desktop that was already running is accepted only when recovering, and then only if its
    // version is the expected one or no version is asked for. With 0.49.1 running, expecting
    // 0.49.2 fails even in recovery.
    const struct {
        bool recovering;
        std::optional<std::string> expected;
        bool accepted;
    } cases[] = {
        {false, "0.49.1", false},
        {true, "0.49.1", true},
        {true, std::nullopt, true},
        {true, "0.49.2", false},
    };
    for (const auto& c : cases) {
        Installed f;
        const auto previous = start_desktop(f);
        // Written after start_desktop, so the first launcher run starts a desktop and the
        // relaunch's run starts none; the old record is all there is to find.
        f.configure("app.start=0\n");
        const auto start = Clock::now();
        auto relaunched = restart::relaunch_desktop_shell(f.request, c.expected, previous, c.recovering, 1s);
        if (c.accepted) {
            EXPECT_TRUE(relaunched) << relaunched.error();
            continue;
        }
        EXPECT_EQ(relaunched.error(), no_new_owner(f)) << c.recovering;
        // The lower bound shows that the wait runs to its 1s limit instead of giving up at the
        // first unsuitable record; the upper one, that it does not run far past it.
        EXPECT_GE(Clock::now() - start, 1s);
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

TEST(DesktopRelaunch, RecordsThatNameNoDesktopOfTheInstallationKeepItWaiting) {
    const auto [dead_pid, dead_start] = ended_process();
    const struct {
        const char* name;
        std::function<nlohmann::ordered_json(const Installed&)> record;
    } cases[] = {
        {"an ended process",
         [&](auto& f) {
             return nlohmann::ordered_json{{"pid", dead_pid}, {"started_at_micros", dead_start},
                                           {"executable", (f.root / "libexec/velloro-shell").string()}, {"version", "0.49.1"}};
         }},
        {"a reused process id",
         [](auto&) {
             auto r = owner_record("/x", "/x", "0.49.1");
             r.erase("runtime");
             // Moving the start time by one microsecond is enough to make the pair of id and start
             // time name no running process.
             r["started_at_micros"] = r["started_at_micros"].get<std::uint64_t>() + 1;
             r["executable"] = fs::read_symlink("/proc/self/exe").string();
             return r;
         }},
        {"a program outside the installation",
         [](auto&) {
             auto r = owner_record("/x", "/x", "0.49.1");
             r.erase("runtime");
             // Here the start time is left alone, so what rules the record out is the executable:
             // the test program's own path, which is not under f.root.
             r["executable"] = fs::read_symlink("/proc/self/exe").string();
             return r;
         }},
    };
    for (const auto& c : cases) {
        Installed f;
        f.configure("app.start=0\n");
        write_record(shell_record(f), c.record(f));
        auto owner = restart::shell_owner(f.request);
        ASSERT_TRUE(owner) << owner.error();
        // A record that names no desktop of the installation gives an empty owner, not an error.
        // The relaunch below is the most lenient call, recovering with no expected version, and
        // still times out.
        EXPECT_EQ(*owner, std::nullopt) << c.name;
        EXPECT_EQ(restart::relaunch_desktop_shell(f.request, std::nullopt, std::nullopt, true, 500ms).error(), no_new_owner(f))
            << c.name;
    }
    {
        // A new desktop program of another version.
        Installed f;
        write_text(f.shell_config, "shell.version=0.49.0\n");
        EXPECT_EQ(restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, false, 1500ms).error(), no_new_owner(f));
        // The new desktop did publish a record, so it was the version that kept the relaunch
        // waiting.
        EXPECT_EQ(nlohmann::json::parse(read_text(shell_record(f))).at("version"), "0.49.0");
    }
}

TEST(DesktopRelaunch, TheFourPlacesOfTheDesktopProgram) {
    const struct {
        bool bundle;
        const char* where;  // under the resources root
    } cases[] = {
        {false, "libexec/velloro-shell"},
        {false, "bin/velloro-shell"},
        {false, "libexec/Velloro.app/Contents/MacOS/Velloro"},
        {true, "../Helpers/Velloro.app/Contents/MacOS/Velloro"},
        {true, "libexec/velloro-shell"},
    };
    for (const auto& c : cases) {
        Installed f;
        fs::remove(f.root / "libexec/velloro-shell");
        fs::path resources = f.root;
        if (c.bundle) {
            const fs::path app = f.dir.path() / "Applications/velloro.app";
            resources = app / "Contents/Resources";
            fs::create_directories(app / "Contents/MacOS");
            fs::create_symlink(launcher, app / "Contents/MacOS/velloro");
            f.request.installation = request::MacOsInstallation{f.dir.path() / "velloro.dmg", std::string(64, '0'), app};
        }
        // Contents/Resources/../Helpers becomes Contents/Helpers, the form in which the owner's
        // executable is compared below.
        const fs::path program = (resources / c.where).lexically_normal();
        fs::create_directories(program.parent_path());
        fs::create_directories(resources / "app");
        // A copy rather than a link, because Linux reports a process started through a link under
        // the link's target, which would lie outside the place being tested.
        fs::copy_file(desktop_shell, program);
        write_text(resources / "app/velloro-distribution.json", R"({"version":"0.49.1"})");
        auto relaunched = restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, false, 10s);
        ASSERT_TRUE(relaunched) << c.where << ": " << relaunched.error();
        auto owner = restart::shell_owner(f.request);
        ASSERT_TRUE(owner && *owner) << c.where;
        EXPECT_EQ((*owner)->executable, program) << c.where;
        EXPECT_EQ((*owner)->version, "0.49.1");
    }
}

TEST(DesktopRelaunch, FailuresEndTheRelaunch) {
    {
        Installed f;
        f.configure("app.exit=1\napp.stderr=velloro: no display\\n\n");
        EXPECT_EQ(restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, false, 10s).error(),
                  fmt::format("Desktop Shell restart exited with exit status: 1; velloro: no display; log: {}",
                              f.log_path("desktop-shell-restart.log")));
    }
    {
        Installed f;
        std::get<request::NpmInstallation>(f.request.installation).npm_package_root = f.dir.path() / "missing";
        EXPECT_EQ(restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, false, 10s).error(),
                  fmt::format("Could not start Desktop Shell launcher {}: No such file or directory (os error 2); log: {}",
                              (f.dir.path() / "missing/bin/velloro").string(), f.log_path("desktop-shell-restart.log")));
    }
    {
        Installed f;
        f.request.status_path = f.dir.path() / "no-such-folder/status.json";
        EXPECT_EQ(restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, false, 10s).error(),
                  "No such file or directory (os error 2)");
        EXPECT_EQ(f.calls().size(), 0u);
    }
    for (std::size_t size : {16384u, 16385u}) {
        Installed f;
        f.configure("app.start=0\n");
        auto record = owner_record("/x", "/x", "0.49.1");
        record.erase("runtime");
        std::string text = record.dump();
        // The inserted text has 9 fixed characters, the 8 of ,"pad":" and the closing quote, and
        // goes before the final brace. For a 100-character record and size 16384 the padding is
        // 16275, and 100 + 9 + 16275 gives 16384.
        text.insert(text.size() - 1, ",\"pad\":\"" + std::string(size - text.size() - 9, 'x') + "\"");
        ASSERT_EQ(text.size(), size);
        write_text(shell_record(f), text);
        auto owner = restart::shell_owner(f.request);
        if (size == 16384) {
            // Exactly 16384 bytes is still read, and the record then names no desktop of the
            // installation; one byte more is an error, which the relaunch passes on unchanged.
            EXPECT_TRUE(owner && !*owner) << (owner ? "owner" : owner.error());
            continue;
        }
        const std::string refused = "service descriptor is not a bounded regular file: " + shell_record(f).string();
        EXPECT_EQ(owner.error(), refused);
        EXPECT_EQ(restart::relaunch_desktop_shell(f.request, "0.49.1", std::nullopt, false, 10s).error(), refused);
    }
    {
        Installed f;
        f.request.data_directory.reset();
        // Without a data directory there is no place to look for a record, which counts as no
        // owner.
        EXPECT_EQ(*restart::shell_owner(f.request), std::nullopt);
    }
}
