#include "install/macos_dmg.hpp"
#include "updater_program_support.hpp"

using namespace updatertest;

namespace {

const fs::path real_shell = VELLORO_SHELL_EXE;
// Used both in the signing settings and in the tools' list of identities, so that the two name the
// same certificate.
const std::string identity = "4C1A2B3C4D5E6F708192A3B4C5D6E7F801234567";

void run_tool(const std::string& tool, const std::vector<std::string>& args) {
    // A tool that could not be started has no stderr, so the error of the start is shown instead.
    // Throwing ends the setup at once, before a test runs on half a bundle.
    auto out = velloro::platform::Command((tools_dir / tool).string()).args(args).output();
    if (!out || !out->status.success())
        throw std::runtime_error(tool + ": " + (out ? out->stderr_bytes : out.error().display()));
}

// velloro.app of one release: the launcher stand-in as its main program and a desktop program at
// `desktop` (under Contents), signed as a release is.
void make_bundle(const fs::path& app, const std::string& version, const fs::path& desktop_source, const fs::path& desktop) {
    const fs::path resources = app / "Contents/Resources";
    // The desktop program's place differs between the two releases, so its parent directory is
    // derived from `desktop`.
    for (const auto& d : {app / "Contents/MacOS", resources / "app", resources / "runtime", (app / "Contents" / desktop).parent_path()})
        fs::create_directories(d);
    write_text(app / "Contents/Info.plist", "<plist><dict><key>CFBundleExecutable</key><string>velloro</string></dict></plist>\n");
    fs::copy_file(launcher, app / "Contents/MacOS/velloro");
    // strip writes its result straight to the place in the bundle and leaves the source program as
    // it was. Without debug symbols the bundle and the image stay smaller.
    auto stripped = velloro::platform::Command("strip")
                        .args({"--strip-debug", "-o", (app / "Contents" / desktop).string(), desktop_source.string()})
                        .output();
    if (!stripped || !stripped->status.success()) throw std::runtime_error("strip failed");
    // Doubled braces are fmt's escape for a single one; only the plain `{}` takes the version.
    write_text(resources / "app/velloro-distribution.json",
               fmt::format(R"({{"schemaVersion":1,"version":"{}","distribution":"installer","target":"darwin-x64"}})", version) + "\n");
    write_text(resources / "app/host-runtime.mjs", "");
    write_text(resources / "app/web-server.mjs", "");
    make_executable(resources / "runtime/node", "node\n");
    // Signing goes from the inside out, because a bundle's signature covers what lies within it
    // and a later change there would break it. In Helpers/Velloro.app/Contents/MacOS/Velloro,
    // `.app/` is found at 15, and the first 19 characters give Helpers/Velloro.app, which is
    // signed right after its program. Resources/libexec/velloro-shell has no such part and adds no
    // bundle.
    std::vector<fs::path> nested = {resources / "runtime/node", app / "Contents" / desktop};
    // A desktop program inside a helper bundle: the bundle is sealed after its program.
    if (const auto helper = desktop.string().find(".app/"); helper != std::string::npos)
        nested.push_back(app / "Contents" / desktop.string().substr(0, helper + 4));
    nested.push_back(app / "Contents/MacOS/velloro");
    for (const auto& target : nested) run_tool("codesign", {"--force", "--sign", "-", target.string()});
    run_tool("codesign", {"--force", "--sign", "-", app.string()});
}

// velloro.app 0.49.0 installed and running (its desktop program the stand-in), and a disk image of
// 0.49.1 whose desktop program is the real velloro-shell, as a helper bundle inside velloro.app.
struct DmgUpdate {
    // As the first member it is destroyed last, so the variables below are restored before the
    // directory they point into is removed. It is also created before TMPDIR changes and so lies
    // in the usual temporary directory.
    TempDir dir{"velloro-dmg-update"};
    AdoptedOrphans orphans;
    fs::path applications = dir.path() / "Applications";
    fs::path app = applications / "velloro.app";
    fs::path image = dir.path() / "velloro-0.49.1.dmg";
    fs::path temporary = dir.path() / "tmp";
    fs::path data = dir.path() / "data";
    fs::path status = dir.path() / "state/update/status.json";
    fs::path request_file = dir.path() / "request.json";
    fs::path launcher_log = dir.path() / "launcher.log";
    fs::path tools_config = dir.path() / "tools.conf";
    // Sends temporary files of the child processes into a directory of this test, where
    // leftovers() can look for mount directories that stayed behind.
    ScopedEnv tmpdir{"TMPDIR", temporary.string()};
    ScopedEnv tools_config_env{"STANDIN_MACOS_TOOLS_CONFIG", tools_config.string()};
    ScopedEnv tools_log_env{"STANDIN_MACOS_TOOLS_LOG", (dir.path() / "tools.log").string()};
    ScopedEnv launcher_config_env{"STANDIN_VELLORO_CONFIG", (dir.path() / "launcher.conf").string()};
    ScopedEnv launcher_log_env{"STANDIN_VELLORO_LOG", launcher_log.string()};
    // This variable and the next are unset, so that values from the caller's shell cannot reach
    // the child processes.
    ScopedEnv shell_config_env{"STANDIN_SHELL_CONFIG", std::nullopt};
    ScopedEnv data_dir_env{"VELLORO_DATA_DIR", std::nullopt};
    std::map<std::string, std::string> installed;
    std::optional<velloro::platform::Child> launcher_process;

