// The drop controller's decisions, with real files in a temporary home and a port that records what
// the webview would be told.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drop/drop_controller.hpp"
#include "test_support.hpp"
#include "tiff_fixture.hpp"

namespace fs = std::filesystem;
namespace d = velloro::shell::drop;
using velloro::framework::DropDecision;
using velloro::framework::DropOffer;
using Kind = DropDecision::Kind;
using Diag = std::pair<std::string, int>;
using Performed = std::pair<velloro::shell::drop::DragId, std::optional<std::vector<std::string>>>;

namespace {

// Stands in for the webview and its page. Data requests are answered before the call returns,
// while background work is queued until run_background(), so a test can put events between a held
// drop and its result.
struct FakePort : d::DropPort {
    std::string page = "http://127.0.0.1:4000/?token=t";
    bool live = true;
    fs::path home_dir;
    std::vector<std::string> scripts;
    std::vector<std::pair<d::DragId, std::optional<std::vector<std::string>>>> performed;
    std::vector<d::DragId> cancelled;
    std::vector<std::pair<std::string, int>> diagnostics;
    std::map<std::string, std::string> drag_data;
    std::vector<std::string> requested;
    std::vector<std::pair<std::function<d::StageOutcome()>, std::function<void(d::StageOutcome)>>> background;

    std::string page_url() override { return page; }
    // Comparing with the current `page` lets a test make an earlier URL stale just by assigning a
    // new one.
    bool is_live_web_page(std::string_view url) override { return live && url == page; }
    fs::path home() override { return home_dir; }
    void evaluate(const std::string& script) override { scripts.push_back(script); }
    void perform_held(d::DragId drag, std::optional<std::vector<std::string>> uris) override { performed.emplace_back(drag, uris); }
    void cancel_held(d::DragId drag) override { cancelled.push_back(drag); }
    void request_data(d::DragId, const std::string& target, std::function<void(std::optional<std::string>)> done) override {
        requested.push_back(target);
        const auto it = drag_data.find(target);
        done(it == drag_data.end() ? std::nullopt : std::optional(it->second));
    }
    void in_background(std::function<d::StageOutcome()> work, std::function<void(d::StageOutcome)> done) override {
        background.emplace_back(std::move(work), std::move(done));
    }
    void diagnostic(std::string_view step, int error) override { diagnostics.emplace_back(std::string(step), error); }
    // Runs what went to the background and hands its outcome back, as the main loop would.
    void run_background() {
        // The queue is moved out before anything runs, because a `done` may queue further work and
        // would otherwise grow the vector being walked. Such new work waits for the next call.
        auto jobs = std::move(background);
        background.clear();
        for (auto& [work, done] : jobs) done(work());
    }
};

// The members depend on their order: `stage` is built from `tmp`, and `controller` from `stage`
// and `port`. Destruction runs in reverse, so the temporary directory outlives the controller that
// works in it.
class DropControllerTest : public ::testing::Test {
protected:
    DropControllerTest() {
        port->home_dir = tmp.path() / "home";
        fs::create_directories(stage);
        fs::create_directories(container());
    }
    // Lies under the first protected root. A file placed here is at least two levels below
    // Library/Containers, so its protected root is the com.example.app directory and not the whole
    // of Library/Containers.
    fs::path container() const { return port->home_dir / "Library/Containers/com.example.app/Data"; }
    fs::path file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        write_text(path, text);
        return path;
    }
    // Builds a drag with the four targets of a plain file drag; `extra` adds the ones that make it
    // something else or offer an image. Each URI ends in CRLF, as in a text/uri-list.
    DropOffer offer(std::vector<fs::path> files, std::vector<std::string> extra = {}, d::DragId drag = 1) {
        DropOffer o;
        o.drag = drag;
        o.targets = {"text/uri-list", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain"};
        o.targets.insert(o.targets.end(), extra.begin(), extra.end());
        std::string list;
        for (const auto& f : files) list += d::file_uri_of(f) + "\r\n";
        o.uri_list = list;
        return o;
    }
    // The staged files the webview was handed at last, as paths.
    std::vector<fs::path> performed_paths() {
        std::vector<fs::path> out;
        // An empty result means either that nothing was performed or that the last held drop was
        // performed without replacement URIs, so tests check the size before using an entry.
        if (port->performed.empty() || !port->performed.back().second) return out;
        for (const auto& uri : *port->performed.back().second) out.push_back(d::file_uri(uri)->path);
        return out;
    }
    // Counts the direct entries of the stage directory, which are the batches; the item
    // directories inside them are not counted.
    std::size_t batches() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(stage), {})); }

    TempDir tmp;
    fs::path stage = tmp.path() / "stage";
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    std::shared_ptr<d::DropController> controller = std::make_shared<d::DropController>(stage, port);
};

}  // namespace

