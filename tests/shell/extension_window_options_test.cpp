// velloro-shell --extension-window as its caller starts it: what it refuses, with the exact texts and
// statuses, and that a valid options line shows the window, says "ready" and ends with 0 when its
// standard input ends, whatever came after the line.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "program.hpp"

using namespace shell_program;
namespace fs = std::filesystem;

namespace {

// The program in extension mode with `input` as its whole standard input.
std::optional<velloro::platform::Command::Output> run_extension(const TempDir& dir, const std::string& input,
                                                               bool with_display = false,
                                                               std::vector<std::string> args = {"--extension-window"}) {
    // A regular file holds the whole input from the start and ends by itself, so no writer has to
    // keep pace with the program, even for a megabyte of input.
    const auto in = dir.path() / "stdin";
    write_text(in, input);
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    auto c = command(args, {{"HOME", dir.path().string()}}, with_display);
    // The file becomes the program's standard input. The descriptor is closed only after output()
    // has run the program to its end.
    c.pass_fd(fd, 0);
    auto out = c.output();
    ::close(fd);
    if (!out) return std::nullopt;
    return std::move(*out);
}

// Joins the texts without escaping, so neither the URL nor the path may hold a quote or a
// backslash. The height is fixed, because the cases vary the URL, the width and the path.
std::string options(const std::string& url, int width, const std::string& path) {
    return R"({"url":")" + url + R"(","width":)" + std::to_string(width) + R"(,"height":240,"positionPath":")" + path +
           "\"}";
}

}  // namespace

TEST(ExtensionWindowProgram, RefusalsPrintOneLineAndExitOne) {
    TempDir dir;
    const auto pos = (dir.path() / "pos.json").string();
    const std::string good = "http://127.0.0.1:5173/panel";
    // The rows sit close to the limits: 8192 spaces and a line feed are one byte too many, and
    // width 95 is one below the 96 accepted in the next test. insert(1, ...) puts the unknown
    // field right after the opening brace, so its name ends at column 8, as the message says.
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string error;  // the whole line after "Velloro: ", or its start when it ends in "…"
    } cases[] = {
        {{"--extension-window", "--tray"}, options(good, 320, pos) + "\n", "Usage: velloro-shell --extension-window"},
        {{"--extension-window", ""}, "", "Usage: velloro-shell --extension-window"},
        {{"--extension-window"}, std::string(8192, ' ') + "\n", "Extension options exceed limit"},
        {{"--extension-window"}, "{\"url\":\"\xc3\x28\"}\n", "stream did not contain valid UTF-8"},
        {{"--extension-window"}, "", "EOF while parsing a value at line 1 column 0"},
        {{"--extension-window"}, "?\n", "expected value at line 1 column 1"},
        {{"--extension-window"}, options(good, 320, pos).insert(1, R"("extra":1,)") + "\n",
         "unknown field `extra`, expected one of `url`, `width`, `height`, `positionPath` at line 1 column 8"},
        {{"--extension-window"}, options("https://127.0.0.1:5173/", 320, pos) + "\n", "Invalid extension window options"},
        {{"--extension-window"}, options("http://localhost:5173/", 320, pos) + "\n", "Invalid extension window options"},
        {{"--extension-window"}, options("http://127.0.0.1/", 320, pos) + "\n", "Invalid extension window options"},
        {{"--extension-window"}, options("http://127.0.0.1:80/", 320, pos) + "\n", "Invalid extension window options"},
        {{"--extension-window"}, options("http://me@127.0.0.1:5173/", 320, pos) + "\n", "Invalid extension window options"},
        {{"--extension-window"}, options(good, 95, pos) + "\n", "Invalid extension window options"},
        {{"--extension-window"}, options(good, 641, pos) + "\n", "Invalid extension window options"},
        {{"--extension-window"}, options(good, 320, "pos.json") + "\n", "Invalid extension window options"},
    };
    for (const auto& c : cases) {
        // No display is asked for, so the refusal must come before the program needs one.
        auto out = run_extension(dir, c.input, false, c.args);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code(), 1) << c.error;
        // The whole error text is compared, so a second line or a stray warning fails the case
        // too.
        EXPECT_EQ(out->stderr_bytes, "Velloro: " + c.error + "\n");
        EXPECT_EQ(out->stdout_bytes, "");
    }
    // The web view folder would be made beside the position file, so its absence shows that the
    // refusal came before anything was written.
    EXPECT_FALSE(fs::exists(dir.path() / "window-webview")) << "nothing is made for refused options";
    EXPECT_FALSE(fs::exists(pos));
}

TEST(ExtensionWindowProgram, AValidLineShowsTheWindowAndTheEndOfInputEndsIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    const auto pos = dir.path() / "pos.json";
    // An unreachable page still makes a window; a line of exactly the limit, its line feed included, is
    // read whole, and what follows it (a megabyte without a line feed here) is read and ignored.
    std::string line = options("http://127.0.0.1:9/", 320, pos.string());
    // Spaces after the closing brace are still valid JSON. Padding to 8191 bytes and adding the
    // line feed gives exactly 8192.
    line += std::string(8191 - line.size(), ' ') + "\n";
    ASSERT_EQ(line.size(), 8192u);
    // The second input gives the options as an array, in the order url, width, height,
    // positionPath. It has no line feed, so there the end of input also ends the line.
    const struct {
        std::string input;
    } cases[] = {
        {line + std::string(1 << 20, 'x')},
        {R"(["http://127.0.0.1:9/", 96, 96, ")" + pos.string() + "\"]"},
    };
    for (const auto& c : cases) {
        auto out = run_extension(dir, c.input, true);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code(), 0) << out->stderr_bytes;
        // An exact match: "ready" is printed once and nothing follows it.
        EXPECT_EQ(out->stdout_bytes, "ready\n");
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "window-webview"));
    EXPECT_FALSE(fs::exists(pos)) << "never moved, nothing saved: nothing to write";
}

TEST(ExtensionWindowProgram, RefusesAWebViewFolderOfAnotherUser) {
    TempDir dir;
    const auto shared = dir.path() / "shared";
    fs::create_directories(shared / "window-webview");
    // Giving the folder to another user id needs root. The folder must exist before the start, or
    // the program would make one of its own.
    ASSERT_EQ(::chown((shared / "window-webview").c_str(), 65534, 65534), 0) << "the suite runs as root";
    // The position file lies in "shared", so the folder examined is the one beside it and not one
    // in the program's HOME.
    auto out = run_extension(dir, options("http://127.0.0.1:5173/", 320, (shared / "pos.json").string()) + "\n");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 1);
    EXPECT_EQ(out->stderr_bytes, "Velloro: The extension web view data directory '" + (shared / "window-webview").string() +
                                     "' is not a directory of this user\n");
}