    DmgUpdate() {
        // TMPDIR already points here, so the directory has to exist before the first tool runs.
        fs::create_directories(temporary);
        fs::create_directories(data);
        write_text(tools_config, "hdiutil.mode=extract\n");
        // The two releases keep the desktop program in different places, so its path alone tells
        // later which bundle it was started from.
        make_bundle(app, "0.49.0", desktop_shell, "Resources/libexec/velloro-shell");
        const fs::path source = dir.path() / "image-source";
        make_bundle(source / "velloro.app", "0.49.1", real_shell, "Helpers/Velloro.app/Contents/MacOS/Velloro");
        run_tool("hdiutil", {"create", "-srcfolder", source.string(), "-volname", "velloro", image.string()});
        // From here on the new release exists only inside the image, so the update has to take it
        // from there.
        fs::remove_all(source);
        // Taken once the bundle is signed and before anything runs from it; after a rollback the
        // tree has to match it exactly.
        installed = tree_snapshot(app);
    }

    fs::path launcher_path() const { return app / "Contents/MacOS/velloro"; }
    void run_launcher(const std::vector<std::string>& args) const {
        // The data directory is passed for this one call, because the fixture keeps the variable
        // unset in the test process.
        auto out = velloro::platform::Command(launcher_path().string()).args(args).env("VELLORO_DATA_DIR", data.string()).output();
        if (!out || !out->status.success()) throw std::runtime_error("the launcher failed");
    }
    void start_old_installation() const {
        run_launcher({"launch", "--update-recovery"});
        run_launcher({"app"});
        // Both files are required, since `launch` and `app` bring up different programs and one
        // can be ready before the other.
        if (!eventually([&] { return fs::exists(data / "desktop-shell-ready.json") && fs::exists(data / "web-service-ready.json"); }, 20s))
            throw std::runtime_error("0.49.0 did not come up");
    }

    ProgramRun update() {
        // This process plays the launcher that hands over to the updater. Its PID and path go into
        // the request together, because a PID that runs another program is refused.
        auto child = velloro::platform::Command(launcher_path().string()).arg("__linger").spawn();
        if (!child) throw std::runtime_error(child.error().display());
        launcher_process.emplace(std::move(*child));
        eventually([&] { return fs::exists(launcher_log); });
        // service_managed and restart_target are left out, so the start line expected from this
        // request shows their defaults, false and Desktop. The hash is taken from the finished
        // image.
        const nlohmann::ordered_json request = {
            {"schema_version", 1},
            {"version", "0.49.1"},
            {"wait_pid", launcher_process->id()},
            {"wait_executable", launcher_path().string()},
            {"runtime_descriptor_path", (data / "desktop-runtime.json").string()},
            {"restart_desktop_shell", true},
            {"data_directory", data.string()},
            {"status_path", status.string()},
            {"installation",
             {{"kind", "macos-dmg"},
              {"dmg_path", image.string()},
              {"artifact_sha256", *velloro::updater::install::sha256_file(image)},
              {"app_path", app.string()}}},
        };
        write_text(request_file, request.dump());
        // The callback ends the process that the update waits for. `wait` has to follow `kill`,
        // because a killed child keeps its PID until its parent has collected it.
        return run_apply(request_file, status, dir.path() / "updater.stderr", [&] {
            (void)launcher_process->kill();
            (void)launcher_process->wait();
        });
    }

