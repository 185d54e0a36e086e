/*
 * Runs the admission of a local runtime against a scripted process table and a temporary data
 * directory. A test arranges processes, an owner record and sometimes a mapping store lock through
 * Admit, then calls admit and checks three things: the result, the signals the table logged, and
 * the files left on disk. The result is a lease, a Declined with a reason, or an error. The cases
 * move from free or stale claims, through owners that must be stopped or respected, to older
 * records and runtimes known just from the store lock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lease_admission.hpp"
#include "shim_test_support.hpp"

using namespace velloro::shim;
using namespace std::chrono_literals;

namespace {

// Cases where a process ignores its signals or never publishes its child run into these limits, so
// they are kept to a tenth of a second or less.
const AdmissionTimings fast{50ms, 100ms, 100ms, 100ms, 100ms, 5ms};
// Records written as raw text below spell this id out as desktop_process_id=50, so the two must
// change together.
constexpr std::uint32_t desktop = 50;

// One data directory and one process table per case. Results are declared after their Admit and
// thus destroyed first, so a lease is dropped while its directory and table still exist.
struct Admit {
    TempDir data;
    ScriptedProcesses table;
    std::filesystem::path owner_dir = data.path() / "local-host-runtime-owner-v1";

    // The starting point is a shim under a live desktop, with start time 5000. Tests that need a
    // record of the current process repeat that number.
    Admit() {
        table.add(desktop, 1, "/Applications/Codex.app/Contents/MacOS/Codex");
        table.add_shim(table.self, desktop, 5000);
    }
    // The process functions are fetched again for each call and kept in a member, so they last as
    // long as the Admit itself.
    Result<LocalRuntimeAdmission> admit(DesktopCaller caller = DesktopCaller::Desktop) {
        processes = table.processes();
        return admit_local_runtime_with(data.path(), caller, processes, fast);
    }
    // A failed ASSERT leaves just this helper, not the test that called it; the caller would carry
    // on without a record, with the failure already reported.
    void record(const OwnerRecord& r) {
        std::filesystem::create_directories(owner_dir);
        ASSERT_TRUE(write_owner_record(owner_dir, r));
    }
    // Bypasses the encoder, which is how malformed records and version-one records without start
    // times get onto the disk.
    void record_text(const std::string& text) {
        std::filesystem::create_directories(owner_dir);
        write_text(owner_dir / "owner", text);
    }
    // With no start time the key is left out altogether: store_lock(400) writes {"pid":400}.
    void store_lock(std::uint32_t pid, const std::string& started = "") {
        std::filesystem::create_directories(data.path() / "mapping-store");
        std::string text = "{\"pid\":" + std::to_string(pid);
        if (!started.empty()) text += ",\"processStartedAt\":\"" + started + "\"";
        write_text(data.path() / "mapping-store/store.lock", text + "}");
    }
    LeaseProcesses processes;
};

// Null stands for an error as well as for Declined, so callers assert the result first to get the
// error text. The pointer refers into r and is valid no longer than r.
LocalRuntimeLease* lease_of(Result<LocalRuntimeAdmission>& r) {
    return r ? std::get_if<LocalRuntimeLease>(&*r) : nullptr;
}

}  // namespace

// With nothing to take over, the claim names the shim and its parent desktop and has no child yet.
// The lock is still held at this point; publishing the child is what releases it.
TEST(Admission, FreshDataDirectoryIsClaimed) {
    Admit a;
    auto r = a.admit();
    ASSERT_TRUE(r) << r.error().display();
    auto* lease = lease_of(r);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->holds_lock());
    EXPECT_EQ(lease->record(), (OwnerRecord{a.table.self, 5000, desktop, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_stored_owner(a.owner_dir), StoredOwner{lease->record()});
    EXPECT_TRUE(a.table.signals.empty());
}

// A stale claim is replaced by our own record. Signals stay empty unless a process provably left
// by the former owner is still running, as in the last row.
TEST(Admission, ClearsStaleClaimsWithoutSignalling) {
    struct Case {
        const char* name;
        std::function<void(Admit&)> setup;
        std::vector<std::string> signals;
    };
    const Case cases[] = {
        {"directory without a record", [](Admit& a) { std::filesystem::create_directories(a.owner_dir); }, {}},
        {"malformed record", [](Admit& a) { a.record_text("version=9\n"); }, {}},
        {"owner id now another program",
         [](Admit& a) {
             // Pid and start time both match the record here, so the executable name is what shows
             // that this is no shim.
             a.table.add(200, desktop, "/usr/bin/vim", 10);
             a.record(OwnerRecord{200, 10, desktop, std::nullopt, std::nullopt});
         },
         {}},
        {"owner id reused (other start time)",
         [](Admit& a) {
             // Now the name matches, but start time 11 against the recorded 10 means that the id
             // was given to a newer process.
             a.table.add_shim(200, desktop, 11);
             a.record(OwnerRecord{200, 10, desktop, std::nullopt, std::nullopt});
         },
         {}},
        {"version-one record of this very process",
         [](Admit& a) { a.record_text("version=1\nprocess_id=100\ndesktop_process_id=50\n"); }, {}},
        {"owner gone, child still running",
         [](Admit& a) {
             // Pid 200 is absent from the table, while 300 matches the recorded child in both id
             // and start time 20. That match is what permits killing its group.
             a.table.add(300, 1, "/usr/bin/node", 20);
             a.record(OwnerRecord{200, 10, desktop, 300, 20});
         },
         {"GROUP-KILL 300"}},
    };
    for (const auto& c : cases) {
        Admit a;
        c.setup(a);
        auto r = a.admit();
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        ASSERT_TRUE(lease_of(r)) << c.name;
        EXPECT_EQ(a.table.signals, c.signals) << c.name;
        EXPECT_EQ(read_stored_owner(a.owner_dir), StoredOwner{lease_of(r)->record()}) << c.name;
    }
}

// Three owners that may be replaced: one of our own desktop, one whose recorded desktop is 1, and
// one whose desktop 77 no longer exists in the table.
TEST(Admission, StopsAnOwnerOfTheSameOrAGoneDesktop) {
    for (std::uint32_t owner_desktop : {desktop, 1u, 77u}) {
        Admit a;
        // For 77 the live parent is 1 while the record still says 77, as happens when a desktop
        // exits and its orphan is adopted.
        a.table.add_shim(200, owner_desktop == 77 ? 1 : owner_desktop, 10);
        a.table.add(300, 200, "/usr/bin/node", 20);
        a.record(OwnerRecord{200, 10, owner_desktop, 300, 20});
        a.table.ignores_term.insert(200);  // the owner takes its time: child group, then the shim, are killed
        auto r = a.admit();
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(lease_of(r));
        // The order counts: the child group goes before the shim. An owner that obeys TERM gets no
        // further signal, as the first version-one case shows.
        EXPECT_EQ(a.table.signals, (std::vector<std::string>{"TERM 200", "GROUP-KILL 300", "KILL 200"}))
            << owner_desktop;
    }
}

// The same situation is put to two kinds of caller. A Desktop caller gets an error, an External
// caller a Declined with the same text, and in neither case is the other owner signalled.
TEST(Admission, RefusesOrDeclinesWhenAnotherLiveDesktopOwnsIt) {
    Admit a;
    a.table.add(77, 1, "/Applications/Codex.app/Contents/MacOS/Codex");
    a.table.add_shim(200, 77, 10);
    a.record(OwnerRecord{200, 10, 77, std::nullopt, std::nullopt});
    const std::string text = "another Codex Desktop process owns the local Host Runtime (Shim PID 200, Desktop PID 77)";
    auto refused = a.admit(DesktopCaller::Desktop);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_other_desktop());
    EXPECT_EQ(refused.error().display(), text);
    EXPECT_EQ(refused.error().debug(), "OtherDesktopOwnsRuntime(\"" + text + "\")");

    // The refused attempt changed neither the record nor the processes, so the same Admit can be
    // asked again.
    auto declined = a.admit(DesktopCaller::External);
    ASSERT_TRUE(declined);
    ASSERT_TRUE(std::holds_alternative<Declined>(*declined));
    EXPECT_EQ(std::get<Declined>(*declined).reason, text);
    EXPECT_TRUE(a.table.signals.empty());
    // The lock was released on the way out.
    EXPECT_TRUE(OwnerMutationLock::try_acquire(a.data.path()));
}

TEST(Admission, ErrorsOfTheClaim) {
    {
        Admit a;
        // Pid and start time 5000 are those of the running shim, which must not treat itself as a
        // previous owner and stop it.
        a.record(OwnerRecord{a.table.self, 5000, desktop, std::nullopt, std::nullopt});
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "current velloro Shim already owns the local Host Runtime");
    }
    {
        Admit a;
        a.table.add(300, 1, "/usr/bin/node", 20);
        // The orphan survives even the group kill. Admission has to fail then, since a new runtime
        // would run beside the old one.
        a.table.ignores_kill.insert(300);
        a.record(OwnerRecord{200, 10, desktop, 300, 20});
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "orphaned local Host Runtime child did not exit (former Shim PID 200, child PID Some(300))");
    }
    {
        Admit a;
        a.table.add_shim(200, desktop, 10);
        // Here the owner itself survives KILL; with no recorded child, the message shows None for
        // it.
        a.table.ignores_kill.insert(200);
        a.record(OwnerRecord{200, 10, desktop, std::nullopt, std::nullopt});
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "previous local Host Runtime did not exit (Shim PID 200, child PID None)");
    }
    {
        Admit a;
        // A parent id of 0 leaves no desktop to name in the record, so there is no claim to make.
        a.table.table[a.table.self].parent_pid = 0;
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "velloro Shim parent process identity is unavailable");
    }
}

// Version-one records carry no start times, so a pid alone can't prove that a process is still the
// recorded one. Parent links have to fill the gap: the owner must still be under its desktop and
// the child under its owner. Where a link is missing or contradicts the record, admission fails
// rather than signal a process that may be a stranger.
TEST(Admission, VersionOneOwners) {
    {  // alive with its child: upgraded, then stopped like a current owner
        Admit a;
        a.table.add_shim(200, desktop, 10);
        // Shim 200 under desktop 50 and node 300 under 200 agree with the record. TERM is enough,
        // so no kill follows.
        a.table.add(300, 200, "/usr/bin/node", 20);
        a.record_text("version=1\nprocess_id=200\ndesktop_process_id=50\nchild_process_id=300\n");
        auto r = a.admit();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(a.table.signals, std::vector<std::string>{"TERM 200"});
    }
    {  // gone, but a process with its child id lives
        Admit a;
        // With the owner gone, nothing ties 300 to it. Compare the orphan with a recorded start
        // time above, which could be killed.
        a.table.add(300, 1, "/usr/bin/node", 20);
        a.record_text("version=1\nprocess_id=200\ndesktop_process_id=50\nchild_process_id=300\n");
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "version-one local Host Runtime child PID 300 remains live without a verified Shim process instance; "
                  "refusing unsafe takeover");
    }
    {  // alive under another parent
        Admit a;
        // The parent is 66 while the record says 50, so 200 may be a different shim that got the
        // same id.
        a.table.add_shim(200, 66, 10);
        a.record_text("version=1\nprocess_id=200\ndesktop_process_id=50\n");
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "live version-one local Host Runtime owner PID 200 no longer belongs to its recorded Desktop PID 50; "
                  "refusing unsafe takeover");
    }
    {  // alive and never publishes its child
        Admit a;
        // The record names no child and no one adds it during the test, so the wait for it runs
        // out.
        a.table.add_shim(200, desktop, 10);
        a.record_text("version=1\nprocess_id=200\ndesktop_process_id=50\n");
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "live version-one local Host Runtime owner PID 200 did not publish its child process identity; refusing "
                  "unsafe takeover");
    }
    {  // its child now belongs to someone else
        Admit a;
        a.table.add_shim(200, desktop, 10);
        // The recorded child 300 is alive but has parent 1 instead of 200.
        a.table.add(300, 1, "/usr/bin/node", 20);
        a.record_text("version=1\nprocess_id=200\ndesktop_process_id=50\nchild_process_id=300\n");
        auto r = a.admit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "live version-one local Host Runtime child PID 300 no longer belongs to Shim PID 200; refusing unsafe "
                  "takeover");
    }
}

// The lock's start time is compared with some slack: a process 4 seconds off still counts as the
// lock's owner, one 10 seconds off does not. If the time is missing or unreadable, the pid and a
// node executable name decide, in either letter case.
TEST(Admission, ExternalCallerGivesWayToALiveMappingStoreOwner) {
    // This text and the number below are the same instant, 1700000000 s times 1000000, so the
    // offsets in the rows are exact differences in microseconds.
    const std::string started = "2023-11-14T22:13:20.000Z";  // 1700000000 s
    const std::uint64_t at = 1700000000000000;
    const struct {
        std::string lock_started;
        std::uint64_t live_started;
        const char* exe;
        bool declined;
    } cases[] = {
        {started, at + 4'000'000, "/usr/bin/node", true},
        {"", at, "/usr/bin/node", true},
        {"garbage", at, "/usr/bin/NODE", true},
        {started, at + 10'000'000, "/usr/bin/node", false},
        {started, at, "/usr/bin/python3", false},
    };
    for (const auto& c : cases) {
        Admit a;
        a.table.add(400, 1, c.exe, c.live_started);
        a.store_lock(400, c.lock_started);
        auto r = a.admit(DesktopCaller::External);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(std::holds_alternative<Declined>(*r), c.declined) << c.lock_started << " " << c.exe;
        if (c.declined) {
            EXPECT_EQ(std::get<Declined>(*r).reason, "Host Runtime PID 400 already owns the Mapping Store");
        }
    }
}

// No owner record exists in either half; the running runtime is found through the store lock. The
// lock names node 400, whose parent is shim 200, and it is the shim that receives TERM.
TEST(Admission, RetiresALegacyHostRuntimeAfterTheClaim) {
    Admit a;
    a.table.add_shim(200, desktop, 10);
    a.table.add(400, 200, "/usr/bin/node", 20);
    a.store_lock(400);
    auto r = a.admit();
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(lease_of(r));
    EXPECT_EQ(a.table.signals, std::vector<std::string>{"TERM 200"});

    // Now the shim belongs to desktop 77, which is alive, so its runtime must be left alone and
    // our own claim, made before this check, has to be withdrawn.
    Admit other;
    other.table.add(77, 1, "/x/Codex");
    other.table.add_shim(200, 77, 10);
    other.table.add(400, 200, "/usr/bin/node", 20);
    other.store_lock(400);
    // An Undetermined caller is refused with an error, as a Desktop caller is, and not with a
    // Declined.
    auto refused = other.admit(DesktopCaller::Undetermined);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_other_desktop());
    EXPECT_EQ(refused.error().display(),
              "another Codex Desktop process owns the legacy local Host Runtime (Shim PID 200, Desktop PID 77)");
    EXPECT_FALSE(std::filesystem::exists(other.owner_dir / "owner"));  // the claim was taken back
}
