/*
 * Checks the reading of app/velloro-distribution.json, the record that tells which version and
 * distribution an installation holds. distribution_metadata parses it and checks its values,
 * verify_distribution compares them with an expected version and distribution, and
 * installed_version finds the file under an installation root and insists on the given
 * distribution. They all work on one path, whose content the test replaces from step to step.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "install/distribution.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace install = velloro::updater::install;

TEST(DistributionMetadata, ReadAndChecked) {
    TempDir dir;
    const fs::path file = dir.path() / "app" / "velloro-distribution.json";
    fs::create_directories(file.parent_path());
    // Keys may come in a different order, but unknown, missing and repeated ones are errors.
    // `schemaVersion` can fail in two ways: 300 does not fit in 8 bits and is a parse error, while
    // 2 parses and is then refused. The last record holds a lone byte E9, which is not UTF-8.
    const struct {
        std::string text;
        std::string error;  // empty: valid
    } cases[] = {
        {R"({"schemaVersion":1,"version":"0.49.1","distribution":"installer","target":"darwin-x64"})", ""},
        {R"({"target":"t","distribution":"npm","version":"1.0.0-rc.1","schemaVersion":1})", ""},
        {R"({"schemaVersion":1,"version":"0.49.1","distribution":"npm","target":"t","comment":"x"})", "unknown field `comment`"},
        {R"({"schemaVersion":2,"version":"0.49.1","distribution":"npm","target":"t"})", "installed distribution metadata is invalid"},
        {R"({"schemaVersion":300,"version":"0.49.1","distribution":"npm","target":"t"})", "invalid value: integer `300`, expected u8"},
        {R"({"schemaVersion":1,"version":"0.49.1","distribution":"npm","target":""})", "installed distribution metadata is invalid"},
        {R"({"schemaVersion":1,"version":"v0.49.1","distribution":"npm","target":"t"})", "update version must be semantic version major.minor.patch"},
        {R"({"schemaVersion":1,"version":"0.49.1","distribution":"npm"})", "missing field `target`"},
        {R"({"schemaVersion":1,"schemaVersion":1})", "duplicate field `schemaVersion`"},
        {"{\"schemaVersion\":1,\"version\":\"0.49.1\",\"distribution\":\"npm\",\"target\":\"\xe9\"}", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_text(file, c.text);
        auto m = install::distribution_metadata(file);
        const std::string got = m ? "" : m.error();
        // An empty prefix would match any message, so valid cases need a check of their own.
        EXPECT_TRUE(c.error.empty() ? got.empty() : got.starts_with(c.error)) << c.text << ": " << got;
    }

    write_text(file, R"({"schemaVersion":1,"version":"0.49.1-RC.1","distribution":"installer","target":"darwin-x64"})");
    EXPECT_TRUE(install::verify_distribution(file, "0.49.1-RC.1", "installer"));
    // Versions are compared exactly, case included: RC.1 does not match rc.1.
    EXPECT_EQ(install::verify_distribution(file, "0.49.1-rc.1", "installer").error(),
              "installed distribution metadata does not match installer 0.49.1-rc.1");
    EXPECT_EQ(install::verify_distribution(file, "0.49.1-RC.1", "npm").error(),
              "installed distribution metadata does not match npm 0.49.1-RC.1");
    EXPECT_EQ(install::installed_version(dir.path(), "npm").error(), "installed distribution is not npm");
    EXPECT_EQ(*install::installed_version(dir.path(), "installer"), "0.49.1-RC.1");

    // Files that are not the release's small record.
    fs::remove(file);
    EXPECT_EQ(install::installed_version(dir.path(), "npm").error(), "No such file or directory (os error 2)");
    fs::create_symlink("/dev/zero", file);
    // The link itself is refused, so the endless device behind it is not read.
    EXPECT_EQ(install::distribution_metadata(file).error(), "Too many levels of symbolic links (os error 40)");
    fs::remove(file);
    ::mkfifo(file.c_str(), 0600);
    // Opening a fifo for reading normally waits for a writer; getting an error here also shows
    // that the call did not hang.
    EXPECT_EQ(install::distribution_metadata(file).error(), "Invalid argument (os error 22)");
    fs::remove(file);
    write_text(file, std::string(2 << 20, ' '));
    // 2 << 20 is 2,097,152 bytes. The error is about size, not about the blanks, so the limit
    // applies before parsing.
    EXPECT_EQ(install::distribution_metadata(file).error(), "File too large (os error 27)");
}
