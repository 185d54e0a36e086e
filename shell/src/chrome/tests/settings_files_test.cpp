// The zoom and window-state files: what loads as what, files that are not ours (links, FIFOs,
// directories, devices, oversized) giving the defaults untouched, the exact bytes written, and where a
// saved frame is put back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "chrome/settings_file.hpp"
#include "chrome/window_state.hpp"
#include "chrome/zoom.hpp"
#include "test_support.hpp"

using namespace velloro::shell::chrome;
namespace fs = std::filesystem;

namespace {

// Puts something that is not a plain small file at `path`; the description names it.
struct Hostile {
    const char* what;
    // The code under test looks at path; dir is the test's own directory, for anything path has to
    // point to. A plain function pointer, so the lambdas below cannot capture.
    void (*make)(const fs::path& path, const fs::path& dir);
};
// Shared by the settings file, zoom and window state tests, so an entry added here is tried
// against all three readers.
const Hostile hostile_files[] = {
    {"a link to a good file", [](const fs::path& p, const fs::path& d) {
         // The target holds valid values for both zoom and window state, so a reader that followed
         // the link would return 150 or this frame and not its defaults.
         write_text(d / "elsewhere", R"({"percent":150,"x":10,"y":10,"width":900,"height":700})");
         fs::create_symlink(d / "elsewhere", p);
     }},
    {"a link to /dev/zero", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); }},
    {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
    {"an oversized file", [](const fs::path& p, const fs::path&) {
         // White space after the object is legal JSON, so the size is the only reason left to
         // refuse this file.
         write_text(p, R"({"percent":150,"x":10,"y":10,"width":900,"height":700})" + std::string(settings_file::max_bytes, ' '));
     }},
};

}  // namespace

TEST(SettingsFile, ReadsOnlySmallRegularFilesWithoutFollowingLinks) {
    TempDir dir;
    EXPECT_FALSE(settings_file::read(dir.path() / "missing"));
    write_text(dir.path() / "plain", "{}");
    EXPECT_EQ(settings_file::read(dir.path() / "plain"), "{}");
    // The limit is inclusive: a file of exactly max_bytes is read in full.
    write_text(dir.path() / "full", std::string(settings_file::max_bytes, ' '));
    EXPECT_EQ(settings_file::read(dir.path() / "full")->size(), settings_file::max_bytes);
    for (const auto& h : hostile_files) {
        // A new directory for each entry, since they all create something under the same name.
        TempDir d;
        h.make(d.path() / "f", d.path());
        // A plain open of the FIFO for reading would block until a writer came, and reading
        // /dev/zero never reaches an end, so a wrong reader could hang here instead of failing.
        EXPECT_FALSE(settings_file::read(d.path() / "f")) << h.what;
    }
}

TEST(Zoom, StoredValuesLoadAsTheirLadderStep) {
    // Values between steps go to the nearest one: 187 is 12 from 175 and 13 from 200, so it loads
    // as 175, and 188 as 200. On a tie 100 wins if it is one of the two, as for 95 and 105;
    // otherwise the lower step does, so 71 gives 67 and 85 gives 80.
    const struct {
        std::string_view text;
        std::uint16_t percent;
    } cases[] = {
        {R"({"percent":95})", 100},  {R"({"percent":105})", 100}, {R"({"percent":71})", 67},
        {R"({"percent":85})", 80},   {R"({"percent":120})", 125}, {R"({"percent":187})", 175},
        {R"({"percent":188})", 200}, {R"({"percent":50})", 50},   {R"({"percent":200})", 200},
        {R"({"percent":40})", 100},  {R"({"percent":250})", 100}, {R"({"percent":0})", 100},
        {R"({"percent":65536})", 100}, {R"({"percent":-1})", 100}, {R"({"percent":110.5})", 100},
        {R"({"percent":"110"})", 100}, {R"({"percent":null})", 100}, {R"({"percent":110,"x":1})", 110},
        {R"({"x":1})", 100},         {R"({"percent":110,"percent":125})", 100}, {R"({"percent":110} x)", 100},
        {R"([110])", 100},           {"", 100},                   {"not json", 100},
        {" {\"percent\":150}\n\n", 150},
    };
    // Values outside 50 to 200 give 100 and are not clamped to the nearer end. Unknown keys are
    // ignored, but a repeated percent, a fraction, a string or trailing text discards the whole
    // file.
    for (const auto& c : cases) EXPECT_EQ(zoom::load_percent(c.text), c.percent) << c.text;
    // Well-formed JSON nested 2000 deep: it must end in the default like other unusable text, not
    // exhaust the stack of a recursive parser.
    EXPECT_EQ(zoom::load_percent(std::string(2000, '[') + std::string(2000, ']')), 100);

    TempDir dir;
    EXPECT_EQ(zoom::ZoomController::load(dir.path()).percent, 100) << "no file";
    write_text(dir.path() / "desktop-shell-zoom-v1.json", R"({"percent":150})");
    const auto loaded = zoom::ZoomController::load(dir.path());
    EXPECT_EQ(loaded.percent, 150);
    // Loading does not count as a change, so the revision starts at 0 even when the level is not
    // the default.
    EXPECT_EQ(loaded.revision, 0u);
    for (const auto& h : hostile_files) {
        TempDir d;
        h.make(d.path() / "desktop-shell-zoom-v1.json", d.path());
        EXPECT_EQ(zoom::ZoomController::load(d.path()).percent, 100) << h.what;
    }
}

