// Desktop-session launches end to end: the real launching side and helper, the launchctl stand-in,
// run under an unprivileged uid because these launches refuse the superuser.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/unix_socket.hpp"
#include "test_support.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The expected launchctl targets below spell this uid out as gui/65534, so changing it means
// changing them too.
constexpr uid_t desktop_user = 65534;
const std::string not_at_desktop =
    "desktop session mode requires the current user to be logged in to the macOS desktop; screen lock is supported";

// Returns a listener that does not block, so a test can ask whether anyone has connected without
// hanging when nobody has. On failure it records a test failure and returns an empty descriptor.
UniqueFd listen_at(const fs::path& path) {
    auto fd = unix_socket::listen(path, 4);
    if (!fd) {
        ADD_FAILURE() << path << ": " << fd.error().display();
        return UniqueFd();
    }
    EXPECT_TRUE(unix_socket::set_nonblocking(fd->get(), true));
    return std::move(*fd);
}

// Gives the text of a member, which for numbers such as pid is their digits. A missing member
// becomes a visible placeholder, so a failed comparison prints something readable instead of
// dereferencing null.
std::string field(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f ? f->text : std::string("<none>");
}

class DesktopLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launch as another user";
        // The console stand-in belongs to the user at the display.
        UniqueFd console(::open(VELLORO_TEST_CONSOLE_PATH, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(console);
        ASSERT_EQ(::fchown(console.get(), desktop_user, desktop_user), 0);
        // The launching side runs as desktop_user and creates its hand-off directory in here, so
        // that user must own it.
        ASSERT_EQ(::chown(dir_.path().c_str(), desktop_user, desktop_user), 0);
        work_ = dir_.path() / "work";
        fs::create_directory(work_);
        ASSERT_EQ(::chown(work_.c_str(), desktop_user, desktop_user), 0);
        // A fresh marker for each test keeps the process search, and the SIGKILL in TearDown, away
        // from processes of other tests running at the same time.
        marker_ = random_alphanumeric(12);
    }

    // Also runs after a failed assertion has left a test early, so a started process does not
    // outlive it.
    void TearDown() override {
        for (pid_t pid : marked_processes()) ::kill(pid, SIGKILL);
    }

    // With a uid the driver is started through setpriv, which drops the user, group and
    // supplementary groups; without one it runs directly as the superuser. The environment is
    // rebuilt from nothing. INHERITED_ONLY is there to show that the launching side's own
    // variables do not reach the launched command.
    Command driver_as(std::optional<uid_t> uid, const std::vector<std::string>& args) {
        Command c = uid ? Command("/usr/bin/setpriv") : Command(VELLORO_TEST_AQUA_DRIVER);
        if (uid)
            c.args({fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid), "--clear-groups",
                    VELLORO_TEST_AQUA_DRIVER});
        c.args(args).env_clear();
        for (auto [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
                 {"PATH", "/usr/bin:/bin"},
                 {"TMPDIR", dir_.path().string()},
                 {"STANDIN_LAUNCHCTL_LOG", (dir_.path() / "launchctl.log").string()},
                 {"STANDIN_LAUNCHCTL_CONFIG", (dir_.path() / "launchctl.conf").string()},
                 {"STANDIN_LAUNCHCTL_STATE", (dir_.path() / "state").string()},
                 {"VELLORO_TEST_HELPER_RESULT", (dir_.path() / "helper-result").string()},
                 {"VELLORO_TEST_HELPER_IO_MS", "3000"},
                 {"VELLORO_TEST_MARKER", marker_},
                 {"INHERITED_ONLY", "not sent"}})
            c.env(name, value);
        // Applied last so that a test can replace one of the defaults above, as the markup test
        // does with TMPDIR.
        for (const auto& [name, value] : extra_env_) c.env(name, value);
        return c;
    }

    // Expects the driver to exit successfully even when the launch is refused, since a refusal is
    // reported as an error member in the JSON. If the output cannot be parsed, the failure is
    // recorded and an empty value is returned, so the caller's checks still run.
    json::Value run(std::vector<std::string> args, std::optional<uid_t> uid = desktop_user) {
        auto out = driver_as(uid, args).output();
        EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().display());
        auto parsed = json::parse(out ? out->stdout_bytes : "");
        EXPECT_TRUE(parsed) << (out ? out->stdout_bytes + out->stderr_bytes : "");
        return parsed ? *parsed : json::Value{};
    }

    // Puts the options before the separator and the command to launch after it, so arguments of
    // that command are not taken for driver options.
    json::Value launch(const std::vector<std::string>& options, const std::vector<std::string>& program_args,
                       std::optional<uid_t> uid = desktop_user) {
        std::vector<std::string> args = {"launch", "--io-ms", "3000", "--cleanup-ms", "3000"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), program_args.begin(), program_args.end());
        return run(args, uid);
    }

    void configure(const std::string& text) { write_text(dir_.path() / "launchctl.conf", text); }

    // Each launchctl call as its arguments joined by blanks.
    std::vector<std::string> launchctl_calls() {
        std::vector<std::string> calls;
        std::istringstream log(read_text(dir_.path() / "launchctl.log"));
        for (std::string line; std::getline(log, line);) {
            auto entry = json::parse(line);
            if (!entry) continue;
            std::string call;
            const auto& argv = entry->find("argv")->items;
            // Starts at 1 to leave out the program name, so a call reads like "print gui/65534".
            for (std::size_t i = 1; i < argv.size(); ++i) call += (i > 1 ? " " : "") + argv[i].text;
            calls.push_back(call);
        }
        return calls;
    }

    std::vector<std::string> handoff_directories() {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            if (e.path().filename().string().starts_with("vl-aqua-")) found.push_back(e.path().filename());
        return found;
    }

    // Live processes of this test: everything started here carries the marker in its environment.
    std::vector<pid_t> marked_processes() {
        // Scans /proc and keeps the processes whose environment holds this test's marker. The
        // environment is the one given at exec, so a launched command is found only if its request
        // passes the marker on.
        std::vector<pid_t> found;
        const std::string needle = "VELLORO_TEST_MARKER=" + marker_;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_text(e.path() / "stat");
            // The command name sits in parentheses and may itself contain them, so the last one is
            // searched for. In "42 (a) b) S 1" the state letter S is two characters after it. A
            // zombie, state Z, has already ended and is not counted.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
            const std::string env = read_text(e.path() / "environ");
            // Entries in environ end with a NUL, and including it stops the marker from matching
            // the start of a longer value. The second test covers a block whose last entry has no
            // NUL.
            if (std::string_view(env).find(needle + '\0') != std::string_view::npos ||
                std::string_view(env).ends_with(needle))
                found.push_back(std::stoi(name));
        }
        return found;
    }

    // Waits briefly for stragglers that are on their way out, then reports what is left.
    std::vector<pid_t> leftover_processes() {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        auto left = marked_processes();
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            left = marked_processes();
        }
        return left;
    }

    // No value means that the file did not appear within three seconds; an empty value means that
    // it appeared but was not valid JSON. A file left from an earlier launch would be returned at
    // once, so callers that launch repeatedly remove it first.
    std::optional<json::Value> wait_for_record(const fs::path& file) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(file)) return json::parse(read_text(file)).value_or(json::Value{});
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::string helper_result() { return read_text(dir_.path() / "helper-result"); }

    TempDir dir_;
    fs::path work_;
    std::string marker_;
    std::vector<std::pair<std::string, std::string>> extra_env_;
};

}  // namespace

