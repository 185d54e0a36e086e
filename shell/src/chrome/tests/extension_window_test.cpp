// The extension window's rules without a window: its options and their limits, the saved position and
// its file, where the window opens, which navigations its page may make, the hit regions the page
// declares and how the pointer maps into the window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <velloro/framework/invoke.hpp>

#include "chrome/extension_hit_regions.hpp"
#include "chrome/extension_options.hpp"
#include "chrome/extension_window.hpp"
#include "shell_test_support.hpp"

namespace ext = velloro::shell::chrome::extension_window;
namespace fs = std::filesystem;

namespace {

// Builds the options object as JSON text and escapes nothing. A case can therefore put a JSON
// escape into the path, as the one with a NUL does, or add another key through `extra`, which
// brings its own leading comma.
std::string options_line(const std::string& url, int width, int height, const std::string& path,
                         const std::string& extra = "") {
    return R"({"url":")" + url + R"(","width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) +
           R"(,"positionPath":")" + path + "\"" + extra + "}";
}

// Runs reading and validation in turn. The prefix "parse: " marks an error of the first stage, so
// the test can tell which of the two refused the line.
std::expected<void, std::string> accept(const std::string& line) {
    auto options = ext::parse_options(line);
    if (!options) return std::unexpected("parse: " + options.error());
    return ext::validate(*options);
}

}  // namespace