TEST(Zoom, StepsStopAtTheEndsAndOtherStepsAreRefused) {
    // A step moves one place along the ladder, not by a fixed percentage: 50 goes up to 67, and
    // 200 down to 175. At either end the level stays put and the call still succeeds.
    const struct {
        std::uint16_t from;
        std::int8_t step;
        std::uint16_t to;
    } cases[] = {{100, 1, 110}, {100, -1, 90}, {200, 1, 200}, {50, -1, 50}, {50, 1, 67}, {200, -1, 175}};
    for (const auto& c : cases) {
        EXPECT_EQ((zoom::ZoomController{c.from, 0}.resolve_step(c.step)), c.to) << c.from;
    }
    // Only 1 and -1 are steps. -128 is the lowest int8_t, whose negation does not fit the type,
    // and the message must still show it as a number.
    for (std::int8_t step : {std::int8_t{0}, std::int8_t{2}, std::int8_t{-128}})
        EXPECT_EQ(zoom::ZoomController{}.resolve_step(step).error(), "Invalid zoom step direction: " + std::to_string(step));
    // Compared as text, so the order of the keys is checked as well as their values.
    EXPECT_EQ(zoom::zoom_state(110, 2).dump(), R"({"percent":110,"ladder":[50,67,75,80,90,100,110,125,150,175,200],"revision":2})");
}

TEST(Zoom, SavesOnlyChangesReplacesALinkAndRetriesAfterAFailure) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    auto controller = std::make_shared<velloro::shell::app::Locked<zoom::ZoomController>>(zoom::ZoomController{125, 1});
    // Holds the percent last written. It starts equal to the controller's 125, so the first call
    // has nothing to do and does not even create the directory.
    auto saved = std::make_shared<velloro::shell::app::Locked<std::optional<std::uint16_t>>>(std::uint16_t{125});
    persist_latest_zoom(controller, saved, data);
    EXPECT_FALSE(fs::exists(data)) << "an unchanged level is not written";

    // A link in the file's place is replaced, never written through.
    fs::create_directories(data);
    write_text(dir.path() / "target", "keep");
    fs::create_symlink(dir.path() / "target", data / "desktop-shell-zoom-v1.json");
    // The lock is held for this statement only, so it is free again when the next call reads the
    // controller.
    controller->lock()->percent = 150;
    persist_latest_zoom(controller, saved, data);
    EXPECT_EQ(read_text(data / "desktop-shell-zoom-v1.json"), "{\"percent\":150}\n");
    EXPECT_FALSE(fs::is_symlink(data / "desktop-shell-zoom-v1.json"));
    EXPECT_EQ(read_text(dir.path() / "target"), "keep");
    // The saved level moves once the write has succeeded; the failing attempts below depend on it
    // staying put otherwise.
    EXPECT_EQ(*saved->lock(), 150);
    // fs::status follows links, so this describes the new file only because the path was shown
    // above to be a link no longer.
    EXPECT_EQ(fs::status(data / "desktop-shell-zoom-v1.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A data directory that cannot be made: each try says so, and the level waits for a later one.
    const fs::path blocked = dir.path() / "file" / "data";
    // A plain file stands where a directory is needed, so creating "file/data" fails with ENOTDIR,
    // which is 20 on Linux, whatever rights the user running the test has.
    write_text(dir.path() / "file", "");
    controller->lock()->percent = 175;
    // Twice, because a first failure that recorded 175 as saved would make the second call see no
    // change and print nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStderr();
        persist_latest_zoom(controller, saved, blocked);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Velloro: could not save desktop shell zoom: Not a directory (os error 20)\n");
        EXPECT_EQ(*saved->lock(), 150);
    }
    // The controller has not been touched since 175 was set; a usable directory is all the pending
    // level was waiting for.
    persist_latest_zoom(controller, saved, data);
    EXPECT_EQ(read_text(data / "desktop-shell-zoom-v1.json"), "{\"percent\":175}\n");
}

