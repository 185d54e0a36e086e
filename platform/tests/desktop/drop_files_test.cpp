// The file operations of staging: opening without links (both ways), cloning, and TIFF to PNG.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velloro/platform/desktop/drop_files.hpp>

#include "temp_files.hpp"
#include "tiff_fixture.hpp"

namespace fs = std::filesystem;
namespace df = velloro::platform::desktop::drop_files;
using velloro::testing::TempDir;

TEST(DropFiles, OpensRefusingALinkInAnyComponentEitherWay) {
    TempDir tmp("velloro-drop-files");
    // Made canonical first: a link in the path of the temporary directory itself would otherwise
    // give ELOOP where another result is expected.
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "dir/sub");
    velloro::testing::write_text(root / "dir/sub/file", "x");
    fs::create_symlink(root / "dir", root / "link-dir");
    fs::create_symlink(root / "dir/sub/file", root / "dir/link-file");
    ::mkfifo((root / "dir/fifo").c_str(), 0600);
    // Both ways of opening must give the same result for each row, down to the error number. A
    // link is refused as a directory on the way and as the last component alike.
    const struct {
        fs::path path;
        int error;  // 0: opened
    } cases[] = {
        {root / "dir/sub/file", 0},
        {root / "link-dir/sub/file", ELOOP},
        {root / "dir/link-file", ELOOP},
        {root / "dir/missing", ENOENT},
        {root / "dir/sub/file/below", ENOTDIR},
        // A FIFO opens at once: nothing waits for a writer.
        {root / "dir/fifo", 0},
    };
    for (const auto& c : cases)
        for (auto open : {df::open_no_symlinks, df::open_no_symlinks_by_components}) {
            auto fd = open(c.path);
            if (c.error == 0) {
                EXPECT_TRUE(fd) << c.path << ": " << fd.error().display();
            } else {
                // ASSERT and not EXPECT, because the next check reads the error, which only a
                // failed result has.
                ASSERT_FALSE(fd) << c.path;
                EXPECT_EQ(fd.error().raw_os_error(), c.error) << c.path;
            }
        }
    // The walk by components refuses a relative path with EINVAL, whether or not the file exists.
    EXPECT_EQ(df::open_no_symlinks_by_components("relative/path").error().raw_os_error(), EINVAL);
}

TEST(DropFiles, ACloneIsTheFileOrLeavesNothing) {
    TempDir tmp("velloro-drop-files");
    velloro::testing::write_text(tmp.path() / "source", "contents");
    velloro::platform::UniqueFd source(::open((tmp.path() / "source").c_str(), O_RDONLY | O_CLOEXEC));
    // O_PATH is enough: the descriptor only names the directory in which the clone is created.
    velloro::platform::UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto cloned = df::clone_file(source.get(), dir.get(), "clone", 0600);
    // Whether cloning works depends on the file system under the temporary directory, so either
    // outcome passes, as long as a failure leaves no file under the new name.
    if (cloned) {
        EXPECT_EQ(velloro::testing::read_text(tmp.path() / "clone"), "contents");
        // Never over a file that exists.
        EXPECT_EQ(df::clone_file(source.get(), dir.get(), "clone", 0600).error().raw_os_error(), EEXIST);
    } else {
        // ext4 and tmpfs cannot clone.
        EXPECT_FALSE(fs::exists(tmp.path() / "clone")) << cloned.error().display();
    }
}

TEST(DropFiles, ConvertsTiffToPngWithinThePixelLimit) {
    const std::string tiff = velloro::testing::tiff_image(100, 100);
    // 100 x 100 is exactly 10000 pixels: the limit itself is still allowed.
    auto png = df::tiff_to_png(tiff, 10000);
    ASSERT_TRUE(png) << png.error().display();
    // Compares the eight-byte PNG signature only, not the pixels.
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    // One pixel more than allowed, in either dimension's share.
    EXPECT_EQ(df::tiff_to_png(tiff, 9999).error().raw_os_error(), EINVAL);
    // A single row of 10001 pixels: the limit is on width times height, so a very flat image is
    // refused as well.
    EXPECT_EQ(df::tiff_to_png(velloro::testing::tiff_image(10001, 1), 10000).error().raw_os_error(), EINVAL);
    EXPECT_EQ(df::tiff_to_png("II*\0 not an image", 10000).error().raw_os_error(), EINVAL);
    EXPECT_EQ(df::tiff_to_png("", 10000).error().raw_os_error(), EINVAL);
}
