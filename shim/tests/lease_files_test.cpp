/*
 * Checks the files that represent ownership of the local runtime, and the lock and lease objects
 * that guard them. The early tests fix the text of the owner record, what the decoder tolerates,
 * which kinds of file are read at all, and how the mapping store lock is scanned. The lease test
 * then follows the whole course: the lock is acquired and moved into a lease, the record is
 * written, publishing the child frees the lock, and destroying the lease removes the directory if
 * it may. The last test guards the lock's own file name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "local_runtime_lease.hpp"
#include "shim_test_support.hpp"

using namespace velloro::shim;

// Fields without a value are still written, as a key with nothing after the equals sign, so the
// file has six lines with or without a child.
TEST(OwnerRecord, WrittenRecordIsSixExactLinesAndReadsBack) {
    TempDir dir;
    const OwnerRecord record{512, 1700000000123456, 77, std::nullopt, std::nullopt};
    ASSERT_TRUE(write_owner_record(dir.path(), record));
    EXPECT_EQ(read_text(dir.path() / "owner"),
              "version=1\nprocess_id=512\nprocess_started_at_micros=1700000000123456\ndesktop_process_id=77\n"
              "child_process_id=\nchild_process_started_at_micros=\n");
    // The temporary name carries the recorded pid, and nothing under it may remain after a
    // successful write.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "owner.tmp-512"));
    auto stored = read_stored_owner(dir.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, StoredOwner{record});

    const OwnerRecord with_child{512, 1, 77, 4242, 99};
    // A second write replaces the earlier record completely.
    ASSERT_TRUE(write_owner_record(dir.path(), with_child));
    EXPECT_EQ(read_stored_owner(dir.path()), StoredOwner{with_child});

    // The directory has to exist beforehand: the writer reports an error instead of creating it.
    auto missing = write_owner_record(dir.path() / "gone", record);
    ASSERT_FALSE(missing);
}

// The presence of a start time, not the version number, separates the two kinds of record:
// version=1 with process_started_at_micros=+10 yields an OwnerRecord, without that line a
// VersionOneOwner. A start time that is present but empty makes the record invalid instead of
// falling back to the older kind.
TEST(OwnerRecord, DecodeTable) {
    // Both ids are required; the row that lacks the desktop id decodes to nothing. When a key is
    // repeated the first value counts, so process_id=5 followed by 7 gives 5.
    const std::string head = "process_id=5\ndesktop_process_id=6\n";
    const struct {
        std::string text;
        // Nothing is expected where a child id comes without its start time in a record that has
        // an owner start time. In a version-one record an unreadable child id is merely dropped.
        // Carriage returns and a missing final newline are accepted, spaces around a key are not.
        std::optional<StoredOwner> expected;
    } cases[] = {
        {"version=1\n" + head, VersionOneOwner{5, 6, std::nullopt}},
        {"version=1\n" + head + "child_process_id=9\n", VersionOneOwner{5, 6, 9}},
        {"version=1\n" + head + "process_started_at_micros=+10\n", OwnerRecord{5, 10, 6, std::nullopt, std::nullopt}},
        {"version=2\n" + head + "process_started_at_micros=10\nchild_process_id=9\nchild_process_started_at_micros=11",
         OwnerRecord{5, 10, 6, 9, 11}},
        {"version=1\r\nprocess_id=5\r\ndesktop_process_id=6\r\nprocess_started_at_micros=10\r\n",
         OwnerRecord{5, 10, 6, std::nullopt, std::nullopt}},
        {"version=1\nprocess_id=5\nprocess_id=7\ndesktop_process_id=6\n", VersionOneOwner{5, 6, std::nullopt}},
        {"version=1\n" + head + "child_process_id=x\n", VersionOneOwner{5, 6, std::nullopt}},
        {"version=3\n" + head + "process_started_at_micros=10\n", std::nullopt},
        {"version=10\n" + head + "process_started_at_micros=10\n", std::nullopt},
        {"version=1\nprocess_id=5\nprocess_started_at_micros=10\n", std::nullopt},
        {"version=1\n" + head + "process_started_at_micros=10\nchild_process_id=9\nchild_process_started_at_micros=\n",
         std::nullopt},
        {"version=1\n" + head + "process_started_at_micros=\n", std::nullopt},
        {"version = 1\n" + head, std::nullopt},
        {"version=1\nprocess_id =5\ndesktop_process_id=6\n", std::nullopt},
        {"version=1\nprocess_id=4294967296\ndesktop_process_id=6\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_owner_record(c.text), c.expected) << c.text;
}

TEST(LeaseFiles, OnlyASmallRegularFileIsRead) {
    // Anything in the data directory may be put there by any program of the user; a FIFO, read
    // while the lease lock is held, would hang every later shim of the directory.
    TempDir dir;
    const auto owner_dir = dir.path() / "local-host-runtime-owner-v1";
    const auto lock_dir = dir.path() / "mapping-store";
    // Both contents are valid, so a row that expects no result can fail to read just because of
    // the kind or size of the file.
    const std::string record = OwnerRecord{512, 1, 77, std::nullopt, std::nullopt}.encode();
    const std::string lock = "{\"pid\":4242,\"processStartedAt\":\"2024-01-01T00:00:00.000Z\"}";
    const struct {
        std::string name;
        // Called twice per row, once for the owner record and once for the store lock. The padding
        // brings the files to exactly 65536 or 65537 bytes, which puts the limit between those two
        // sizes; newlines leave the valid content readable.
        std::function<void(const std::filesystem::path& file, const std::string& valid)> make;
        bool read;
    } cases[] = {
        {"regular file", [](const auto& f, const auto& valid) { write_text(f, valid); }, true},
        {"64 KiB", [](const auto& f, const auto& valid) { write_text(f, valid + std::string(65536 - valid.size(), '\n')); },
         true},
        {"one byte more", [](const auto& f, const auto& valid) { write_text(f, valid + std::string(65537 - valid.size(), '\n')); },
         false},
        {"link to /dev/zero", [](const auto& f, const auto&) { std::filesystem::create_symlink("/dev/zero", f); }, false},
        {"link to a valid file",
         [](const auto& f, const auto& valid) {
             // The link target is relative and so resolves beside the link, in whichever of the
             // two directories is being filled. Its content is valid, yet the link is refused.
             write_text(f.parent_path() / "elsewhere", valid);
             std::filesystem::create_symlink("elsewhere", f);
         },
         false},
        {"FIFO", [](const auto& f, const auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        // Files of the previous row must go first, since neither a symbolic link nor a FIFO can be
        // created over an existing name. Removing a link leaves its target alone.
        std::filesystem::remove_all(owner_dir);
        std::filesystem::remove_all(lock_dir);
        std::filesystem::create_directories(owner_dir);
        std::filesystem::create_directories(lock_dir);
        c.make(owner_dir / "owner", record);
        c.make(mapping_store_lock_path(dir.path()), lock);
        EXPECT_EQ(read_stored_owner(owner_dir).has_value(), c.read) << c.name;
        EXPECT_EQ(read_mapping_store_lock(dir.path()).has_value(), c.read) << c.name;
    }
}

// The lock is scanned for its keys rather than parsed as JSON. The pid scan skips whatever stands
// between key and colon and needs no closing brace, but the number must be bare and fit 32 bits.
TEST(MappingStoreLock, ProcessIdAndStartTime) {
    EXPECT_EQ(mapping_store_lock_process_id("{\"pid\" : 4242}"), 4242u);
    EXPECT_EQ(mapping_store_lock_process_id("{\"pid\"xx:\n 17,"), 17u);
    EXPECT_EQ(mapping_store_lock_process_id("{\"pid\": \"17\"}"), std::nullopt);
    EXPECT_EQ(mapping_store_lock_process_id("{\"pid\": 4294967296}"), std::nullopt);
    EXPECT_EQ(mapping_store_lock_process_id("{}"), std::nullopt);

    auto at = [](const std::string& v) {
        return mapping_store_lock_started_at_micros("{\"pid\":1,\"processStartedAt\" : \"" + v + "\"}");
    };
    // The text has milliseconds and the result microseconds, so .001 becomes 1000.
    EXPECT_EQ(at("1970-01-01T00:00:00.001Z"), 1000u);
    // The last millisecond of a leap day: 1709251199 s and 999 ms, joined as 1709251199999000.
    EXPECT_EQ(at("2024-02-29T23:59:59.999Z"), 1709251199999000u);
    EXPECT_EQ(at("2026-02-29T00:00:00.000Z"), std::nullopt);
    // The year 2000 is divisible by 400 and has a 29 February. 1900 is divisible by 100 but not by
    // 400 and has none, nor has 2026.
    EXPECT_EQ(at("2000-02-29T00:00:00.000Z"), 951782400000000u);
    EXPECT_EQ(at("1900-02-29T00:00:00.000Z"), std::nullopt);
    // The fraction and the closing Z are both mandatory, and month 13 or hour 24 is rejected, not
    // carried over.
    EXPECT_EQ(at("2024-02-29T23:59:59Z"), std::nullopt);
    EXPECT_EQ(at("2024-02-29T23:59:59.999"), std::nullopt);
    EXPECT_EQ(at("2024-13-01T00:00:00.000Z"), std::nullopt);
    EXPECT_EQ(at("2024-01-01T24:00:00.000Z"), std::nullopt);
    // Stricter than the pid scan: a stray character between key and colon spoils the start time.
    EXPECT_EQ(mapping_store_lock_started_at_micros("\"processStartedAt\" x: \"2024-01-01T00:00:00.000Z\""), std::nullopt);
}

TEST(LeaseNames, NodeAndShimExecutables) {
    // The whole name has to match, ignoring case, with .exe as the one extra ending.
    for (const char* yes : {"node", "NODE", "Node.EXE", "node.exe"}) EXPECT_TRUE(is_node_executable_name(yes)) << yes;
    for (const char* no : {"node.js", "nodejs", " node", ""}) EXPECT_FALSE(is_node_executable_name(no)) << no;
    // The directories differ and don't count; the last path component decides.
    EXPECT_TRUE(executable_file_name_matches("/a/velloro-shim", "/b/velloro-shim"));
    EXPECT_FALSE(executable_file_name_matches("/a/velloro-shim", "/a/codex"));
    // A root path has no last component, and two missing names are not a match.
    EXPECT_FALSE(executable_file_name_matches("/", "/"));
}

// Three leases run one after another on the same directory. They show a drop while the lock is
// taken by another, a drop while the record belongs to another, and a drop that cleans up.
TEST(LocalRuntimeLease, PublishesItsChildOnceAndCleansUpOnDrop) {
    TempDir data;
    ScriptedProcesses table;
    table.add_shim(table.self, 50);
    // The lease is given just the id 300. The start time 2000 expected in the published record has
    // to come from this table entry.
    table.add(300, table.self, "/usr/bin/node", 2000);
    const auto owner_dir = data.path() / "local-host-runtime-owner-v1";
    // Writing a record doesn't create its directory, so the test must.
    std::filesystem::create_directory(owner_dir);
    auto lock = OwnerMutationLock::acquire(data.path());
    ASSERT_TRUE(lock);
    {
        LocalRuntimeLease lease(OwnerRecord{table.self, 1000, 50, std::nullopt, std::nullopt}, data.path(),
                                std::move(*lock), table.processes());
        ASSERT_TRUE(lease.write_record());
        ASSERT_TRUE(lease.set_child_process_id(300));
        // Publishing the child gives up the lock; otherwise the try_acquire below could not
        // succeed.
        EXPECT_FALSE(lease.holds_lock());
        EXPECT_EQ(read_stored_owner(owner_dir), (StoredOwner{OwnerRecord{table.self, 1000, 50, 300, 2000}}));
        auto again = lease.set_child_process_id(300);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().display(), "local Host Runtime child identity was already published");

        // Another shim admitting right now holds the lock: the directory stays.
        auto other = OwnerMutationLock::try_acquire(data.path());
        ASSERT_TRUE(other);
        {
            // The moved-to lease is dropped at the inner brace while other holds the lock. At the
            // outer brace other is destroyed before lease, in reverse order of declaration, so the
            // lock is free when the moved-from lease goes. That one must clean up nothing: the
            // record written into owner_dir further down needs the directory.
            LocalRuntimeLease moved(std::move(lease));
        }
        EXPECT_TRUE(std::filesystem::exists(owner_dir / "owner"));
    }
    // Without a competitor the drop removes the directory, but only while the record is its own.
    auto relock = OwnerMutationLock::acquire(data.path());
    ASSERT_TRUE(relock);
    {
        LocalRuntimeLease lease(OwnerRecord{table.self, 1000, 50, std::nullopt, std::nullopt}, data.path(),
                                std::move(*relock), table.processes());
        // Another shim's record replaces ours behind the lease's back. The lease must then neither
        // add its child to it nor delete the directory when dropped.
        ASSERT_TRUE(write_owner_record(owner_dir, OwnerRecord{999, 1, 50, std::nullopt, std::nullopt}));
        auto changed = lease.set_child_process_id(300);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().display(), "local Host Runtime ownership changed before child startup");
    }
    EXPECT_TRUE(std::filesystem::exists(owner_dir));
    auto last = OwnerMutationLock::acquire(data.path());
    {
        LocalRuntimeLease lease(OwnerRecord{table.self, 1000, 50, std::nullopt, std::nullopt}, data.path(),
                                std::move(*last), table.processes());
        // Overwrites the foreign record, so this time the lease finds its own record at the drop.
        // Its lock was released on publishing, and with no competitor the directory can go.
        ASSERT_TRUE(lease.write_record());
        ASSERT_TRUE(lease.set_child_process_id(300));
    }
    EXPECT_FALSE(std::filesystem::exists(owner_dir));
}

TEST(OwnerMutationLock, IsNeverTakenThroughALinkOrAFifoAtItsName) {
    TempDir data;
    const auto lock = data.path() / "local-host-runtime-owner.lock";
    // The target doesn't exist, so following the link with a creating open would leave a new file
    // there.
    std::filesystem::create_symlink(data.path() / "elsewhere", lock);
    auto through_link = OwnerMutationLock::acquire(data.path());
    ASSERT_FALSE(through_link);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "elsewhere")) << "nothing is created through the link";
    EXPECT_FALSE(OwnerMutationLock::try_acquire(data.path()));

    // The link has to be removed first, or mkfifo would find the name in use.
    std::filesystem::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);  // no writer: taking the lock must not wait for one
    EXPECT_FALSE(OwnerMutationLock::acquire(data.path()));
}
