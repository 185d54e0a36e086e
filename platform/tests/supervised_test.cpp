/*
 * Starts real process trees with spawn_supervised and checks what the supervised child and its
 * guard report and do to them. A typical test learns a descendant's id from a line on the child's
 * stdout, waits until the tree has the wanted shape, then terminates it or lets the child object
 * go out of scope, and reads the wait statuses. SIGTERM in a status points to terminate and
 * SIGKILL to the guard's release, which tells the two paths apart. Tests that collect a grandchild
 * call become_subreaper before spawning, because an orphan would otherwise be handed to another
 * process and could not be reaped here.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "process_support.hpp"
#include "test_support.hpp"
#include "velloro/platform/supervised.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;

namespace {

// Runs the body with the test's working directory inside `dir`.
struct WorkingDirectory {
    // Initialised before the constructor body runs, so it holds the directory that was current
    // before the change.
    fs::path saved = fs::current_path();
    explicit WorkingDirectory(const fs::path& dir) { fs::current_path(dir); }
    // The working directory belongs to the whole process, so later tests would inherit it if it
    // were not restored.
    ~WorkingDirectory() { fs::current_path(saved); }
};

}  // namespace

// Runs the same life cycle for three ways of naming a program: accept, observe, terminate, reap,
// disarm. The guard must exist in all three, including the two where no executable is compared.
TEST(SpawnSupervised, AcceptsTheChildAsTheLeaderOfItsGroup) {
    TempDir dir;
    auto script = dir.path() / "script";
    write_text(script, "#!/bin/sh\nsleep 30\n");
    ::chmod(script.c_str(), 0755);
    const Command commands[] = {
        Command("/bin/sleep").arg("30"),  // checked against its canonical executable
        Command("sleep").arg("30"),       // found on PATH: no executable check
        Command(script.string()),         // a script shows its interpreter: no executable check
    };
    for (const auto& c : commands) {
        auto child = spawn_supervised(c);
        ASSERT_TRUE(child) << child.error().display();
        ASSERT_NE(child->guard(), nullptr) << c.program();
        // A process whose group id equals its own id leads that group, so signalling the group
        // reaches the root and the members that stayed in it.
        EXPECT_EQ(::getpgid(child->id()), child->id());
        EXPECT_TRUE(*child->has_live_processes());
        // The call itself succeeds and yields an empty value, which means the child has not exited
        // yet.
        EXPECT_FALSE(*child->try_wait());
        ASSERT_TRUE(child->terminate());
        EXPECT_EQ(child->wait()->signal(), SIGTERM) << c.program();
        EXPECT_FALSE(*child->has_live_processes());
        // The child is reaped and the group is empty, so the guard is told to do nothing when it
        // is released at the end of this iteration.
        child->guard()->disarm();
    }
}

TEST(SpawnSupervised, ChildThatExitsBeforeItIsSeenHasNoGuard) {
    // The child's working directory holds another "./tool" than ours, so it never shows the
    // expected executable and is only seen exiting.
    TempDir dir;
    // From the test's directory "./tool" is a copy of sleep, which is what the check expects. The
    // child starts inside "run", where the same relative name is a copy of true, so it exits with
    // code 0 almost at once.
    fs::create_directory(dir.path() / "run");
    fs::copy_file("/bin/sleep", dir.path() / "tool");
    fs::copy_file("/bin/true", dir.path() / "run" / "tool");
    // Declared after the TempDir and therefore destroyed first, so the process has left the folder
    // by the time the TempDir goes away.
    WorkingDirectory in(dir.path());
    auto child = spawn_supervised(Command("./tool").current_dir(dir.path() / "run"));
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(child->guard(), nullptr);
    EXPECT_FALSE(*child->has_live_processes());
    // Without a guard there is no group to address, so forwarding reports an error.
    auto forwarded = child->forward_signal(SIGTERM);
    ASSERT_FALSE(forwarded);
    EXPECT_EQ(forwarded.error().display(), "supervised child has no process group");
    // Terminating counts as done when nothing is left to signal, unlike forwarding. The wait below
    // still returns the child's own successful exit.
    EXPECT_TRUE(child->terminate());
    EXPECT_TRUE(child->wait()->success());
}

// The reverse of the previous test: the child's "./tool" is sleep, so it stays alive under the
// wrong executable until the check gives up.
TEST(SpawnSupervised, WrongExecutableFailsAfterOneSecondAndLeavesNoChild) {
    TempDir dir;
    fs::create_directory(dir.path() / "run");
    fs::copy_file("/bin/true", dir.path() / "tool");
    fs::copy_file("/bin/sleep", dir.path() / "run" / "tool");
    WorkingDirectory in(dir.path());
    auto begin = std::chrono::steady_clock::now();
    auto child = spawn_supervised(Command("./tool").arg("30").current_dir(dir.path() / "run"));
    // Only a lower bound is tested, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    ASSERT_FALSE(child);
    // The message holds canonical paths, so the expected text must be built from the resolved
    // folder in case the temporary path contains a symbolic link.
    auto canonical = fs::canonical(dir.path());
    auto text = child.error().display();
    EXPECT_TRUE(text.starts_with("spawned PID ")) << text;
    EXPECT_TRUE(text.ends_with(fmt::format(" did not exec expected executable {} (observed {})",
                                           (canonical / "tool").string(), (canonical / "run" / "tool").string())))
        << text;
    // "spawned PID " is 12 characters long, so the substring begins at the digits, and stoul stops
    // at the blank after them.
    auto pid = std::stoul(text.substr(12));
    // A killed process that nobody has waited for keeps its /proc entry as a zombie. A missing
    // entry therefore shows that the child was reaped as well as killed.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child was not killed and reaped";
}

TEST(SupervisedChild, ForwardsOnlyUnixSignals) {
    auto child = spawn_supervised(Command("sleep").arg("30"));
    ASSERT_TRUE(child);
    // 32 lies just above the standard Linux signals 1 to 31, and 0 would make kill only probe for
    // existence. A refused number must leave the child running, since SIGUSR1 is expected to be
    // what ends it.
    for (int s : {0, 32, -1}) {
        auto r = child->forward_signal(s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), fmt::format("unsupported Unix signal {}", s));
    }
    ASSERT_TRUE(child->forward_signal(SIGUSR1));
    // sleep installs no handler for SIGUSR1, whose default action ends the process.
    EXPECT_EQ(child->wait()->signal(), SIGUSR1);
}

TEST(SupervisedChild, ASetsidGrandchildIsSignalledAfterTheRootExited) {
    become_subreaper();
    // setsid gives the sleep a session and group of its own, out of reach of a signal sent to the
    // root's group. In a shell without job control it does not lead a group beforehand, so it need
    // not fork and the echoed id stays that of the sleep. The shell then blocks in read until the
    // test writes a line.
    auto child = spawn_supervised(Command("sh")
                                      .args({"-c", "setsid sleep 301 & echo $!; read x"})
                                      .stdin_mode(Stdio::Piped)
                                      .stdout_mode(Stdio::Piped));
    ASSERT_TRUE(child) << child.error().display();
    std::uint32_t moved = read_pid(child->child().stdout_pipe().get());
    // The shell may echo the id before setsid has taken effect, so the test polls until the
    // process leads its own session.
    ASSERT_TRUE(eventually([&] { return ::getsid(static_cast<pid_t>(moved)) == static_cast<pid_t>(moved); }));
    ASSERT_TRUE(*child->has_live_processes());  // observed once while its parent lives

    // The newline completes read with status 0, which becomes the shell's exit code. Closing the
    // pipe instead would make read fail.
    ASSERT_EQ(::write(child->child().stdin_pipe().get(), "\n", 1), 1);
    EXPECT_TRUE(child->wait()->success());
    // The root is reaped by now, so the only process that can still count as live is the one that
    // moved to another session.
    EXPECT_TRUE(*child->has_live_processes());
    ASSERT_TRUE(child->terminate());
    int status = reap(static_cast<pid_t>(moved));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(*child->has_live_processes());
}

// Leaving the inner scope destroys the child object without terminate or wait, so whatever happens
// to the tree comes from the guard.
TEST(ChildProcessGuard, ReleasingKillsTheTreeUnlessDisarmed) {
    become_subreaper();
    for (bool disarmed : {false, true}) {
        // The ids are kept outside the scope because they are needed after the child object is
        // gone.
        std::uint32_t root = 0, member = 0;
        {
            // The closing wait keeps the shell alive alongside its background sleep, so both the
            // root and a member exist at release.
            auto child = spawn_supervised(
                Command("sh").args({"-c", "sleep 300 & echo $!; wait"}).stdout_mode(Stdio::Piped));
            ASSERT_TRUE(child) << child.error().display();
            root = static_cast<std::uint32_t>(child->id());
            member = read_pid(child->child().stdout_pipe().get());
            ASSERT_TRUE(*child->has_live_processes());
            if (disarmed) child->guard()->disarm();
            EXPECT_EQ(child->guard()->armed(), !disarmed);
        }
        if (disarmed) {
            // Disarming leaves the whole tree running, so the test has to end both processes
            // itself.
            EXPECT_TRUE(alive(member));
            EXPECT_TRUE(alive(root));
            kill_and_reap({member, root});
        } else {
            int status = reap(static_cast<pid_t>(member));
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            // That the root's status can still be collected here shows that the release killed it
            // without reaping it.
            status = reap(static_cast<pid_t>(root));
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
    }
}

TEST(SupervisedChild, ARootThatExecsAnotherProgramStaysSupervised) {
    become_subreaper();
    TempDir dir;
    // How npm installs a CLI, and a wrapper that ends in exec: the root's executable changes
    // after it was accepted, under the same id and start time.
    const std::string scripts[] = {"#!/usr/bin/env sh\nsleep 0.2\nexec sleep 30\n",
                                   "#!/bin/sh\nsleep 0.2\nexec sleep 30\n"};
    // The short sleep in each script leaves time for the root to be accepted as the interpreter
    // before exec replaces it. In the first script env is itself replaced by sh, so the executable
    // changes twice under one id.
    for (const auto& text : scripts) {
        for (bool released : {false, true}) {
            const auto script = dir.path() / "cli";
            write_text(script, text);
            ::chmod(script.c_str(), 0755);
            std::uint32_t pid = 0;
            {
                auto child = spawn_supervised(Command(script.string()));
                ASSERT_TRUE(child) << child.error().display();
                pid = static_cast<std::uint32_t>(child->id());
                // The script's first sleep runs as a child with an id of its own, so only the
                // final exec can make the root's id show this name.
                ASSERT_TRUE(eventually([&] {
                    auto s = process_snapshot(pid);
                    return s && s->executable.filename() == "sleep";
                })) << text;
                auto live = child->has_live_processes();
                ASSERT_TRUE(live) << live.error().display();
                EXPECT_TRUE(*live);
                if (!released) {
                    ASSERT_TRUE(child->terminate()) << text;
                    const auto ended = ending_signal(child->child());
                    EXPECT_EQ(ended, SIGTERM) << text;
                    // Disarmed only once the end was observed. If it was not, the guard stays
                    // armed and still kills the tree on release.
                    if (ended) child->guard()->disarm();
                }
            }
            if (released) {  // the guard killed the tree
                int status = reap(static_cast<pid_t>(pid));
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << text << status;
            }
        }
    }
}

TEST(ChildProcessGuard, MembersWhoseExecutableIsHiddenAreSignalledAndKilled) {
    become_subreaper();
    // Non-dumpable grandchildren (as ssh-agent is) in the root's group and in a session of their
    // own, still running after the root exited.
    for (const char* launch : {"\"$0\" 300 & read x", "setsid \"$0\" 300 & read x"}) {
        for (bool released : {false, true}) {
            std::uint32_t hidden = 0;
            {
                // The argument after the -c text becomes $0, so the shell starts the helper
                // through "$0". The script echoes nothing, so the id read below has to come from
                // the helper itself.
                auto child = spawn_supervised(Command("sh")
                                                  .args({"-c", launch, VELLORO_TEST_HIDDEN_PROCESS})
                                                  .stdin_mode(Stdio::Piped)
                                                  .stdout_mode(Stdio::Piped));
                ASSERT_TRUE(child) << child.error().display();
                hidden = read_pid(child->child().stdout_pipe().get());
                ASSERT_NE(hidden, 0u);
                ASSERT_TRUE(*child->has_live_processes());  // seen once while its parent lives
                ASSERT_EQ(::write(child->child().stdin_pipe().get(), "\n", 1), 1);
                auto exited = child->child().wait_for(std::chrono::seconds(5));
                // Three layers are checked: the wait did not fail, the shell ended within five
                // seconds, and it exited successfully.
                ASSERT_TRUE(exited && *exited && (*exited)->success());
                auto live = child->has_live_processes();
                ASSERT_TRUE(live) << live.error().display();
                EXPECT_TRUE(*live) << launch;
                // The live path expects SIGTERM from terminate; the released path below expects
                // SIGKILL from the guard.
                if (!released) {
                    ASSERT_TRUE(child->terminate()) << launch;
                    int status = reap(static_cast<pid_t>(hidden));
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << launch << status;
                    EXPECT_FALSE(*child->has_live_processes());
                }
            }
            if (released) {
                int status = reap(static_cast<pid_t>(hidden));
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << launch << status;
            }
        }
    }
}

TEST(ChildProcessGuard, FallsBackToTheMembersSeenLastWhenTheTreeCannotBeObserved) {
    become_subreaper();
    auto child = spawn_supervised(
        Command("sh").args({"-c", "setsid sleep 303 & echo $!; wait"}).stdout_mode(Stdio::Piped));
    ASSERT_TRUE(child) << child.error().display();
    const std::uint32_t moved = read_pid(child->child().stdout_pipe().get());
    ASSERT_TRUE(eventually([&] { return ::getsid(static_cast<pid_t>(moved)) == static_cast<pid_t>(moved); }));
    ASSERT_TRUE(*child->has_live_processes());
    {
        // Every reading now differs from the tree's by a whole second, so observing it fails; the
        // members seen last are still recognised as the same processes.
        MovedBootTime boot(1);
        auto live = child->has_live_processes();
        ASSERT_TRUE(live) << live.error().display();
        EXPECT_TRUE(*live);
        // Called while the boot time is still shifted, so the signals have to go to the remembered
        // members, including the one in another session.
        ASSERT_TRUE(child->terminate());
    }
    const auto ended = ending_signal(child->child());
    EXPECT_EQ(ended, SIGTERM);
    int status = reap(static_cast<pid_t>(moved));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    if (ended) child->guard()->disarm();  // reaped: its id may name another process by now
}
