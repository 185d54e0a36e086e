#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>
#include <map>

#include "install/install.hpp"
#include "install/macos_dmg.hpp"
#include "status.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace install = velloro::updater::install;
namespace request = velloro::updater::request;
using velloro::platform::Command;

namespace {

const std::string identity = "4C1A2B3C4D5E6F708192A3B4C5D6E7F801234567";

void run_tool(const std::string& tool, const std::vector<std::string>& args) {
    auto out = Command((tools_dir / tool).string()).args(args).output();
    ASSERT_TRUE(out && out->status.success()) << tool << ": " << (out ? out->stderr_bytes : out.error().display());
}

// A signed velloro.app of one version, as the release puts it into its disk image.
void make_bundle(const fs::path& app, const std::string& version, bool with_helper = false) {
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Resources/app");
    fs::create_directories(app / "Contents/Resources/runtime");
    write_text(app / "Contents/Info.plist", "<plist><dict><key>CFBundleExecutable</key><string>velloro</string></dict></plist>\n");
    make_executable(app / "Contents/MacOS/velloro", "#!/bin/sh\necho velloro " + version + "\n");
    // The version goes into the files' contents as well, so bundles of two releases differ in more
    // than their metadata.
    make_executable(app / "Contents/Resources/runtime/node", "node " + version + "\n");
    write_text(app / "Contents/Resources/app/velloro-distribution.json",
               fmt::format(R"({{"schemaVersion":1,"version":"{}","distribution":"installer","target":"darwin-x64"}})", version) + "\n");
    // A relative link, which resolves inside whichever bundle holds it and so stays valid in a
    // copy.
    fs::create_symlink("app/velloro-distribution.json", app / "Contents/Resources/distribution-link");
    // Signing goes from the inside out, because a bundle's signature seals the code nested in it
    // and signing an inner part later would break the outer seal. The helper's executable
    // therefore comes before the helper bundle, and the application itself is last.
    std::vector<fs::path> nested = {app / "Contents/Resources/runtime/node"};
    if (with_helper) {
        const fs::path helper = app / "Contents/Helpers/Velloro.app";
        fs::create_directories(helper / "Contents/MacOS");
        make_executable(helper / "Contents/MacOS/Velloro", "helper\n");
        nested.push_back(helper / "Contents/MacOS/Velloro");
        nested.push_back(helper);
    }
    nested.push_back(app / "Contents/MacOS/velloro");
    // The identity "-" asks codesign for an ad-hoc signature, which needs no certificate.
    for (const auto& target : nested) run_tool("codesign", {"--force", "--sign", "-", target.string()});
    run_tool("codesign", {"--force", "--sign", "-", app.string()});
}

// An installed bundle of 0.49.0 beside a disk image of another release, with the tools' log and
// configuration, and the temporary folder where mount points are made, all in the test's folder.
struct DmgFixture {
    // The paths and environment settings below are built from dir, so it has to be declared first.
    TempDir dir{"velloro-dmg"};
    fs::path applications = dir.path() / "Applications";
    fs::path app = applications / "velloro.app";
    fs::path image = dir.path() / "velloro-0.49.1.dmg";
    fs::path temporary = dir.path() / "tmp";
    fs::path data = dir.path() / "data";
    fs::path log = dir.path() / "tools.log";
    fs::path config = dir.path() / "tools.conf";
    ScopedEnv tmpdir{"TMPDIR", temporary.string()};
    ScopedEnv config_env{"STANDIN_MACOS_TOOLS_CONFIG", config.string()};
    // Unset while the constructor builds bundles and the image, then set as its last step.
    // Otherwise the codesign and hdiutil calls of the preparation would stand in the log ahead of
    // those under test.
    ScopedEnv log_env{"STANDIN_MACOS_TOOLS_LOG", std::nullopt};
    request::UpdateRequest request;
    std::map<std::string, std::string> installed;

