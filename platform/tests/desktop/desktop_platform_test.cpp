/*
 * Checks how programs are started on behalf of the desktop: URL openers and file reveal, detached
 * background commands, and the lookup of a process by its recorded start. Most launch tests pass a
 * shell script in place of the real opener; the script writes what it was given to a log in the
 * test's temporary directory, and the test reads that log once the call has returned. Environment
 * changes go through a scoped object that puts the old values back, because the environment is
 * shared by the whole test process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <velloro/platform/desktop/background.hpp>
#include <velloro/platform/desktop/desktop_launch.hpp>
#include <velloro/platform/desktop/process_identity.hpp>

#include "test_support.hpp"

namespace desk = velloro::platform::desktop;
using velloro::platform::Command;
using velloro::platform::PlatformError;

namespace {

// An opener that records its arguments, the environment and where its streams lead.
std::string recording_opener(const TempDir& tmp, int status = 0) {
    // The status is part of the name, so openers with different results can share one directory.
    // They write the same log, each run replacing the one before.
    const auto script = tmp.path() / ("opener" + std::to_string(status));
    // The streams are looked up through $$, the script's main shell: inside $(...) standard output
    // is a pipe, and /proc/self would show that instead. They are read before the braces redirect
    // output to the log, which would change fd1.
    write_text(script, "#!/bin/sh\nlog=" + (tmp.path() / "log").string() +
                           "\nstreams=\"fd0=$(readlink /proc/$$/fd/0) fd1=$(readlink /proc/$$/fd/1) fd2=$(readlink /proc/$$/fd/2)\""
                           "\n{ echo \"args:$*\"; env; echo \"$streams\"; } > \"$log\"\n"
                           "exit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
}

// Restores in reverse order, so a name set twice ends at its first saved value: with A=1, setting
// 2 and then 3 saves 1 and 2, and the destructor puts back 2, then 1.
struct ScopedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        // An empty optional means the variable was unset, which differs from set but empty; the
        // destructor then removes it.
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
};

// Matches whole lines only: the newline put in front lets the first line match, and the closing
// one keeps A=/d from matching A=/data. A last line without a newline is not found.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(DesktopLaunch, OpenersRunScrubbedOnNullStreams) {
    TempDir tmp;
    ScopedEnv env;
    env.set("VELLORO_DATA_DIR", "/d");
    env.set("VELLORO_LAUNCHER_PID", "7");
    env.set("CODEX_CLI_PATH", "/shim");
    env.set("CODEX_SERVICE_OWNER", "x");
    env.set("CODEX_DESKTOP_MANAGED", "1");
    env.set("CODEX_HOME", "/codex");
    // The & and what follows it reach the log only if no shell parses the URL on the way.
    ASSERT_TRUE(desk::desktop_launch::open_external_url_with(recording_opener(tmp), "https://example.test/a b?x=1&y"));
    const auto log = read_text(tmp.path() / "log");
    EXPECT_TRUE(has_line(log, "args:https://example.test/a b?x=1&y")) << log;
    for (const char* gone : {"VELLORO_DATA_DIR=", "VELLORO_LAUNCHER_PID=", "CODEX_CLI_PATH=", "CODEX_SERVICE_OWNER=",
                             "CODEX_DESKTOP_MANAGED="})
        EXPECT_EQ(("\n" + log).find(std::string("\n") + gone), std::string::npos) << gone;
    // Scrubbing goes by name and not by the CODEX_ prefix: this variable has to survive.
    EXPECT_TRUE(has_line(log, "CODEX_HOME=/codex"));
    EXPECT_NE(log.find("\nPATH="), std::string::npos);
    EXPECT_TRUE(has_line(log, "fd0=/dev/null fd1=/dev/null fd2=/dev/null")) << log;
}

TEST(DesktopLaunch, OpenerFailures) {
    TempDir tmp;
    auto failed = desk::desktop_launch::open_external_url_with(recording_opener(tmp, 3), "https://example.test/");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(PlatformError::Kind::Invalid));
    EXPECT_EQ(failed.error().display(), "the operating-system URL opener exited unsuccessfully");

    // A program that cannot be started is an Io error, unlike one that ran and exited with a
    // status such as 3.
    auto missing = desk::desktop_launch::open_external_url_with((tmp.path() / "absent").string(), "https://x.test/");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(PlatformError::Kind::Io));
}

TEST(DesktopLaunch, RevealFallsBackToTheFolder) {
    // No bus to ask: the folder is opened instead.
    TempDir tmp;
    ScopedEnv env;
    // Nothing creates this socket, so connecting fails even when the tests run inside a real
    // session.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
    const auto file = tmp.path() / "sub" / "file.txt";
    std::filesystem::create_directories(file.parent_path());
    write_text(file, "x");
    ASSERT_TRUE(desk::desktop_launch::reveal_file_with(recording_opener(tmp), file));
    EXPECT_TRUE(has_line(read_text(tmp.path() / "log"), "args:" + file.parent_path().string()));

    auto failed = desk::desktop_launch::reveal_file_with(recording_opener(tmp, 4), file);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(PlatformError::Kind::Invalid));
    EXPECT_EQ(failed.error().display(), "Finder could not reveal the file");
}

TEST(DesktopLaunch, RevealAsksTheFileManagerOverDBus) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (scripts/harness)";
    TempDir tmp;
    const auto mock_log = tmp.path() / "mock.log";
    auto mock = Command("/usr/bin/python3")
                    .args({"-m", "dbusmock", "--session", "-l", mock_log.string(), "org.freedesktop.FileManager1",
                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"})
                    .stdout_mode(velloro::platform::Stdio::Null)
                    .spawn();
    ASSERT_TRUE(mock);
    // Wait for the name, then give the mock its method.
    bool added = false;
    // The call fails until the mock owns its name, so it is tried up to 100 times with pauses of
    // 50 ms: about 5 s, plus the time the calls take.
    for (int i = 0; i < 100 && !added; ++i) {
        auto r = Command("gdbus")
                     .args({"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.DBus.Mock.AddMethod",
                            "org.freedesktop.FileManager1", "ShowItems", "ass", "", ""})
                     .output();
        added = r && r->status.success();
        if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // FAIL returns from the test at once, so the mock has to be stopped before it.
    if (!added) {
        (void)mock->kill();
        (void)mock->wait();
        FAIL() << "the mock file manager did not start";
    }
    const auto file = tmp.path() / "shown file.txt";
    write_text(file, "x");
    // An opener that cannot start proves the file manager answered.
    auto shown = desk::desktop_launch::reveal_file_with((tmp.path() / "absent").string(), file);
    (void)mock->kill();
    (void)mock->wait();
    // Checked only after the mock has been stopped, since a failed ASSERT returns and would leave
    // it running.
    ASSERT_TRUE(shown) << shown.error().display();
    const auto log = read_text(mock_log);
    EXPECT_NE(log.find("ShowItems"), std::string::npos) << log;
    EXPECT_NE(log.find("file://" + tmp.path().string() + "/shown%20file.txt"), std::string::npos) << log;
}

TEST(Background, DetachedCommandsLeadANewSessionAndKeepTheirStreams) {
    ScopedEnv env;
    env.set("VELLORO_DATA_DIR", "/d");
    env.set("CODEX_CLI_PATH", "/shim");
    env.set("CODEX_SERVICE_OWNER", "x");
    env.set("CODEX_DESKTOP_MANAGED", "1");
    Command command("/bin/sh");
    command.args({"-c", "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\"; env"});
    ASSERT_TRUE(desk::background::configure_detached_service_command(command));
    EXPECT_EQ(command.group_mode(), velloro::platform::ProcessGroupMode::NewSession);
    auto out = command.output();  // the configuration left the streams to the caller
    ASSERT_TRUE(out);
    const auto& text = out->stdout_bytes;
    const auto first = text.substr(0, text.find('\n'));
    // For the line "sid=123 pid=123" the space is at 7, so 3 characters are taken from position 4;
    // "pid=" is found at 8 and its number starts at 12.
    const auto sid = first.substr(4, first.find(' ') - 4);
    const auto pid = first.substr(first.find("pid=") + 4);
    // A process whose id equals its session id is the leader of that session.
    EXPECT_EQ(sid, pid) << text;
    // Unlike the openers above, a detached command keeps these two variables.
    EXPECT_TRUE(has_line(text, "VELLORO_DATA_DIR=/d"));
    EXPECT_TRUE(has_line(text, "CODEX_CLI_PATH=/shim"));
    EXPECT_EQ(text.find("CODEX_SERVICE_OWNER="), std::string::npos);
    EXPECT_EQ(text.find("CODEX_DESKTOP_MANAGED="), std::string::npos);
}

TEST(ProcessIdentity, MatchesOnlyTheRecordedStart) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto own = velloro::platform::process_identity(pid);
    ASSERT_TRUE(own);
    const auto same = desk::process_identity::process_instance(pid, own->started_at_micros);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *own);
    // One microsecond of difference is enough for a refusal, so a reused process id is not taken
    // for the recorded process.
    EXPECT_FALSE(desk::process_identity::process_instance(pid, own->started_at_micros + 1));
    // Far above 4194304, the highest process id limit Linux allows, so no such process can exist.
    EXPECT_FALSE(desk::process_identity::process_instance(0x3fffffff, own->started_at_micros));
}
