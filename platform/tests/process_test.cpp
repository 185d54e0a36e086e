/*
 * Checks process inspection against live children, the test process itself and made-up tables.
 * Children are started, looked up by id through snapshots, identities or check_process, and
 * compared with what /proc, the system calls or an earlier reading say. An id stays bound to its
 * child until the child is waited for, so each test chooses with care whether it looks before or
 * after reaping. Start times combine the boot time with clock ticks, which is why several tests
 * vary the boot time or shift a recorded start by whole seconds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "velloro/platform/command.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/utf8.hpp"
#include "process_support.hpp"
#include "test_support.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;

namespace {

// The value at which the start time arithmetic stops instead of wrapping round.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Wall clock time in the unit of started_at_micros, used as an upper bound for start times just
// read.
std::uint64_t now_micros() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<std::uint64_t>(tv.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(tv.tv_usec);
}

// Polls for about five seconds. The state letter follows the last ")", since the command name
// before it may contain brackets itself: "12 (true) Z" matches. The caller must not have reaped
// the child, or there is no stat entry left to read.
bool eventually_zombie(std::uint32_t pid) {
    for (int i = 0; i < 5000; ++i) {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        if (const auto close = stat.rfind(')'); close != std::string::npos && stat.compare(close, 3, ") Z") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Kills and reaps the child on leaving the scope, so a failed ASSERT leaves no sleeping process
// behind. Until then the child is not waited for, so its id cannot pass to another process.
struct Running {
    Child child;
    explicit Running(const Command& c) : child(start(c)) {}
    ~Running() {
        (void)child.kill();
        (void)child.wait();
    }
    std::uint32_t pid() { return static_cast<std::uint32_t>(child.id()); }
};

}  // namespace

TEST(StartTime, FormulaSaturates) {
    // 12,345 ticks at 100 Hz are 123.45 s, added to the boot time in microseconds; 7 ticks at 3 Hz
    // are cut to 2.333333 s. The largest boot time that fits, 18,446,744,073,709 s, leaves room
    // for 551,615 more microseconds, so 56 ticks, or 560,000, reach the maximum. Huge tick counts
    // must not wrap during the multiplication either.
    const struct {
        std::uint64_t btime, ticks, hz, micros;
    } cases[] = {
        {1'700'000'000, 0, 100, 1'700'000'000'000'000},
        {1'700'000'000, 12'345, 100, 1'700'000'123'450'000},
        {1'700'000'000, 7, 3, 1'700'000'002'333'333},
        {18'446'744'073'709, 0, 100, 18'446'744'073'709'000'000u},
        {18'446'744'073'710, 0, 100, max_u64},
        {18'446'744'073'709, 56, 100, max_u64},
        {0, max_u64, 100, max_u64},
        {max_u64, max_u64, 1, max_u64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(started_at_micros_from_ticks(c.btime, c.ticks, c.hz), c.micros) << c.btime << " " << c.ticks;
    // The boundary to the microsecond: 551,615 lands on the maximum exactly, one more is clamped
    // to it, and one less must still give the exact sum.
    EXPECT_EQ(saturating_micros(18'446'744'073'709, 551'615), max_u64);
    EXPECT_EQ(saturating_micros(18'446'744'073'709, 551'616), max_u64);
    EXPECT_EQ(saturating_micros(18'446'744'073'709, 551'614), max_u64 - 1);
    EXPECT_EQ(saturating_micros(max_u64, 0), max_u64);
}

TEST(StartTime, TheClocksGiveTheBootTimeOfProcStat) {
    const auto listed = linux_proc::boot_time_from_proc_stat();
    ASSERT_TRUE(listed);
    // A reading that cannot tell the second comes once in many millions; a few tries get one.
    std::optional<std::uint64_t> clocks;
    for (int i = 0; i < 5 && !clocks; ++i) clocks = linux_proc::boot_time_from_clocks();
    ASSERT_TRUE(clocks);
    EXPECT_EQ(*clocks, *listed);
    // No boot time is supplied by hand here, so the value used for start times has to agree with
    // the listed one.
    EXPECT_EQ(linux_proc::boot_time_seconds(), *listed);
}

TEST(ProcessSnapshot, OwnProcessAndAChild) {
    auto self = process_snapshot(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self) << self.error().display();
    EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(self->process_group, static_cast<std::uint32_t>(::getpgrp()));
    EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe"));
    // Only a bound is possible, as the test has no independent record of when it was started.
    EXPECT_LE(self->started_at_micros, now_micros());
    // Its own and its parent's ids are read without the thread check.
    auto parent = process_identity(self->parent_pid);
    ASSERT_TRUE(parent) << parent.error().display();
    EXPECT_EQ(parent->pid, self->parent_pid);
    EXPECT_LE(parent->started_at_micros, self->started_at_micros);

    // A new group makes the child its own leader, so its group id must equal its pid; an inherited
    // group would not show whether the field is read for the right process.
    Running sleeper(Command("sleep").arg("30").process_group(ProcessGroupMode::NewGroup));
    auto child = unix_process_snapshot(sleeper.pid());
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(child->parent_pid, self->pid);
    EXPECT_EQ(child->process_group, sleeper.pid());
    EXPECT_EQ(child->executable, fs::canonical("/bin/sleep"));
    EXPECT_GE(child->started_at_micros, self->started_at_micros);
    EXPECT_LE(child->started_at_micros, now_micros() + 20'000);  // one clock tick of rounding

    auto identity = process_identity(sleeper.pid());
    ASSERT_TRUE(identity);
    // Compares start time, pid and parent together, so the short identity and the full snapshot
    // must agree on all three.
    EXPECT_EQ(*identity, (ProcessInstance{child->started_at_micros, child->pid, child->parent_pid}));
    EXPECT_TRUE(process_exists(static_cast<std::int32_t>(sleeper.pid())));

    auto all = process_snapshots();
    ASSERT_TRUE(all) << all.error().display();
    // The search uses whole-snapshot equality: the listing must give the same executable, start
    // time, parent and group as the single lookup, not merely contain the pid.
    EXPECT_NE(std::find(all->begin(), all->end(), *child), all->end());
    EXPECT_NE(std::find(all->begin(), all->end(), *self), all->end());
}

TEST(ProcessSnapshot, RefusesIdsThatNameNoProcess) {
    // 2147483648 is the first value beyond a signed 32-bit id, and 4294967295 would turn into -1
    // if it were simply converted. Both must be refused by range, with the original number in the
    // message.
    for (std::uint32_t pid : {2147483648u, 4294967295u}) {
        for (auto r : {process_snapshot(pid), unix_process_snapshot(pid)}) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(PlatformError::Kind::Invalid));
            EXPECT_EQ(r.error().display(), fmt::format("PID {} exceeds i32::MAX", pid));
        }
        EXPECT_EQ(process_identity(pid).error().display(), fmt::format("PID {} exceeds i32::MAX", pid));
    }
    // Negative numbers mean process groups, or every process, to kill(), so they must not be
    // reported as an existing process.
    EXPECT_FALSE(process_exists(-1));
    EXPECT_FALSE(process_exists(std::numeric_limits<std::int32_t>::min()));

    auto gone = Command("true").spawn();
    ASSERT_TRUE(gone);
    auto pid = static_cast<std::uint32_t>(gone->id());
    // Reaped before the lookup, because an unreaped child would still have its /proc entry and
    // would not count as missing.
    ASSERT_TRUE(gone->wait());
    auto r = process_snapshot(pid);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(r.error().display(),
              fmt::format("cannot inspect PID {}: return code = -1, errno = 2, message = 'No such file or directory'",
                          pid));
    EXPECT_FALSE(process_exists(static_cast<std::int32_t>(pid)));

    // Threads have /proc entries of their own, but are no processes.
    std::atomic<pid_t> tid{0};
    // Keeps the thread alive during the lookups: once it had ended, its /proc entry would be gone
    // and the refusals would prove nothing about threads.
    std::atomic<bool> stop{false};
    std::thread t([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!tid) std::this_thread::yield();
    auto thread = static_cast<std::uint32_t>(tid.load());
    auto as_process = process_snapshot(thread);
    EXPECT_FALSE(process_exists(tid));
    EXPECT_FALSE(process_identity(thread));
    // The thread is stopped and joined before the ASSERT below, since returning with a joinable
    // std::thread would terminate the program.
    stop = true;
    t.join();
    ASSERT_FALSE(as_process);
    EXPECT_TRUE(as_process.error().display().starts_with(fmt::format("cannot inspect PID {}: ", thread)));
}

TEST(ProcessSnapshot, UnusualNamesAndReplacedExecutables) {
    TempDir dir;
    // A command name with ") (" in it: the fields are read after the last ")".
    auto odd = dir.path() / "a) 1 (2";
    fs::copy_file("/bin/sleep", odd);
    auto doomed = dir.path() / "replaced";
    fs::copy_file("/bin/sleep", doomed);
    Running named(Command(odd.string()).arg("30"));
    Running deleted(Command(doomed.string()).arg("30"));
    // Once the file is removed, Linux shows the link as the path with " (deleted)" appended; the
    // snapshot is expected to give the plain path.
    fs::remove(doomed);

    auto a = process_snapshot(named.pid());
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(a->process_group, static_cast<std::uint32_t>(::getpgrp()));
    EXPECT_EQ(a->executable, fs::canonical(odd));

    auto d = process_snapshot(deleted.pid());
    ASSERT_TRUE(d) << d.error().display();
    // Only the directory is made canonical, because fs::canonical fails on a file that no longer
    // exists.
    EXPECT_EQ(d->executable, fs::canonical(dir.path()) / "replaced");

    // A name that is not UTF-8 is refused, at the index where the path stops being valid.
    const std::string prefix = (fs::canonical(dir.path()) / "ab").string();
    // E2 82 begins a three-byte sequence that "c" cannot complete, so the valid part ends at
    // prefix.size(), before both bytes. "cd" is a separate literal because those letters would
    // otherwise be read as part of the hex escape.
    auto bad = fs::path(prefix + "\xE2\x82" + "cd");
    fs::copy_file("/bin/sleep", bad);
    Running unnamed(Command(bad.string()).arg("30"));
    auto u = process_snapshot(unnamed.pid());
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().display(),
              fmt::format("cannot resolve PID {} executable: Invalid UTF-8 sequence: invalid utf-8 sequence from index {}",
                          unnamed.pid(), prefix.size()));
}

TEST(ValidUtf8Prefix, EndsWhereTheFirstInvalidOrIncompleteSequenceStarts) {
    // The result is a byte count, not a character count: the euro sign takes 3 bytes and " euro"
    // 5, giving 8. In the last case a four-byte character and "!" are valid, and the stray
    // continuation byte sits at index 5.
    const struct {
        std::string_view bytes;
        std::size_t valid;
    } cases[] = {
        {"", 0},
        {"plain", 5},
        {"\xE2\x82\xAC euro", 8},
        {"ab\xFF", 2},
        {"a\xE2\x82", 1},            // cut short at the end
        {"a\xE2\x82z", 1},           // cut short before another character
        {"\xC0\x80", 0},             // overlong
        {"x\xED\xA0\x80", 1},        // a surrogate
        {"\xF4\x90\x80\x80", 0},     // beyond U+10FFFF
        {"\xF0\x9F\x98\x80!\x80", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid) << c.bytes;
        // A text is valid exactly when its valid prefix covers all of it, which makes the empty
        // text valid.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid == c.bytes.size()) << c.bytes;
    }
}

TEST(CurrentExecutable, IsWhatTheProcessTableShowsForThisProcess) {
    // The path is held against both the snapshot and the kernel's own link, so the two ways of
    // finding it cannot drift apart unnoticed.
    auto exe = current_executable();
    ASSERT_TRUE(exe) << exe.error().display();
    auto self = process_snapshot(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(*exe, self->executable);
    EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
}

TEST(CheckProcess, SameGoneOrReusedInEitherView) {
    using Outcome = ProcessCheck::Outcome;
    Running sleeper(Command("sleep").arg("30"));
    auto seen = unix_process_snapshot(sleeper.pid());
    ASSERT_TRUE(seen);
    // Started and waited for up front, so that its id stands for a process that has gone by the
    // time the table is used.
    auto gone = start(Command("true"));
    const auto gone_pid = static_cast<std::uint32_t>(gone.id());
    ASSERT_TRUE(gone.wait());

    // Start times match when they differ by whole seconds, as the boot time is read in seconds. So
    // 3,000,000 less or 1,000,000 more is the same process, while 1 more, or 1,010,000 with its
    // remainder of 10,000, means the id was reused. Without a recorded start, existence alone is
    // enough.
    const struct {
        std::uint32_t pid;
        std::optional<std::uint64_t> started;
        Outcome outcome;
    } cases[] = {
        {seen->pid, seen->started_at_micros, Outcome::Same},
        {seen->pid, std::nullopt, Outcome::Same},
        {seen->pid, seen->started_at_micros + 1, Outcome::Reused},
        // Computed by a process that read another boot time: whole seconds apart.
        {seen->pid, seen->started_at_micros - 3'000'000, Outcome::Same},
        {seen->pid, seen->started_at_micros + 1'000'000, Outcome::Same},
        {seen->pid, seen->started_at_micros + 1'010'000, Outcome::Reused},
        {gone_pid, std::nullopt, Outcome::Gone},
    };
    for (auto view : {ProcessView::Stat, ProcessView::Snapshot})
        for (const auto& c : cases) {
            auto r = check_process(c.pid, c.started, view);
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->outcome, c.outcome) << c.pid;
            EXPECT_EQ(r->same(), c.outcome == Outcome::Same);
            // A process that has gone has no current reading to compare.
            if (c.outcome == Outcome::Gone) continue;
            ASSERT_TRUE(r->now);
            EXPECT_EQ(r->now->started_at_micros, seen->started_at_micros);
            EXPECT_EQ(r->now->parent_pid, seen->parent_pid);
            EXPECT_EQ(r->now->process_group, seen->process_group);
            // The stat view leaves the executable empty, so callers that need the path must ask
            // for the snapshot view.
            EXPECT_EQ(r->now->executable, view == ProcessView::Snapshot ? seen->executable : fs::path());
        }

    // An id out of range is an error, not the outcome Gone, so a bad argument cannot pass for an
    // ended process.
    auto invalid = check_process(2147483648u, std::nullopt);
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().is(PlatformError::Kind::Invalid));
}

TEST(CheckProcess, AZombieLivesInTheStatViewOnly) {
    auto child = start(Command("true"));
    const auto pid = static_cast<std::uint32_t>(child.id());
    // Not reaped yet: the process stays a zombie, which has no executable to read.
    ASSERT_TRUE(eventually_zombie(pid));
    auto started = process_identity(pid);
    ASSERT_TRUE(started);
    // Both views are taken before the wait below, which removes the zombie. The stat entry still
    // has its start time, so that view says Same, while the snapshot view counts the process as
    // Gone.
    auto stat = check_process(pid, started->started_at_micros, ProcessView::Stat);
    auto snapshot = check_process(pid, started->started_at_micros, ProcessView::Snapshot);
    ASSERT_TRUE(child.wait());
    ASSERT_TRUE(stat && snapshot);
    EXPECT_EQ(stat->outcome, ProcessCheck::Outcome::Same);
    EXPECT_EQ(snapshot->outcome, ProcessCheck::Outcome::Gone);
}

TEST(ProcessSnapshot, ListingSkipsProcessesThatExitMeanwhile) {
    std::vector<Child> quick;
    // The vector is complete before the reaper walks it, so no element moves while the other
    // thread uses it.
    for (int i = 0; i < 20; ++i) quick.push_back(start(Command("true")));
    std::thread reaper([&] {
        for (auto& c : quick) (void)c.wait();
    });
    // Each listing races with the reaper: a process may vanish between being found in /proc and
    // being read. Such an entry has to be left out without failing the whole listing.
    for (int i = 0; i < 5; ++i) {
        auto all = process_snapshots();
        ASSERT_TRUE(all) << all.error().display();
        EXPECT_FALSE(all->empty());
    }
    reaper.join();
}

TEST(DescendantSnapshots, FollowsParentLinksInAnyOrder) {
    // Fills only what the search needs to differ, pid and parent; the executable and start time
    // are the same throughout, and each process leads its own group.
    auto snap = [](std::uint32_t pid, std::uint32_t parent) {
        return ProcessSnapshot{"/bin/x", 1, pid, parent, pid};
    };
    // 30 stands before its parent 20, so a single pass that knows only 10 would miss it. The chain
    // is 10 to 20 to 30 to 50; 40 hangs from 99 and stays out, and so does the root 10 itself.
    std::vector<ProcessSnapshot> table = {snap(30, 20), snap(20, 10), snap(40, 99), snap(10, 1), snap(50, 30)};
    auto found = descendant_snapshots({10}, table);
    std::vector<std::uint32_t> ids;
    for (const auto& s : found) ids.push_back(s.pid);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{20, 30, 50}));
    EXPECT_TRUE(descendant_snapshots({}, table).empty());
    // Roots need not be in the table: 99 brings in 40, and 1 brings in 10 with its three
    // descendants, five in all.
    EXPECT_EQ(descendant_snapshots({99, 1}, table).size(), 5u);
}

TEST(CheckProcess, AHiddenExecutableLeavesTheProcessThere) {
    // Non-dumpable, as ssh-agent makes itself: an ordinary user reads its stat but not its exe.
    Child hidden = start(hidden_process());
    // Waiting for the printed id is also the synchronisation: the process prints it only after it
    // has hidden itself, so the checks below cannot come too early.
    const std::uint32_t pid = read_pid(hidden.stdout_pipe().get());
    ASSERT_EQ(pid, static_cast<std::uint32_t>(hidden.id()));
    EXPECT_TRUE(process_exists(static_cast<std::int32_t>(pid)));
    auto check = check_process(pid, std::nullopt, ProcessView::Snapshot);
    ASSERT_TRUE(check) << check.error().display();
    ASSERT_TRUE(check->same());
    // An unreadable executable must give an empty path with the outcome still Same; treating it as
    // Gone would declare a running process dead. Root can read the path, so the expected value
    // depends on the user.
    EXPECT_EQ(check->now->executable, hidden_process_as_shown());
    auto all = process_snapshots();
    ASSERT_TRUE(all);
    auto listed = std::find_if(all->begin(), all->end(), [&](const auto& p) { return p.pid == pid; });
    ASSERT_NE(listed, all->end());
    EXPECT_EQ(listed->executable, hidden_process_as_shown());
    EXPECT_TRUE(same_reading(*listed, *check->now));
    (void)hidden.kill();
    (void)hidden.wait();
    // False only because the child has been waited for as well as killed; as a zombie it would
    // still have an entry.
    EXPECT_FALSE(process_exists(static_cast<std::int32_t>(pid)));
}

TEST(CheckProcess, ARecordTakenBeforeTheBootTimeMovedStillNamesItsProcess) {
    Running sleeper(Command("sleep").arg("30"));
    auto record = unix_process_snapshot(sleeper.pid());
    ASSERT_TRUE(record);
    // As processes that started after the clock was stepped back 2 s, or forward 5 s, see it.
    for (std::int64_t moved : {-2, 5}) {
        // Lives for one round, and its destructor takes the supplied boot time away again, so the
        // second shift does not add to the first.
        MovedBootTime boot(moved);
        auto now = unix_process_snapshot(sleeper.pid());
        ASSERT_TRUE(now);
        // For -2 the product is converted to unsigned and wraps, which makes the addition a
        // subtraction of 2,000,000.
        EXPECT_EQ(now->started_at_micros, record->started_at_micros + moved * 1'000'000);
        // The two comparisons differ on purpose: same_process accepts a shift by whole seconds,
        // while same_reading wants the start times to be equal.
        EXPECT_TRUE(same_process(*now, *record));
        EXPECT_FALSE(same_reading(*now, *record));
        auto check = check_process(record->pid, record->started_at_micros);
        ASSERT_TRUE(check);
        EXPECT_TRUE(check->same()) << moved;
        // 20,000 microseconds on top of the shift leave a remainder that no whole number of
        // seconds explains, so tolerance for a moved clock must not hide a reused id.
        auto other = check_process(record->pid, record->started_at_micros + 20'000);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->outcome, ProcessCheck::Outcome::Reused) << moved;
    }
    // With no boot time supplied any more, the reading must be back at the recorded value, so
    // nothing from the loop leaks into later tests.
    EXPECT_EQ(unix_process_snapshot(sleeper.pid())->started_at_micros, record->started_at_micros);
}
