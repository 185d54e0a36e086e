/*
 * Exercises the manager's shared records: active downloads by id, a capped list of completed ones,
 * and names held for webview downloads. The finalize tests work on real files and show that a part
 * file gets the first name neither present in the folder nor reserved, without replacing anything.
 * Active entries and reservations last until they are removed or taken, so the tests check both
 * the refusal and the later reuse. Threads and a forked child appear where the result depends on
 * timing or on the user.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "downloads/manager.hpp"
#include "downloads/naming.hpp"
#include "loopback_server.hpp"
#include "temp_files.hpp"

namespace velloro::shell::downloads {
namespace {

namespace fs = std::filesystem;
using velloro::testing::read_text;
using velloro::testing::TempDir;
using velloro::testing::write_text;

TEST(DownloadManager, OneActiveDownloadPerIdUntilItIsRemoved) {
    DownloadManager manager;
    ASSERT_TRUE(manager.register_active("a"));
    auto again = manager.register_active("a");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A download with this ID is already in progress");
    EXPECT_TRUE(manager.register_active("b"));
    manager.remove_active("a");
    EXPECT_TRUE(manager.register_active("a"));
    EXPECT_FALSE(manager.cancel("unknown"));
}

TEST(DownloadManager, CancelRaisesTheFlagAndShutsTheConnectionDown) {
    DownloadManager manager;
    auto active = manager.register_active("a");
    ASSERT_TRUE(active);
    // The slot receives a duplicate of the client descriptor. Both numbers refer to one socket, so
    // a shutdown through the duplicate also ends a receive on the original, while each can be
    // closed on its own.
    testing::SocketPair pair;
    *active->stream->lock() = UniqueFd(::dup(pair.client));

    // A receive blocked on the worker's own descriptor returns when the clone is shut down.
    std::thread blocked([&] {
        char byte;
        EXPECT_EQ(::recv(pair.client, &byte, 1, 0), 0);
    });
    // Gives the thread time to block in recv. Should it be late, recv still returns 0, because the
    // shutdown stays in effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(manager.cancel("a"));
    blocked.join();
    EXPECT_TRUE(active->cancel_requested->load());
}

TEST(DownloadManager, CompletedRegistryKeepsTheLast200InFirstRecordedOrder) {
    DownloadManager manager;
    // These 200 entries fill the registry. Recording id0 again changes its path but not its age,
    // so id200 pushes out id0 and id1 stays.
    for (int i = 0; i < 200; ++i) manager.record_completed("id" + std::to_string(i), "/d/" + std::to_string(i));
    manager.record_completed("id0", "/d/again");  // keeps its place
    EXPECT_EQ(manager.completed_path("id0"), fs::path("/d/again"));
    manager.record_completed("id200", "/d/200");
    EXPECT_EQ(manager.completed_path("id0"), std::nullopt);
    EXPECT_EQ(manager.completed_path("id1"), fs::path("/d/1"));
    EXPECT_EQ(manager.completed_path("id200"), fs::path("/d/200"));
}

TEST(DownloadManager, RevealNeedsACompletedDownloadWhoseFileStillExists) {
    TempDir dir;
    DownloadManager manager;
    std::vector<fs::path> revealed;
    // Notes the path before deciding, so the final comparison lists the refused file too and shows
    // that the three earlier failures never got this far.
    const Revealer reveal = [&](const fs::path& p) -> std::expected<void, PlatformError> {
        revealed.push_back(p);
        if (p.filename() == "refused.txt") return std::unexpected(PlatformError::invalid("Finder could not reveal the file"));
        return {};
    };
    EXPECT_EQ(reveal_completed_download(manager, "never", reveal).error(), "Download path is not available");

    write_text(dir.path() / "gone.txt", "x");
    manager.record_completed("gone", dir.path() / "gone.txt");
    fs::remove(dir.path() / "gone.txt");
    EXPECT_EQ(reveal_completed_download(manager, "gone", reveal).error(), "Downloaded file no longer exists");
    manager.record_completed("relative", "relative.txt");
    EXPECT_EQ(reveal_completed_download(manager, "relative", reveal).error(), "Downloaded file no longer exists");

    write_text(dir.path() / "here.txt", "x");
    manager.record_completed("here", dir.path() / "here.txt");
    EXPECT_TRUE(reveal_completed_download(manager, "here", reveal));
    write_text(dir.path() / "refused.txt", "x");
    manager.record_completed("refused", dir.path() / "refused.txt");
    EXPECT_EQ(reveal_completed_download(manager, "refused", reveal).error(), "Finder could not reveal the file");
    EXPECT_EQ(revealed, (std::vector<fs::path>{dir.path() / "here.txt", dir.path() / "refused.txt"}));
}

TEST(Finalize, TakesTheFirstFreeNameAndNeverTouchesExistingFiles) {
    TempDir dir;
    DownloadManager manager;
    write_text(dir.path() / "report.pdf", "old");
    write_text(dir.path() / "report (1).pdf", "older");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "report (2).pdf");  // dangling: still taken
    write_text(dir.path() / ".velloro-a.part", "new");
    auto final = manager.finalize_part_file(dir.path(), dir.path() / ".velloro-a.part", "report.pdf");
    ASSERT_TRUE(final) << final.error().display();
    EXPECT_EQ(*final, dir.path() / "report (3).pdf");
    EXPECT_EQ(read_text(*final), "new");
    EXPECT_EQ(read_text(dir.path() / "report.pdf"), "old");
    EXPECT_EQ(read_text(dir.path() / "report (1).pdf"), "older");
    // Writing through the dangling link would have created its target, so the target's absence
    // shows that the link was left alone.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_FALSE(fs::exists(dir.path() / ".velloro-a.part"));
}

TEST(Finalize, DownloadsFinishingTogetherGetDistinctNames) {
    TempDir dir;
    DownloadManager manager;
    constexpr int count = 8;
    // Each part file contains its own number, so the end of the test can tell whether every final
    // name holds the bytes of the right download.
    for (int i = 0; i < count; ++i) write_text(dir.path() / part_file_name(std::to_string(i), 0), std::to_string(i));
    std::vector<std::thread> threads;
    std::vector<fs::path> finals(count);
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own element of a vector sized beforehand, so finals
            // needs no lock.
            finals[i] = manager.finalize_part_file(dir.path(), dir.path() / part_file_name(std::to_string(i), 0), "same.txt").value();
        });
    for (auto& t : threads) t.join();
    // A set keeps equal paths once, so two downloads given the same name would make it smaller
    // than 8.
    std::set<fs::path> names(finals.begin(), finals.end());
    EXPECT_EQ(names.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(read_text(finals[i]), std::to_string(i));
}

// An ordinary user may not hard-link a file it does not own (fs.protected_hardlinks): the bytes are
// copied to an exclusively created file instead.
TEST(Finalize, CopiesWhereLinkingIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Mode 0777 lets the other user add and remove names in this folder. The part file stays
    // root's with mode 0644, so that user can read it but neither owns it nor may write to it,
    // which is what gets the link refused.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    write_text(dir.path() / "report.pdf", "old");
    const fs::path part = dir.path() / ".velloro-a.part";
    write_text(part, "payload");
    ::chmod(part.c_str(), 0644);

    // The child answers through its exit code: 2 if it could not change user, 1 for a wrong
    // result, 0 for success. It leaves by _exit so that it never returns into the test runner,
    // whose remaining work belongs to the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // The user id goes last, because once root is given up the process may no longer change
        // its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        DownloadManager manager;
        auto final = manager.finalize_part_file(dir.path(), part, "report.pdf");
        ::_exit(final && *final == dir.path() / "report (1).pdf" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    ASSERT_EQ(::stat((dir.path() / "report (1).pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);  // a copy, not a second name of root's file
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(read_text(dir.path() / "report (1).pdf"), "payload");
    EXPECT_EQ(read_text(dir.path() / "report.pdf"), "old");
    EXPECT_FALSE(fs::exists(part));
}

TEST(WebviewReservations, TwoDownloadsOfOneNameReserveTwoNames) {
    TempDir dir;
    DownloadManager manager;
    write_text(dir.path() / "report.pdf", "old");
    // No file is created between the two calls, so only the first reservation keeps the second
    // from also getting "report (1).pdf".
    auto first = manager.reserve_webview_download(1, dir.path(), "report.pdf");
    auto second = manager.reserve_webview_download(2, dir.path(), "report.pdf");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->final_path, dir.path() / "report (1).pdf");
    EXPECT_EQ(second->final_path, dir.path() / "report (2).pdf");
    EXPECT_NE(first->destination, second->destination);
    EXPECT_EQ(first->destination.parent_path(), dir.path());
    EXPECT_FALSE(fs::exists(first->final_path));  // reserved, not created: the engine refuses existing files
    EXPECT_FALSE(fs::exists(first->destination));

    // A workspace download finishing meanwhile passes over the reserved names.
    write_text(dir.path() / ".velloro-w.part", "w");
    // report.pdf exists and (1) and (2) are reserved, which leaves (3).
    EXPECT_EQ(manager.finalize_part_file(dir.path(), dir.path() / ".velloro-w.part", "report.pdf").value(),
              dir.path() / "report (3).pdf");

    // Taking a reservation works once and frees its name. No "report (1).pdf" was ever created, so
    // the third download gets that name even though (2) is still reserved and (3) is on disk.
    ASSERT_TRUE(manager.take_webview_download(1));
    EXPECT_FALSE(manager.take_webview_download(1));
    auto third = manager.reserve_webview_download(3, dir.path(), "report.pdf");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->final_path, dir.path() / "report (1).pdf");
    // The ids 1 to 3 passed in above did not move this counter; it starts at 1 and advances with
    // each call.
    EXPECT_EQ(manager.next_webview_download_number(), 1u);
    EXPECT_EQ(manager.next_webview_download_number(), 2u);
}

}  // namespace
}  // namespace velloro::shell::downloads