TEST_F(DesktopLaunch, StartsTheCommandInTheSessionExactlyAsRequested) {
    configure("copy_plist_to=" + (dir_.path() / "plist-copy").string() + "\n");
    const fs::path record = dir_.path() / "record.json";
    // The options are chosen to show that each part arrives unchanged: a value with a blank,
    // variables given out of order, one set and then removed, and an empty last argument. The
    // marker is passed explicitly because the command receives only the requested variables, and
    // without it the process search would miss it.
    auto result = launch({"--cwd", work_.string(), "--env", "B=two words", "--env", "A=1", "--env", "C=3",
                          "--env-remove", "C", "--env", "VELLORO_TEST_MARKER=" + marker_},
                         {"record", record.string(), ""});
    ASSERT_NE(result.find("pid"), nullptr) << field(result, "error");
    EXPECT_EQ(field(result, "executable"), fs::canonical(VELLORO_TEST_AQUA_DRIVER).string());

    auto seen = wait_for_record(record);
    ASSERT_TRUE(seen);
    EXPECT_EQ(json::write_compact(json::to_document(*seen->find("argv"))),
              json::write_compact({fs::canonical(VELLORO_TEST_AQUA_DRIVER).string(), "record", record.string(), ""}));
    // The variables arrive sorted by name although B was given before A. Neither C nor
    // INHERITED_ONLY may appear.
    EXPECT_EQ(json::write_compact(json::to_document(*seen->find("env"))),
              json::write_compact({"A=1", "B=two words", "VELLORO_TEST_MARKER=" + marker_}));
    EXPECT_EQ(field(*seen, "cwd"), work_.string());
    // The command records its own pid, so equality shows that the reported process is the command
    // itself and not the helper or another process in between.
    EXPECT_EQ(field(*seen, "pid"), field(result, "pid"));
    EXPECT_EQ(helper_result(), "ok\n");

    const auto calls = launchctl_calls();
    // The smallest complete sequence is the session check, bootstrap, the helper's session check,
    // one look at the job and the final bootout.
    ASSERT_GE(calls.size(), 5u);
    const std::regex bootstrap("bootstrap gui/65534 " + dir_.path().string() + "/vl-aqua-([0-9a-f]{16})/launch\\.plist");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(calls[1], m, bootstrap)) << calls[1];
    // The sixteen hexadecimal digits differ from launch to launch. They are taken from the
    // bootstrap call and must then reappear in the job label, the target and the directory name.
    const std::string suffix = m[1];
    const std::string target = "gui/65534/app.velloro.aqua-spawn." + suffix;
    EXPECT_EQ(calls[0], "print gui/65534");
    EXPECT_EQ(calls[2], "print gui/65534");  // the helper's own check
    // How often the job is looked at depends on timing, so every call between the third and the
    // last is checked instead of a fixed number.
    for (std::size_t i = 3; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "print " + target);
    EXPECT_EQ(calls.back(), "bootout " + target);

    const std::string handoff = dir_.path().string() + "/vl-aqua-" + suffix;
    EXPECT_EQ(read_text(dir_.path() / "plist-copy"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\"><dict>\n"
              "<key>Label</key><string>app.velloro.aqua-spawn." + suffix + "</string>\n"
              "<key>ProgramArguments</key><array><string>" + fs::canonical(VELLORO_TEST_AQUA_DRIVER).string() +
              "</string><string>--velloro-aqua-spawn</string><string>" + handoff + "/ipc</string></array>\n"
              "<key>LimitLoadToSessionType</key><string>Aqua</string>\n"
              "<key>RunAtLoad</key><true/>\n"
              "<key>KeepAlive</key><false/>\n"
              "<key>AbandonProcessGroup</key><true/>\n"
              "<key>StandardOutPath</key><string>/dev/null</string>\n"
              "<key>StandardErrorPath</key><string>/dev/null</string>\n"
              "</dict></plist>\n");
    EXPECT_TRUE(handoff_directories().empty());

    // Only the started process outlives the launch.
    const pid_t started = std::stoi(field(result, "pid"));
    // Looked up without a grace period: the launching side and the helper must already be gone
    // when the result is reported.
    EXPECT_EQ(marked_processes(), std::vector<pid_t>{started});
    ::kill(started, SIGKILL);
    EXPECT_TRUE(leftover_processes().empty());
}