TEST_F(DropControllerTest, OnlyTheLiveWebUiHearsPathsAndGetsStaging) {
    const auto plain = file(tmp.path() / "notes.txt", "n");
    const auto kept = file(container() / "kept.txt", "k");
    const struct {
        std::string page;
        bool live;
        bool from_application;
        bool reported;
    } cases[] = {
        {"http://127.0.0.1:4000/?token=t", true, false, true},
        {"http://localhost:4000/", true, false, true},
        {"http://[::1]:4000/", true, false, true},
        // The live Web UI on another host: no paths.
        {"http://192.168.1.5:4000/", true, false, false},
        // A page of another local server, and the embedded pages.
        {"http://127.0.0.1:4001/", false, false, false},
        {"velloro-app://localhost/loading.html", true, false, false},
        // A drag from inside the page.
        {"http://127.0.0.1:4000/?token=t", true, true, false},
    };
    for (const auto& c : cases) {
        port->page = c.page;
        port->live = c.live;
        // The protected drop of the previous row may have reported a path too, so the record is
        // emptied before the plain drop is counted.
        port->scripts.clear();
        auto o = offer({plain});
        o.from_application = c.from_application;
        const auto decision = controller->dropped(o);
        EXPECT_EQ(decision.kind, Kind::Webview) << c.page;
        EXPECT_FALSE(decision.uris) << c.page;
        EXPECT_EQ(port->scripts.size(), c.reported ? 1u : 0u) << c.page;
        if (c.reported) {
            // The name is the last component of the path. The optional call `?.` makes the script
            // do nothing on a page that does not define the function.
            EXPECT_EQ(port->scripts[0], "window.__velloroReportDroppedPaths?.([{\"name\":\"notes.txt\",\"path\":\"" +
                                            plain.string() + "\"}]);");
        }
        // A protected file is left alone on every page but the live Web UI's.
        auto protected_offer = offer({kept});
        protected_offer.from_application = c.from_application;
        const auto staged = controller->dropped(protected_offer);
        // Settles a drop that was held for copying, so that none is still pending when the next
        // row begins.
        port->run_background();
        // The scheme test singles out the embedded velloro-app page, which the fake port calls
        // live as well. With the rows above, the four live http pages with a drag from outside
        // expect staging.
        const bool stages = c.live && !c.from_application && c.page.starts_with("http");
        // A protected file may be cloned at once, which returns URIs, or copied in the background,
        // which holds the drop. Either one counts as staging, so the test does not depend on the
        // file system.
        EXPECT_EQ(staged.kind == Kind::Hold || staged.uris.has_value(), stages) << c.page;
    }
}

