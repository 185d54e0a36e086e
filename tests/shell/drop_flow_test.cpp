// Files dragged onto the real program's window with xdotool, from the drag source in drag_source/:
// the Web UI's file input receives them with their paths, or private copies of protected files, or
// nothing when a link leads out of the file's container. They move the shared pointer: run alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "program.hpp"
#include "private_bus.hpp"
#include "tiff_fixture.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The path is pasted in as it stands, with no percent-encoding, so it must hold no space or
// reserved character. The first test writes its "%20" by hand for that reason.
std::string uri(const fs::path& p) { return "file://" + p.string(); }

class DropFlow : public ::testing::Test {
protected:
    // Runs after a failed assertion too, and before the members are destroyed, so the program is
    // stopped while its directory still exists.
    ~DropFlow() override { stop_program_and_service(child, data()); }
    fs::path data() const { return dir.path() / "data"; }
    fs::path home() const { return dir.path() / "home"; }
    // Lies under the HOME that start() gives the program. Files placed here are the protected
    // ones: the tests expect a staged copy of them, while a file under Documents arrives with its
    // own path.
    fs::path container() const { return home() / "Library/Containers/com.example.notes/Data"; }
    fs::path file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        velloro::testing::write_text(path, text);
        return path;
    }

    // Brings the program up in the order the later steps need: the port first, because reports()
    // asks through it, then the loaded page, then the window position that drag() aims at. It
    // returns void because the ASSERT macros can be used in no other kind of helper.
    void start() {
        fs::create_directories(dir.path() / "tmp");
        fs::create_directories(home());
        std::ofstream(dir.path() / "launcher.conf") << "";
        auto program = command({"--data-dir", data().string(), "--route", "/?test=drop"},
                               {{"HOME", home().string()},
                                {"TMPDIR", (dir.path() / "tmp").string()},
                                {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
                                {"STANDIN_VELLORO_CONFIG", (dir.path() / "launcher.conf").string()},
                                {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()}});
        // The error stream stays piped because program_stderr() reads the staging messages from
        // it.
        program.stdout_mode(velloro::platform::Stdio::Null).stderr_mode(velloro::platform::Stdio::Piped);
        auto c = program.spawn();
        ASSERT_TRUE(c);
        child.emplace(std::move(*c));
        port = web_port(data());
        ASSERT_NE(port, 0);
        // The "loaded" report shows that the page runs its drop test route, so a drag begun after
        // this has something there to receive it.
        ASSERT_TRUE(wait_until([&] { return !reports("loaded").empty(); }, 30s));
        EXPECT_EQ(reports("loaded")[0]["hostPaths"], true);
        // Where the window is, once the window manager has placed it.
        ASSERT_TRUE(wait_until([&] {
            // The pattern is anchored at both ends, so a window whose title merely contains the
            // name does not match. A failed search returns false and is tried again, as the window
            // may not be visible yet.
            auto found = velloro::platform::Command("xdotool")
                             .args({"search", "--onlyvisible", "--pid", std::to_string(child->id()), "--name", "^Velloro$"})
                             .output();
            if (!found || !found->status.success()) return false;
            // The search prints one window id a line; the first is taken. If there is no line
            // feed, find() gives npos and substr() keeps the whole text.
            auto geometry = velloro::platform::Command("xdotool")
                                .args({"getwindowgeometry", "--shell", found->stdout_bytes.substr(0, found->stdout_bytes.find('\n'))})
                                .output();
            if (!geometry || !geometry->status.success()) return false;
            std::istringstream in(geometry->stdout_bytes);
            for (std::string line; std::getline(in, line);) {
                // The shell form prints lines such as "X=100"; cutting two characters leaves "100"
                // for stoi.
                if (line.starts_with("X=")) window_x = std::stoi(line.substr(2));
                if (line.starts_with("Y=")) window_y = std::stoi(line.substr(2));
            }
            return true;
        }, 10s));
    }

    // Keeps the order of the reports, which dropped() relies on to pick a drop by its number. A
    // report without an "event" field counts as the empty event rather than throwing.
    std::vector<json> reports(const std::string& event) {
        std::vector<json> out;
        for (const auto& r : test_reports(port))
            if (r.value("event", "") == event) out.push_back(r);
        return out;
    }

    // Drags what the source offers onto the page's file input and lets go; the source's last word.
    std::string drag(const std::vector<std::string>& source_args) {
        auto source = velloro::platform::Command(VELLORO_DRAG_SOURCE)
                          .args({"--at", "1390,100"})
                          .args(source_args)
                          .stdout_mode(velloro::platform::Stdio::Piped)
                          .stderr_mode(velloro::platform::Stdio::Null)
                          .spawn();
        // Start-up failures are returned as words as well, so a caller that compares the result
        // with "end" shows the reason in its message.
        if (!source) return "no source";
        // A line "ready 1390 100 200 200" puts the press point at 1490,200, the middle of the
        // source window. The reported place is used instead of the one asked for, since a window
        // manager may put the window elsewhere.
        std::istringstream ready(velloro::testing::read_line_within(source->stdout_pipe().get(), 10s));
        std::string word;
        int x = 0, y = 0, w = 0, h = 0;
        ready >> word >> x >> y >> w >> h;
        if (word != "ready") return "source not ready";
        auto xdotool = [](std::vector<std::string> args) { (void)velloro::platform::Command("xdotool").args(args).output(); };
        // The offsets are from the window's corner and must land on the page's file input; a
        // change of the page's layout or the window's size can make the drop miss it.
        const int to_x = window_x + 250, to_y = window_y + 300;
        xdotool({"mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)});
        std::this_thread::sleep_for(100ms);
        xdotool({"mousedown", "1"});
        // The button is held while the pointer moves in small steps, because GTK begins a drag
        // only once the pointer has moved past a threshold, and the target follows the drag by its
        // motion events.
        for (int step = 1; step <= 12; ++step) {
            // Multiplying before dividing keeps the rounding from adding up. From 1490 to 350,
            // step 1 gives 1490 - 1140 / 12 = 1395 and step 12 gives exactly 350.
            const int px = x + w / 2 + (to_x - (x + w / 2)) * step / 12, py = y + h / 2 + (to_y - (y + h / 2)) * step / 12;
            xdotool({"mousemove", std::to_string(px), std::to_string(py)});
            std::this_thread::sleep_for(50ms);
        }
        // One more small move over the target, then a longer pause, gives it time to answer the
        // drag before the button is released.
        xdotool({"mousemove", std::to_string(to_x + 5), std::to_string(to_y + 5)});
        std::this_thread::sleep_for(300ms);
        xdotool({"mouseup", "1"});
        // One line is read, "end" or "failed N". The source would run on until its window closes,
        // so it is then killed and reaped.
        const std::string last = velloro::testing::read_line_within(source->stdout_pipe().get(), 10s);
        (void)source->kill();
        (void)source->wait();
        return last;
    }

    // The files of the page's latest drop, or nothing within `limit`.
    std::optional<json> dropped(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::optional<json> files;
        wait_until([&] {
            auto all = reports("dropped");
            // `count` is the number of the drop since the page loaded, counted from 1: 2 waits for
            // two reports and takes all[1]. On a time-out `files` is still empty, which is the
            // answer "nothing".
            if (all.size() < count) return false;
            files = all[count - 1]["files"];
            return true;
        }, limit);
        return files;
    }

    // Collects what has arrived until the stream is silent for 200 ms or ends, so it does not
    // block on a program that is still running. The text is consumed: a second call returns what
    // came after the first.
    std::string program_stderr() {
        std::string text;
        for (;;) {
            pollfd p{child->stderr_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    // Declared first and so destroyed last, after the child that uses the directory.
    TempDir dir;
    // Empty until start() has launched the program.
    std::optional<velloro::platform::Child> child;
    int port = 0;
    int window_x = 0, window_y = 0;
};

// Keeps the permission bits and drops the file type, so a result can be compared with 0400 or
// 0700. A file that cannot be examined gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(DropFlow, AFileFromAFileManagerReachesTheWebUiWithItsPath) {
    start();
    // The space in the name makes the test cover decoding: the URI says "plan%20v2.txt" and the
    // page must report "plan v2.txt".
    const auto plain = file(dir.path() / "Documents/plan v2.txt", "the plan");
    // File managers offer the paths as text beside the uri-list.
    EXPECT_EQ(drag({"--text", "file://" + (dir.path() / "Documents/plan%20v2.txt").string()}), "end");
    const auto files = dropped(1);
    ASSERT_TRUE(files);
    // The path must be that of the original file, not of a copy; 8 is the length of "the plan".
    EXPECT_EQ(*files, json::parse(R"([{"name":"plan v2.txt","size":8,"path":")" + plain.string() + R"(","text":"the plan"}])"));
    // The same file was offered both as a URI and as text, and must still count as a single drop.
    EXPECT_EQ(reports("drop").size(), 1u);
}

TEST_F(DropFlow, AProtectedFileArrivesAsAPrivateReadOnlyCopy) {
    start();
    const auto note = file(container() / "note.md", "# from another app\n");
    EXPECT_EQ(drag({uri(note)}), "end");
    const auto files = dropped(1);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    const fs::path copy = (*files)[0]["path"].get<std::string>();
    EXPECT_EQ((*files)[0]["name"], "note.md");
    EXPECT_EQ((*files)[0]["text"], "# from another app\n");
    // tmp/velloro-drop-XXXXXX/<batch>/<item>/note.md
    const fs::path stage = copy.parent_path().parent_path().parent_path();
    EXPECT_EQ(stage.parent_path(), dir.path() / "tmp");
    EXPECT_TRUE(stage.filename().string().starts_with("velloro-drop-"));
    EXPECT_EQ(velloro::testing::read_text(copy), "# from another app\n");
    // The copy can be read by its owner and written by nobody, and each directory above it up to
    // the stage is closed to other users.
    EXPECT_EQ(mode_of(copy), 0400u);
    EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
    EXPECT_EQ(mode_of(copy.parent_path().parent_path()), 0700u);
    EXPECT_EQ(mode_of(stage), 0700u);
    // The staging directory goes with the program.
    stop_program_and_service(child, data());
    child.reset();
    EXPECT_FALSE(fs::exists(stage));
}

TEST_F(DropFlow, ALinkOutOfTheContainerRefusesTheDrop) {
    start();
    file(dir.path() / "elsewhere/secret.txt", "s");
    fs::create_directories(container());
    // The dragged path reads as if it were inside the container, but "shortcut" leads to a
    // directory beside the home folder.
    fs::create_symlink(dir.path() / "elsewhere", container() / "shortcut");
    // Whether the source sees a refused drop as ended or failed is left open; the test asks just
    // for some last word.
    EXPECT_NE(drag({uri(container() / "shortcut/secret.txt")}), "");
    // Absence can only be shown by waiting, so the limit is cut to 2 s instead of the usual 10.
    EXPECT_FALSE(dropped(1, 2s));
    // 40 is ELOOP on Linux, the error for a symbolic link where none may be followed.
    EXPECT_NE(program_stderr().find("Velloro: macOS file drop staging failed at open source (errno=40)\n"), std::string::npos);
}

TEST_F(DropFlow, AnEmptyFileArrivesAsTheDragsImageUnlessTheImageIsTooLarge) {
    start();
    const auto empty = file(container() / "board.tiff", "");
    velloro::testing::write_text(dir.path() / "small.tiff", velloro::testing::tiff_image(8, 6));
    velloro::testing::write_text(dir.path() / "huge.tiff", velloro::testing::tiff_image(8001, 8000));

    EXPECT_EQ(drag({"--tiff", (dir.path() / "small.tiff").string(), uri(empty)}), "end");
    auto files = dropped(1);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    // The name follows the content: the TIFF offered with the drag arrives converted, so
    // "board.tiff" becomes "board.png". The signature check below confirms that the bytes are PNG
    // too.
    EXPECT_EQ((*files)[0]["name"], "board.png");
    const fs::path png = (*files)[0]["path"].get<std::string>();
    EXPECT_TRUE(velloro::testing::read_text(png).starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(mode_of(png), 0400u);

    // 64,008,000 pixels are not converted: the drop falls back to the file as it is.
    EXPECT_EQ(drag({"--tiff", (dir.path() / "huge.tiff").string(), uri(empty)}), "end");
    // The first drop's report is still in the list, so this asks for the second.
    files = dropped(2);
    ASSERT_TRUE(files);
    // Size 0 and the path inside the container show that the original file was passed on, with no
    // copy in the staging directory.
    EXPECT_EQ(*files, json::parse(R"([{"name":"board.tiff","size":0,"path":")" + empty.string() + R"(","text":""}])"));
    EXPECT_NE(program_stderr().find("Velloro: macOS file drop staging failed at write pasteboard image (errno=22)\n"),
              std::string::npos);
}

TEST_F(DropFlow, ThousandsOfFilesAtOnceNameTheFirst256) {
    start();
    std::ofstream list(dir.path() / "uris");
    for (int i = 0; i < 3000; ++i) {
        const auto f = file(dir.path() / "many" / ("f" + std::to_string(i) + ".txt"), "x");
        list << uri(f) << "\n";
    }
    // Closing flushes the last buffered lines; the source would otherwise read a shortened list.
    list.close();
    EXPECT_EQ(drag({"--uris", (dir.path() / "uris").string()}), "end");
    const auto files = dropped(1, 30s);
    ASSERT_TRUE(files);
    // No file is left out of the drop: the 3000 entries are there, and those past the limit carry
    // an empty path.
    ASSERT_EQ(files->size(), 3000u);
    std::size_t named = 0;
    // Each comparison adds 0 or 1, so `named` ends as the number of entries with a path: 256,
    // leaving 2744 without.
    for (const auto& f : *files) named += !f["path"].get<std::string>().empty();
    EXPECT_EQ(named, 256u);
}
