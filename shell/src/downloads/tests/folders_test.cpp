/*
 * Checks how the download folder is found in a user-dirs file: first the parser on plain strings,
 * then the reader on real paths that may not be ordinary files. Both return no value when there is
 * no usable entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "downloads/folders.hpp"
#include "temp_files.hpp"

namespace velloro::shell::downloads {
namespace {

namespace fs = std::filesystem;
using velloro::testing::TempDir;
using velloro::testing::write_text;

TEST(UserDirs, ReadsTheDownloadLine) {
    const fs::path home = "/home/u";
    // $HOME becomes the given home, a trailing slash is dropped, and the last of several entries
    // wins. A relative or unquoted value counts as absent.
    const struct { std::string text; std::optional<fs::path> out; } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        {"# comment\n  XDG_DOWNLOAD_DIR = \"$HOME/Fetched/\"\n", "/home/u/Fetched"},
        {"XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_user_dirs_download(c.text, home), c.out) << c.text;
}

TEST(UserDirs, OnlyABoundedRegularFileIsRead) {
    TempDir dir;
    const fs::path home = "/home/u";
    const fs::path file = dir.path() / "user-dirs.dirs";
    EXPECT_EQ(read_user_dirs_download(file, home), std::nullopt);  // none at all

    // The entry comes first and 1 MiB of filler follows, so a large file must still yield its
    // value.
    write_text(file, "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n" + std::string(1 << 20, '#'));
    EXPECT_EQ(read_user_dirs_download(file, home), fs::path("/home/u/Dl"));
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_EQ(read_user_dirs_download(dir.path() / "link", home), fs::path("/home/u/Dl"));

    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_user_dirs_download(dir.path() / "fifo", home), std::nullopt);  // and does not wait for a writer
    // The link above was accepted, so it is the target's type that counts: this one leads to an
    // endless device and is refused.
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    EXPECT_EQ(read_user_dirs_download(dir.path() / "zero", home), std::nullopt);
    EXPECT_EQ(read_user_dirs_download(dir.path(), home), std::nullopt);
}

}  // namespace
}  // namespace velloro::shell::downloads
