/*
 * Checks restart::restore, which starts velloro again after an update and then waits until the
 * wanted services or a new launcher are ready. A test builds an installation in its own folder,
 * tells the launcher through configure how to behave, may write the ready records itself, and
 * compares the result, the error text and the recorded launcher calls. Records meant to pass name
 * real processes and ports, because restore holds them against what is running. Records must be in
 * place before the call, since restore looks at them before it starts anything.
 */
#include <fmt/format.h>

#include "installed_fixture.hpp"
#include "restart/descriptors.hpp"
#include "restart/restore.hpp"

using namespace updatertest;
namespace restart = velloro::updater::restart;

namespace {

using Clock = std::chrono::steady_clock;

// Builds the complete timeout message. The log path depends on the fixture's folder, so pass the
// same Installed that restore was run on.
std::string not_ready(const std::string& reason, const Installed& f) {
    return fmt::format("velloro services did not become ready after restart ({}); log: {}", reason,
                       f.log_path("restart-service.log"));
}

// Records that the test process owns: the Host Runtime, and a Web service whose process is a child
// of the test, listening (or not) where `address` says.
struct OwnRecords {
    // Must still be running when restore looks at it; 60 seconds outlast the time limits used with
    // these records.
    velloro::platform::Child web_child = spawn_sleep();
    Listener listener;

    static velloro::platform::Child spawn_sleep() {
        auto child = velloro::platform::Command("sleep").arg("60").spawn();
        if (!child) throw std::runtime_error(child.error().display());
        return std::move(*child);
    }

    // The script path in the app folder ties the record to this installation. The guard further
    // down treats a live owner with another script as another installation.
    nlohmann::ordered_json host(const Installed& f, const std::string& version = "0.49.1") const {
        return owner_record(f.launcher_path, f.app_dir() / "host-runtime.mjs", version);
    }
    nlohmann::ordered_json web(const Installed& f, const std::string& version = "0.49.1") const {
        auto record = owner_record(f.launcher_path, f.app_dir() / "web-server.mjs", version);
        record["web_pid"] = web_child.id();
        record["address"] = fmt::format("http://127.0.0.1:{}/", listener.port());
        return record;
    }
};

}  // namespace

// Restores twice per target: first with nothing running, then over what the first run left behind.
// Both must succeed, and both must call the launcher.
TEST(ServiceRestore, RestartsTheServicesThroughTheInstallationsLauncher) {
    const struct {
        request::RestartTarget target;
        std::vector<std::string> argv;
    } cases[] = {
        {request::RestartTarget::Web, {"web", "--background", "--update-recovery", "--node", node.string(), "--data"}},
        {request::RestartTarget::Desktop, {"launch", "--update-recovery", "--node", node.string()}},
    };
    for (const auto& c : cases) {
        Installed f;
        // The doubled backslash puts a backslash and an n into the setting, which the launcher
        // prints as a line break; the real newline after it ends the setting.
        f.configure("web.stdout=restarting\\n\nlaunch.stdout=restarting\\n\n");
        f.request.restart_target = c.target;
        auto argv = c.argv;
        if (c.target == request::RestartTarget::Web) argv.push_back(f.data.string());
        for (int call = 0; call < 2; ++call) {
            auto restored = restart::restore(f.request, "0.49.1", 20s);
            ASSERT_TRUE(restored) << restored.error();
        }
        // The second restore can find the services ready before its launcher has even logged.
        ASSERT_TRUE(eventually([&] { return f.call_lines().size() == 2; }));
        const auto lines = f.call_lines();
        const auto& call = lines[0];
        auto logged = call.at("argv").get<std::vector<std::string>>();
        EXPECT_EQ(logged.front(), f.launcher_path.string());
        logged.erase(logged.begin());
        EXPECT_EQ(logged, argv);
        const auto& env = call.at("env");
        // The desktop arguments have no --data, so for that target the data directory reaches the
        // launcher through the environment alone.
        EXPECT_EQ(env.at("VELLORO_DATA_DIR"), f.data.string());
        EXPECT_EQ(env.at("VELLORO_NPM_NODE_PATH"), node.string());
        EXPECT_EQ(env.at("VELLORO_NPM_CLI_PATH"), npm_cli.string());
        EXPECT_EQ(env.at("VELLORO_NPM_LAUNCHER_PATH"), (f.dir.path() / "lib/node_modules/@velloro/cli/bin/velloro.js").string());
        EXPECT_EQ(env.at("VELLORO_NPM_PACKAGE_ROOT"), f.root.string());
        const std::string log = f.log_path("restart-service.log");
        // Input, output and errors in that order: the launcher has no terminal to read from, and
        // both outputs share one log.
        EXPECT_EQ(call.at("streams"), nlohmann::json({"/dev/null", log, log}));
        // Both runs of one update append to the same log.
        EXPECT_TRUE(eventually([&] { return read_text(log) == "restarting\nrestarting\n"; })) << read_text(log);
        if (c.target == request::RestartTarget::Desktop) {
            EXPECT_TRUE(fs::exists(f.descriptor));
        }
    }
}