    // read_text gives "" for a file it cannot read, and parse throws on that, so an absent record
    // fails the test.
    nlohmann::json record(const char* name) const { return nlohmann::json::parse(read_text(data / name)); }
    // Gathers dot-files beside the app, mount directories in TMPDIR and dot-files beside the
    // status file, so one comparison with an empty list covers all three places.
    std::vector<std::string> leftovers() const {
        auto out = entries_starting_with(applications, ".");
        for (auto& e : entries_starting_with(temporary, "velloro-update-mount-")) out.push_back(e);
        for (auto& e : entries_starting_with(status.parent_path(), ".")) out.push_back(e);
        return out;
    }
};

const std::string starting =
    "starting update to 0.49.1 (macos-dmg, service_managed=false, restart_target=Desktop, restart_desktop_shell=true)";

}  // namespace

TEST(UpdaterProgram, ADiskImageUpdateRelaunchesTheNewDesktopProgram) {
    DmgUpdate u;
    u.start_old_installation();
    const auto run = u.update();

    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, progress({starting, "preflight passed", "handoff acknowledged; stopping services",
                                 "services stopped; starting installation", "installation completed; restarting services",
                                 "relaunching desktop shell", "update succeeded"}));
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "installing", "restarting", "succeeded"}));
    // Read through the installed path, so it shows that the bundle itself was exchanged and not
    // just the running programs.
    EXPECT_EQ(read_text(u.app / "Contents/Resources/app/velloro-distribution.json"),
              R"({"schemaVersion":1,"version":"0.49.1","distribution":"installer","target":"darwin-x64"})" "\n");
    for (const char* name : {"shared-host-ready.json", "web-service-ready.json"}) {
        EXPECT_EQ(u.record(name).at("version"), "0.49.1") << name;
        EXPECT_TRUE(names_live(u.record(name))) << name;
    }
    // The desktop program that answers is velloro-shell itself, from the new bundle.
    const auto desktop = u.record("desktop-shell-ready.json");
    EXPECT_EQ(desktop.at("executable"), (u.app / "Contents/Helpers/Velloro.app/Contents/MacOS/Velloro").string());
    EXPECT_EQ(desktop.at("version"), "0.49.1");
    EXPECT_TRUE(names_live(desktop));
    EXPECT_EQ(u.leftovers(), std::vector<std::string>{});
}

TEST(UpdaterProgram, ADiskImageUpdateThatFailsAfterTheSwapPutsTheOldBundleBackAndRecovers) {
    DmgUpdate u;
    // Re-signing with the local certificate damages the copy after it was checked, so only the
    // check of the activated bundle finds it.
    write_text(u.data / "macos-local-signing-v1.json",
               fmt::format(R"({{"version":1,"enabled":true,"certificateName":"Local Dev","certificateSha1":"{}"}})", identity));
    // write_text truncates the file, so the hdiutil mode has to be given again. Both bundles were
    // signed during setup, so the corruption can hit only signatures made from here on.
    write_text(u.tools_config, fmt::format("hdiutil.mode=extract\nidentities={}=Local Dev\n"
                                           "codesign.sign.corrupt=Contents/Resources/app/velloro-distribution.json\n",
                                           identity));
    u.start_old_installation();
    const auto run = u.update();

    EXPECT_EQ(run.code, 1);
    const auto status = nlohmann::json::parse(read_text(u.status));
    const std::string message = status.at("error");
    // A JSON parser's message for input that ends too early: reading the damaged distribution file
    // is what stopped the update.
    EXPECT_TRUE(message.starts_with("EOF while parsing a value")) << message;
    EXPECT_TRUE(message.ends_with("; service recovery succeeded; updater log: " + (u.status.parent_path() / "updater.log").string()))
        << message;
    EXPECT_TRUE(run.err.ends_with(progress({"attempting service recovery", "service recovery succeeded",
                                            "desktop shell recovery succeeded", message})))
        << run.err;
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "installing", "restarting", "failed"}));
    // The whole tree is compared, so neither an added file nor the damaged one may remain in the
    // restored bundle.
    EXPECT_EQ(tree_snapshot(u.app), u.installed);
    // Without a recovery version any version is accepted: the old bundle's services and desktop program.
    EXPECT_EQ(u.record("web-service-ready.json").at("version"), "0.49.0");
    // Only the old layout has this path, so the desktop program was started from the restored
    // bundle.
    EXPECT_EQ(u.record("desktop-shell-ready.json").at("executable"), (u.app / "Contents/Resources/libexec/velloro-shell").string());
    EXPECT_TRUE(names_live(u.record("desktop-shell-ready.json")));
    // A rollback has to clear the same places as a success, including whatever the swap set aside
    // under a dot-name.
    EXPECT_EQ(u.leftovers(), std::vector<std::string>{});
}