    // image_version sets what the image holds, while the request asks for 0.49.1 in any case, so
    // passing another version gives an image that does not match its request.
    explicit DmgFixture(const std::string& image_version = "0.49.1", bool image_has_app = true, bool helper = false) {
        fs::create_directories(temporary);
        fs::create_directories(data);
        make_bundle(app, "0.49.0");
        const fs::path source = dir.path() / "image-source";
        fs::create_directories(source);
        if (image_has_app) make_bundle(source / "velloro.app", image_version, helper);
        else write_text(source / "README", "no application here\n");
        run_tool("hdiutil", {"create", "-srcfolder", source.string(), "-volname", "velloro", image.string()});
        // With the source gone, the new version can only come out of the image.
        fs::remove_all(source);
        // Taken before any installation, as the reference for tests that expect the old bundle to
        // be unchanged or restored.
        installed = tree_snapshot(app);

        request.version = "0.49.1";
        request.status_path = dir.path() / "update/status.json";
        request.data_directory = data;
        // The digest is computed from the image just made, so the check passes unless a test
        // overwrites it.
        request.installation = request::MacOsInstallation{image, *install::sha256_file(image), app};
        ::setenv("STANDIN_MACOS_TOOLS_LOG", log.c_str(), 1);
    }
    // Replaces the whole file, so each call has to repeat hdiutil.mode along with the settings it
    // adds.
    void configure(const std::string& text) const { write_text(config, text); }
    std::vector<std::vector<std::string>> calls() const { return logged_calls(log); }
    // Looks in both places where an installation makes temporary entries: hidden names beside the
    // application, and mount folders in TMPDIR.
    std::vector<std::string> leftovers() const {
        auto out = entries_starting_with(applications, ".velloro-");
        for (auto& e : entries_starting_with(temporary, "velloro-update-mount-")) out.push_back(e);
        return out;
    }
    const request::MacOsInstallation& dmg() const { return std::get<request::MacOsInstallation>(request.installation); }
    // Returns the whole metadata text and not the bare version, so callers search it for the
    // "version" member.
    std::string installed_version() const { return read_text(app / "Contents/Resources/app/velloro-distribution.json"); }
};

// Replaces the mount point's name in logged calls, since it is made afresh by mkdtemp.
std::vector<std::vector<std::string>> with_mount_point_named(std::vector<std::vector<std::string>> calls, const fs::path& temporary) {
    for (auto& call : calls)
        for (auto& arg : call)
            if (arg.starts_with((temporary / "velloro-update-mount-").string())) {
                // The search starts behind the slash that follows the temporary folder, so it
                // finds the end of the mount folder's name. With /t/tmp as that folder,
                // /t/tmp/velloro-update-mount-7-x/velloro.app becomes MP/velloro.app, and the bare
                // mount point becomes MP.
                const auto slash = arg.find('/', temporary.string().size() + 1);
                arg = "MP" + (slash == std::string::npos ? "" : arg.substr(slash));
            }
    return calls;
}

// Ends at the dash before the seconds, which a test cannot know in advance. The process id is this
// one's because install runs inside the test.
std::string staging_of(const DmgFixture& f) {
    return (f.applications / fmt::format(".velloro-update-{}-", ::getpid())).string();
}

// Calls with the staging path's seconds cut off, so that a test can name it.
std::vector<std::vector<std::string>> normalised(const DmgFixture& f) {
    // Cuts after the first ".app", which is the staging folder's own suffix:
    // .velloro-update-7-1700000000.app/Contents/MacOS/velloro becomes
    // STAGING/Contents/MacOS/velloro. A helper's ".app" further along stays in the text.
    auto calls = with_mount_point_named(f.calls(), f.temporary);
    for (auto& call : calls)
        for (auto& arg : call)
            if (arg.starts_with(staging_of(f))) arg = "STAGING" + arg.substr(arg.find(".app") + 4);
    return calls;
}

// Mounts made by the hdiutil stand-in stay inside this test's own mount namespace.
bool enter_private_mount_namespace() {
    // Needs root. The change holds for the process from here on, not just for the test that asked
    // for it.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace inherits the propagation mode of its mounts, so on a system with shared
    // mounts a new one would still spread to the outside. Making the whole tree private,
    // recursively, stops that.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

TEST(DiskImageInstallation, InstallsTheSignedBundleFromAnExtractedImage) {
    DmgFixture f;
    // In this mode the test needs neither root nor a loop device, unlike the mount mode of the
    // next test.
    f.configure("hdiutil.mode=extract\n");
    CapturedStderr err;
    auto installed = install::install(f.request, std::nullopt);
    err.restore();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(err.text(), "");
    EXPECT_NE(f.installed_version().find(R"("version":"0.49.1")"), std::string::npos);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    const std::string app = f.app.string(), image = f.image.string();
    // The order matters: the staged copy is verified while the image is still attached, and the
    // image is detached before the swap. The swap calls no tool, so it shows only in the last two
    // calls, which name the installed path and no longer the staging one.
    EXPECT_EQ(normalised(f), (std::vector<std::vector<std::string>>{
                                 {"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", "MP", image},
                                 {"ditto", "MP/velloro.app", "STAGING"},
                                 {"codesign", "--verify", "--deep", "--strict", "STAGING"},
                                 {"hdiutil", "detach", "MP"},
                                 {"xattr", "-dr", "com.apple.quarantine", app},
                                 {"lsregister", "-f", app},
                             }));
    // Runs after the log was compared, since it would add a call of its own.
    run_tool("codesign", {"--verify", "--deep", "--strict", app});  // the copy is the sealed bundle, whole
}

TEST(DiskImageInstallation, InstallsFromALoopMountInAPrivateNamespace) {
    // Entered before the fixture exists, so that its mounts are made inside the new namespace.
    if (!enter_private_mount_namespace()) GTEST_SKIP() << "needs root and a mount namespace of its own for a loop mount";
    DmgFixture f;
    f.configure("hdiutil.mode=mount\n");
    auto installed = install::install(f.request, std::nullopt);
    // A machine without loop devices cannot mount the image at all. That one message skips the
    // test, and any other error fails it.
    if (!installed && installed.error().find("image not recognized") != std::string::npos)
        GTEST_SKIP() << "this machine has no loop devices: " << installed.error();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_NE(f.installed_version().find(R"("version":"0.49.1")"), std::string::npos);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    // The mount must be gone as well as the folder, so no entry of the process's mount table may
    // still name the temporary folder.
    EXPECT_EQ(read_text("/proc/self/mountinfo").find(f.temporary.string()), std::string::npos);
}

TEST(DiskImageInstallation, EachMountHasAFreshPrivateFolder) {
    DmgFixture f;
    // A folder that another user prepared under the name of this run's mount point is left alone.
    const fs::path prepared = f.temporary / fmt::format("velloro-update-mount-{}-{}", ::getpid(), velloro::updater::status::unix_seconds());
    fs::create_directories(prepared);
    write_text(prepared / "velloro.app", "planted");
    // With attach failing, the run stops after one tool call, whose arguments tell which folder
    // was chosen.
    f.configure("hdiutil.mode=extract\nhdiutil.attach.exit=1\n");
    CapturedStderr err;
    ASSERT_FALSE(install::install(f.request, std::nullopt));
    auto calls = f.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Argument 5 is the one after -mountpoint: hdiutil, attach, -nobrowse, -readonly, -mountpoint,
    // folder. The size check above guards the access.
    const fs::path used = calls[0][5];
    EXPECT_NE(used, prepared);
    EXPECT_TRUE(used.filename().string().starts_with(fmt::format("velloro-update-mount-{}-", ::getpid()))) << used;
    EXPECT_EQ(read_text(prepared / "velloro.app"), "planted");
    EXPECT_FALSE(fs::exists(used));  // the failed mount's folder is removed
    // The prepared folder has the same prefix as real mount folders and would be counted as a
    // leftover.
    fs::remove_all(prepared);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    // While it exists the folder is the updater's alone.
    f.configure("hdiutil.mode=extract\nhdiutil.attach.delay_ms=300\n");
    // Attach is held up for 300 ms and this thread looks after 150 ms, while the mount folder
    // exists and the installation has not yet removed it.
    std::thread look([&] {
        std::this_thread::sleep_for(150ms);
        for (const auto& name : entries_starting_with(f.temporary, "velloro-update-mount-")) {
            struct stat st {};
            // lstat does not follow links, so a link to a directory would fail the type check
            // below.
            ASSERT_EQ(::lstat((f.temporary / name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    });
    // An EXPECT and not an ASSERT, so that the thread is joined even when the installation fails.
    EXPECT_TRUE(install::install(f.request, std::nullopt));
    look.join();
}

TEST(DiskImageInstallation, FailuresBeforeTheSwapLeaveTheInstalledBundleUntouched) {
    const struct {
        const char* name;
        std::string image_version;
        bool image_has_app;
        std::string config;
        std::function<void(DmgFixture&)> edit;
        std::string error;
        std::vector<std::string> tools;  // the tools run, in order
    } cases[] = {
        {"wrong digest", "0.49.1", true, "",
         [](DmgFixture& f) { std::get<request::MacOsInstallation>(f.request.installation).artifact_sha256 = std::string(64, '0'); },
         "update artifact SHA-256 mismatch: expected " + std::string(64, '0') + ", got ", {}},
        {"no velloro.app", "0.49.1", false, "", nullptr, "macOS DMG does not contain velloro.app", {"hdiutil", "hdiutil"}},
        {"staged metadata of another version", "0.49.2", true, "", nullptr,
         "installed distribution metadata does not match installer 0.49.1", {"hdiutil", "ditto", "hdiutil"}},
        {"a truncated copy", "0.49.1", true, "ditto.truncate=Contents/MacOS/velloro\n", nullptr,
         "macOS application integrity check failed with exit status: 1: ", {"hdiutil", "ditto", "codesign", "hdiutil"}},
        {"mount fails", "0.49.1", true, "hdiutil.attach.exit=1\n", nullptr,
         "macOS DMG mount failed with exit status: 1: hdiutil: attach failed (injected failure)", {"hdiutil"}},
        {"copy fails", "0.49.1", true, "ditto.copy.exit=1\n", nullptr,
         "macOS application staging failed with exit status: 1: ditto: copy failed (injected failure)", {"hdiutil", "ditto", "hdiutil"}},
        {"installed bundle missing", "0.49.1", true, "", [](DmgFixture& f) { fs::remove_all(f.app); },
         "No such file or directory (os error 2)", {"hdiutil", "ditto", "codesign", "hdiutil"}},
    };
    // The list of tools shows how far each case came. A wrong digest runs none, and a failed
    // attach has nothing to detach, while the cases that fail after a mount still end with hdiutil
    // for the detach.
    for (const auto& c : cases) {
        DmgFixture f(c.image_version, c.image_has_app);
        f.configure("hdiutil.mode=extract\n" + c.config);
        // Applied after the fixture is complete, so that an edit can overwrite the correct digest
        // or remove the installed bundle. Calling an empty std::function would throw, hence the
        // test.
        if (c.edit) c.edit(f);
        CapturedStderr err;
        auto installed = install::install(f.request, std::nullopt);
        err.restore();
        ASSERT_FALSE(installed) << c.name;
        // Compared by prefix, because some messages go on with details such as the digest actually
        // found.
        EXPECT_TRUE(installed.error().starts_with(c.error)) << c.name << ": " << installed.error();
        std::vector<std::string> tools;
        for (const auto& call : f.calls()) tools.push_back(call[0]);
        EXPECT_EQ(tools, c.tools) << c.name;
        // The case that removes the installed bundle has no tree to compare.
        if (fs::exists(f.app)) {
            EXPECT_EQ(tree_snapshot(f.app), f.installed) << c.name;
        }
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.name;
    }
}

// The first block lets a forced detach succeed after three plain failures. In the second even the
// forced one fails, and the installation still counts as done.
TEST(DiskImageInstallation, ADetachThatFailsIsRetriedThenForced) {
    {
        DmgFixture f;
        f.configure("hdiutil.mode=extract\nhdiutil.detach.fail_first=3\n");
        CapturedStderr err;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(install::install(f.request, std::nullopt));
        // The attempts are spaced out: the pauses between them have to add up to at least 1.2 s.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
        err.restore();
        std::vector<std::vector<std::string>> detaches;
        for (const auto& call : normalised(f))
            if (call[0] == "hdiutil" && call[1] == "detach") detaches.push_back(call);
        // Three plain attempts, then one with -force. fail_first=3 makes exactly the plain ones
        // fail, so the fourth call succeeds.
        EXPECT_EQ(detaches, (std::vector<std::vector<std::string>>{{"hdiutil", "detach", "MP"},
                                                                   {"hdiutil", "detach", "MP"},
                                                                   {"hdiutil", "detach", "MP"},
                                                                   {"hdiutil", "detach", "-force", "MP"}}));
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
        const std::string line = "velloro updater: macOS DMG detach failed with exit status: 1: hdiutil: detach failed (injected failure)\n";
        // One line for each failed attempt. The forced detach succeeds and adds neither a line nor
        // a warning.
        EXPECT_EQ(err.text(), line + line + line);
    }
    {
        DmgFixture f;
        // The double backslash puts the two characters \n into the setting, as a real line break
        // would end it. The exit code 16 applies to each detach, the forced one included.
        f.configure("hdiutil.mode=extract\nhdiutil.detach.exit=16\nhdiutil.detach.stderr=hdiutil: couldn't unmount - Resource busy\\n\n");
        CapturedStderr err;
        ASSERT_TRUE(install::install(f.request, std::nullopt));  // only a warning: the update itself is in place
        err.restore();
        const auto mount_points = entries_starting_with(f.temporary, "velloro-update-mount-");
        ASSERT_EQ(mount_points.size(), 1u);  // left in place
        // Only the end is compared, since the lines of the earlier attempts come before the
        // warning.
        EXPECT_TRUE(err.text().ends_with(fmt::format("velloro updater: warning: could not detach macOS DMG at '{}': macOS DMG detach "
                                                     "failed with exit status: 16: hdiutil: couldn't unmount - Resource busy\n",
                                                     (f.temporary / mount_points[0]).string())))
            << err.text();
        EXPECT_NE(f.installed_version().find(R"("version":"0.49.1")"), std::string::npos);
    }
}

// A failed re-signing is only a warning, so the installation goes on to the swap and fails
// afterwards, when the activated bundle's metadata is read. By then the old bundle has been moved
// aside and has to be put back.
TEST(DiskImageInstallation, AFailureAfterTheSwapPutsTheOldBundleBackByteForByte) {
    DmgFixture f;
    // Re-signing with the local certificate damages the bundle's metadata after the staged copy was
    // checked, so only the check of the activated bundle finds it.
    write_text(f.data / "macos-local-signing-v1.json",
               fmt::format(R"({{"version":1,"enabled":true,"certificateName":"Local Dev","certificateSha1":"{}"}})", identity));
    // The listed identity carries the fingerprint from the settings file, so re-signing is really
    // attempted. The corrupt setting names the file that signing damages.
    f.configure(fmt::format("hdiutil.mode=extract\nidentities={}=Local Dev\n"
                            "codesign.sign.corrupt=Contents/Resources/app/velloro-distribution.json\n",
                            identity));
    CapturedStderr err;
    auto installed = install::install(f.request, std::nullopt);
    err.restore();
    ASSERT_FALSE(installed);
    // The reported error comes from parsing the damaged metadata and not from codesign, whose
    // complaint appears only in the warning below.
    EXPECT_TRUE(installed.error().starts_with("EOF while parsing a value")) << installed.error();

    EXPECT_NE(err.text().find("velloro updater: warning: could not re-sign updated macOS app with local certificate: codesign "
                              "verification failed for "),
              std::string::npos)
        << err.text();
    // Compared with the snapshot taken before the installation, so a partly restored bundle would
    // show up as well.
    EXPECT_EQ(tree_snapshot(f.app), f.installed);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

// Uses an image with a nested helper application, so that the signing order can be seen over more
// than one level.
TEST(DiskImageInstallation, ReSignsTheStagedBundleWithTheLocalCertificate) {
    DmgFixture f("0.49.1", true, /*helper=*/true);
    write_text(f.data / "macos-local-signing-v1.json",
               fmt::format(R"({{"version":1,"enabled":true,"certificateName":"Local Dev","certificateSha1":"{}"}})",
                           "4c1a2b3c4d5e6f708192a3b4c5d6e7f801234567"));
    // The listed name is longer than the certificateName in the settings, and the certificate must
    // be found all the same.
    f.configure(fmt::format("hdiutil.mode=extract\nidentities={}=Apple Development: Local Dev (TEAM)\n", identity));
    ASSERT_TRUE(install::install(f.request, std::nullopt));
    // Keeps the identity lookup and the signing calls, and drops the codesign --verify calls,
    // which have no --force.
    std::vector<std::vector<std::string>> signing;
    for (const auto& call : normalised(f))
        if (call[0] == "security" || (call[0] == "codesign" && call[1] == "--force")) signing.push_back(call);
    const std::string id = "4c1a2b3c4d5e6f708192a3b4c5d6e7f801234567";
    // Nested code is signed before what contains it, and the application last. The paths all lie
    // in STAGING, so signing is finished before the new bundle takes the installed one's place.
    EXPECT_EQ(signing, (std::vector<std::vector<std::string>>{
                           {"security", "find-identity", "-v", "-p", "codesigning"},
                           {"codesign", "--force", "--sign", id, "STAGING/Contents/Resources/runtime/node"},
                           {"codesign", "--force", "--sign", id, "STAGING/Contents/Helpers/Velloro.app/Contents/MacOS/Velloro"},
                           {"codesign", "--force", "--sign", id, "STAGING/Contents/Helpers/Velloro.app"},
                           {"codesign", "--force", "--sign", id, "STAGING/Contents/MacOS/velloro"},
                           {"codesign", "--force", "--sign", id, "STAGING"},
                       }));
    // The seal read from the installed path names the certificate, so the re-signed copy is the
    // one that was activated.
    EXPECT_NE(read_text(f.app / "Contents/_CodeSignature/CodeResources").find(id), std::string::npos);
    run_tool("codesign", {"--verify", "--deep", "--strict", f.app.string()});
}

TEST(DiskImageInstallation, PreflightOfTheInstalledBundle) {
    TempDir dir;
    const fs::path apps = dir.path() / "Applications";
    fs::create_directories(apps / "velloro.app");
    fs::create_directories(dir.path() / "private/AppTranslocation/ABC");
    // A path that looks harmless but resolves into an AppTranslocation folder. The bundle created
    // through the link lies in the real folder, and the error must name that resolved path.
    fs::create_directory_symlink(dir.path() / "private/AppTranslocation/ABC", dir.path() / "Translocated");
    fs::create_directories(dir.path() / "Translocated/velloro.app");
    // The folder name merely contains the word. It has to pass, so the check must compare whole
    // path components.
    fs::create_directories(dir.path() / "MyAppTranslocationCopy/velloro.app");
    fs::create_directory_symlink(apps / "velloro.app", apps / "linked.app");
    // A bundle that does not exist passes when its folder can be written. The path under x is
    // refused although nothing of it exists, so its components alone decide, and a link to a
    // proper bundle is refused as no regular directory.
    const struct {
        fs::path app;
        std::string error;  // empty: passes
    } cases[] = {
        {apps / "velloro.app", ""},
        {apps / "missing.app", ""},
        {dir.path() / "MyAppTranslocationCopy/velloro.app", ""},
        {dir.path() / "x/AppTranslocation/velloro.app",
         fmt::format("macOS application is running from App Translocation ({}); move velloro.app to /Applications and reopen it "
                     "before updating",
                     (dir.path() / "x/AppTranslocation/velloro.app").string())},
        {dir.path() / "Translocated/velloro.app",
         fmt::format("macOS application is running from App Translocation ({}); move velloro.app to /Applications and reopen it "
                     "before updating",
                     (dir.path() / "private/AppTranslocation/ABC/velloro.app").string())},
        {apps / "linked.app",
         fmt::format("macOS application bundle is not writable ({}): target is not a regular app directory", (apps / "linked.app").string())},
        {"/", "macOS application path has no parent"},
    };
    for (const auto& c : cases) {
        auto checked = install::preflight_macos(c.app);
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.app;
    }
    // With a missing parent folder the message concerns the directory and carries the system's
    // error, unlike the root path above, which has no parent at all.
    EXPECT_EQ(install::preflight_macos(dir.path() / "none/velloro.app").error(),
              fmt::format("macOS application directory is not writable ({}): No such file or directory (os error 2)",
                          (dir.path() / "none").string()));
    // Write checks on the folder must take away any probe entry they create there.
    EXPECT_EQ(entries_starting_with(apps, ".velloro-update-probe-"), std::vector<std::string>{});

    // Folders this user may not write (as uid 65534: root writes anywhere).
    give_to_nobody(dir.path(), apps);
    ::chown((apps / "velloro.app").c_str(), 0, 0);
    // The parent folder belongs to the other user and the bundle to root, so only the bundle check
    // can fail. A separate process is needed because the test itself runs as root, which may write
    // to both.
    auto own = as_nobody({probe.string(), "preflight-macos", (apps / "velloro.app").string()});
    if (!own) GTEST_SKIP() << "needs root to run the preflight as uid 65534";
    EXPECT_EQ(own->output()->stdout_bytes,
              fmt::format("error: macOS application bundle is not writable ({}): Permission denied (os error 13)\n",
                          (apps / "velloro.app").string()));
    ::chown(apps.c_str(), 0, 0);
    // Now both belong to root, and the error names the directory: the parent is checked before the
    // bundle.
    auto parent = as_nobody({probe.string(), "preflight-macos", (apps / "velloro.app").string()});
    EXPECT_EQ(parent->output()->stdout_bytes,
              fmt::format("error: macOS application directory is not writable ({}): Permission denied (os error 13)\n", apps.string()));
}

TEST(DiskImageInstallation, PreflightDispatchAndAStagingPathThatExists) {
    DmgFixture f;
    EXPECT_EQ(*install::preflight(f.request), std::nullopt);
    // A leftover of this process and second stops the installation before anything is mounted.
    const auto now = velloro::updater::status::unix_seconds();
    // The staging name contains the second in which install runs, which may be later than the one
    // read here. Covering three seconds, such as 1700000000 to 1700000002, lets a slow run still
    // meet an existing path.
    for (auto s : {now, now + 1, now + 2})
        fs::create_directories(f.applications / fmt::format(".velloro-update-{}-{}.app", ::getpid(), s));
    f.configure("hdiutil.mode=extract\n");
    EXPECT_EQ(install::install(f.request, std::nullopt).error(), "macOS update staging path already exists");
    // No tool may have been started, so the refusal comes before the image is attached.
    EXPECT_EQ(f.calls().size(), 0u);
    // leftovers() would list the staging folders prepared above, so only the mount folders are
    // checked here.
    EXPECT_EQ(entries_starting_with(f.temporary, "velloro-update-mount-"), std::vector<std::string>{});
    EXPECT_EQ(tree_snapshot(f.app), f.installed);
}