// VELLORO_WEB_SERVICE turns the wait off by the exact text 0 and for the desktop target alone; 00
// and false leave it on.
TEST(ServiceRestore, TheWebServiceIsAwaitedUnlessTheDesktopTargetTurnsItOff) {
    const struct {
        request::RestartTarget target;
        std::optional<std::string> flag;
        bool ready;
    } cases[] = {
        {request::RestartTarget::Desktop, "0", true},
        {request::RestartTarget::Desktop, std::nullopt, false},
        {request::RestartTarget::Desktop, "", false},
        {request::RestartTarget::Desktop, "00", false},
        {request::RestartTarget::Desktop, "false", false},
        {request::RestartTarget::Web, "0", false},
    };
    for (const auto& c : cases) {
        Installed f;
        // The Host Runtime comes up, the Web service's record never does in time.
        f.configure("web.record_delay_ms=60000\n");
        ScopedEnv flag("VELLORO_WEB_SERVICE", c.flag);
        f.request.restart_target = c.target;
        // 1.5 seconds must be enough for the Host Runtime's record to appear, or the error would
        // name that one and not the Web record.
        auto restored = restart::restore(f.request, "0.49.1", 1500ms);
        if (c.ready) EXPECT_TRUE(restored) << restored.error();
        else EXPECT_EQ(restored.error(), not_ready("Web ready record missing", f)) << c.flag.value_or("unset");
    }
}