TEST(ExtensionOptions, TheRulesOfEachKey) {
    const std::string ok_url = "http://127.0.0.1:5173/panel?x=1#top";
    // The accepted rows show that an array in key order and white space around the value are
    // taken. Each refused row changes one thing in a good line: the scheme, host, port,
    // credentials, size or path. The sizes sit at the limits: a width of 96 and a height of 640
    // pass, while 95 and 641 do not.
    const struct {
        std::string line;
        bool accepted;
    } cases[] = {
        {options_line(ok_url, 320, 240, "/tmp/ext/pos.json"), true},
        {options_line("http://127.0.0.1:5173", 96, 640, "/tmp/pos.json"), true},
        {R"(["http://127.0.0.1:5173/", 320, 240, "/tmp/pos.json"])", true},
        {" \t" + options_line(ok_url, 320, 240, "/tmp/pos.json") + " \r\n", true},
        {options_line("https://127.0.0.1:5173/", 320, 240, "/tmp/pos.json"), false},
        {options_line("http://localhost:5173/", 320, 240, "/tmp/pos.json"), false},
        {options_line("http://127.0.0.2:5173/", 320, 240, "/tmp/pos.json"), false},
        {options_line("http://127.0.0.1/", 320, 240, "/tmp/pos.json"), false},
        {options_line("http://127.0.0.1:80/", 320, 240, "/tmp/pos.json"), false},
        {options_line("http://127.0.0.1:/", 320, 240, "/tmp/pos.json"), false},
        {options_line("http://user@127.0.0.1:5173/", 320, 240, "/tmp/pos.json"), false},
        {options_line("http://:secret@127.0.0.1:5173/", 320, 240, "/tmp/pos.json"), false},
        {options_line(ok_url, 95, 240, "/tmp/pos.json"), false},
        {options_line(ok_url, 320, 641, "/tmp/pos.json"), false},
        {options_line(ok_url, 320, 240, "pos.json"), false},
        {options_line(ok_url, 320, 240, "/"), false},
        {options_line(ok_url, 320, 240, "/tmp/a\\u0000b.json"), false},
    };
    for (const auto& c : cases) {
        auto result = accept(c.line);
        EXPECT_EQ(result.has_value(), c.accepted) << c.line << " " << (result ? "" : result.error());
        // An error that does not begin with "parse: " comes from validate, which has one fixed
        // text for all its refusals. The reader's own messages are checked in the next test.
        if (!c.accepted && result.error().rfind("parse: ", 0) != 0) {
            EXPECT_EQ(result.error(), "Invalid extension window options");
        }
    }
}

TEST(ExtensionOptions, ReaderErrorsNameTheProblem) {
    // Each `error` is a part of the expected message, not the whole of it, because the message
    // also tells the position.
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {options_line("http://127.0.0.1:5173/", 320, 240, "/tmp/p.json", R"(,"extra":1)"),
         "unknown field `extra`, expected one of `url`, `width`, `height`, `positionPath`"},
        {R"({"url":"http://127.0.0.1:5173/","url":"http://127.0.0.1:5174/","width":320,"height":240,"positionPath":"/p"})",
         "duplicate field `url`"},
        {R"({"url":"http://127.0.0.1:5173/","width":320,"positionPath":"/p"})", "missing field `height`"},
        {R"({"url":"http://127.0.0.1:5173/","width":-1,"height":240,"positionPath":"/p"})", "invalid value"},
        {R"({"url":"not a url","width":320,"height":240,"positionPath":"/p"})", "invalid URL"},
        {R"(["http://127.0.0.1:5173/", 320, 240])", "invalid length 3"},
        {options_line("http://127.0.0.1:5173/", 320, 240, "/p") + " x", "trailing characters"},
        {"", "EOF while parsing"},
    };
    for (const auto& c : cases) {
        auto options = ext::parse_options(c.line);
        // error() may not be read on a result that holds a value, so an unexpected success ends
        // the test here.
        ASSERT_FALSE(options) << c.line;
        EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
        // Whatever the problem is, the message must also say where in the text it was met.
        EXPECT_NE(options.error().find(" at line "), std::string::npos) << options.error();
    }
}

TEST(ExtensionOptions, TheLineIsReadUpToItsLimitAndNoFurther) {
    TempDir dir;
    // The function under test takes a file descriptor, so the bytes go through a real file.
    auto read = [&](const std::string& bytes) {
        const auto path = dir.path() / "input";
        velloro::testing::write_text(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto line = ext::read_options_line(fd);
        ::close(fd);
        return line;
    };
    // One byte short of the limit, so that the line with its newline is exactly as long as
    // allowed.
    const std::string exact(ext::options_line_limit - 1, 'a');
    // The newline belongs to the result, and what follows it is not returned.
    EXPECT_EQ(read(exact + "\nnext line"), exact + "\n");
    EXPECT_EQ(read(exact + "a"), exact + "a");  // the end of input ends the line too
    // Here the newline is one byte too many: the text alone fills the limit, as the case above
    // shows.
    EXPECT_EQ(read(exact + "a\n").error(), "Extension options exceed limit");
    // 1,048,576 bytes without any newline must end in the same error.
    EXPECT_EQ(read(std::string(1 << 20, 'b')).error(), "Extension options exceed limit");
    // The byte 0xff cannot occur in UTF-8 at all.
    EXPECT_EQ(read("{\"url\":\"\xff\"}\n").error(), "stream did not contain valid UTF-8");
    // Empty input is no error at this stage; parse_options is what refuses the empty line, with
    // "EOF while parsing".
    EXPECT_EQ(read(""), "");
    // 9 is EBADF on Linux: the system's error is passed on as text.
    EXPECT_EQ(ext::read_options_line(-1).error(), "Bad file descriptor (os error 9)");
}

TEST(ExtensionPosition, FileIsReadAsARegularFileOnlyAndReplacedByRename) {
    // A key that is not known is ignored here, while the options refuse one. A fraction, a missing
    // or repeated key, text after the value, and 2147483648, which is one more than a 32-bit int
    // can hold, all give no position.
    const struct {
        std::string text;
        std::optional<ext::Position> position;
    } cases[] = {
        {R"({"x":10,"y":-20})", ext::Position{10, -20}},
        {R"({"y":2,"x":1,"note":"kept"})", ext::Position{1, 2}},
        {"[3,4]", ext::Position{3, 4}},
        {R"({"x":1.5,"y":2})", std::nullopt},
        {R"({"x":1})", std::nullopt},
        {R"({"x":1,"x":2,"y":3})", std::nullopt},
        {R"({"x":2147483648,"y":0})", std::nullopt},
        {R"({"x":1,"y":2} x)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ext::parse_position(c.text), c.position) << c.text;
    // The exact text matters here: x before y and no spaces.
    EXPECT_EQ(ext::position_text({-5, 7}), R"({"x":-5,"y":7})");

    TempDir dir;
    const auto file = dir.path() / "pos.json";
    ASSERT_TRUE(ext::write_position_file(file, {12, 34}));
    EXPECT_EQ(velloro::testing::read_text(file), R"({"x":12,"y":34})");
    EXPECT_EQ(ext::read_position_file(file), (ext::Position{12, 34}));
    // The temporary file is a new one of its own: a sibling x.tmp is not touched, nothing is left over.
    velloro::testing::write_text(dir.path() / "pos.tmp", "unrelated");
    // The second write meets an existing file, so this covers replacing as well as creating.
    ASSERT_TRUE(ext::write_position_file(file, {1, 2}));
    EXPECT_EQ(velloro::testing::read_text(dir.path() / "pos.tmp"), "unrelated");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The two entries are pos.json and pos.tmp; a temporary file left behind would make three.
    EXPECT_EQ(entries, 2u);
    // A position path ending in .tmp is replaced whole, never written in place.
    const auto tmp_named = dir.path() / "pos.tmp";
    // Both names now share one file. Writing in place would change the text under other-name too,
    // while a rename gives pos.tmp a new file and leaves the old one as it was.
    fs::create_hard_link(tmp_named, dir.path() / "other-name");
    ASSERT_TRUE(ext::write_position_file(tmp_named, {5, 6}));
    EXPECT_EQ(velloro::testing::read_text(dir.path() / "other-name"), "unrelated");

    // Links, FIFOs and huge files count as absent.
    fs::create_symlink(file, dir.path() / "link.json");
    // The link leads to a file with a valid position, so only the refusal of links can explain the
    // missing result.
    EXPECT_EQ(ext::read_position_file(dir.path() / "link.json"), std::nullopt);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test here.
    EXPECT_EQ(ext::read_position_file(dir.path() / "fifo.json"), std::nullopt);
    // The text starts with a valid position and is padded with spaces to 13 bytes more than the
    // limit, so it is the size and not the content that rules it out.
    velloro::testing::write_text(dir.path() / "huge.json", R"({"x":1,"y":2})" + std::string(ext::position_file_limit, ' '));
    EXPECT_EQ(ext::read_position_file(dir.path() / "huge.json"), std::nullopt);
    // This device never reaches an end, so reading it to the end would not return.
    EXPECT_EQ(ext::read_position_file("/dev/zero"), std::nullopt);
    EXPECT_EQ(ext::read_position_file(dir.path() / "missing.json"), std::nullopt);
    // The writer does not create a missing folder; it reports failure.
    EXPECT_FALSE(ext::write_position_file(dir.path() / "no-folder" / "pos.json", {1, 1}));
}

TEST(ExtensionPosition, WhereTheWindowOpens) {
    // The values are x, y, width, height and scale. `right` begins at x = 1600, where `left` ends.
    const ext::MonitorArea left{0, 0, 1600, 1000, 1}, right{1600, 0, 1920, 1080, 1}, retina{0, 0, 2880, 1800, 2};
    // Without a usable saved position the window goes to the lower right corner of the primary
    // monitor, 24 from the right and 64 from the bottom: 1600 - 320 - 24 = 1256 and 1000 - 240 -
    // 64 = 696. A saved position is kept only if the window fits whole on a monitor. At scale 2 it
    // is 640 wide, so x = 2240 ends exactly at 2880 and is kept, while 2241 is not.
    const struct {
        std::optional<ext::Position> saved;
        std::vector<ext::MonitorArea> monitors;
        std::optional<ext::MonitorArea> primary;
        std::optional<ext::Position> at;
    } cases[] = {
        {std::nullopt, {left, right}, left, ext::Position{1600 - 320 - 24, 1000 - 240 - 64}},
        {std::nullopt, {left, right}, std::nullopt, ext::Position{1256, 696}},  // no primary: the first
        {std::nullopt, {left, right}, right, ext::Position{1600 + 1920 - 344, 1080 - 304}},
        {ext::Position{100, 200}, {left, right}, left, ext::Position{100, 200}},
        {ext::Position{1600 + 1600, 840}, {left, right}, left, ext::Position{3200, 840}},  // fits the second, edges touching
        {ext::Position{1500, 900}, {left, right}, left, ext::Position{1256, 696}},          // across the edge: the corner
        {ext::Position{-10, 0}, {left}, left, ext::Position{1256, 696}},
        // Scale 2: size and margins double.
        {std::nullopt, {retina}, retina, ext::Position{2880 - 640 - 48, 1800 - 480 - 128}},
        {ext::Position{2240, 1320}, {retina}, retina, ext::Position{2240, 1320}},
        {ext::Position{2241, 1320}, {retina}, retina, ext::Position{2192, 1192}},
        // A monitor smaller than the window: never left of or above its origin.
        {std::nullopt, {ext::MonitorArea{50, 60, 200, 100, 1}}, std::nullopt, ext::Position{50, 60}},
        // A scale that is no number counts as 1.
        {std::nullopt, {ext::MonitorArea{0, 0, 1600, 1000, std::nan("")}}, std::nullopt, ext::Position{1256, 696}},
        {ext::Position{5, 5}, {}, std::nullopt, std::nullopt},
    };
    // The size 320 by 240 is given in logical pixels, and each monitor's scale turns it into
    // physical ones. With no monitor at all there is no position, even when one was saved.
    for (const auto& c : cases) EXPECT_EQ(ext::choose_position(c.saved, c.monitors, c.primary, 320, 240), c.at);
    EXPECT_EQ(ext::physical_length(101, 1.5), 152);  // 151.5 rounds away from zero
    // 96 times 0.001 is 0.096, which would round to 0; the length is kept at 1 or more.
    EXPECT_EQ(ext::physical_length(96, 0.001), 1);
}

TEST(ExtensionNavigation, OnlyTheFragmentMayChange) {
    const auto start = *velloro::shell::web::web_url::parse("http://127.0.0.1:5173/panel?a=1#top");
    // The first three rows differ from the start page in the fragment at most. Later rows change
    // one part each: the path, the query's value, the query's presence, the port, the host or the
    // scheme.
    const struct {
        std::string target;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:5173/panel?a=1#top", true},
        {"http://127.0.0.1:5173/panel?a=1", true},
        {"http://127.0.0.1:5173/panel?a=1#other", true},
        {"http://127.0.0.1:5173/other?a=1", false},
        {"http://127.0.0.1:5173/panel?a=2", false},
        {"http://127.0.0.1:5173/panel", false},
        {"http://127.0.0.1:5174/panel?a=1", false},
        {"http://localhost:5173/panel?a=1", false},
        {"https://127.0.0.1:5173/panel?a=1", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ext::navigation_allowed(start, c.target), c.allowed) << c.target;
    // A bare "?" gives the address an empty query, which is not the same as having none, so it
    // counts as a change. Adding a fragment where there was none does not.
    const auto bare = *velloro::shell::web::web_url::parse("http://127.0.0.1:5173/panel");
    EXPECT_FALSE(ext::navigation_allowed(bare, "http://127.0.0.1:5173/panel?"));
    EXPECT_TRUE(ext::navigation_allowed(bare, "http://127.0.0.1:5173/panel#x"));
}

TEST(ExtensionHitRegions, TheListAndItsLimits) {
    const std::string command = "extension_window_hit_regions";
    // Wraps the list in an arguments object under the key `regions`, which is where the parser
    // looks for it.
    auto parse = [&](const std::string& regions) { return ext::parse_hit_regions(command, R"({"regions":)" + regions + "}"); };
    // Seventeen regions that would each pass alone, so only their number can make the list fail.
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "[0,0,1,1]";
    seventeen += "]";
    // "Invalid hit regions" is the answer to lists that can be read but break a limit, such as a
    // width of 640.5 where 640.0 still passes, or an x of -1. The other texts belong to input that
    // does not have the right form; 1e400 is among them, as it is too large for a double.
    const struct {
        std::string regions;
        std::string error;  // empty: accepted
    } cases[] = {
        {"[]", ""},
        {R"([{"x":0,"y":0,"width":100,"height":50}])", ""},
        {R"([{"height":50,"width":640,"y":-0,"x":0}])", ""},
        {"[[1,2,3,4]]", ""},
        {"[[0,0,1e0,640.0]]", ""},
        {seventeen, "Invalid hit regions"},
        {R"([{"x":0,"y":0,"width":640.5,"height":50}])", "Invalid hit regions"},
        {R"([{"x":-1,"y":0,"width":10,"height":50}])", "Invalid hit regions"},
        {R"([{"x":0,"y":0,"width":10,"height":50,"z":1}])", "unknown field `z`"},
        {R"([{"x":0,"x":1,"y":0,"width":10,"height":50}])", "duplicate field `x`"},
        {R"([{"x":0,"y":0,"width":10}])", "missing field `height`"},
        {"[[1,2,3]]", "invalid length 3"},
        {"[[1,2,3,4,5]]", "trailing elements"},
        {R"([["1",2,3,4]])", "invalid type"},
        {"[[1e400,0,1,1]]", "number out of range"},
        {R"({"x":0})", "expected a sequence"},
        {"null", "missing"},
    };
    for (const auto& c : cases) {
        auto regions = parse(c.regions);
        if (c.error.empty()) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // read on an accepted list.
            EXPECT_TRUE(regions) << c.regions << ": " << regions.error();
            continue;
        }
        ASSERT_FALSE(regions) << c.regions;
        EXPECT_NE(regions.error().find(c.error), std::string::npos) << regions.error();
        // Errors about the form must also name the argument they were met in.
        if (c.error != "Invalid hit regions") {
            EXPECT_NE(regions.error().find("regions"), std::string::npos) << "an argument error: " << regions.error();
        }
    }
    // With the key left out, the message must be exactly the framework's own for a missing
    // argument.
    EXPECT_EQ(ext::parse_hit_regions(command, "{}").error(), velloro::framework::missing_argument_error(command, "regions"));
}

TEST(ExtensionHitRegions, WhereTheWindowTakesTheMouse) {
    ext::HitRegions regions(true);
    EXPECT_FALSE(regions.ignores(5, 5)) << "before any list the whole window takes the mouse";
    regions.replace({});
    EXPECT_TRUE(regions.ignores(5, 5)) << "an empty list lets everything through";
    regions.replace({{0, 0, 100, 50}, {200, 200, 10, 10}});
    // The left and top edges belong to a region, the right and bottom ones do not: (0, 0) is
    // taken, while (100, 10) and (50, 50) pass through. The point (205, 209) lies in the second
    // region, which ends at 210. NaN compares false with every bound, so it is inside no region.
    const struct {
        double x, y;
        bool ignored;
    } points[] = {{0, 0, false}, {99.9, 10, false}, {100, 10, true}, {50, 49.99, false}, {50, 50, true},
                  {-0.1, 10, true}, {205, 209, false}, {std::nan(""), 10, true}};
    for (const auto& p : points) EXPECT_EQ(regions.ignores(p.x, p.y), p.ignored) << p.x << "," << p.y;

    // Physical pixels in, logical pixels of the window out.
    const auto at = ext::to_window_point(1200, 500, 1000, 300, 2);
    EXPECT_EQ(at.x, 100);
    EXPECT_EQ(at.y, 100);
    // A scale of 0 counts as 1 instead of being divided by, which leaves 1200 - 1000 = 200.
    const auto unscaled = ext::to_window_point(1200, 500, 1000, 300, 0);
    EXPECT_EQ(unscaled.x, 200);
}

TEST(ExtensionHitRegions, ClickThroughIsOffOnWayland) {
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        ScopedEnv session("XDG_SESSION_TYPE", "x11");
        EXPECT_TRUE(ext::click_through_supported());
    }
    {
        // A display name that is not empty must settle the answer, whatever session type the
        // test's own environment has.
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        EXPECT_FALSE(ext::click_through_supported());
    }
    // An empty display name does not count as Wayland by itself, so here the session type has to
    // give the answer.
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    EXPECT_FALSE(ext::click_through_supported());
}

TEST(ExtensionDataDirectory, PrivateAndOnlyOurOwn) {
    TempDir dir;
    // Neither of the two levels exists yet, so the call has to create the parent folder too.
    const auto data = dir.path() / "nested" / "window-webview";
    ASSERT_TRUE(ext::prepare_data_directory(data));
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ext::prepare_data_directory(data)) << "an existing folder of ours is used again";

    const auto link = dir.path() / "link" / "window-webview";
    fs::create_directories(link.parent_path());
    // The link leads to the folder accepted just above, so it is the link itself that is refused.
    fs::create_directory_symlink(data, link);
    EXPECT_EQ(ext::prepare_data_directory(link).error(),
              "The extension web view data directory '" + link.string() + "' is not a directory of this user");
    const auto file = dir.path() / "file" / "window-webview";
    fs::create_directories(file.parent_path());
    velloro::testing::write_text(file, "");
    // A plain file at that path is refused too, and is not replaced by a folder.
    EXPECT_FALSE(ext::prepare_data_directory(file));

    // Another user's folder, made in a shared folder before us (only root can hand it to another user).
    if (::geteuid() != 0) return;
    const auto shared = dir.path() / "shared";
    fs::create_directories(shared / "window-webview");
    // The test runs as root here, with user id 0, so handing the folder to 65534 makes it another
    // user's. It is a real directory, so only its owner can cause the refusal.
    ASSERT_EQ(::chown((shared / "window-webview").c_str(), 65534, 65534), 0);
    EXPECT_EQ(ext::prepare_data_directory(shared / "window-webview").error(),
              "The extension web view data directory '" + (shared / "window-webview").string() +
                  "' is not a directory of this user");
}
