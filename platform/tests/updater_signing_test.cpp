/*
 * Checks the optional re-signing of a staged macOS app with a local certificate. The fixture
 * builds a small bundle, a data folder for the settings file and a configuration that scripts the
 * answers of the signing tools, whose calls are logged. Tests write settings and tool answers,
 * call the signing functions, then compare results, error texts and the logged command lines. The
 * settings decide first whether anything runs, next the keychain is searched for the certificate,
 * and only then is the bundle signed and verified.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support.hpp"
#include "velloro/platform/updater/macos_local_signing.hpp"
#include "velloro/platform/updater/macos_tools.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;
namespace signing = velloro::platform::updater::macos_local_signing;

namespace {

// A certificate identity is 40 hexadecimal digits; several cases below cut or alter this one.
const std::string sha1 = "4c1a2b3c4d5e6f708192a3b4c5d6e7f801234567";

// The tool stand-ins log to and read from the test's folder; HOME is the test's too.
struct SigningFixture {
    // Must stay the first member, because the paths below are built from it and members are
    // initialised in declaration order.
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path bundle = dir.path() / "velloro.app";
    fs::path log = dir.path() / "tools.log";
    fs::path config = dir.path() / "tools.conf";
    SigningFixture() {
        fs::create_directories(data);
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(bundle / "Contents/Resources/runtime");
        write_text(bundle / "Contents/MacOS/velloro", "launcher");
        write_text(bundle / "Contents/Resources/runtime/node", "node");
        ::setenv("STANDIN_MACOS_TOOLS_LOG", log.c_str(), 1);
        ::setenv("STANDIN_MACOS_TOOLS_CONFIG", config.c_str(), 1);
        ::setenv("HOME", dir.path().c_str(), 1);
        // The listed identity shares its first 20 digits with sha1 and differs in the last 20, so
        // by default the certificate is not found, and a comparison of prefixes alone would be
        // noticed.
        write_text(config, fmt::format("identities={}=Apple Development: Local (TEAM)\n", sha1.substr(0, 20) + "ABCDEF0123456789ABCD"));
    }
    // Environment variables outlive the fixture, so the two tool variables are cleared before
    // another test runs.
    ~SigningFixture() {
        ::unsetenv("STANDIN_MACOS_TOOLS_LOG");
        ::unsetenv("STANDIN_MACOS_TOOLS_CONFIG");
    }
    void settings(const std::string& text) const { write_text(data / signing::settings_file_name, text); }
    // The doubled braces are fmt's escape for literal ones, so the result is a plain JSON object.
    std::string settings_json(const std::string& sha, bool enabled = true, int version = 1) const {
        return fmt::format(R"({{"version":{},"enabled":{},"certificateName":"Local Dev","certificateSha1":"{}"}})", version,
                           enabled ? "true" : "false", sha);
    }
    // Returns one argument list per logged call, in order. A missing log means that no tool ran,
    // which yields an empty list.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        if (!fs::exists(log)) return out;
        std::istringstream in(read_text(log));
        for (std::string line; std::getline(in, line);) {
            auto argv = nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>();
            // Only the file name of the program is kept, so expectations do not depend on where
            // the tool lives.
            argv[0] = fs::path(argv[0]).filename().string();
            // The test folder's path changes from run to run, so a leading occurrence is replaced
            // by "T"; the bundle then reads "T/velloro.app".
            for (auto& a : argv)
                if (a.starts_with(dir.path().string())) a = "T" + a.substr(dir.path().string().size());
            out.push_back(argv);
        }
        return out;
    }
};

}  // namespace

TEST(MacOsTools, OneTableOfToolPaths) {
    using updater::MacOsTool;
    EXPECT_EQ(updater::macos_tool_path(MacOsTool::Hdiutil), "/usr/bin/hdiutil");
    EXPECT_EQ(updater::macos_tool_path(MacOsTool::Lsregister),
              "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister");
    for (auto tool : {MacOsTool::Hdiutil, MacOsTool::Ditto, MacOsTool::Codesign, MacOsTool::Security, MacOsTool::Xattr,
                      MacOsTool::Lsregister, MacOsTool::Open}) {
        // The program actually started may differ from the table's path, but it must have the same
        // file name and be executable.
        const fs::path program = updater::macos_tool_program(tool);
        EXPECT_EQ(program.filename(), fs::path(updater::macos_tool_path(tool)).filename());
        EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    }
}

TEST(LocalSigning, SettingsDecideWhetherAnythingRuns) {
    SigningFixture f;
    EXPECT_EQ(*signing::resign_staged_macos_app_if_enabled(f.data, f.bundle), false);  // no settings file
    f.settings(f.settings_json(sha1, true, 2));
    EXPECT_EQ(*signing::resign_staged_macos_app_if_enabled(f.data, f.bundle), false);  // another version counts as none
    f.settings(f.settings_json(sha1, false));
    EXPECT_EQ(*signing::resign_staged_macos_app_if_enabled(f.data, f.bundle), false);
    // None of the three cases above even asked the keychain.
    EXPECT_EQ(f.calls(), (std::vector<std::vector<std::string>>{}));

    // The first case is one digit short and is refused although signing is disabled, so the digits
    // are checked before the flag matters. The second has the right length but "g" is no
    // hexadecimal digit. Positions count characters from 1: in the duplicate case column 22 is the
    // closing quote of the second "version", and in the 300 case column 14 is the last digit of a
    // number above the u8 limit of 255.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {f.settings_json(sha1.substr(1), false),
         fmt::format("invalid certificateSha1 in macos-local-signing-v1.json: {}", sha1.substr(1))},
        {f.settings_json(std::string(39, 'g') + "0"),
         fmt::format("invalid certificateSha1 in macos-local-signing-v1.json: {}", std::string(39, 'g') + "0")},
        {R"({"version":1,"enabled":true,"certificateName":"x"})",
         "invalid macos-local-signing-v1.json: missing field `certificateSha1` at line 1 column 50"},
        {R"({"version":1,"version":1})", "invalid macos-local-signing-v1.json: duplicate field `version` at line 1 column 22"},
        {R"({"version":300,"enabled":true,"certificateName":"x","certificateSha1":"y"})",
         "invalid macos-local-signing-v1.json: invalid value: integer `300`, expected u8 at line 1 column 14"},
        {"{\"version\":1,\"enabled\":true,\"certificateName\":\"\xff\",\"certificateSha1\":\"y\"}",
         "invalid macos-local-signing-v1.json: stream did not contain valid UTF-8"},
    };
    for (const auto& c : refused) {
        f.settings(c.text);
        auto read = signing::read_macos_local_signing_config(f.data);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().display(), c.error);
    }
    // Members of other names are ignored; upper-case digits are an identity too.
    f.settings(R"({"version":1,"enabled":true,"certificateName":"Local Dev","certificateSha1":")" + std::string(40, 'A') +
               R"(","team":"X"})");
    auto read = signing::read_macos_local_signing_config(f.data);
    // The outer result says that reading worked, the inner one that settings exist; a missing file
    // would succeed with nothing inside.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->certificate_name, "Local Dev");

    // The settings file is the user's small record, read only as a regular file.
    fs::remove(f.data / signing::settings_file_name);
    // Reading through this link would never reach an end of file, so the link itself has to be
    // refused.
    fs::create_symlink("/dev/zero", f.data / signing::settings_file_name);
    EXPECT_EQ(signing::read_macos_local_signing_config(f.data).error().display(), "Too many levels of symbolic links (os error 40)");
    fs::remove(f.data / signing::settings_file_name);
    ::mkfifo((f.data / signing::settings_file_name).c_str(), 0600);
    // A plain blocking open of a FIFO without a writer would hang, so this call must return an
    // error for the test to finish.
    EXPECT_EQ(signing::read_macos_local_signing_config(f.data).error().display(), "Invalid argument (os error 22)");
}

TEST(LocalSigning, SignsTheExistingTargetsInsideOutAndVerifies) {
    SigningFixture f;
    f.settings(f.settings_json(sha1));
    // The keychain lists the identity in upper case while the settings use lower case. They must
    // match, and codesign receives the spelling from the settings.
    write_text(f.config, fmt::format("identities={}=Apple Development: Local (TEAM)\n", "4C1A2B3C4D5E6F708192A3B4C5D6E7F801234567"));
    fs::create_directories(f.dir.path() / "Library/Keychains");
    write_text(f.dir.path() / "Library/Keychains/login.keychain-db", "");
    auto resigned = signing::resign_staged_macos_app_if_enabled(f.data, f.bundle);
    ASSERT_TRUE(resigned) << resigned.error().display();
    EXPECT_TRUE(*resigned);
    // The order is essential: signing the app seals its contents, so changing a nested binary
    // afterwards would break the outer signature. The runtime and the launcher therefore come
    // before the bundle, and verification comes last.
    EXPECT_EQ(f.calls(), (std::vector<std::vector<std::string>>{
                             {"security", "find-identity", "-v", "-p", "codesigning", "T/Library/Keychains/login.keychain-db"},
                             {"codesign", "--force", "--sign", sha1, "T/velloro.app/Contents/Resources/runtime/node"},
                             {"codesign", "--force", "--sign", sha1, "T/velloro.app/Contents/MacOS/velloro"},
                             {"codesign", "--force", "--sign", sha1, "T/velloro.app"},
                             {"codesign", "--verify", "--deep", "--strict", "T/velloro.app"},
                         }));
}

TEST(LocalSigning, MissingCertificatesAndFailingTools) {
    SigningFixture f;
    f.settings(f.settings_json(sha1));
    testing::internal::CaptureStderr();
    // A missing certificate is no failure: the call succeeds with false, warns on stderr and
    // leaves the bundle as it was packaged.
    EXPECT_EQ(*signing::resign_staged_macos_app_if_enabled(f.data, f.bundle), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("velloro updater: local signing certificate 'Local Dev' ({}) is not available in login keychain; "
                          "keeping package signature\n",
                          sha1));
    EXPECT_EQ(f.calls().size(), 1u);  // only the keychain was asked

    // The identity is listed here, yet the failing exit status decides and the certificate counts
    // as absent.
    write_text(f.config, "security.find-identity.exit=1\nidentities=" + sha1 + "=x\n");
    EXPECT_FALSE(signing::identity_exists_in_keychain(sha1));
    ::unsetenv("HOME");
    EXPECT_EQ(signing::login_keychain_path().error().display(), "HOME directory is unavailable");
    write_text(f.config, "identities=" + sha1 + "=x\ncodesign.sign.fail_first=2\ncodesign.sign.stderr=  no space left  \\n\n");
    // HOME is unset by now, so the lookup has to work even though the login keychain path cannot
    // be built.
    EXPECT_TRUE(signing::identity_exists_in_keychain(sha1));
    // Signing stops at the first target, the runtime binary, and the message names it. The tool's
    // output is trimmed, so the blanks and the line end around "no space left" disappear.
    EXPECT_EQ(signing::sign_macos_app_bundle(f.bundle, sha1).error().display(),
              fmt::format("codesign failed for {}: no space left", (f.bundle / "Contents/Resources/runtime/node").string()));
    write_text(f.config, "identities=" + sha1 + "=x\ncodesign.verify.exit=1\ncodesign.verify.stderr=sealed resource missing\\n\n");
    // Here signing succeeds and only the final check fails, so the message names the whole bundle
    // and not one binary.
    EXPECT_EQ(signing::sign_macos_app_bundle(f.bundle, sha1).error().display(),
              fmt::format("codesign verification failed for {}: sealed resource missing", f.bundle.string()));
    // Without its launcher the folder no longer counts as a velloro app, whatever else it still
    // contains.
    fs::remove(f.bundle / "Contents/MacOS/velloro");
    EXPECT_EQ(signing::sign_macos_app_bundle(f.bundle, sha1).error().display(),
              fmt::format("expected a velloro macOS app bundle at {}", f.bundle.string()));
}