TEST_F(DropControllerTest, StagesOnlyPlainDragsOfLocalFiles) {
    const auto kept = file(container() / "kept.txt", "k");
    const auto plain = file(tmp.path() / "plain.txt", "p");
    // Keeps the targets of a plain file drag and replaces just the list, so that these rows differ
    // from the accepted ones in the URIs alone.
    auto with_uris = [&](std::string list) {
        auto o = offer({});
        o.uri_list = std::move(list);
        return o;
    };
    const std::string kept_uri = d::file_uri_of(kept);
    // One unsuitable entry keeps the whole drag from being staged, as the link beside the file
    // shows. The escapes are appended to a good URI: %0A decodes to a newline, %C2%85 to U+0085,
    // %FF is no UTF-8 on its own, and G is no hex digit. The host localhost is accepted in mixed
    // case, and a bare LF ends a line as well as CRLF does.
    const struct {
        std::string what;
        DropOffer offer;
        bool stages;
    } cases[] = {
        {"a protected file, as file managers offer it", offer({kept}), true},
        {"with a plain file beside it", offer({plain, kept}), true},
        {"only plain files", offer({plain}), false},
        {"markup", offer({kept}, {"text/html"}), false},
        {"rich text", offer({kept}, {"text/rtf"}), false},
        {"a file promise", offer({kept}, {"XdndDirectSave0"}), false},
        {"a link beside the file", with_uris(kept_uri + "\r\nhttps://example.com/\r\n"), false},
        {"another host", with_uris("file://elsewhere" + kept.string() + "\r\n"), false},
        {"localhost", with_uris("file://LocalHost" + kept.string() + "\r\n"), true},
        {"a control character", with_uris(kept_uri + "%0A\r\n"), false},
        {"a C1 control", with_uris(kept_uri + "%C2%85\r\n"), false},
        {"invalid UTF-8", with_uris(kept_uri + "%FF\r\n"), false},
        {"a broken escape", with_uris(kept_uri + "%G1\r\n"), false},
        {"comments and blank lines", with_uris("# from a file manager\r\n\r\n" + kept_uri + "\n"), true},
        {"nothing", with_uris(""), false},
    };
    for (const auto& c : cases) {
        const auto decision = controller->dropped(c.offer);
        port->run_background();
        EXPECT_EQ(decision.kind == Kind::Hold || decision.uris.has_value(), c.stages) << c.what;
        // A drag that does not qualify for staging is left to the webview's own handling, not
        // refused.
        EXPECT_NE(decision.kind, Kind::Refuse) << c.what;
    }
}

// Checks the whole result of a mixed drop: the order of the files, the layout and modes of the
// staging directories, the contents of the copy, and what the page is told.
TEST_F(DropControllerTest, AStagedDropHandsTheWebviewPrivateCopiesAndNamesThem) {
    const auto plain = file(tmp.path() / "plain.txt", "p");
    const auto kept = file(container() / "report.pdf", "%PDF-1.4 contents");
    const auto decision = controller->dropped(offer({plain, kept}));
    port->run_background();
    // Cloned at once, or (where the file system cannot clone) copied in the background meanwhile.
    std::vector<fs::path> handed;
    // A held drop delivers its URIs through perform_held under the drag id of the offer, here 1; a
    // drop that is not held carries them in the decision itself.
    if (decision.kind == Kind::Hold) {
        ASSERT_EQ(port->performed.size(), 1u);
        EXPECT_EQ(port->performed[0].first, 1u);
        handed = performed_paths();
    } else {
        ASSERT_TRUE(decision.uris);
        for (const auto& uri : *decision.uris) handed.push_back(d::file_uri(uri)->path);
    }
    ASSERT_EQ(handed.size(), 2u);
    // The plain file comes through under its own path and keeps its place before the staged one.
    EXPECT_EQ(handed[0], plain);
    const fs::path copy = handed[1];
    EXPECT_EQ(copy.filename(), "report.pdf");
    // The layout is stage/batch/item/report.pdf, so three steps up lead to the stage. An item
    // directory for each copy lets the file keep its name without clashing with another of the
    // same name.
    EXPECT_EQ(copy.parent_path().parent_path().parent_path(), stage);
    EXPECT_EQ(read_text(copy), "%PDF-1.4 contents");
    struct stat st{};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask removes the file type and keeps the permission, set-id and sticky bits, so the
    // comparison is exact: the copy is readable by its owner and writable by nobody.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    for (const auto& dir : {copy.parent_path(), copy.parent_path().parent_path()}) {
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
        // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all; both the
        // batch and the item directory are named this way.
        EXPECT_EQ(dir.filename().string().size(), 36u);
    }
    // The page hears the copy's path, not the original's.
    ASSERT_EQ(port->scripts.size(), 1u);
    EXPECT_NE(port->scripts[0].find(copy.string()), std::string::npos);
    EXPECT_EQ(port->scripts[0].find(kept.string()), std::string::npos);
    EXPECT_TRUE(port->cancelled.empty());
    EXPECT_TRUE(port->diagnostics.empty());
}