TEST(WindowState, FileContentsReadAsTheRecordOrAsAbsent) {
    using window_state::WindowState;
    const WindowState frame{10, 10, 1200, 900, false, false};
    // One bad field discards the whole record, while missing fields and unknown keys do not. Null
    // is accepted for a number but not for a flag. 2147483648 is one more than an int32_t holds
    // and 4294967296 one more than a uint32_t, so neither may wrap. An empty object is still a
    // record with nothing set, which is different from nullopt.
    const struct {
        std::string_view text;
        std::optional<WindowState> state;
    } cases[] = {
        {R"({"x":10,"y":10,"width":1200,"height":900,"maximized":false,"fullscreen":false})", frame},
        {R"({"x":10,"y":10,"width":1200,"height":900,"extra":1})", frame},
        {R"({"height":900,"width":1200,"y":10,"x":10})", frame},
        {R"({"x":null,"y":10,"width":null,"maximized":true})", WindowState{std::nullopt, 10, std::nullopt, std::nullopt, true, false}},
        {R"({})", WindowState{}},
        {R"({"x":"10","y":10,"width":1200,"height":900})", std::nullopt},
        {R"({"x":10,"x":11})", std::nullopt},
        {R"({"x":2147483648})", std::nullopt},
        {R"({"width":-1})", std::nullopt},
        {R"({"width":4294967296})", std::nullopt},
        {R"({"maximized":1})", std::nullopt},
        {R"({"maximized":null})", std::nullopt},
        {R"({"x":1}{)", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(window_state::parse(c.text), c.state) << c.text;
    EXPECT_EQ(window_state::format(frame), R"({"x":10,"y":10,"width":1200,"height":900,"maximized":false,"fullscreen":false})");
    // Absent numbers are written as null and not left out, and parse reads null back as absent, so
    // a partial record survives a round trip.
    EXPECT_EQ(window_state::format(WindowState{std::nullopt, -5, 400, std::nullopt, true, true}),
              R"({"x":null,"y":-5,"width":400,"height":null,"maximized":true,"fullscreen":true})");

    TempDir dir;
    write_text(dir.path() / "main-window-state.json", R"({"x":10,"y":10,"width":1200,"height":900,"extra":1})");
    EXPECT_EQ(window_state::Store::load(dir.path())->current(), frame);
    for (const auto& h : hostile_files) {
        TempDir d;
        h.make(d.path() / "main-window-state.json", d.path());
        // The store turns an unreadable file into an empty record: no position or size, and both
        // flags false.
        EXPECT_EQ(window_state::Store::load(d.path())->current(), WindowState{}) << h.what;
    }
}

TEST(WindowState, RestoresOnAMonitorThatShowsTheFrameElseAtTheFirstMonitorsCorner) {
    using window_state::PhysicalRect;
    using window_state::WindowState;
    // The two monitors share the edge at x 1600, so a frame starting there lies wholly on the
    // right one.
    const PhysicalRect left{0, 0, 1600, 1000}, right{1600, 0, 1920, 1080};
    auto at = [](std::int32_t x, std::int32_t y) { return std::optional(std::pair{x, y}); };
    const struct {
        const char* what;
        WindowState state;
        std::optional<PhysicalRect> primary;
        std::vector<PhysicalRect> monitors;
        std::optional<std::pair<std::int32_t, std::int32_t>> position;
    } cases[] = {
        {"on the primary", {120, 80, 1200, 800}, left, {left, right}, at(120, 80)},
        {"on the second monitor", {2000, 100, 800, 600}, left, {left, right}, at(2000, 100)},
        {"off every monitor", {5000, 5000, 800, 600}, right, {left, right}, at(1600, 0)},
        {"off every monitor, no primary", {5000, 5000, 800, 600}, std::nullopt, {right, left}, at(1600, 0)},
        {"touching an edge only", {1600, 0, 800, 600}, left, {left}, at(0, 0)},
        {"overlapping by one pixel", {-799, -599, 800, 600}, left, {left}, at(-799, -599)},
        {"no monitor known", {120, 80, 1200, 800}, std::nullopt, {}, std::nullopt},
        {"a monitor edge beyond 32 bits", {100000, 0, 800, 600}, PhysicalRect{100, 0, 4294967295u, 1000}, {},
         at(100000, 0)},
    };
    // One shared pixel keeps the saved position: at (-799, -599) an 800 by 600 frame ends at (1,
    // 1), inside the left monitor. Otherwise the corner of the primary is used, or of the first
    // monitor listed if there is no primary. In the last case the right edge is 100 + 4294967295,
    // which would wrap to 99 in 32 bits and make the frame at 100000 look off screen.
    for (const auto& c : cases) EXPECT_EQ(window_state::restore_position(c.state, c.primary, c.monitors), c.position) << c.what;

    // The limits themselves are in range: 100000 either way for the position and 20000 for each
    // side, with 400 by 320 still accepted. A frame with any coordinate missing is out of range.
    const struct {
        WindowState state;
        bool in_range;
    } ranges[] = {
        {{100000, -100000, 400, 320}, true}, {{0, 0, 20000, 20000}, true}, {{100001, 0, 800, 600}, false},
        {{0, 0, 300, 600}, false},           {{0, 0, 800, 310}, false},    {{0, 0, 20001, 600}, false},
        {{std::nullopt, 0, 800, 600}, false},
    };
    for (const auto& r : ranges) EXPECT_EQ(window_state::frame_in_range(r.state), r.in_range) << window_state::format(r.state);
    // The origin scales along with the size and keeps its sign: at 2.0, (-10, 20) becomes (-20,
    // 40) and 1600 by 1000 becomes 3200 by 2000.
    const auto scaled = window_state::physical({{-10, 20}, {1600, 1000}}, 2.0);
    EXPECT_EQ(std::tie(scaled.x, scaled.y, scaled.width, scaled.height),
              std::make_tuple(std::int32_t{-20}, std::int32_t{40}, std::uint32_t{3200}, std::uint32_t{2000}));
}
