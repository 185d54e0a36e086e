/*
 * Runs the updater with command lines that must fail and compares exit code 1 and the exact stderr
 * text. Arguments of a wrong shape get the usage followed by one error line, while well-formed
 * arguments whose command fails get the error line alone. The last test runs the program as
 * another user, since directory permissions do not hold root back.
 */
#include "updater_program_support.hpp"

using namespace updatertest;

namespace {

const std::string usage =
    "usage: velloro-updater apply --request <absolute-json-file>\n"
    "       velloro-updater prepare-install --install-root <absolute-directory>\n";

}  // namespace

TEST(UpdaterCommandLine, EveryOtherArgumentVectorGetsTheUsage) {
    // Among them are missing and extra arguments, wrong case, another option, wrong order and
    // unknown commands. The last vector holds the byte 0xff, which never occurs in UTF-8, so a
    // path that is not valid text is refused like the rest.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"apply"},
        {"apply", "--request"},
        {"apply", "--request", "/a.json", "/b.json"},
        {"APPLY", "--request", "/a.json"},
        {"apply", "--Request", "/a.json"},
        {"apply", "-r", "/a.json"},
        {"--request", "/a.json", "apply"},
        {"prepare-install"},
        {"prepare-install", "--install-root"},
        {"prepare-install", "--install-root", "/a", "/b"},
        {"prepare-install", "--request", "/a"},
        {"remote"},
        {"remote", "--request"},
        {"remote", "--request", "/a.json", "/b.json"},
        {"ssh", "--request"},
        {"ssh", ""},
        {"ssh", "inspect"},
        {"SSH"},
        {"--help"},
        {"apply", "--request", "/update-\xff.json"},
    };
    for (const auto& args : refused) {
        const auto run = run_updater(args);
        EXPECT_EQ(run.code, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(run.err, usage + "velloro updater: invalid updater arguments\n") << ::testing::PrintToString(args);
    }
}

TEST(UpdaterCommandLine, ACommandsErrorIsItsOneLine) {
    TempDir dir;
    // The temporary directory is absolute and exists, so with it both commands get past the check
    // for an absolute path and fail at a later one.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"apply", "--request", "update.json"}, "update request must be an absolute path"},
        {{"apply", "--request", dir.path().string()}, fmt::format("update request '{}' is not a file", dir.path().string())},
        {{"prepare-install", "--install-root", "velloro"}, "installation directory must be absolute"},
        {{"prepare-install", "--install-root", dir.path().string()}, "installer process shutdown is supported on Windows only"},
    };
    for (const auto& c : cases) {
        const auto run = run_updater(c.args);
        EXPECT_EQ(run.code, 1) << c.line;
        EXPECT_EQ(run.err, "velloro updater: " + c.line + "\n");
    }
}

TEST(UpdaterCommandLine, AnInstallationItCannotLookIntoAsAnOrdinaryUser) {
    TempDir dir;
    const fs::path root = dir.path() / "velloro";
    fs::create_directories(root / "bin");
    ::chmod(root.c_str(), 0700);
    auto command = as_nobody({updater_program.string(), "prepare-install", "--install-root", root.string()});
    if (!command) GTEST_SKIP() << "needs root to run as another user";
    // mkdtemp creates the outer directory as 0700, so it is opened to others here and the denial
    // comes from `velloro`.
    give_to_nobody(dir.path(), dir.path());
    ::chmod(dir.path().c_str(), 0755);
    command->stdout_mode(velloro::platform::Stdio::Null).stderr_mode(velloro::platform::Stdio::Piped);
    auto out = command->output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 1);
    // The lookup fails before the Windows-only refusal is reached; 13 is EACCES on Linux.
    EXPECT_EQ(out->stderr_bytes, "velloro updater: Permission denied (os error 13)\n");
}
