/*
 * Runs real programs through Command and checks what the child sees and what the parent gets back.
 * A Command collects settings, then either output() runs the child to its end and returns its
 * status and both streams, or spawn() returns a Child to be signalled, polled and waited for.
 * Several tests read /proc, so they need Linux. Long sleeps serve as children that stay alive
 * until the test kills and reaps them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "velloro/platform/command.hpp"
#include "test_support.hpp"

using namespace velloro::platform;
using namespace std::chrono_literals;

namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed start is
// recorded and gives an empty string; the exit status is not checked.
std::string sh_output(Command c) {
    auto out = c.output();
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return out ? out->stdout_bytes : std::string();
}

// Lists the descriptors a process holds at this moment. The process must still be running or not
// yet reaped, or its directory is gone.
std::set<int> open_fds(pid_t pid) {
    std::set<int> fds;
    auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) fds.insert(std::stoi(e.path().filename()));
    return fds;
}

}  // namespace

TEST(ExitStatus, Texts) {
    auto exited = Command("sh").args({"-c", "exit 3"}).output();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->status.display(), "exit status: 3");
    EXPECT_EQ(exited->status.code(), 3);
    EXPECT_FALSE(exited->status.success());

    // $$ is the shell's own process id, so the shell kills itself and ends by a signal, which
    // leaves no exit code.
    auto killed = Command("sh").args({"-c", "kill -9 $$"}).output();
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status.display(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(killed->status.signal(), 9);
    EXPECT_FALSE(killed->status.code());

    EXPECT_TRUE(Command("true").output()->status.success());
    EXPECT_EQ(ExitStatus::from_wait_status(0).display(), "exit status: 0");
    // In a raw wait status the low seven bits hold the signal and the next byte the exit code: 15
    // means signal 15, while exit code 3 would be 768.
    EXPECT_EQ(ExitStatus::from_wait_status(15).display(), "signal: 15 (SIGTERM)");
}

TEST(Command, OutputReadsBothStreamsAtOnce) {
    // Each stream carries far more than a pipe holds: reading one after the other would deadlock.
    auto out = Command("sh")
                   .args({"-c", "i=0; while [ $i -lt 4000 ]; do echo out-line-$i; echo err-line-$i >&2; "
                                "i=$((i+1)); done"})
                   .output();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(std::count(out->stdout_bytes.begin(), out->stdout_bytes.end(), '\n'), 4000);
    EXPECT_EQ(std::count(out->stderr_bytes.begin(), out->stderr_bytes.end(), '\n'), 4000);
    EXPECT_TRUE(out->stderr_bytes.starts_with("err-line-0\n"));
    // The default standard input is the null device, so a reader ends at once.
    EXPECT_EQ(Command("cat").output()->stdout_bytes, "");
    // cat reads until end of file, so output() has to close its end of the pipe or this call would
    // never return.
    EXPECT_EQ(Command("cat").stdin_mode(Stdio::Piped).output()->stdout_bytes, "");
}

TEST(Command, EnvironmentIsBuiltExplicitly) {
    auto env = Command("env")
                   .env_clear()
                   .env("B", "1")
                   .env("A", "2")
                   .env("B", "3")
                   .env("GONE", "x")
                   .env_remove("GONE")
                   .resolved_environment();
    // Setting B again changes its value but keeps its place before A, and a removed name leaves no
    // entry.
    EXPECT_EQ(env, (std::vector<std::string>{"B=3", "A=2"}));

    ::setenv("VELLORO_TEST_INHERITED", "yes", 1);  // before any test thread exists
    ::setenv("VELLORO_TEST_OTHER", "yes", 1);
    // The prefix matches VELLORO_TEST_OTHER but not VELLORO_TEST_INHERITED, so one inherited
    // variable goes and the other stays.
    auto inherited = Command("env").env_remove_prefix("VELLORO_TEST_O").env("ADDED", "a b=c").resolved_environment();
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), "VELLORO_TEST_INHERITED=yes"), inherited.end());
    EXPECT_EQ(std::find(inherited.begin(), inherited.end(), "VELLORO_TEST_OTHER=yes"), inherited.end());
    EXPECT_EQ(inherited.back(), "ADDED=a b=c");
    // The calls take effect in order: the prefix removal drops VELLORO_A, set before it, but not
    // VELLORO_B, set after it.
    auto ordered = Command("env")
                       .env_clear()
                       .env("VELLORO_A", "1")
                       .env("KEEP", "2")
                       .env_remove_prefix("VELLORO_")
                       .env("VELLORO_B", "3")
                       .resolved_environment();
    EXPECT_EQ(ordered, (std::vector<std::string>{"KEEP=2", "VELLORO_B=3"}));

    std::string seen = sh_output(Command("/usr/bin/env").env_clear().env("ONLY", "one"));
    EXPECT_EQ(seen, "ONLY=one\n");
}

TEST(Command, ProgramIsFoundOnTheChildsPath) {
    TempDir dir;
    auto tool = dir.path() / "velloro-probe-tool";
    write_text(tool, "#!/bin/sh\necho found \"$0\" \"$@\"\n");
    ::chmod(tool.c_str(), 0755);
    std::string path = "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin";
    // The script prints $0, which shows the full path it was started by and so which PATH entry
    // was used. The nonexistent directory in front has to be passed over.
    EXPECT_EQ(sh_output(Command("velloro-probe-tool").arg("x y").env("PATH", path)),
              "found " + tool.string() + " x y\n");

    // A program that can't be found must fail in spawn() itself, not as a child that starts and
    // then exits with an error code.
    auto missing = Command("velloro-probe-tool").spawn();  // not on this process's PATH
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

    write_text(dir.path() / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(Command("not-executable").env("PATH", dir.path().string()).spawn());
}

TEST(Command, WorkingDirectory) {
    TempDir dir;
    EXPECT_EQ(sh_output(Command("pwd").current_dir(dir.path())), std::filesystem::canonical(dir.path()).string() + "\n");
    auto bad = Command("pwd").current_dir(dir.path() / "missing").spawn();
    ASSERT_FALSE(bad);
    // The missing directory is reported by spawn() with the system's own error number.
    EXPECT_EQ(bad.error().io_error()->raw_os_error(), ENOENT);
}

TEST(Command, GroupAndSessionComeFromSpawnFlags) {
    const struct {
        ProcessGroupMode mode;
        bool own_group, own_session;
    } cases[] = {{ProcessGroupMode::Inherit, false, false},
                 {ProcessGroupMode::NewGroup, true, false},
                 {ProcessGroupMode::NewSession, true, true}};
    for (const auto& c : cases) {
        auto child = Command("sleep").arg("30").process_group(c.mode).spawn();
        ASSERT_TRUE(child);
        pid_t pid = child->id();
        // There is no waiting here, so the group and session must already be in place when spawn()
        // returns. A new session also makes the child leader of a new group, hence both flags in
        // the third case.
        EXPECT_EQ(::getpgid(pid) == pid, c.own_group);
        EXPECT_EQ(::getsid(pid) == pid, c.own_session);
        if (!c.own_group) {
            EXPECT_EQ(::getpgid(pid), ::getpgrp());
        }
        ASSERT_TRUE(child->kill());
        EXPECT_EQ(child->wait()->signal(), SIGKILL);
    }
}

TEST(Command, ChildStartsWithCleanSignalStateAndOnlyGivenFds) {
    // A blocked signal and an ignored one both survive exec, so the child would inherit them
    // unless they were reset. The test sets up one of each and restores its own state before
    // checking.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    std::string status = sh_output(Command("cat").arg("/proc/self/status"));
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;

    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    int pipe_fds[2];
    // The write end is marked close-on-exec, so the child can have it only through pass_fd, which
    // places it at number 7.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto child = Command("sleep").arg("30").pass_fd(pipe_fds[1], 7).spawn();
    ASSERT_TRUE(child);
    // The dynamic loader of the new image briefly holds a library open as fd 3; wait for it to settle.
    const std::set<int> expected{0, 1, 2, 7};
    auto seen = open_fds(child->id());
    // Polls for at most 200 times 10 ms, about two seconds, and then lets the expectation below
    // report the difference.
    for (int i = 0; i < 200 && seen != expected; ++i) {
        std::this_thread::sleep_for(10ms);
        seen = open_fds(child->id());
    }
    EXPECT_EQ(seen, expected);
    ::close(leaky);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    char byte;
    // A read gives 0 only once every write end is closed. The parent closed its own above; had it
    // stayed open, this call would block.
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);  // the child's copy is gone with it
    ::close(pipe_fds[0]);
}

TEST(Child, WaitIsCachedAndKillNeverTouchesAReapedId) {
    auto child = Command("sleep").arg("30").spawn();
    ASSERT_TRUE(child);
    // The result has two layers: the outer one says that waiting worked, the inner one is empty
    // while the child still runs.
    auto early = child->wait_for(30ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    EXPECT_FALSE(*child->try_wait());
    ASSERT_TRUE(child->kill());
    auto first = child->wait();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->display(), "signal: 9 (SIGKILL)");
    // The system hands out an exit status only once, so later calls must answer from the stored
    // one.
    EXPECT_EQ(*child->wait(), *first);
    EXPECT_EQ(**child->try_wait(), *first);
    // After reaping, the id may belong to another process, so kill() has to succeed without
    // sending anything.
    EXPECT_TRUE(child->kill());

    // Another reaper took the status: the child answers ECHILD and is never signalled.
    auto other = Command("true").spawn();
    ASSERT_TRUE(other);
    int status;
    // Reaps the child directly, without the Child object learning of it.
    ASSERT_EQ(::waitpid(other->id(), &status, 0), other->id());
    EXPECT_TRUE(other->kill());
    auto lost = other->wait();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().raw_os_error(), ECHILD);

    auto quick = Command("true").spawn();
    auto done = quick->wait_for(5s);
    ASSERT_TRUE(done && *done);
    EXPECT_TRUE((*done)->success());
}

TEST(Child, PipesConnectToTheChild) {
    auto child = Command("cat").stdin_mode(Stdio::Piped).stdout_mode(Stdio::Piped).spawn();
    ASSERT_TRUE(child);
    ASSERT_EQ(::write(child->stdin_pipe().get(), "ping", 4), 4);
    // Closing the write end gives cat its end of file; without it, the wait() below would never
    // return.
    child->stdin_pipe().reset();
    char buffer[16];
    ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "ping");
    EXPECT_TRUE(child->wait()->success());
    auto quiet = Command("true").stdout_mode(Stdio::Null).spawn();
    ASSERT_TRUE(quiet);
    // Only a piped stream has a descriptor on the parent's side.
    EXPECT_FALSE(quiet->stdout_pipe());
    EXPECT_TRUE(quiet->wait());
}
