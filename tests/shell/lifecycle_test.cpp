// The real program under the harness's display: the readiness record, the exit order on SIGTERM, and what
// the data directory holds afterwards.
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <X11/Xlib.h>

#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;

namespace {

// Upper bound for each wait on start-up in these tests. Waits for an exit use their own, mostly
// shorter, limits.
constexpr auto start_limit = 30s;

// Both paths lie inside the caller's TempDir, so that TempDir must outlive this. The tests declare
// it first, which makes it the last to be destroyed.
struct Started {
    velloro::platform::Child child;
    std::filesystem::path data;
    std::filesystem::path tmp;
};

// Spawns the program and returns without waiting for it to be ready, so callers poll for a record
// or a window. Only `tmp` is created here, not `data`. A non-empty `tmpdir` replaces the TMPDIR
// value as given and is not created, while `tmp` still names the default directory. A failed spawn
// gives nullopt.
std::optional<Started> start(const TempDir& dir, std::vector<std::string> extra, std::string tmpdir = "") {
    const auto data = dir.path() / "data";
    const auto tmp = dir.path() / "tmp";
    std::filesystem::create_directories(tmp);
    std::vector<std::string> args = {"--data-dir", data.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = command(args, {{"HOME", dir.path().string()}, {"TMPDIR", tmpdir.empty() ? tmp.string() : tmpdir}})
                     .stdout_mode(velloro::platform::Stdio::Null)
                     .spawn();
    if (!child) return std::nullopt;
    return Started{std::move(*child), data, tmp};
}

// Compares only the start and the end of the record. The comma after the pid keeps 12 from
// matching 123, and the closing quote, brace and newline keep a half-written record from counting
// as ready.
bool ready_record_names(const std::filesystem::path& data, pid_t pid) {
    const auto text = read_text(data / "desktop-shell-ready.json");
    return text.find("{\"pid\":" + std::to_string(pid) + ",") == 0 && text.ends_with("\"}\n");
}

// Bare file names, sorted because directory_iterator gives no fixed order, so results can be
// compared with a literal list. A missing directory throws.
std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Asks the window manager to close one window (_NET_CLOSE_WINDOW); it sends the window WM_DELETE_WINDOW.
bool request_close(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    // Zeroed, so the data longs not set below are sent as 0.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    // Format 32 makes the receiver read the data as longs, which is why `data.l` is filled.
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager: obeyed without a focus check
    // The message goes to the root window with the substructure masks, because that is where a
    // window manager listens for such requests. Its `window` field names the window meant.
    const Status sent = XSendEvent(display, DefaultRootWindow(display), False,
                                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    // Nonzero says only that the event could be sent. Whether the window went away has to be
    // observed separately.
    return sent != 0;
}

// Ends the program when a test leaves early, so no process outlives it.
struct KillOnExit {
    // A reference, so the guard must be declared after the Started it watches and is then
    // destroyed before it.
    velloro::platform::Child& child;
    ~KillOnExit() {
        auto status = child.try_wait();
        // The outer value says the query worked, the inner one that the child has exited. Only a
        // child known to be still running is killed, so the guard does nothing after a normal
        // `terminate`.
        if (status && !*status) {
            (void)child.kill();
            (void)child.wait();
        }
    }
};

// Sends SIGTERM and returns the exit code. Since -1 stands for everything else, a result of 0
// means the program ended by itself, in time and with success.
int terminate(velloro::platform::Child& child) {
    ::kill(child.id(), SIGTERM);
    auto status = child.wait_for(15s);
    if (!status || !*status) {
        (void)child.kill();
        (void)child.wait();
        // The child did not end within the limit and was killed and reaped above, so no caller is
        // left with a running process.
        return -1;
    }
    return (*status)->code().value_or(-1);
}

}  // namespace

TEST(ShellLifecycle, PublishesReadinessAndRunsTheExitOrderOnSigterm) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    auto shell = start(dir, {});
    ASSERT_TRUE(shell);
    KillOnExit guard{shell->child};
    const bool ready = wait_until([&] { return ready_record_names(shell->data, shell->child.id()); }, start_limit);
    // Gives the program a chance to exit in order before the assertion leaves the test; the guard
    // alone would kill it outright.
    if (!ready) terminate(shell->child);
    ASSERT_TRUE(ready);

    struct stat st {};
    ASSERT_EQ(::stat((shell->data / "desktop-shell-ready.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto staging = entries(shell->tmp);
    // Asserted, not just expected, because the next check indexes the first entry.
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_TRUE(staging[0].starts_with("velloro-drop-"));

    // `terminate` returns after the process has been waited for, so the files below can be checked
    // at once, without polling.
    EXPECT_EQ(terminate(shell->child), 0);
    EXPECT_FALSE(std::filesystem::exists(shell->data / "desktop-shell-ready.json"));
    EXPECT_TRUE(entries(shell->tmp).empty()) << "the staging directory is removed at exit";
    // Unchanged settings are not written.
    EXPECT_FALSE(std::filesystem::exists(shell->data / "desktop-shell-notifications-v1.json"));
}

TEST(ShellLifecycle, TrayStartWithoutATemporaryDirectoryLeavesANewerRecordAlone) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    // The TMPDIR passed here is never created, yet the program must still become ready.
    auto shell = start(dir, {"--tray"}, (dir.path() / "missing-tmp").string());
    ASSERT_TRUE(shell);
    KillOnExit guard{shell->child};
    const bool ready = wait_until([&] { return ready_record_names(shell->data, shell->child.id()); }, start_limit);
    if (!ready) terminate(shell->child);
    ASSERT_TRUE(ready);

    // Another desktop program published for this data directory since: its record stays.
    const std::string newer =
        "{\"pid\":1,\"started_at_micros\":1,\"executable\":\"/usr/bin/velloro-shell\",\"version\":\"0.49.1\"}\n";
    // Pid 1 is not the child's, so the exit must tell this record from its own. In the test above,
    // the record with the child's pid is removed.
    write_text(shell->data / "desktop-shell-ready.json", newer);
    EXPECT_EQ(terminate(shell->child), 0);
    EXPECT_EQ(read_text(shell->data / "desktop-shell-ready.json"), newer);
}

TEST(ShellLifecycle, ClosingTheMainWindowOnlyHidesIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    auto shell = start(dir, {"--onboarding"});
    ASSERT_TRUE(shell);
    KillOnExit guard{shell->child};
    const auto pid = std::to_string(shell->child.id());
    // Window ids of the child that are visible now, one per line. `timeout` bounds each search, so
    // a hanging one cannot block the polling.
    auto visible_windows = [&] {
        auto out = velloro::platform::Command("timeout").args({"5", "xdotool", "search", "--onlyvisible", "--pid", pid}).output();
        return out ? out->stdout_bytes : std::string();
    };
    std::string id;
    const bool shown = wait_until(
        [&] {
            // Stored outside the lambda, so the ids that ended the wait are still there to pick
            // from afterwards.
            id = visible_windows();
            return !id.empty();
        },
        start_limit);
    ASSERT_TRUE(shown);
    // Keeps the first id only: "123\n456\n" becomes "123", which `std::stoul` can parse.
    id = id.substr(0, id.find('\n'));
    // Through the window manager, as its close button does; other tests' windows are left alone.
    ASSERT_TRUE(request_close(std::stoul(id)));
    EXPECT_TRUE(wait_until([&] { return visible_windows().empty(); }, 10s));
    EXPECT_FALSE(shell->child.try_wait().value_or(std::nullopt)) << "the program keeps running";
    // Hiding the window must not withdraw the readiness record; it still names the running
    // process.
    EXPECT_TRUE(ready_record_names(shell->data, shell->child.id()));
    EXPECT_EQ(terminate(shell->child), 0);
}

TEST(ShellLifecycle, AFailedSetupEndsStartUpWithItsError) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    // A directory in the record's place: publishing it fails.
    std::filesystem::create_directories(dir.path() / "data" / "desktop-shell-ready.json" / "x");
    auto shell = start(dir, {"--tray"});
    ASSERT_TRUE(shell);
    KillOnExit guard{shell->child};
    // No signal is sent here: the program has to end by itself. The code checked next is 1, so
    // neither a success nor an exit without a code passes.
    auto status = shell->child.wait_for(30s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code(), 1);
    // The inner directory makes the obstacle non-empty, and its survival shows that the exit did
    // not clear the path recursively.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "desktop-shell-ready.json" / "x"));
    EXPECT_TRUE(entries(shell->tmp).empty()) << "the exit steps still ran";
}

TEST(ShellLifecycle, LaterStartsActivateTheTrayInstanceAndQuittingWithdrawsItsRecords) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    auto shell = start(dir, {"--tray"});
    ASSERT_TRUE(shell);
    KillOnExit guard{shell->child};
    // Waits for both records, since the later starts below have to find the running instance as
    // well as a ready program.
    const bool ready = wait_until(
        [&] {
            return ready_record_names(shell->data, shell->child.id()) &&
                   std::filesystem::exists(shell->data / "desktop-shell-instance.json");
        },
        start_limit);
    if (!ready) terminate(shell->child);
    ASSERT_TRUE(ready);
    const auto pid = std::to_string(shell->child.id());
    auto visible = [&] {
        auto out = velloro::platform::Command("timeout").args({"5", "xdotool", "search", "--onlyvisible", "--pid", pid}).output();
        return out && !out->stdout_bytes.empty();
    };
    // Runs a second program to its end and returns its exit code, or -1 if there is none. A result
    // of 0 therefore also shows that the later start did not stay running beside the first.
    auto later = [&](std::vector<std::string> args) {
        // Named through a link: both starts meet at the same lock and record.
        std::vector<std::string> all = {"--data-dir", (dir.path() / "link").string()};
        all.insert(all.end(), args.begin(), args.end());
        auto out = command(all, {{"HOME", dir.path().string()}}).output();
        return out ? out->status.code().value_or(-1) : -1;
    };
    // Made before the first call of `later`. Its target exists by now, because the records were
    // found in it.
    std::filesystem::create_directory_symlink(shell->data, dir.path() / "link");

    EXPECT_EQ(later({"--tray"}), 0);
    // That nothing happens cannot be polled for, so an unwanted window gets a short fixed time to
    // appear.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(visible()) << "a tray activation has no effect";
    EXPECT_EQ(later({"--route", "/?view=settings"}), 0);
    // The lambda after the stream operator runs only if the check fails. It searches without
    // `--onlyvisible`, so the message also lists windows that exist but are hidden.
    EXPECT_TRUE(wait_until(visible, start_limit)) << "a route activation shows window main; its windows: " << [&] {
        auto out = velloro::platform::Command("timeout").args({"5", "xdotool", "search", "--pid", pid}).output();
        return out ? out->stdout_bytes : std::string("?");
    }();

    // The listing after this must match in full, so an extra file fails it too. The expected names
    // are in sorted order because `entries` sorts.
    EXPECT_EQ(terminate(shell->child), 0);
    // The records are withdrawn; the frame of the window that was shown stays for the next start.
    EXPECT_EQ(entries(shell->data),
              (std::vector<std::string>{"desktop-shell-instance.lock", "main-window-state.json", "webview"}));
}

TEST(ShellLifecycle, SigtermOrSigintDuringStartUpEndsInOrder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    // Each signal gets a new directory and process, so no record of the first round can satisfy
    // the wait of the second.
    for (int signal : {SIGTERM, SIGINT}) {
        TempDir dir;
        auto shell = start(dir, {"--tray"});
        ASSERT_TRUE(shell);
        KillOnExit guard{shell->child};
        // The instance record comes before the display is opened: the signal lands early in start-up.
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(shell->data / "desktop-shell-instance.json"); },
                               start_limit));
        ::kill(shell->child.id(), signal);
        auto status = shell->child.wait_for(15s);
        ASSERT_TRUE(status && *status) << signal;
        EXPECT_TRUE((*status)->success()) << signal << ": " << (*status)->display();
        EXPECT_FALSE(std::filesystem::exists(shell->data / "desktop-shell-instance.json")) << signal;
        EXPECT_TRUE(entries(shell->tmp).empty()) << "the staging directory is removed";
    }
}