// The cases follow the order of the checks: Host Runtime record, its owner and version, Web
// record, its owner, child and version, and last the port. The first one that fails is the reason
// reported.
TEST(ServiceRestore, AtTheTimeLimitOneFreshPassNamesTheReason) {
    constexpr auto limit = 700ms;
    const auto [dead_pid, dead_start] = ended_process();
    using Edit = std::function<void(nlohmann::ordered_json&)>;
    const Edit as_is = [](auto&) {};
    // Captures v as a pointer, which holds because the callers pass literals. The address helper
    // copies a string instead, as one of its arguments is a temporary from fmt::format.
    auto version = [](const char* v) { return Edit([v](auto& r) { r["version"] = v; }); };
    auto address = [](std::string a) { return Edit([a](auto& r) { r["address"] = a; }); };
    const std::string port = "PORT";  // the test's listener
    const struct {
        const char* name;
        std::optional<Edit> host, web;  // a record written with this change, or none
        // Without an expected version the Web service must still agree with the Host Runtime:
        // 0.49.1 beside 0.49.2 is refused, 0.49.7 in both is accepted.
        std::optional<std::string> expected_version;
        std::optional<std::string> reason;  // nothing: restore succeeds
    } cases[] = {
        {"no records", {}, {}, "0.49.1", "Shared Host ready record missing"},
        {"host of another version", version("0.49.0"), {}, "0.49.1", "Shared Host owner or version did not match"},
        {"host without a version", version(""), {}, std::nullopt, "Shared Host owner or version did not match"},
        {"host whose process ended",
         Edit([&](auto& r) { r["pid"] = dead_pid, r["started_at_micros"] = dead_start; }), {}, "0.49.1",
         "Shared Host owner or version did not match"},
        {"no Web record", as_is, {}, "0.49.1", "Web ready record missing"},
        {"Web service not a child of its owner", as_is, Edit([](auto& r) { r["web_pid"] = 1; }), "0.49.1",
         "Web owner, child or version did not match"},
        {"Web service of another launcher", as_is, Edit([](auto& r) { r["executable"] = "/usr/bin/velloro"; }), "0.49.1",
         "Web owner, child or version did not match"},
        {"Web version other than the Host Runtime's, none expected", as_is, version("0.49.2"), std::nullopt,
         "Web owner, child or version did not match"},
        {"Web port closed", as_is, address(fmt::format("http://127.0.0.1:{}", closed_port())), "0.49.1",
         "Web port is not listening"},
        {"Web address with a path", as_is, address("http://127.0.0.1:PORT/login"), "0.49.1", "Web port is not listening"},
        {"Web address of another scheme", as_is, address("https://127.0.0.1:PORT/"), "0.49.1", "Web port is not listening"},
        {"Web address with trailing slashes", as_is, address("http://127.0.0.1:PORT///"), "0.49.1", std::nullopt},
        {"Web address by host name, no version expected", version("0.49.7"),
         Edit([](auto& r) { r["version"] = "0.49.7", r["address"] = "http://localhost:PORT"; }), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Installed f;
        f.configure("web.start=0\n");  // the launcher runs, the records are the test's
        // The Web target awaits both services whatever VELLORO_WEB_SERVICE says on the machine,
        // and needs no runtime descriptor, so the two records decide the outcome.
        f.request.restart_target = request::RestartTarget::Web;
        // Built anew for each case and kept alive past restore, because it holds the listening
        // port and the child process that the records name.
        OwnRecords own;
        if (c.host) {
            auto host = own.host(f);
            (*c.host)(host);
            write_record(f.data / "shared-host-ready.json", host);
        }
        if (c.web) {
            auto web = own.web(f);
            (*c.web)(web);
            // The port is known only now that the listener exists, so it replaces the word here:
            // with port 50123, PORT/login becomes 50123/login. The closed port's address lacks the
            // word and stays as it is.
            std::string text = web["address"];
            if (auto at = text.find(port); at != std::string::npos) text.replace(at, port.size(), std::to_string(own.listener.port()));
            web["address"] = text;
            write_record(f.data / "web-service-ready.json", web);
        }
        const auto start = Clock::now();
        auto restored = restart::restore(f.request, c.expected_version, limit);
        if (!c.reason) {
            EXPECT_TRUE(restored) << c.name << ": " << restored.error();
            continue;
        }
        ASSERT_FALSE(restored) << c.name;
        EXPECT_EQ(restored.error(), not_ready(*c.reason, f)) << c.name;
        // Allows half a second on top of the 700 ms, so the last pass at the limit must not begin
        // another long wait.
        EXPECT_LT(Clock::now() - start, limit + 500ms) << c.name;
    }
}

TEST(ServiceRestore, TheDesktopTargetWaitsForANewLauncherWhosePortAnswers) {
    {
        // Every service record is good, but the descriptor still names the launcher that asked for the update.
        Installed f;
        f.configure("web.start=0\nlaunch.publish=0\n");
        OwnRecords own;
        write_record(f.data / "shared-host-ready.json", own.host(f));
        write_record(f.data / "web-service-ready.json", own.web(f));
        // A live process of the installation's own launcher, described with a port that answers.
        // What keeps its descriptor from counting is that its PID is the request's wait_pid, so it
        // is not a new launcher.
        auto old = velloro::platform::Command(f.launcher_path.string()).arg("__linger").spawn();
        ASSERT_TRUE(old);
        f.request.wait_pid = static_cast<std::uint32_t>(old->id());
        write_record(f.descriptor, {{"schema_version", 1}, {"launcher_pid", old->id()}, {"control_port", own.listener.port()},
                                    {"nonce", std::string(32, 'a')}});
        EXPECT_EQ(restart::restore(f.request, "0.49.1", 1s).error(), not_ready("Codex Desktop launcher or control port not ready", f));
    }
    {
        Installed f;
        // The nonce has 32 characters, but some are capitals. A malformed descriptor is reported
        // as an error of its own and not as a launcher that is not ready yet.
        f.configure("launch.nonce=0123456789ABCDEF0123456789abcdef\n");
        EXPECT_EQ(restart::restore(f.request, "0.49.1", 20s).error(), "runtime descriptor is invalid");
    }
}

TEST(ServiceRestore, WithoutADataDirectoryOnlyANewLauncherIsAwaited) {
    // With HOME unset, the guard cannot come upon the .velloro folder of whoever runs the tests,
    // where live services could make it refuse.
    ScopedEnv no_home("HOME", std::nullopt);
    {
        // npm: Node.js runs the npm package's launcher script.
        Installed f;
        f.request.data_directory.reset();
        const fs::path script = f.dir.path() / "velloro.js";
        // The path goes through JSON to become a quoted JavaScript string, and the doubled braces
        // are fmt's way to write single ones. Inherited stdio lets the launcher write to the same
        // streams as the script.
        write_text(script, fmt::format("require('child_process').spawnSync({}, ['launch', '--update-recovery'], "
                                       "{{stdio: 'inherit'}});\n",
                                       nlohmann::json(f.launcher_path.string()).dump()));
        std::get<request::NpmInstallation>(f.request.installation).npm_launcher_path = script;
        f.configure(fmt::format("web.start=0\nlaunch.descriptor={}\n", f.descriptor.string()));
        auto restored = restart::restore(f.request, "0.49.1", 20s);
        EXPECT_TRUE(restored) << restored.error();
        // No --node or --data arrives: restore ran the script, and the script chose these
        // arguments.
        EXPECT_EQ(f.calls(), (std::vector<std::vector<std::string>>{{"velloro", "launch", "--update-recovery"}}));
    }
    {
        // A disk image: the bundle is opened.
        Installed f;
        const fs::path app = f.dir.path() / "Applications/velloro.app";
        fs::create_directories(app / "Contents/MacOS");
        make_executable(app / "Contents/MacOS/velloro",
                        fmt::format("#!/bin/sh\nexec {} launch --update-recovery\n", f.launcher_path.string()));
        f.request.data_directory.reset();
        f.request.installation = request::MacOsInstallation{f.dir.path() / "velloro.dmg", std::string(64, '0'), app};
        f.configure(fmt::format("web.start=0\nlaunch.descriptor={}\n", f.descriptor.string()));
        ScopedEnv tools_log("STANDIN_MACOS_TOOLS_LOG", (f.dir.path() / "tools.log").string());
        auto restored = restart::restore(f.request, std::nullopt, 20s);
        EXPECT_TRUE(restored) << restored.error();
        // The bundle is handed to open as a whole; restore does not call the executable inside it
        // directly.
        EXPECT_EQ(logged_calls(f.dir.path() / "tools.log"), (std::vector<std::vector<std::string>>{{"open", app.string()}}));
    }
    {
        // Nothing publishes a descriptor.
        Installed f;
        f.request.data_directory.reset();
        // This program ignores its arguments and succeeds at once. A start command that ends with
        // status 0 does not end the wait, so the time limit does.
        std::get<request::NpmInstallation>(f.request.installation).node_path = "/bin/true";
        EXPECT_EQ(restart::restore(f.request, "0.49.1", 500ms).error(), not_ready("Codex Desktop launcher or control port not ready", f));
    }
}

TEST(ServiceRestore, ALauncherThatFailsOrCannotStartEndsTheWait) {
    {
        Installed f;
        f.configure("launch.exit=1\nlaunch.stderr=velloro: the control port is taken\\n\n");
        const auto start = Clock::now();
        EXPECT_EQ(restart::restore(f.request, "0.49.1", 20s).error(),
                  fmt::format("velloro restart exited with exit status: 1; velloro: the control port is taken; log: {}",
                              f.log_path("restart-service.log")));
        // Far less than the 20 second limit: a failed start is reported early and not waited out.
        EXPECT_LT(Clock::now() - start, 5s);
    }
    {
        Installed f;
        // The launcher is looked for at bin/velloro below the package root, so a missing root
        // gives the system's error 2.
        std::get<request::NpmInstallation>(f.request.installation).npm_package_root = f.dir.path() / "missing";
        EXPECT_EQ(restart::restore(f.request, "0.49.1", 20s).error(),
                  fmt::format("Could not start service executable {}: No such file or directory (os error 2); log: {}",
                              (f.dir.path() / "missing/bin/velloro").string(), f.log_path("restart-service.log")));
    }
    {
        // The log cannot be opened: nothing is started.
        Installed f;
        // The log lies beside the status file, and restore does not create that folder.
        f.request.status_path = f.dir.path() / "no-such-folder/status.json";
        EXPECT_EQ(restart::restore(f.request, "0.49.1", 20s).error(), "No such file or directory (os error 2)");
        EXPECT_EQ(f.calls().size(), 0u);
    }
    {
        // A record that cannot be read ends the wait with the reader's error.
        Installed f;
        f.configure("web.start=0\n");
        write_text(f.data / "shared-host-ready.json", "{\"pid\":");
        // Takes the expected text from the reader itself, so this case checks that restore passes
        // the error on unchanged and does not fix its wording.
        auto expected = restart::read_descriptor<restart::ServiceOwner>(f.data / "shared-host-ready.json");
        ASSERT_FALSE(expected);
        EXPECT_EQ(restart::restore(f.request, "0.49.1", 20s).error(), expected.error());
    }
}

// Before it starts the launcher, restore reads the records already there. A live owner whose
// script lies outside this installation stops it; one that has ended does not, and the wait then
// runs as usual.
TEST(ServiceRestore, NothingIsStartedWhileAnotherInstallationOwnsTheServices) {
    const std::string services = "another installation owns the running services; recovery was not started";
    const auto [dead_pid, dead_start] = ended_process();
    const struct {
        const char* name;
        std::function<void(const Installed&)> write;
        std::optional<std::string> error;  // refused by the guard
        std::optional<std::string> reason = std::nullopt;  // or let through, to wait in vain
    } cases[] = {
        {"live Host Runtime elsewhere",
         [](auto& f) { write_record(f.data / "shared-host-ready.json", owner_record(f.launcher_path, "/opt/other/app/host-runtime.mjs", "1.0.0")); },
         services},
        {"live Web service elsewhere",
         [](auto& f) { write_record(f.data / "web-service-ready.json", owner_record(f.launcher_path, "/opt/other/app/web-server.mjs", "1.0.0")); },
         services},
        {"Host Runtime elsewhere that ended",
         [&](auto& f) {
             write_record(f.data / "shared-host-ready.json",
                          owner_record(f.launcher_path, "/opt/other/app/host-runtime.mjs", "1.0.0", std::pair{dead_pid, dead_start}));
         },
         std::nullopt, "Shared Host owner or version did not match"},
        {"Web record without its script",
         [](auto& f) {
             auto record = owner_record(f.launcher_path, "", "1.0.0");
             // Without its script a record cannot be assigned to an installation, so the guard
             // stops with the reader's error and starts nothing.
             record.erase("runtime");
             write_record(f.data / "web-service-ready.json", record);
         },
         "missing field `runtime`"},
        {"runtime descriptor of another program",
         [](auto& f) {
             // The test's own process is alive but is not the launcher. The nonce is far shorter
             // than in the other descriptors, yet ownership is what gets reported.
             write_record(f.descriptor, {{"schema_version", 1}, {"launcher_pid", ::getpid()}, {"control_port", 1}, {"nonce", "x"}});
         },
         "another installation owns the running Desktop; recovery was not started"},
        {"runtime descriptor of an ended launcher",
         [&](auto& f) {
             write_record(f.descriptor, {{"schema_version", 1}, {"launcher_pid", dead_pid}, {"control_port", 1},
                                         {"nonce", std::string(32, '0')}});
         },
         std::nullopt, "Shared Host ready record missing"},
    };
    for (const auto& c : cases) {
        Installed f;
        f.configure("web.start=0\nlaunch.publish=0\n");
        c.write(f);
        auto restored = restart::restore(f.request, "0.49.1", 300ms);
        ASSERT_FALSE(restored) << c.name;
        if (c.reason) {
            EXPECT_EQ(restored.error(), not_ready(*c.reason, f)) << c.name;
            continue;
        }
        // The column depends on the length of the record, so only the text before it is compared.
        if (c.error->starts_with("missing field"))
            EXPECT_TRUE(restored.error().starts_with(*c.error + " at line 1 column ")) << restored.error();
        else
            EXPECT_EQ(restored.error(), *c.error) << c.name;
        EXPECT_EQ(f.calls().size(), 0u) << c.name;
    }

    // Without a data directory in the request the guard looks where the services would be: in
    // VELLORO_DATA_DIR, else in .velloro of the home folder, else nowhere.
    for (const char* where : {"VELLORO_DATA_DIR", "HOME", "nowhere"}) {
        Installed f;
        f.request.data_directory.reset();
        std::get<request::NpmInstallation>(f.request.installation).node_path = "/bin/true";
        const fs::path home = f.dir.path() / "home";
        const fs::path dir = std::string(where) == "HOME" ? home / ".velloro" : f.dir.path() / "elsewhere";
        fs::create_directories(dir);
        // Written in each round, also for nowhere, where neither variable leads to it; that round
        // shows that the guard then lets the restart go ahead.
        write_record(dir / "shared-host-ready.json", owner_record(f.launcher_path, "/opt/other/app/host-runtime.mjs", "1.0.0"));
        ScopedEnv data_dir("VELLORO_DATA_DIR", std::string(where) == "VELLORO_DATA_DIR" ? std::optional(dir.string()) : std::nullopt);
        ScopedEnv home_env("HOME", std::string(where) == "HOME" ? std::optional(home.string()) : std::nullopt);
        auto restored = restart::restore(f.request, "0.49.1", 300ms);
        if (std::string(where) == "nowhere")
            EXPECT_EQ(restored.error(), not_ready("Codex Desktop launcher or control port not ready", f));
        else
            EXPECT_EQ(restored.error(), services) << where;
    }
}

TEST(ServiceRestore, TheProbesAndComparisons) {
    Listener listener;
    // Slashes at the end are allowed, a path is not, and a missing port is not filled in. Four
    // zeros after the port make it too large: 50123 becomes 501230000, past 65535, and must not
    // wrap round to a valid one.
    const struct {
        std::string address;
        bool listening;
    } addresses[] = {
        {fmt::format("http://127.0.0.1:{}", listener.port()), true},
        {fmt::format("http://127.0.0.1:{}//", listener.port()), true},
        {fmt::format("http://localhost:{}/", listener.port()), true},
        {fmt::format("http://127.0.0.1:{}/x", listener.port()), false},
        {fmt::format("http://127.0.0.1:{}", closed_port()), false},
        {fmt::format("http://127.0.0.1:{}0000", listener.port()), false},
        {"http://127.0.0.1", false},
        {"http://:80", false},
        {"http://", false},
        {"127.0.0.1:80", false},
    };
    for (const auto& a : addresses) EXPECT_EQ(restart::web_listening(a.address), a.listening) << a.address;

    TempDir dir;
    write_text(dir.path() / "file", "");
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    // Paths that exist are resolved, so a link equals its target. A missing one cannot be resolved
    // and is compared as written, which makes missing and ./missing differ.
    EXPECT_TRUE(restart::same_path(dir.path() / "link", dir.path() / "./file"));
    EXPECT_TRUE(restart::same_path(dir.path() / "missing", dir.path() / "missing"));
    EXPECT_FALSE(restart::same_path(dir.path() / "missing", dir.path() / "./missing"));
    EXPECT_FALSE(restart::same_path(dir.path() / "file", dir.path() / "FILE"));

    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto identity = *velloro::platform::process_identity(self);
    // The executable is made up and the owner still matches below: matches_owner goes by process,
    // script and version and does not compare this path.
    restart::ServiceOwner owner{self, identity.started_at_micros, "/x/bin/velloro", dir.path() / "file", "1.2.3"};
    EXPECT_TRUE(restart::matches_owner(owner, dir.path() / "link", "1.2.3", identity));
    EXPECT_TRUE(restart::matches_owner(owner, dir.path() / "link", std::nullopt, identity));
    EXPECT_FALSE(restart::matches_owner(owner, dir.path() / "link", "1.2.30", identity));
    EXPECT_FALSE(restart::matches_owner(owner, dir.path() / "link", "1.2.3", std::nullopt));
    auto reused = identity;
    // A PID can be given to a new process. One microsecond of difference in the start time is
    // enough to tell it from the recorded owner.
    reused.started_at_micros += 1;
    EXPECT_FALSE(restart::matches_owner(owner, dir.path() / "link", "1.2.3", reused));
    // A record with no version is refused even when the caller expects none in particular.
    owner.version.clear();
    EXPECT_FALSE(restart::matches_owner(owner, dir.path() / "link", std::nullopt, identity));
}