// `alias` points to a directory in the same container and is followed. `escape` points outside the
// home directory, so the file behind it is rejected although it exists and can be read.
TEST_F(DropControllerTest, ALinkOnTheWayIsFollowedOnlyInsideTheFilesOwnRoot) {
    const auto inside = file(container() / "real/inside.txt", "i");
    fs::create_symlink(container() / "real", container() / "alias");
    const auto outside = file(tmp.path() / "elsewhere/outside.txt", "o");
    fs::create_symlink(tmp.path() / "elsewhere", container() / "escape");

    auto followed = controller->dropped(offer({container() / "alias/inside.txt"}));
    port->run_background();
    if (followed.kind == Kind::Hold) {
        EXPECT_EQ(performed_paths().size(), 1u);
    } else {
        EXPECT_TRUE(followed.uris);
    }
    EXPECT_TRUE(port->diagnostics.empty());

    // The accepted drop above may have left its batch in place, so the refused one is measured
    // against this count and not against zero.
    const std::size_t before = batches();
    // ELOOP stands for a reject, which refuses the drop outright; the webview does not get to
    // perform it with the original path.
    EXPECT_EQ(controller->dropped(offer({container() / "escape/outside.txt"}, {}, 2)).kind, Kind::Refuse);
    EXPECT_EQ(port->diagnostics.back(), Diag("open source", ELOOP));
    EXPECT_EQ(batches(), before);  // the refused drop's batch is gone
    // "." and ".." are never walked.
    EXPECT_EQ(controller->dropped(offer({container() / "real/../real/inside.txt"}, {}, 3)).kind, Kind::Refuse);
    EXPECT_EQ(port->diagnostics.back(), Diag("validate source path", EINVAL));
    (void)inside;
    (void)outside;
}

