/*
 * Checks how downloads begun in the web view are admitted, named and settled. The first two tests
 * call the pure decisions about origin and name. The others use a Handler that plays the engine:
 * it asks for a destination, writes the body there and reports the end. The outcome is read from
 * the recorded events, the recorded log lines and the folder on disk.
 */
#include <gtest/gtest.h>

#include "downloads/webview.hpp"
#include "temp_files.hpp"

namespace velloro::shell::downloads {
namespace {

namespace fs = std::filesystem;
using velloro::testing::read_text;
using velloro::testing::TempDir;
using velloro::testing::write_text;

// Page and URL are judged separately, and both must pass. The port belongs to the origin, so 4101
// fails against 4100 for http and blob URLs alike. A data URL has no origin to compare, so the
// page alone decides.
TEST(WebviewDownloads, OnlyTheLiveWebPageFromItsOwnOrigin) {
    const auto login = web::web_url::parse("http://127.0.0.1:4100/?token=t");
    const std::string page = "http://127.0.0.1:4100/sessions/1";
    const struct { std::string page; std::string url; bool admitted; } cases[] = {
        {page, "http://127.0.0.1:4100/api/workspace-file/download?path=a", true},
        {page, "blob:http://127.0.0.1:4100/8d2c", true},
        {page, "data:text/plain,hello", true},
        {page, "https://example.com/file.zip", false},
        {page, "http://127.0.0.1:4101/file.zip", false},
        {page, "blob:http://127.0.0.1:4101/8d2c", false},
        {page, "http://user:pw@127.0.0.1:4100/file.zip", false},
        {page, "ftp://127.0.0.1:4100/file.zip", false},
        {page, "velloro-app://localhost/loading.html", false},
        {"velloro-app://localhost/loading.html", "http://127.0.0.1:4100/file.zip", false},
        {"http://127.0.0.1:4100/media/sample.png", "http://127.0.0.1:4100/file.zip", false},  // a preview
        {"http://127.0.0.1:4101/", "data:text/plain,x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(admits_webview_download(c.page, login, c.url), c.admitted) << c.page << " " << c.url;
    EXPECT_FALSE(admits_webview_download(page, std::nullopt, "data:text/plain,x"));  // not the Web UI
}

// A proposal that is valid text decides alone: ".." refuses the download although the URL ends in
// "fine.txt". The URL's segment is cut out before it is decoded, so "a%2Fb" is one segment that
// becomes "a/b" and is then refused.
TEST(WebviewDownloads, TheEnginesNameOrTheUrlsLastSegment) {
    const struct { std::string proposed, url; std::optional<std::string> name; } cases[] = {
        {"report.pdf", "http://h/x/y", "report.pdf"},
        {"", "http://h/files/my%20notes.txt", "my notes.txt"},
        {"", "http://h/files/", std::nullopt},
        {"", "http://h/a%2Fb", std::nullopt},
        {"", "http://h/%2E%2E", std::nullopt},
        {"..", "http://h/fine.txt", std::nullopt},
        {"a/b", "http://h/fine.txt", std::nullopt},
        {"bad\xFF", "http://h/fine.txt", "fine.txt"},  // a name that is not UTF-8 is no proposal
    };
    for (const auto& c : cases) EXPECT_EQ(webview_download_name(c.proposed, c.url), c.name) << c.proposed << " " << c.url;
}

// The callbacks hold this, so a Handler must not be copied or moved. The Downloads folder is only
// named here; select_download_dir creates it when a request needs it.
struct Handler {
    TempDir home;
    std::vector<NativeDownloadEvent> events;
    std::vector<std::string> lines;
    WebviewDownloads downloads{std::make_shared<DownloadManager>(),
                               [this](const NativeDownloadEvent& e) { events.push_back(e); },
                               [this] { return std::expected<UserFolders, std::string>(UserFolders{home.path(), home.path() / "Downloads"}); },
                               [this](std::string_view line) { lines.emplace_back(line); }};
    fs::path folder() const { return home.path() / "Downloads"; }

    // Admission is passed as true, so an empty result comes from the name, the folder or the
    // reservation, not from the origin check.
    std::optional<fs::path> request(std::uint64_t id, std::string name = "report.pdf") {
        return webview_download_requested(downloads, true, {id, "http://127.0.0.1:4100/report", name, std::nullopt});
    }
    // What the engine does: its file at the destination, then the end.
    void finish(std::uint64_t id, const fs::path& destination, std::string body, bool success = true,
                std::optional<std::uint64_t> expected = std::nullopt) {
        // The body has to be on disk before the end is reported, because that call gives the file
        // its final name or deletes it.
        write_text(destination, body);
        webview_download_finished(downloads, {id, "http://127.0.0.1:4100/report", destination, success, std::nullopt,
                                              body.size(), expected});
    }
};

TEST(WebviewDownloads, TwoAtOnceOfOneNameBothLandUnderTheirOwnNames) {
    Handler h;
    fs::create_directory(h.folder());
    write_text(h.folder() / "report.pdf", "old");
    auto first = h.request(7);
    auto second = h.request(8);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(fs::exists(*first));  // the engine refuses a destination that exists
    EXPECT_EQ(first->filename().string().front(), '.');

    h.finish(8, *second, "second");
    h.finish(7, *first, "first");
    ASSERT_EQ(h.events.size(), 2u);
    // Event numbers follow the order of finishing, so request 8 becomes webview-download-1. File
    // names follow the order of asking: "report.pdf" was on disk and request 7 held "report
    // (1).pdf", which left "report (2).pdf" for request 8.
    EXPECT_EQ(h.events[0], (NativeDownloadEvent{.id = "webview-download-1", .phase = "completed", .file_name = "report (2).pdf",
                                                .downloaded_bytes = 6, .total_bytes = 6,
                                                .saved_path = (h.folder() / "report (2).pdf").string()}));
    EXPECT_EQ(h.events[1].id, "webview-download-2");
    EXPECT_EQ(h.events[1].file_name, "report (1).pdf");
    EXPECT_EQ(read_text(h.folder() / "report (1).pdf"), "first");
    EXPECT_EQ(read_text(h.folder() / "report.pdf"), "old");
    EXPECT_EQ(h.downloads.manager->completed_path("webview-download-1"), h.folder() / "report (2).pdf");
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_TRUE(h.lines.empty());
}

TEST(WebviewDownloads, AShortOrFailedDownloadNeverTakesItsName) {
    Handler h;
    auto shortened = h.request(1);
    auto failed = h.request(2);
    ASSERT_TRUE(shortened && failed);
    // Reported as a success, but with 4 of 10 bytes, so it must end like the plain failure after
    // it.
    h.finish(1, *shortened, "0123", true, 10);
    h.finish(2, *failed, "", false);
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[0].phase, "failed");
    EXPECT_EQ(h.events[0].error, "Download failed");
    EXPECT_EQ(h.events[1].phase, "failed");
    EXPECT_EQ(h.lines, (std::vector<std::string>{"Velloro: download failed", "Velloro: download failed"}));
    // Neither a final name nor a hidden file may stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.folder()), fs::directory_iterator()), 0);
    EXPECT_FALSE(h.downloads.manager->completed_path("webview-download-1"));
}

// The first request fails on the admission flag, the second on the slashes in its name. Neither
// sends an event, since an event id is drawn only when a download finishes.
TEST(WebviewDownloads, RefusedRequestsSayWhyOnStandardErrorOnly) {
    Handler h;
    EXPECT_FALSE(webview_download_requested(h.downloads, false, {1, "http://127.0.0.1:4100/a.txt", "a.txt", std::nullopt}));
    EXPECT_FALSE(h.request(2, "../a.txt"));
    EXPECT_EQ(h.lines, (std::vector<std::string>(2, "Velloro: rejected download request")));
    EXPECT_TRUE(h.events.empty());
}

}  // namespace
}  // namespace velloro::shell::downloads
