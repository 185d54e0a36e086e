/*
 * Checks that signals reach only the process that was meant, even when its pid now belongs to
 * another one. The tests snapshot real children, shift the recorded start times to imitate reused
 * pids or a moved boot time, call the signalling functions, and read from the wait status which
 * signal ended each child. The group tests also use grandchildren, so they make the test process a
 * subreaper to be able to reap them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "process_support.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/signal.hpp"

using namespace velloro::platform;

namespace {

// Dereferences without a check, so the child must not have been reaped yet.
ProcessSnapshot snapshot_of(const Child& c) { return *process_snapshot(static_cast<std::uint32_t>(c.id())); }

ProcessInstance instance_of(const ProcessSnapshot& s) { return {s.started_at_micros, s.pid, s.parent_pid}; }

}  // namespace

TEST(SignalProcessIdentity, GoneIsDoneAndAnotherStartTimeIsRefused) {
    Child gone = start(Command("true"));
    auto gone_pid = static_cast<std::uint32_t>(gone.id());
    ASSERT_TRUE(gone.wait());
    // The child has been waited for, so its pid is free; a target that no longer exists counts as
    // success.
    EXPECT_TRUE(signal_process_identity({123, gone_pid, 1}, SIGKILL));

    Child sleeper = start(Command("sleep").arg("30"));
    auto real = snapshot_of(sleeper);
    // What an earlier process under the same id would look like.
    auto reused = instance_of(real);
    // 10,000 microseconds, a hundredth of a second, are enough to tell two processes under one pid
    // apart.
    reused.started_at_micros -= 10'000;
    auto r = signal_process_identity(reused, SIGKILL);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(PlatformError::Kind::Invalid));
    EXPECT_EQ(r.error().display(), fmt::format("PID {} was reused before signal delivery", real.pid));
    auto other = real;
    other.started_at_micros += 10'000;
    EXPECT_FALSE(terminate_process_instance(other, true));
    EXPECT_TRUE(terminate_process_group_instance(other, true));  // a leader of another start: nothing sent
    // The short wait gives a wrongly sent SIGKILL time to show before the child is declared
    // untouched.
    auto still = sleeper.wait_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "the process under the reused id was signalled";

    // 2147483648 is 2^31, one above the largest pid_t. Converted unchecked it would turn negative,
    // and kill() takes a negative pid as a process group.
    auto too_big = signal_process_identity({1, 2147483648u, 1}, SIGTERM);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().display(), "PID 2147483648 exceeds i32::MAX");

    // A signal not used before in this test: dying of SIGUSR1 proves that none of the earlier
    // SIGKILL calls got through.
    EXPECT_TRUE(signal_process_identity(instance_of(real), SIGUSR1));
    EXPECT_EQ(sleeper.wait()->signal(), SIGUSR1);
}

TEST(TerminateProcessInstance, ForcedSendsKillElseTerm) {
    for (bool forced : {false, true}) {
        Child sleeper = start(Command("sleep").arg("30"));
        ASSERT_TRUE(terminate_process_instance(snapshot_of(sleeper), forced));
        EXPECT_EQ(sleeper.wait()->signal(), forced ? SIGKILL : SIGTERM);
    }
}

TEST(TerminateProcessGroupInstance, SignalsTheGroupButNotOlderOrMovedProcesses) {
    become_subreaper();
    // Started before the leader, then moved into its group: a member with an older start time.
    Child older = start(Command("/usr/bin/python3")
                            .args({"-c", "import os,sys,time\n"
                                         "g=int(sys.stdin.readline()); os.setpgid(0,g); print('moved',flush=True)\n"
                                         "time.sleep(300)"})
                            .stdin_mode(Stdio::Piped)
                            .stdout_mode(Stdio::Piped));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a later clock tick for the leader
    Child leader = start(Command("sh")
                             .args({"-c", "sleep 300 & echo $!; wait"})
                             .stdout_mode(Stdio::Piped)
                             .process_group(ProcessGroupMode::NewGroup));
    std::uint32_t member = read_pid(leader.stdout_pipe().get());
    auto group = std::to_string(leader.id()) + "\n";
    // The newline matters, because the script's readline() waits for it before moving into the
    // group.
    ASSERT_EQ(::write(older.stdin_pipe().get(), group.data(), group.size()), static_cast<ssize_t>(group.size()));
    // The script prints this after setpgid() returns, so from here on the older process is in the
    // leader's group.
    ASSERT_EQ(read_line(older.stdout_pipe().get()), "moved");
    auto leader_snapshot = snapshot_of(leader);
    // Guards the premise of the test: with equal start times the older process would not be older
    // than the leader.
    ASSERT_LT(snapshot_of(older).started_at_micros, leader_snapshot.started_at_micros);

    // Not leading a group: nothing is sent.
    auto follower = snapshot_of(older);
    ASSERT_NE(follower.process_group, follower.pid);
    EXPECT_TRUE(terminate_process_group_instance(follower, true));
    EXPECT_TRUE(alive(follower.pid));

    ASSERT_TRUE(terminate_process_group_instance(leader_snapshot, false));
    EXPECT_EQ(leader.wait()->signal(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(member); }));
    // This process shares the leader's group but started before it, so it is spared. One signal to
    // the whole group would have hit it too.
    EXPECT_TRUE(alive(follower.pid));
    kill_and_reap({member});
    (void)older.kill();
    (void)older.wait();

    // Once the leader is gone, the call succeeds and sends nothing.
    EXPECT_TRUE(terminate_process_group_instance(leader_snapshot, true));
}

TEST(TerminateProcessGroupInstance, SignalsEveryMemberTheStatDataShows) {
    become_subreaper();
    // A member whose executable is hidden from an ordinary user, and a leader recorded by a
    // process that read a boot time one second later than this one reads now.
    for (std::int64_t recorded_later : {0, 1}) {
        Child leader = start(Command("sh")
                                 .args({"-c", "\"$0\" 300 & wait", VELLORO_TEST_HIDDEN_PROCESS})
                                 .stdout_mode(Stdio::Piped)
                                 .process_group(ProcessGroupMode::NewGroup));
        const std::uint32_t member = read_pid(leader.stdout_pipe().get());
        ASSERT_NE(member, 0u);
        auto recorded = snapshot_of(leader);
        // The second round records a start 1,000,000 microseconds later than the live one, and the
        // leader must still be recognised.
        recorded.started_at_micros += static_cast<std::uint64_t>(recorded_later) * 1'000'000;
        ASSERT_TRUE(terminate_process_group_instance(recorded, false));
        EXPECT_EQ(ending_signal(leader), SIGTERM) << recorded_later;
        (void)leader.kill();
        (void)leader.wait();
        // The leader has been reaped by now, so the member is an orphan of the test process, which
        // can collect its status and see that SIGTERM reached it directly.
        int status = reap(static_cast<pid_t>(member));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << recorded_later << " " << status;
    }
}