TEST_F(DesktopLaunch, MarkupInTheTemporaryPathIsEscapedInTheJob) {
    // The characters &, < and > are legal in a path but would break the job file if they were
    // copied into it as they are.
    const fs::path tmp = dir_.path() / "a&b<c>";
    fs::create_directory(tmp);
    ASSERT_EQ(::chown(tmp.c_str(), desktop_user, desktop_user), 0);
    extra_env_ = {{"TMPDIR", tmp.string()}};
    configure("copy_plist_to=" + (dir_.path() / "plist-copy").string() + "\n");
    auto result = launch({"--cwd", work_.string(), "--env", "VELLORO_TEST_MARKER=" + marker_},
                         {"record", (dir_.path() / "record.json").string()});
    ASSERT_NE(result.find("pid"), nullptr) << field(result, "error");
    EXPECT_NE(read_text(dir_.path() / "plist-copy").find("<string>" + dir_.path().string() + "/a&amp;b&lt;c&gt;/vl-aqua-"),
              std::string::npos);
    ::kill(std::stoi(field(result, "pid")), SIGKILL);
    // The hand-off directory was created inside this folder, where handoff_directories does not
    // look, so the cleanup is checked here directly.
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(leftover_processes().empty());
}

TEST_F(DesktopLaunch, RefusesBeforeAnyJobExists) {
    // The expected calls also fix the order of the checks. A wrong user is refused before
    // launchctl is run at all, while a missing working directory is noticed only after the session
    // check, which has logged one print.
    const struct {
        const char* name;
        std::optional<uid_t> uid;
        std::string config;
        bool with_directory;
        std::string error;
        std::vector<std::string> calls;
    } cases[] = {
        {"superuser", std::nullopt, "", true, not_at_desktop, {}},
        {"not the console owner", 65533, "", true, not_at_desktop, {}},
        {"desktop session unavailable", desktop_user, "print_domain_exit=3\n", true,
         "the current user's macOS desktop session is unavailable", {"print gui/65534"}},
        {"no working directory", desktop_user, "", false, "desktop command requires an explicit working directory",
         {"print gui/65534"}},
    };
    for (const auto& c : cases) {
        configure(c.config);
        // launchctl_calls reads the whole log, so the previous case's calls have to go before the
        // next comparison.
        fs::remove(dir_.path() / "launchctl.log");
        std::vector<std::string> options;
        if (c.with_directory) options = {"--cwd", work_.string()};
        auto result = launch(options, {"record", (dir_.path() / "never").string()}, c.uid);
        EXPECT_EQ(field(result, "error"), c.error) << c.name;
        EXPECT_EQ(field(result, "kind"), "Invalid") << c.name;
        EXPECT_EQ(launchctl_calls(), c.calls) << c.name;
        EXPECT_TRUE(handoff_directories().empty()) << c.name;
    }
    EXPECT_TRUE(leftover_processes().empty());
}

