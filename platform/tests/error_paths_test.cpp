/*
 * Checks the wording of platform errors together with the path and file-replacement functions that
 * return them. Each path test builds real files, directories and links in a temporary directory,
 * calls one function on them, and compares the result, the error kind and, where users see it, the
 * exact message. The failing calls matter as much as the working ones: they show which path a
 * message names and what is left on disk afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/paths.hpp"
#include "test_support.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;

TEST(PlatformError, DisplayDebugAndCause) {
    auto inspection = PlatformError::process_inspection(42, "proc_pidinfo", IoError::from_errno(ESRCH));
    EXPECT_EQ(inspection.display(), "proc_pidinfo while inspecting PID 42: No such process (os error 3)");
    ASSERT_TRUE(inspection.source());
    EXPECT_EQ(inspection.source()->raw_os_error(), ESRCH);
    // rfind with position 0 tests for a prefix, so the form of the nested cause after it is left
    // open.
    EXPECT_EQ(inspection.debug().rfind("ProcessInspection { process_id: 42, operation: \"proc_pidinfo\"", 0), 0u);

    EXPECT_EQ(PlatformError::io(IoError::from_errno(ENOENT)).display(), "No such file or directory (os error 2)");
    EXPECT_EQ(PlatformError::invalid("bad").debug(), "Invalid(\"bad\")");
    // Only errors that wrap a system error have a source; a plain message has none.
    EXPECT_FALSE(PlatformError::invalid("bad").source());
    EXPECT_EQ(PlatformError::unmanaged_desktop_conflict().debug(), "UnmanagedDesktopConflict");
    EXPECT_EQ(PlatformError::unmanaged_desktop_conflict().display(),
              "Codex Desktop is already running outside velloro; completely quit it before starting velloro");
}

TEST(Paths, ComparableAndCanonicalForms) {
    TempDir dir;
    write_text(dir.path() / "b", "x");
    fs::create_directory(dir.path() / "a");
    auto canonical = fs::canonical(dir.path() / "b").string();
    std::string backslashed = canonical;
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    // The path takes a detour through a real directory, so the test passes only if ".." is
    // resolved. The comparable form then has backslashes for slashes.
    auto cmp = comparable_path(dir.path() / "a" / ".." / "b");
    ASSERT_TRUE(cmp) << cmp.error().display();
    EXPECT_EQ(*cmp, backslashed);
    EXPECT_EQ(canonical_existing_file(dir.path() / "a" / ".." / "b").value(), fs::path(canonical));

    // A directory and a missing file give the same error, and the message quotes the path as the
    // caller wrote it, not a resolved form.
    for (const auto& bad : {dir.path() / "a", dir.path() / "missing"}) {
        auto r = canonical_existing_file(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(PlatformError::Kind::NotFound));
        EXPECT_EQ(r.error().display(), "executable path '" + bad.string() + "' does not exist or is not a file");
    }
}

TEST(Paths, ValidateProxyTargetRefusesTheRunningProgram) {
    TempDir dir;
    auto self = dir.path() / "shim";
    auto other = dir.path() / "codex";
    write_text(self, "1");
    write_text(other, "2");
    fs::create_symlink(self, dir.path() / "link");

    EXPECT_EQ(validate_proxy_target(self, other).value(), fs::canonical(other));
    // The link has another name but leads to the same file, so comparing the paths as text would
    // let it through.
    for (const auto& target : {self, dir.path() / "link"}) {
        auto r = validate_proxy_target(self, target);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(PlatformError::Kind::Invalid));
        // Names the target as it was given, so for the link the message shows the link and not the
        // file behind it.
        EXPECT_EQ(r.error().display(), "official Codex CLI resolves to the Shim itself: " + target.string());
    }
    auto directory = validate_proxy_target(self, dir.path());
    ASSERT_FALSE(directory);
    EXPECT_TRUE(directory.error().is(PlatformError::Kind::NotFound));
    // The program's own path is checked too: if it does not exist, the call fails and names it,
    // even though the target is fine.
    auto missing_self = validate_proxy_target(dir.path() / "nope", other);
    ASSERT_FALSE(missing_self);
    EXPECT_NE(missing_self.error().display().find("/nope'"), std::string::npos);
}

TEST(Paths, AtomicReplacementAndWriter) {
    TempDir dir;
    auto tmp = dir.path() / "t", dest = dir.path() / "d";
    write_text(tmp, "new");
    write_text(dest, "old");
    ASSERT_TRUE(atomic_replace_file(tmp, dest));
    EXPECT_EQ(read_text(dest), "new");
    // The replacement moves the file, so the temporary name is gone afterwards.
    EXPECT_FALSE(fs::exists(tmp));

    write_text(tmp, "again");
    // The target's directory does not exist. The new contents must still be under the temporary
    // name, so a failed replacement loses nothing.
    auto failed = atomic_replace_file(tmp, dir.path() / "no" / "such");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(PlatformError::Kind::Io));
    EXPECT_EQ(read_text(tmp), "again");

    ASSERT_TRUE(write_file_atomically(dest, "whole\n", 0600));
    EXPECT_EQ(read_text(dest), "whole\n");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The mask keeps only the permission bits, since st_mode holds the file type as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the two files remain: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}