// Follows held drops through the ways they can end early. Each uses its own drag id, so
// `cancelled` tells which drop was ended and in what order.
TEST_F(DropControllerTest, APendingDropEndsWhenAnotherDragComesAndItsResultIsDropped) {
    const auto kept = file(container() / "kept.txt", "k");
    // An empty file waits for its bytes: the drop is held.
    const auto empty = file(container() / "empty.txt", "");
    ASSERT_EQ(controller->dropped(offer({empty}, {}, 7)).kind, Kind::Hold);
    EXPECT_EQ(controller->pending_drag(), 7u);
    // Taken while drag 7 is held, so that the unrelated exit below can be shown to leave the count
    // unchanged.
    const auto generation = controller->generation();

    // Another drag leaving meanwhile is not this drop's: swallowed, nothing counted.
    EXPECT_FALSE(controller->exited(8));
    EXPECT_EQ(controller->generation(), generation);
    EXPECT_TRUE(port->cancelled.empty());

    // A drag entering ends the held drop; its staging result, when it comes, changes nothing.
    controller->entered(9);
    EXPECT_EQ(port->cancelled, std::vector<d::DragId>{7});
    EXPECT_FALSE(controller->pending_drag());
    // The queued staging still runs after the cancel. Its late outcome must not perform the drop,
    // and its batch must be gone from the stage afterwards.
    port->run_background();
    EXPECT_TRUE(port->performed.empty());
    EXPECT_EQ(batches(), 0u);

    // A page that changed before the result came: the held drop is cancelled.
    ASSERT_EQ(controller->dropped(offer({empty}, {}, 10)).kind, Kind::Hold);
    // The new URL is live for the fake port, so what ends the drop is that the page is no longer
    // the one it was dropped on. The cancel comes with the staging result, after the work has run.
    port->page = "http://127.0.0.1:4000/?token=other";
    port->run_background();
    EXPECT_EQ(port->cancelled, (std::vector<d::DragId>{7, 10}));
    EXPECT_TRUE(port->performed.empty());
    EXPECT_EQ(batches(), 0u);

    // A new drop while one is held ends the held one first.
    port->page = "http://127.0.0.1:4000/?token=t";
    ASSERT_EQ(controller->dropped(offer({empty}, {}, 11)).kind, Kind::Hold);
    // No drag has entered in between: the drop itself must end number 11.
    const auto next = controller->dropped(offer({kept}, {}, 12));
    EXPECT_EQ(port->cancelled.back(), 11u);
    // Runs the leftover work of drop 11 together with that of drop 12, if 12 was held. Just the
    // result of 12 may reach the webview.
    port->run_background();
    if (next.kind == Kind::Hold) {
        EXPECT_EQ(port->performed.back().first, 12u);
    }
    // When the file was cloned at once, the URIs went out with the decision and perform_held is
    // not called, hence zero.
    EXPECT_EQ(port->performed.size(), next.kind == Kind::Hold ? 1u : 0u);
}