TEST_F(DesktopLaunch, BootstrapFailureAndAHelperThatNeverConnects) {
    configure("bootstrap_exit=5\n");
    auto failed = launch({"--cwd", work_.string()}, {"record", (dir_.path() / "never").string()});
    EXPECT_EQ(field(failed, "error"), "could not launch the macOS desktop helper: exit status: 5");
    // The bootout is sent even though bootstrap reported failure, so a job that was loaded in
    // spite of that would not stay behind.
    EXPECT_TRUE(launchctl_calls().back().starts_with("bootout gui/65534/app.velloro.aqua-spawn."));
    EXPECT_TRUE(handoff_directories().empty());

    // The job loads but nothing connects, and the bootstrap command hangs: it is killed at the deadline.
    configure("bootstrap_no_start=1\nbootstrap_delay_ms=20000\n");
    fs::remove(dir_.path() / "launchctl.log");
    const auto start = std::chrono::steady_clock::now();
    auto silent = launch({"--cwd", work_.string(), "--connect-ms", "300"}, {"record", (dir_.path() / "never").string()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The message keeps its wording of ten seconds although this run allowed 300 ms.
    EXPECT_EQ(field(silent, "error"), "macOS desktop launch helper did not connect within 10 seconds");
    const auto calls = launchctl_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().starts_with("bootout gui/65534/app.velloro.aqua-spawn."));
    EXPECT_TRUE(handoff_directories().empty());
    EXPECT_TRUE(leftover_processes().empty());
}

TEST_F(DesktopLaunch, LaunchingSideChecksTheHelpersReply) {
    // Each fault makes the helper misbehave at a different point of the exchange. In the first
    // three the reply itself ends the launch; with wrong-start the reply is well formed, but the
    // start time does not fit the process, so no acknowledgement is sent.
    const struct {
        const char* fault;
        std::string error;
        std::string helper;  // what the misbehaving helper saw after its reply
    } cases[] = {
        {"oversized-reply", "desktop launch frame is too large", ""},
        {"malformed-reply", "desktop launch failed: missing field `started_at_micros` at line 1 column 20", ""},
        {"failed-reply", "desktop launch failed: the helper refused", ""},
        {"wrong-start", "desktop listener process identity changed during launch", "fake: no acknowledgement\n"},
        // Acknowledged, then a stray byte: the process the helper let go of is stopped before the report.
        {"extra-byte", "unexpected data after desktop launch acknowledgement", "fake: acknowledged\n"},
    };
    for (const auto& c : cases) {
        extra_env_ = {{"VELLORO_TEST_HELPER_FAULT", c.fault}};
        fs::remove(dir_.path() / "helper-result");
        auto result = launch({"--cwd", work_.string(), "--env", "VELLORO_TEST_MARKER=" + marker_},
                             {"record", (dir_.path() / "record.json").string()});
        EXPECT_EQ(field(result, "error"), c.error) << c.fault;
        // An empty expectation means that the helper's record is not checked for this fault, not
        // that it must be empty.
        if (!c.helper.empty()) {
            EXPECT_EQ(helper_result(), c.helper) << c.fault;
        }
        EXPECT_TRUE(handoff_directories().empty()) << c.fault;
        // Matters most for extra-byte, where the helper has already let go of the process and only
        // the launching side can still stop it.
        EXPECT_TRUE(leftover_processes().empty()) << c.fault;
    }
}

TEST_F(DesktopLaunch, RequestSizeLimit) {
    // Exactly 8 MiB is sent; the helper reads it, and the kernel then refuses an environment that large.
    auto at_limit = launch({"--cwd", work_.string(), "--pad-request-to", "8388608"}, {"record", "x"});
    // The error arises in the helper, which sends it back as a failure reply; the launching side
    // adds the prefix in front.
    EXPECT_EQ(field(at_limit, "error"), "desktop launch failed: Argument list too long (os error 7)");
    EXPECT_EQ(helper_result(), "Io: Argument list too long (os error 7)\n");

    fs::remove(dir_.path() / "launchctl.log");
    // One byte above 8388608, which is 8 times 1024 times 1024. The launching side refuses it by
    // itself: the log holds the session check but no bootstrap.
    auto over = launch({"--cwd", work_.string(), "--pad-request-to", "8388609"}, {"record", "x"});
    EXPECT_EQ(field(over, "error"), "desktop launch request is too large");
    EXPECT_EQ(launchctl_calls(), std::vector<std::string>{"print gui/65534"});
    EXPECT_TRUE(handoff_directories().empty());
    EXPECT_TRUE(leftover_processes().empty());
}

TEST_F(DesktopLaunch, LaunchingSideRefusesAHelperOfAnotherUser) {
    // Keeps the real helper from starting, so the test can connect in its place while still
    // running as the superuser.
    configure("bootstrap_no_start=1\n");
    auto launcher = driver_as(desktop_user, {"launch", "--cwd", work_.string(), "--connect-ms", "5000", "--", "x"});
    launcher.stdout_mode(Stdio::Piped).stderr_mode(Stdio::Null);
    auto child = launcher.spawn();
    ASSERT_TRUE(child);
    fs::path socket_path;
    // Tries for about two seconds, well inside the 5000 ms the launcher waits for a connection.
    // The job file serves as the sign that the hand-off has been prepared.
    for (int i = 0; i < 200 && socket_path.empty(); ++i) {
        for (const auto& d : handoff_directories())
            if (fs::exists(dir_.path() / d / "launch.plist")) socket_path = dir_.path() / d / "ipc";
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(socket_path.empty());
    // The superuser can reach the private socket; it must still get nothing.
    auto connected = unix_socket::connect(socket_path);
    ASSERT_TRUE(connected) << connected.error().display();
    UniqueFd peer = std::move(*connected);
    // If the launcher neither answered nor closed the connection, the read fails after five
    // seconds instead of hanging the test.
    timeval limit{5, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    // Zero means that the connection was closed without a single byte; a request would have given
    // 1.
    EXPECT_EQ(::read(peer.get(), &byte, 1), 0) << "the request must not reach another user";
    // Reading to the end before waiting keeps the child from blocking on a full pipe.
    const std::string out = fd_io::read_all(child->stdout_pipe().get()).value_or("");
    ASSERT_TRUE(child->wait());
    auto result = json::parse(out);
    ASSERT_TRUE(result) << out;
    EXPECT_EQ(field(*result, "error"), "macOS desktop launch helper belongs to another user");
    EXPECT_TRUE(handoff_directories().empty());
}

TEST_F(DesktopLaunch, HelperRefusesAnUnsafeHandoff) {
    // The defaults describe a hand-off that passes these checks, and each row spoils one property,
    // so a refusal can be traced to that property.
    struct Case {
        const char* name;
        mode_t dir_mode = 0700, socket_mode = 0600;
        uid_t socket_owner = desktop_user;
        bool through_symlink = false;
    };
    const Case cases[] = {
        {"group-readable directory", 0750},
        {"group-writable socket", 0700, 0660},
        {"socket of another user", 0700, 0600, 0},
        {"directory reached through a symbolic link", 0700, 0600, desktop_user, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path handoff = dir_.path() / fmt::format("h{}", n++);
        fs::create_directory(handoff);
        ASSERT_EQ(::chown(handoff.c_str(), desktop_user, desktop_user), 0);
        ASSERT_EQ(::chmod(handoff.c_str(), c.dir_mode), 0);
        UniqueFd listener = listen_at(handoff / "ipc");
        // The test creates the socket as root, so owner and mode are set afterwards. An explicit
        // chmod also makes the mode independent of the umask.
        ASSERT_EQ(::chown((handoff / "ipc").c_str(), c.socket_owner, c.socket_owner), 0);
        ASSERT_EQ(::chmod((handoff / "ipc").c_str(), c.socket_mode), 0);
        fs::path given = handoff / "ipc";
        // The directory and socket are the same ones with correct modes; only the path given to
        // the helper goes through the link.
        if (c.through_symlink) {
            fs::create_directory_symlink(handoff, handoff.string() + "-link");
            given = handoff.string() + "-link/ipc";
        }
        auto out = driver_as(desktop_user, {"--velloro-aqua-spawn", given.string()}).output();
        ASSERT_TRUE(out);
        EXPECT_FALSE(out->status.success()) << c.name;
        EXPECT_EQ(out->stderr_bytes, "Aqua handoff must use a current-user private directory and socket\n") << c.name;
        // The helper has exited by now, so a connection it had made would be waiting in the queue.
        // The listener does not block, and accept failing therefore means that nobody connected.
        EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << c.name << ": the helper must not connect";
    }
    // The root path names no socket inside a directory, which has to be reported differently from
    // a directory with the wrong owner or mode.
    auto root_path = driver_as(desktop_user, {"--velloro-aqua-spawn", "/"}).output();
    ASSERT_TRUE(root_path);
    EXPECT_EQ(root_path->stderr_bytes, "Aqua handoff directory is missing\n");

    // A private hand-off whose listener is another user (here the superuser): the helper sends nothing.
    const fs::path handoff = dir_.path() / "h-root-listener";
    fs::create_directory(handoff);
    ASSERT_EQ(::chown(handoff.c_str(), desktop_user, desktop_user), 0);
    ASSERT_EQ(::chmod(handoff.c_str(), 0700), 0);
    // Owner and mode of the files are made correct below, but the listening process is still root.
    // The helper can discover that only from the connection itself, so here it does connect before
    // refusing.
    UniqueFd listener = listen_at(handoff / "ipc");
    ASSERT_EQ(::chown((handoff / "ipc").c_str(), desktop_user, desktop_user), 0);
    ASSERT_EQ(::chmod((handoff / "ipc").c_str(), 0600), 0);
    auto helper = driver_as(desktop_user, {"--velloro-aqua-spawn", (handoff / "ipc").string()})
                      .stderr_mode(Stdio::Piped)
                      .spawn();
    ASSERT_TRUE(helper);
    UniqueFd connection;
    // Polls for up to about three seconds, because the listener does not block and the helper
    // needs time to start.
    for (int i = 0; i < 300 && !connection; ++i) {
        connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(connection);
    auto status = helper->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
    EXPECT_EQ(fd_io::read_all(helper->stderr_pipe().get()).value_or(""), "macOS desktop launch request came from another user\n");
    char byte;
    // The helper has exited, so its end is closed. Zero is the end of the stream with nothing sent
    // before it, whereas a reply would give 1.
    EXPECT_EQ(::recv(connection.get(), &byte, 1, MSG_DONTWAIT), 0) << "no reply may reach another user";
}

TEST_F(DesktopLaunch, HelperStopsWhatWasNotAcknowledged) {
    const fs::path record = dir_.path() / "record.json";
    // The fake launcher plays the other side in the way named by mode. Replies are matched as
    // patterns because pid and start time vary, and result is what the helper recorded about its
    // own outcome. Only the ack1 row acknowledges properly, so only there may the process survive.
    const struct {
        const char* mode;
        std::string reply;  // a regular expression
        std::string result;
        bool keeps_running = false;
    } cases[] = {
        {"oversized", R"(\{"Failed":"desktop launch frame is too large"\})",
         "Invalid: desktop launch frame is too large\n"},
        {"malformed", R"(\{"Failed":"invalid desktop launch request"\})", "Invalid: invalid desktop launch request\n"},
        {"byte-256", R"(\{"Failed":"invalid desktop launch request"\})", "Invalid: invalid desktop launch request\n"},
        {"missing-program", R"re(\{"Failed":"No such file or directory \(os error 2\)"\})re",
         "Io: No such file or directory (os error 2)\n"},
        {"ack2", R"(\{"Started":\{"pid":\d+,"started_at_micros":\d+\}\})",
         "Invalid: desktop launch was not acknowledged\n"},
        {"close", R"(\{"Started":.*)", "Io: failed to fill whole buffer\n"},
        {"stubborn", R"(\{"Started":.*)", "Io: failed to fill whole buffer\n"},
        {"ack1", R"(\{"Started":.*)", "ok\n", true},
    };
    extra_env_ = {{"VELLORO_TEST_HELPER_STOP_MS", "300"}};
    for (const auto& c : cases) {
        // Leftovers of the previous case would spoil this one: wait_for_record accepts a record as
        // soon as the file exists, and an old helper result could pass for a new one.
        fs::remove(dir_.path() / "helper-result");
        fs::remove(record);
        fs::remove_all(dir_.path() / "vl-aqua-fake");
        auto out = run({"fake-launcher", c.mode, dir_.path().string(), record.string()});
        EXPECT_TRUE(std::regex_match(field(out, "reply"), std::regex(c.reply))) << c.mode << ": " << field(out, "reply");
        // The helper's exit status must agree with its record: 0 after a proper acknowledgement, 1
        // after a refused request, a failed start or a missing acknowledgement.
        EXPECT_EQ(field(out, "helper"), c.keeps_running ? "exit status: 0" : "exit status: 1") << c.mode;
        EXPECT_EQ(helper_result(), c.result) << c.mode;
        if (c.keeps_running) {
            auto seen = wait_for_record(record);
            ASSERT_TRUE(seen);
            const pid_t started = std::stoi(field(*seen, "pid"));
            EXPECT_EQ(marked_processes(), std::vector<pid_t>{started}) << "the acknowledged process keeps running";
            ::kill(started, SIGKILL);
        }
        EXPECT_TRUE(leftover_processes().empty()) << c.mode;
    }

    // The environment is exactly the request's, applied in order.
    fs::remove(record);
    fs::remove_all(dir_.path() / "vl-aqua-fake");
    run({"fake-launcher", "duplicate-env", dir_.path().string(), record.string()});
    auto seen = wait_for_record(record);
    ASSERT_TRUE(seen);
    // A set makes the comparison independent of the order in which the variables were recorded.
    // A=2 alone shows that the later of two values for A wins. The process is still running here
    // and is ended by TearDown.
    std::set<std::string> env;
    for (const auto& item : seen->find("env")->items) env.insert(item.text);
    EXPECT_EQ(env, (std::set<std::string>{"VELLORO_TEST_MARKER=" + marker_, "A=2", "B=x"}));
    EXPECT_EQ(field(*seen, "cwd"), dir_.path().string());
}
