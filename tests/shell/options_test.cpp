// Option errors end the program before any display is opened.
#include <gtest/gtest.h>

#include "program.hpp"

using namespace shell_program;

// Runs the program once for each row and checks the exit code, both output streams and that
// nothing was created on disk.
TEST(ShellOptions, ErrorsPrintTheExactTextAndExitOneWithoutADisplay) {
    TempDir tmp;
    const std::string usage =
        "Usage: velloro-shell [--onboarding | --tray] [--data-dir <absolute path>] [--route <relative route>]";
    // The test never creates this directory, so finding it later would mean the program touched
    // the disk before rejecting its options.
    const auto data = (tmp.path() / "data").string();
    // The rows also fix which error wins: `--extension-window` after other options gives the
    // general usage, but as the first argument it gives its own.
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;
    } cases[] = {
        {{"--tray", "--tray", "--data-dir", data}, {}, usage},
        {{"--data-dir", data, "--verbose"}, {}, usage},
        {{"--data-dir", data, "--extension-window"}, {}, usage},
        {{"--data-dir", "relative"}, {}, "--data-dir requires an absolute path"},
        {{"--data-dir", data, "--route"}, {}, "--route requires a root-relative route"},
        {{"--data-dir", data, "--route", "/settings"}, {}, "--route requires a root-relative route"},
        {{"--data-dir", data, "--tray", "--onboarding"}, {}, "--tray cannot be combined with --onboarding"},
        {{"--data-dir", data, "--onboarding", "--route", "/"}, {}, "--route cannot be combined with --onboarding"},
        {{"--data-dir", data, "--tray", "--route", "/#x"}, {}, "--route cannot be combined with --tray"},
        {{}, {{"VELLORO_DATA_DIR", "relative"}}, "Cannot locate the Velloro data directory"},
        {{"--extension-window", "--tray"}, {}, "Usage: velloro-shell --extension-window"},
    };
    for (const auto& c : cases) {
        // The environment is cleared first, so a VELLORO_DATA_DIR or HOME set for the test run
        // cannot change the outcome of a row.
        auto out = command(c.args, c.env, /*with_display=*/false).output();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code(), 1) << c.error;
        // Comparing the whole stream also catches any extra warning, such as one from a display
        // toolkit.
        EXPECT_EQ(out->stderr_bytes, "Velloro: " + c.error + "\n");
        EXPECT_EQ(out->stdout_bytes, "");
        EXPECT_FALSE(std::filesystem::exists(data)) << c.error;
    }
}

// A regular file stands where the parent directory should be, so creation fails with ENOTDIR,
// which is 20 on Linux. Unlike a permission error, this also happens when the tests run as root.
TEST(ShellOptions, DataDirectoryThatCannotBeCreated) {
    TempDir tmp;
    write_text(tmp.path() / "file", "x");
    const auto data = tmp.path() / "file" / "data";
    auto out = command({"--data-dir", data.string()}, {}, false).output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 1);
    EXPECT_EQ(out->stderr_bytes,
              "Velloro: Cannot create Velloro data directory " + data.string() + ": Not a directory (os error 20)\n");
}
