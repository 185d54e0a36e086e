/*
 * Runs ObservedProcessTree against real shells and sleeps, and checks the record files that take
 * an independent group leader out of a tree. A test starts a shell, reads the pids it prints,
 * builds a tree from a snapshot of the root and calls observe(), in several tests repeatedly on
 * one object, because a tree keeps its members between calls. Tests whose grandchildren outlive a
 * shell first make the test process a subreaper, so that orphans become its children and can be
 * reaped. The record tests also share HOME, which must be set before the record directory is
 * looked up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "process_support.hpp"
#include "test_support.hpp"
#include "velloro/platform/independent_service.hpp"
#include "velloro/platform/process_tree.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;
namespace is = velloro::platform::independent_service;

namespace {

// Keeps the order of the list, so comparing the result with a literal vector checks the order of
// the processes as well as which ones are there.
std::vector<std::uint32_t> ids(const std::vector<ProcessSnapshot>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& s : list) out.push_back(s.pid);
    return out;
}

bool has(const std::vector<std::uint32_t>& list, std::uint32_t pid) {
    return std::find(list.begin(), list.end(), pid) != list.end();
}

// A failed lookup marks the test as failed but does not stop it: the caller goes on with a
// default-constructed snapshot.
ProcessSnapshot snapshot(std::uint32_t pid) {
    auto s = process_snapshot(pid);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : ProcessSnapshot{};
}

// Leaves the start bound unset, in which case the tree takes the root's own start time as its
// minimum. Pass a bound to the factory directly when older group members must count.
ObservedProcessTree tree_of(std::uint32_t root, std::optional<std::uint32_t> group) {
    return ObservedProcessTree::new_with_process_group(snapshot(root), group, std::nullopt);
}

// A supervised-looking tree under a new group: R runs X (its own session, with child Z) and Y.
struct IndependentTree {
    Child root;
    std::uint32_t r = 0, x = 0, y = 0, z = 0;
    // The outer and inner shells print at the same time, so the three lines can arrive in any
    // order and are filed by their first letter. setsid runs in a background job that leads no
    // group, so it does not fork, and the pid printed for x is the one that becomes the session
    // leader.
    IndependentTree()
        : root(start(Command("sh")
                         .args({"-c",
                                "setsid sh -c 'sleep 302 & echo z $!; wait' & echo x $!; "
                                "sleep 300 & echo y $!; wait"})
                         .stdout_mode(Stdio::Piped)
                         .process_group(ProcessGroupMode::NewGroup))) {
        r = static_cast<std::uint32_t>(root.id());
        std::map<char, std::uint32_t> seen;
        for (int i = 0; i < 3; ++i) {
            std::string line = read_line(root.stdout_pipe().get());
            // For the line "x 4711", line[0] is 'x' and substr(2) is "4711". A line too short to
            // hold a pid is skipped, which leaves that pid 0 for the check below to catch.
            if (line.size() > 2) seen[line[0]] = static_cast<std::uint32_t>(std::stoul(line.substr(2)));
        }
        x = seen['x'], y = seen['y'], z = seen['z'];
        EXPECT_TRUE(x && y && z);
        // Leading a session means that x also leads its own process group, the condition under
        // which a record for it takes effect.
        EXPECT_TRUE(eventually([&] { return ::getsid(static_cast<pid_t>(x)) == static_cast<pid_t>(x); }));
    }
    // The root goes first, so that x and y are orphaned to the test process. This needs the test
    // to have called become_subreaper() before the tree was built.
    ~IndependentTree() {
        (void)root.kill();
        (void)root.wait();
        kill_and_reap({z, x, y});
    }
};

class RecordsTest : public ::testing::Test {
protected:
    // HOME has to name the temporary directory before is::directory() is called, because that
    // lookup has no result without it. Becoming a subreaper here covers the IndependentTree that
    // each test body builds later.
    void SetUp() override {
        become_subreaper();
        ::setenv("HOME", home.path().c_str(), 1);
        dir = *is::directory();
        fs::create_directories(dir);
    }
    void TearDown() override { ::unsetenv("HOME"); }

    // With no text given, writes a valid record for the pid and start time. It names /bin/sleep
    // even for x, which runs sh, so the tests count on the executable not being compared with the
    // process. The explicit chmod makes the mode independent of the umask.
    fs::path write_record(std::uint32_t pid, std::uint64_t started, std::string text = {}, mode_t mode = 0600) {
        auto path = dir / is::file_name(pid, started);
        if (text.empty()) text = is::encode({pid, started, "/bin/sleep"});
        write_text(path, text);
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::uint64_t started(std::uint32_t pid) { return snapshot(pid).started_at_micros; }

    TempDir home;
    fs::path dir;
};

}  // namespace

TEST(ObservedProcessTree, KeepsAnObservedProcessAfterItsParentExits) {
    become_subreaper();
    // The shell blocks in "read x" until a newline arrives on its stdin, so the test decides when
    // the parent exits.
    Child root = start(Command("sh")
                           .args({"-c", "sleep 300 & echo $!; read x"})
                           .stdin_mode(Stdio::Piped)
                           .stdout_mode(Stdio::Piped));
    auto r = static_cast<std::uint32_t>(root.id());
    std::uint32_t g = read_pid(root.stdout_pipe().get());
    auto tree = tree_of(r, std::nullopt);
    auto first = tree.observe();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(ids(*first), (std::vector<std::uint32_t>{r, g}));

    ASSERT_EQ(::write(root.stdin_pipe().get(), "\n", 1), 1);
    ASSERT_TRUE(root.wait());
    // Reparenting is waited for so that the next observe() can no longer reach g through its
    // parent r, only through what the tree remembers.
    ASSERT_TRUE(eventually([&] { return snapshot(g).parent_pid == static_cast<std::uint32_t>(::getpid()); }));
    auto later = tree.observe();
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_EQ(ids(*later), (std::vector<std::uint32_t>{g}));
    EXPECT_EQ(ids(tree.members()), (std::vector<std::uint32_t>{r, g}));  // the root stays a member

    kill_and_reap({g});
    // With both members gone, observing succeeds with an empty list; an exited root is not an
    // error.
    auto none = tree.observe();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ObservedProcessTree, RefusesAReusedRootButKeepsOneThatRunsAnotherProgram) {
    Child sleeper = start(Command("sleep").arg("30"));
    auto real = snapshot(static_cast<std::uint32_t>(sleeper.id()));
    auto reused = real;
    // The same pid with a start time one second earlier stands for a previous process whose id the
    // sleeper has since been given.
    reused.started_at_micros -= 1'000'000;
    auto tree = ObservedProcessTree::new_with_process_group(reused, std::nullopt, std::nullopt);
    auto r = tree.observe();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(PlatformError::Kind::Invalid));
    EXPECT_EQ(r.error().display(), fmt::format("PID {} was reused while observing the process tree", real.pid));
    // The refused observation leaves the members as they were: still the snapshot that was passed
    // in, not the live process.
    EXPECT_EQ(tree.members(), std::vector<ProcessSnapshot>{reused});

    // Same id, same start time, another executable: the root exec'd, and is still the root.
    auto before_exec = real;
    before_exec.executable = "/usr/bin/env";
    auto execed = ObservedProcessTree::new_with_process_group(before_exec, std::nullopt, std::nullopt);
    auto live = execed.observe();
    ASSERT_TRUE(live) << live.error().display();
    // The result carries the live snapshot with its current executable, not the one the tree was
    // built from.
    EXPECT_EQ(*live, std::vector<ProcessSnapshot>{real});
    (void)sleeper.kill();
    (void)sleeper.wait();
}

TEST(ObservedProcessTree, AMemberWhoseExecutableIsHiddenBelongsToTheTree) {
    become_subreaper();
    // A grandchild in the root's group, and one in a session of its own.
    Child root = start(Command("sh")
                           .args({"-c", "\"$0\" 300 & setsid \"$0\" 300 & wait", VELLORO_TEST_HIDDEN_PROCESS})
                           .stdout_mode(Stdio::Piped)
                           .process_group(ProcessGroupMode::NewGroup));
    const auto r = static_cast<std::uint32_t>(root.id());
    // The script's $0 is the hidden program, which prints its own pid. The two copies race, so a
    // may be either of them, and the checks below treat both alike.
    const std::uint32_t a = read_pid(root.stdout_pipe().get());
    const std::uint32_t b = read_pid(root.stdout_pipe().get());
    ASSERT_TRUE(a && b);
    auto tree = tree_of(r, r);
    auto live = tree.observe();
    ASSERT_TRUE(live) << live.error().display();
    // The shell and both copies. The one under setsid has left group r, so it can only be found by
    // descent from the root.
    EXPECT_EQ(ids(*live).size(), 3u);
    for (auto pid : {a, b}) {
        auto m = std::find_if(live->begin(), live->end(), [&](const auto& s) { return s.pid == pid; });
        ASSERT_NE(m, live->end()) << pid;
        EXPECT_EQ(m->executable, hidden_process_as_shown());
    }
    (void)root.kill();
    (void)root.wait();
    kill_and_reap({a, b});
}

TEST(ObservedProcessTree, GroupMembersCountFromTheStartBound) {
    become_subreaper();
    // Three group members started 100 ms apart (start times have clock-tick resolution).
    Child shell = start(Command("sh")
                            .args({"-c", "sleep 300 & echo $!; sleep 0.1; sleep 301 & echo $!; sleep 0.1; "
                                         "sleep 302 & echo $!; wait"})
                            .stdout_mode(Stdio::Piped)
                            .process_group(ProcessGroupMode::NewGroup));
    auto s = static_cast<std::uint32_t>(shell.id());
    std::uint32_t a = read_pid(shell.stdout_pipe().get());
    std::uint32_t b = read_pid(shell.stdout_pipe().get());
    std::uint32_t c = read_pid(shell.stdout_pipe().get());
    ASSERT_TRUE(a && b && c);

    // Rooted at b but given the shell's group, so the start bound alone decides which other group
    // members count.
    auto tree = tree_of(b, s);
    EXPECT_EQ(tree.minimum_started_at_micros(), tree.root().started_at_micros);
    auto live = tree.observe();
    ASSERT_TRUE(live) << live.error().display();
    // c descends from no member but joined the group later; a and the shell are older than b.
    EXPECT_EQ(ids(*live), (std::vector<std::uint32_t>{b, c}));

    // A bound of 0 lets in every group member, whatever its age. The short sleeps between the
    // echoes have ended by now, because the shell waits for each before it goes on, so exactly
    // four processes remain.
    auto everything = ObservedProcessTree::new_with_process_group(snapshot(s), s, 0);
    auto all = everything.observe();
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(*all), (std::vector<std::uint32_t>{s, a, b, c}));

    (void)shell.kill();
    (void)shell.wait();
    kill_and_reap({a, b, c});
}

TEST_F(RecordsTest, AnIndependentGroupLeaderLeavesTheTreeWithItsDescendants) {
    IndependentTree t;
    auto tree = tree_of(t.r, t.r);
    auto before = tree.observe();
    ASSERT_TRUE(before) << before.error().display();
    auto seen = ids(*before);
    for (auto pid : {t.r, t.x, t.y, t.z}) EXPECT_TRUE(has(seen, pid)) << pid;

    write_record(t.r, started(t.r));  // the root itself: ignored
    write_record(t.y, started(t.y));  // does not lead its own group: excludes nothing
    auto x_record = write_record(t.x, started(t.x));
    auto after = tree.observe();
    ASSERT_TRUE(after) << after.error().display();
    // z has no record of its own; it goes because it is reached through x. Both were members after
    // the first observation, so a new record also removes processes the tree already knew.
    EXPECT_EQ(ids(*after), (std::vector<std::uint32_t>{t.r, t.y}));
    EXPECT_FALSE(has(ids(tree.members()), t.x));
    EXPECT_FALSE(has(ids(tree.members()), t.z));
    EXPECT_TRUE(fs::exists(x_record));

    // Once the record is withdrawn, the live process is found again through its parent.
    fs::remove(x_record);
    auto again = tree.observe();
    ASSERT_TRUE(again);
    EXPECT_TRUE(has(ids(*again), t.x));
    EXPECT_TRUE(has(ids(*again), t.z));
}

TEST_F(RecordsTest, StaleRecordsAreDeletedAndUntrustedOnesLeftAlone) {
    IndependentTree t;
    Child gone = start(Command("true"));
    auto gone_pid = static_cast<std::uint32_t>(gone.id());
    ASSERT_TRUE(gone.wait());
    auto exited = write_record(gone_pid, 1234);
    // One microsecond off is enough for the record to describe another process under y's pid,
    // which makes it stale.
    auto replaced = write_record(t.y, started(t.y) + 1);
    auto tree = tree_of(t.r, t.r);
    // Deleting stale records is a side effect of observing, so the files must be checked after
    // this call.
    ASSERT_TRUE(tree.observe());
    EXPECT_FALSE(fs::exists(exited));
    EXPECT_FALSE(fs::exists(replaced));

    std::uint64_t x_start = started(t.x);
    std::string valid = is::encode({t.x, x_start, "/bin/sh"});
    TempDir elsewhere;
    auto target = elsewhere.path() / "record.json";
    write_text(target, valid);
    ::chmod(target.c_str(), 0600);
    // Each case puts a flawed record at the same path, the one for x, and expects it to be neither
    // obeyed nor deleted. The files are made lazily in the loop, so one case never sees another's
    // file.
    const struct {
        std::string name;
        std::function<fs::path()> make;
    } cases[] = {
        {"mode 0644", [&] { return write_record(t.x, x_start, valid, 0644); }},
        {"mode 0620", [&] { return write_record(t.x, x_start, valid, 0620); }},
        {"4097 bytes", [&] { return write_record(t.x, x_start, valid + std::string(4097 - valid.size(), ' ')); }},
        {"repeated key", [&] { return write_record(t.x, x_start, fmt::format(R"({{"pid":{0},"pid":{0},"started_at_micros":{1},"executable":"x"}})", t.x, x_start)); }},
        {"symlink", [&] {
             // The target is a valid record with mode 0600, so the link itself is the only reason
             // left to ignore it.
             auto link = dir / is::file_name(t.x, x_start);
             fs::create_symlink(target, link);
             return link;
         }},
        {"directory", [&] {
             auto d = dir / is::file_name(t.x, x_start);
             fs::create_directory(d);
             ::chmod(d.c_str(), 0700);
             return d;
         }},
        {"other owner", [&] {
             auto p = write_record(t.x, x_start, valid);
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
             return p;
         }},
    };
    for (const auto& c : cases) {
        // Changing the owner takes root. For another user the file would stay a valid record and
        // exclude x, so the case is skipped.
        if (c.name == "other owner" && ::geteuid() != 0) continue;
        auto path = c.make();
        auto live = tree.observe();
        ASSERT_TRUE(live) << c.name;
        EXPECT_TRUE(has(ids(*live), t.x)) << c.name;
        // symlink_status does not follow links, so the symlink case checks the link and not its
        // target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
        fs::remove(path);
    }
    // The same record, trusted: excludes the process.
    write_record(t.x, x_start, valid + std::string(4096 - valid.size(), ' '));
    // The record just written is padded with spaces to exactly 4096 bytes and still counts, while
    // 4097 bytes were ignored above. That pins the size limit from both sides.
    auto live = tree.observe();
    ASSERT_TRUE(live);
    EXPECT_FALSE(has(ids(*live), t.x));
}

TEST_F(RecordsTest, ARecordWrittenBeforeTheBootTimeMovedStillExcludesItsProcess) {
    IndependentTree t;
    auto x_record = write_record(t.x, started(t.x));
    // Read by a process that started after the clock was stepped: a whole second later here.
    MovedBootTime boot(1);
    // Must come after the boot time moves: the root's start is then read with the new value, while
    // the record's name and text keep the old one, a whole second apart.
    auto tree = tree_of(t.r, t.r);
    auto live = tree.observe();
    ASSERT_TRUE(live) << live.error().display();
    EXPECT_FALSE(has(ids(*live), t.x));
    EXPECT_FALSE(has(ids(*live), t.z));
    EXPECT_TRUE(has(ids(*live), t.y));
    EXPECT_TRUE(fs::exists(x_record)) << "a live registration was taken for a stale one";
}

TEST(IndependentService, WithoutHomeOrDirectoryNothingIsExcluded) {
    become_subreaper();
    ::unsetenv("HOME");
    // An unset HOME and an empty one are treated alike: neither gives a directory.
    EXPECT_FALSE(is::directory());
    ::setenv("HOME", "", 1);
    EXPECT_FALSE(is::directory());
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(*is::directory(), home.path() / ".velloro" / "independent-processes");
    for (bool with_home : {false, true}) {
        if (!with_home) ::unsetenv("HOME");
        IndependentTree t;
        auto tree = tree_of(t.r, t.r);
        auto live = tree.observe();
        ASSERT_TRUE(live) << live.error().display();
        EXPECT_EQ(live->size(), 4u);
    }
    ::unsetenv("HOME");
}

TEST(IndependentService, RecordTextAndReader) {
    // The start time is the largest 64-bit value, which would lose digits if it passed through a
    // double on the way.
    is::Record r{42, 18446744073709551615ull, "/opt/velloro/bin/velloro-updater"};
    EXPECT_EQ(is::encode(r),
              R"({"pid":42,"started_at_micros":18446744073709551615,"executable":"/opt/velloro/bin/velloro-updater"})");
    EXPECT_EQ(is::file_name(42, 7), "42-7.json");
    EXPECT_EQ(*is::decode(is::encode(r) + "\n "), r);
    // Keys may come in any order and unknown ones are skipped. The next check shows that a plain
    // array is read by position: pid, start time, executable.
    EXPECT_EQ(*is::decode(R"({"other":1,"executable":"/x","started_at_micros":2,"pid":1})"), (is::Record{1, 2, "/x"}));
    EXPECT_EQ(*is::decode(R"([1, 2, "/x"])"), (is::Record{1, 2, "/x"}));
    // Column 14 is the closing quote of the second key: the first pair with its comma fills
    // columns 1 to 9, and the repeated "pid" fills 10 to 14.
    EXPECT_EQ(is::decode(R"({"pid":1,"pid":1,"started_at_micros":2,"executable":"/x"})").error(),
              "duplicate field `pid` at line 1 column 14");
    EXPECT_TRUE(is::decode(R"({"pid":1,"executable":"/x"})").error().starts_with("missing field `started_at_micros`"));
    EXPECT_FALSE(is::decode(is::encode(r) + "x"));
    // 4294967296 is 2^32, one more than a 32-bit pid can hold, so it is refused rather than
    // wrapped to 0.
    EXPECT_FALSE(is::decode(R"({"pid":4294967296,"started_at_micros":2,"executable":"/x"})"));
}
