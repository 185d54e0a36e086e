/*
 * Pins down how a download gets its name and place, first through functions on plain strings and
 * then against a real directory. The tables cover cleaning a proposed name, decoding a URL
 * segment, reading a Content-Disposition header, numbering a taken name and shortening a long one;
 * std::nullopt there means that no usable name came out. The later tests work in a TempDir and
 * check how part files get exclusive names, when a guard deletes its file and which folder is
 * chosen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "downloads/naming.hpp"
#include "temp_files.hpp"

namespace velloro::shell::downloads {
namespace {

namespace fs = std::filesystem;
using velloro::testing::TempDir;
using velloro::testing::write_text;
using Name = std::optional<std::string>;

// Control characters and outer white space are dropped and the rest is kept, but a name with a
// separator or a drive-style colon is refused whole: "a/b" gives nothing, not "b".
TEST(SanitizeFilename, KeepsOnePlainNameOnly) {
    const struct { std::string in; Name out; } cases[] = {
        {"  report.pdf  ", "report.pdf"},
        {"a\tb.txt", "ab.txt"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"bell\x07\x7f\xC2\x85.txt", "bell.txt"},  // C0, DEL and C1 controls
        {"\xE2\x80\x83name\xE2\x80\x83", "name"},  // Unicode white space
        {"..", std::nullopt},
        {".", std::nullopt},
        {"a/b", std::nullopt},
        {"a\\b", std::nullopt},
        {"C:name", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\n", std::nullopt},
    };
    // The input is printed with a mismatch to tell the rows apart, and EXPECT lets the remaining
    // rows run.
    for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
}

// A decoded segment is not yet a file name: "%2F" turns into a real slash here, so callers have to
// check the result again, as webview_download_name does.
TEST(DecodeUrlBasename, DecodesEscapesAndRefusesBrokenOnes) {
    const struct { std::string in; Name out; } cases[] = {
        {"my%20file.txt", "my file.txt"},
        {"a+b.txt", "a+b.txt"},
        {"%C3%A9t%c3%a9", "\xC3\xA9t\xC3\xA9"},
        {"one%2Ftwo", "one/two"},
        {"a%+9b", "a\tb"},
        {"trail%4", std::nullopt},
        {"trail%", std::nullopt},
        {"%zz", std::nullopt},
        {"%FF", std::nullopt},  // not UTF-8
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_url_basename(c.in), c.out) << c.in;
}

// The extended name wins wherever it stands in the header. If it cannot be used, the plain one
// steps in: "caf%E9" decodes to a byte that is not UTF-8, so "cafe.txt" is taken, while the
// ASCII-only "cafe%20au%20lait" passes under the same charset label.
TEST(ContentDisposition, PrefersTheExtendedNameAndSanitises) {
    const struct { std::string in; Name out; } cases[] = {
        {"attachment; filename=\"plain.txt\"; filename*=UTF-8''ext%C3%A9.txt", "ext\xC3\xA9.txt"},
        {"attachment; filename*=UTF-8''first.txt; filename=\"second.txt\"", "first.txt"},
        {"attachment; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
        {"attachment; FILENAME=upper.txt", "upper.txt"},
        {"attachment; filename*=utf-8''lower.txt", "lower.txt"},
        {"attachment; filename*=iso-8859-1''caf%E9.txt; filename=\"cafe.txt\"", "cafe.txt"},
        {"attachment; filename*=iso-8859-1''cafe%20au%20lait.txt", "cafe au lait.txt"},
        {"attachment; filename=\"../../etc/passwd\"", std::nullopt},
        {"attachment; filename=\"a;b.txt\"", "a"},  // a quoted ";" still splits
        {"attachment", std::nullopt},
        {"inline; filename=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_disposition_filename(c.in), c.out) << c.in;
}

// Number 0 leaves the name as it is. A leading dot does not start an extension, so ".bashrc" gets
// its number at the end.
TEST(CandidatePath, NumbersBeforeTheLastExtension) {
    const fs::path folder = "/downloads";
    const struct { std::string name; std::uint32_t n; std::optional<fs::path> out; } cases[] = {
        {"report.pdf", 0, "/downloads/report.pdf"},
        {"report.pdf", 2, "/downloads/report (2).pdf"},
        {"archive.tar.gz", 1, "/downloads/archive.tar (1).gz"},
        {"README", 1, "/downloads/README (1)"},
        {".bashrc", 1, "/downloads/.bashrc (1)"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", 1, "/downloads/r\xC3\xA9sum\xC3\xA9 (1).pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_path(folder, c.name, c.n), c.out) << c.name << " " << c.n;
    EXPECT_EQ(candidate_path("relative", "a.txt", 0), std::nullopt);
    EXPECT_EQ(candidate_path("relative", "a.txt", 1), std::nullopt);
}

TEST(NameLength, LongNamesAreCutAtACharacterBoundaryKeepingTheExtension) {
    std::string stem;
    while (stem.size() < 300) stem += "\xC3\xA9";  // two bytes each
    // Of 255 bytes, ".pdf" takes 4 and leaves 251. That is odd, so a cut there would split a
    // two-byte character; the stem has to end at 250 or below.
    const std::string fitted = fit_name_length(stem + ".pdf", 255);
    EXPECT_LE(fitted.size(), 255u);
    EXPECT_TRUE(fitted.ends_with("\xC3\xA9.pdf")) << fitted;
    EXPECT_EQ(fit_name_length("short.pdf", 255), "short.pdf");
    // An extension that leaves no room is cut with the rest.
    EXPECT_EQ(fit_name_length("a." + std::string(300, 'x'), 255).size(), 255u);

    // Numbered candidates of a name at the limit stay within it too.
    const auto candidate = candidate_path("/d", fitted, 9'999, 255);
    ASSERT_TRUE(candidate);
    EXPECT_LE(candidate->filename().string().size(), 255u);
    // The number needs 7 more bytes, which have to come out of the stem and not out of the number
    // or the extension.
    EXPECT_TRUE(candidate->filename().string().ends_with(" (9999).pdf"));
}

// Dropping characters can give two ids the same token: "dl 1" and "dl1" both become "dl1", so the
// second file gets "-1" and the first is left alone.
TEST(PartFile, TokenFromTheIdAndExclusiveNames) {
    EXPECT_EQ(part_file_token("ab c/d_e-f.g"), "abcd_e-fg");
    EXPECT_EQ(part_file_token("\xC3\xA9\xC3\xA9 !"), "item");
    EXPECT_EQ(part_file_token(std::string(60, 'x')), std::string(48, 'x'));

    TempDir dir;
    auto first = create_part_file(dir.path(), "dl 1");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->path, dir.path() / ".velloro-dl1.part");
    auto second = create_part_file(dir.path(), "dl1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, dir.path() / ".velloro-dl1-1.part");

    // A symbolic link in the way is a taken name, never followed.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".velloro-x.part");
    auto beside = create_part_file(dir.path(), "x");
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->path, dir.path() / ".velloro-x-1.part");
    // The link points at nothing, so opening through it could have created its target.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

    // Takes the names 0 to 999, after which the search has to end with an error.
    for (std::uint32_t n = 0; n < 1'000; ++n) write_text(dir.path() / part_file_name("full", n), "");
    auto none = create_part_file(dir.path(), "full");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "could not allocate unique temporary download file");
}

// The inner blocks matter: the guard acts in its destructor, which must have run before the files
// are checked.
TEST(PartFile, GuardRemovesTheFileUnlessDisarmed) {
    TempDir dir;
    write_text(dir.path() / "armed", "x");
    write_text(dir.path() / "kept", "x");
    { PartFileGuard guard(dir.path() / "armed"); }
    {
        PartFileGuard guard(dir.path() / "kept");
        guard.disarm();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "armed"));
    EXPECT_TRUE(fs::exists(dir.path() / "kept"));
}

// A folder that is merely absent is created and used. Home steps in when none is given, or when
// the path is a plain file or lies below one.
TEST(SelectDownloadDir, FallsBackToHomeOnlyWhenThereIsNoFolder) {
    TempDir home;
    EXPECT_EQ(select_download_dir(std::nullopt, home.path()), home.path());
    EXPECT_EQ(select_download_dir(home.path() / "Downloads", home.path()), home.path() / "Downloads");
    EXPECT_TRUE(fs::is_directory(home.path() / "Downloads"));
    EXPECT_EQ(select_download_dir(home.path() / "new" / "nested", home.path()), home.path() / "new" / "nested");

    write_text(home.path() / "file", "");
    EXPECT_EQ(select_download_dir(home.path() / "file", home.path()), home.path());
    EXPECT_EQ(select_download_dir(home.path() / "file" / "below", home.path()), home.path());
    fs::create_directory(home.path() / "real");
    fs::create_directory_symlink(home.path() / "real", home.path() / "link");
    // A link to a directory counts as a folder, and its path comes back as given, not resolved to
    // "real".
    EXPECT_EQ(select_download_dir(home.path() / "link", home.path()), home.path() / "link");
}

}  // namespace
}  // namespace velloro::shell::downloads