// Takes the same empty file through three endings: an empty copy when the drag has no image, a PNG
// when it has a usable one, and the original path when the image cannot be converted.
TEST_F(DropControllerTest, AnEmptyFileIsStagedEmptyOrAsTheDragsImage) {
    const auto empty = file(container() / "sketch.tiff", "");
    // No image: the empty file itself, on the last try about 150 ms later.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(controller->dropped(offer({empty})).kind, Kind::Hold);
    port->run_background();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that retries took place and leaves room for the 20 ms steps around the
    // deadline; the upper one is wide enough for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(2));
    ASSERT_EQ(performed_paths().size(), 1u);
    EXPECT_EQ(performed_paths()[0].filename(), "sketch.tiff");
    EXPECT_EQ(fs::file_size(performed_paths()[0]), 0u);
    // The offer names no image target, so the drag must not be asked for data.
    EXPECT_TRUE(port->requested.empty());

    // The drag offers a TIFF image: PNG is asked for first, then the TIFF, which arrives as PNG.
    port->drag_data["image/tiff"] = velloro::testing::tiff_image(3, 2);
    // Both types are offered, but the port has data for the TIFF alone. The PNG request therefore
    // comes back with nothing, and the TIFF is asked for next.
    ASSERT_EQ(controller->dropped(offer({empty}, {"image/png", "image/tiff"}, 2)).kind, Kind::Hold);
    port->run_background();
    EXPECT_EQ(port->requested, (std::vector<std::string>{"image/png", "image/tiff"}));
    ASSERT_EQ(performed_paths().size(), 1u);
    const fs::path png = performed_paths()[0];
    // The image takes the stem of the dropped file with the extension .png, since it is written as
    // PNG whatever type the drag delivered.
    EXPECT_EQ(png.filename(), "sketch.png");
    EXPECT_TRUE(read_text(png).starts_with("\x89PNG\r\n\x1a\n"));
    struct stat st{};
    ASSERT_EQ(::stat(png.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    // Too many pixels: the conversion is refused before decoding, the drop falls back to the file as it is.
    port->drag_data.clear();
    // 8000 by 8000 would be exactly the limit of 64,000,000 pixels; one more column adds 8,000 and
    // goes over it.
    port->drag_data["image/tiff"] = velloro::testing::tiff_image(8001, 8000);  // 64,008,000 pixels
    port->requested.clear();
    port->scripts.clear();
    ASSERT_EQ(controller->dropped(offer({empty}, {"image/tiff"}, 3)).kind, Kind::Hold);
    port->run_background();
    EXPECT_EQ(port->requested, std::vector<std::string>{"image/tiff"});
    EXPECT_EQ(port->diagnostics.back(), Diag("write pasteboard image", EINVAL));
    // No URIs means that the webview performs the held drop with what it was given originally. The
    // script below accordingly names the source file and not a copy.
    EXPECT_EQ(port->performed.back(), Performed(3, std::nullopt));
    ASSERT_EQ(port->scripts.size(), 1u);
    EXPECT_NE(port->scripts[0].find(empty.string()), std::string::npos);

    // A drag of two files has no image of either.
    port->requested.clear();
    // Both files are empty and a TIFF is offered, so a missing request comes from the number of
    // files and not from a lack of need.
    controller->dropped(offer({empty, file(container() / "other.txt", "")}, {"image/tiff"}, 4));
    port->run_background();
    EXPECT_TRUE(port->requested.empty());
}

// Of the eight paths three are reported. Left out are the one ending in a slash, which has no last
// component, those with a newline or a DEL character, the one of 4,108 bytes, and the one that is
// not UTF-8. A relative path is kept, and accented letters go out unescaped.
TEST(DropReport, NamesAtMost256CleanPaths) {
    std::vector<std::string> paths = {"/home/u/a.txt", "/home/u/dir/", "relative", "/home/u/line\nbreak",
                                      "/home/u/" + std::string(4100, 'x'), "/home/u/\x7f", "/home/u/\xC3\xA9t\xC3\xA9.txt",
                                      "/home/u/\xFF"};
    EXPECT_EQ(d::report_script(paths),
              "window.__velloroReportDroppedPaths?.([{\"name\":\"a.txt\",\"path\":\"/home/u/a.txt\"},"
              "{\"name\":\"relative\",\"path\":\"relative\"},"
              "{\"name\":\"\xC3\xA9t\xC3\xA9.txt\",\"path\":\"/home/u/\xC3\xA9t\xC3\xA9.txt\"}]);");
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back("/f/" + std::to_string(i));
    const auto script = d::report_script(many);
    // Numbering starts at 0, so /f/255 is the 256th path and the last one reported. The closing
    // quote matters: without it the search would also match /f/2550.
    EXPECT_NE(script.find("\"/f/255\""), std::string::npos);
    EXPECT_EQ(script.find("\"/f/256\""), std::string::npos);
    // An empty list still gives a complete call with an empty array.
    EXPECT_EQ(d::report_script({}), "window.__velloroReportDroppedPaths?.([]);");
}

// Run as uid 65534 by DropStaging.UnreadableSources: root reads every file.
class DropControllerAsUser : public DropControllerTest {};

// EACCES asks for an image, and this drag offers none, so the drop is settled in the first pass:
// nothing is held or queued, the batch is removed, and the webview performs the drop with the
// original path. One diagnostic records why.
TEST_F(DropControllerAsUser, AnUnreadableFileWithoutAnImageIsDroppedAsItIs) {
    // Root ignores the permission bits, so the open would succeed and the case under test would
    // not arise.
    if (::geteuid() == 0) GTEST_SKIP() << "runs as an ordinary user (DropStaging.UnreadableSources)";
    const auto locked = file(container() / "locked.txt", "secret");
    ::chmod(locked.c_str(), 0);
    const auto decision = controller->dropped(offer({locked}));
    EXPECT_EQ(decision.kind, Kind::Webview);
    EXPECT_FALSE(decision.uris);
    EXPECT_EQ(port->diagnostics, std::vector<Diag>{Diag("open source", EACCES)});
    ASSERT_EQ(port->scripts.size(), 1u);
    EXPECT_NE(port->scripts[0].find(locked.string()), std::string::npos);
    EXPECT_EQ(batches(), 0u);
    EXPECT_TRUE(port->background.empty());
}