// The soft limit of open descriptors of a running process, set from outside as `prlimit` does.
bool limit_descriptors(pid_t pid, rlim_t soft) {
    // The current limits are read first so that the hard limit can be passed back unchanged; only
    // the soft one moves.
    rlimit current{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &current) != 0) return false;
    const rlimit wanted{soft, current.rlim_max};
    return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

// Counts the entries of the process's fd directory in /proc. This process does the reading, so the
// count gains nothing from it. A process that is gone makes the iterator throw.
std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

TEST(ShellLifecycle, QuitsAtTheDescriptorLimit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    auto shell = start(dir, {"--tray"});
    ASSERT_TRUE(shell);
    KillOnExit guard{shell->child};
    // Readiness comes first, so that the count below takes in what start-up has opened.
    ASSERT_TRUE(wait_until([&] { return ready_record_names(shell->data, shell->child.id()); }, start_limit));
    // Not one descriptor left to open: the exit must not need a new one to end its listener.
    ASSERT_TRUE(limit_descriptors(shell->child.id(), open_descriptors(shell->child.id())));
    ::kill(shell->child.id(), SIGTERM);
    auto status = shell->child.wait_for(15s);
    ASSERT_TRUE(status && *status) << "the exit did not complete";
    EXPECT_TRUE((*status)->success()) << (*status)->display();
}

TEST(ShellLifecycle, TooFewDescriptorsToStartAreNamed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    for (const char* limit : {"12", "24"}) {
        TempDir dir;
        const auto data = dir.path() / "data";
        // `prlimit` sets the limit and then becomes the program, which so has it from its first
        // instruction. A single value sets the soft and the hard limit alike. `timeout` reports a
        // hang as 124, which the check for 1 rejects.
        auto out = velloro::platform::Command("timeout")
                       .args({"20", "prlimit", std::string("--nofile=") + limit, executable(), "--data-dir", data.string()})
                       .env("HOME", dir.path().string())
                       .output();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code(), 1) << limit << ": " << out->status.display() << " " << out->stderr_bytes;
        // The message must come first on stderr and give the actual limit, such as 12, so no other
        // failure may be reported ahead of it.
        EXPECT_TRUE(out->stderr_bytes.starts_with("Velloro: Not enough file descriptors: the limit is " +
                                                  std::string(limit)))
            << out->stderr_bytes;
    }
}
