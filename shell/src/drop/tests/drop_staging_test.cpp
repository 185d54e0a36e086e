// Staging of dropped files with real files: protected roots, the outcome of each kind of source, a
// source that changes while it is copied, and (as an ordinary user) sources that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <velloro/platform/command.hpp>

#include "drop/drop_controller.hpp"
#include "drop/drop_staging.hpp"
#include "test_support.hpp"
#include "tiff_fixture.hpp"

namespace fs = std::filesystem;
namespace d = velloro::shell::drop;
using d::StageAction;

// The result depends on how deep the file lies, not only on which root matches. "Containers/a.txt"
// is one level below its root, so the root itself is the answer; "Containers/com.x/a.txt" is two
// levels below, so the container directory is. "ContainersX" shares only leading characters with a
// root, so the match has to go by whole path components, and the root directory itself does not
// count as a file inside it.
TEST(DropStaging, FindsTheProtectedRootOfAFile) {
    const fs::path home = "/home/u";
    const struct {
        fs::path file;
        std::optional<std::string> root;
    } cases[] = {
        {"/home/u/Library/Containers/com.x/Data/a.txt", "Library/Containers/com.x"},
        {"/home/u/Library/Containers/com.x/a.txt", "Library/Containers/com.x"},
        {"/home/u/Library/Containers/a.txt", "Library/Containers"},
        {"/home/u/Library/Group Containers/G.team/Shared/b", "Library/Group Containers/G.team"},
        {"/home/u/Library/Messages/Attachments/1f/00/c.jpg", "Library/Messages/Attachments"},
        {"/home/u/Library/Messages/Attachments/c.jpg", "Library/Messages/Attachments"},
        {"/home/u/Library/ContainersX/com.x/a", std::nullopt},
        {"/home/u/Library/Containers", std::nullopt},
        {"/home/u/Documents/a.txt", std::nullopt},
        {"/home/other/Library/Containers/com.x/a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(d::protected_root(c.file, home), c.root) << c.file;
}

TEST(DropStaging, EachKindOfSourceEndsAsItShould) {
    TempDir tmp;
    const fs::path home = tmp.path();
    // The sources must lie below the home directory given to protected_root, or they would count
    // as unprotected files.
    const fs::path box = home / "Library/Containers/com.x/Data";
    const fs::path batch = tmp.path() / "batch";
    fs::create_directories(box / "folder");
    fs::create_directories(batch);
    write_text(box / "empty", "");
    ::mkfifo((box / "fifo").c_str(), 0600);
    // The existing FIFO also shows that the open does not wait: a plain blocking open for reading
    // would hang here, as nothing ever writes to it. The "./empty" row names the same existing
    // file as the row above, yet ends in Reject, so the path check comes before the file's content
    // is looked at.
    const struct {
        fs::path source;
        bool force;
        std::string step;
        int error;
        StageAction action;
    } cases[] = {
        {box / "missing", false, "open source", ENOENT, StageAction::Retry},
        {box / "fifo", false, "validate file type", EINVAL, StageAction::Fail},
        {box / "folder", false, "validate file type", EINVAL, StageAction::Fail},
        {box / "empty", false, "wait for source bytes", EAGAIN, StageAction::Retry},
        {box / "./empty", false, "validate source path", EINVAL, StageAction::Reject},
    };
    for (const auto& c : cases) {
        // A fresh DropFile for each row, so no result or pending copy carries over from the row
        // before.
        d::DropFile file{c.source, d::protected_root(c.source, home)};
        EXPECT_FALSE(d::stage_file(file, batch, c.force, home)) << c.source;
        // An empty return alone could also mean a copy deferred to the background; with no pending
        // copy it is a real failure.
        EXPECT_FALSE(file.pending_copy) << c.source;
        EXPECT_EQ(file.result.step, c.step) << c.source;
        EXPECT_EQ(file.result.error, c.error) << c.source;
        EXPECT_EQ(file.result.action, c.action) << c.source;
    }
    // Forced, an empty file is staged as it is; nothing of the failures above is left in the batch.
    d::DropFile empty{box / "empty", d::protected_root(box / "empty", home)};
    // Without a clone, stage_file returns nothing and leaves the open source in pending_copy; the
    // copy is then run here in place of the background pass. Either way must end with the same
    // staged file.
    auto staged = d::stage_file(empty, batch, true, home);
    if (!staged && empty.pending_copy) staged = d::run_pending_copy(empty);
    ASSERT_TRUE(staged) << empty.result.step;
    EXPECT_EQ(fs::file_size(*staged), 0u);
    // Each staged file has its own item directory in the batch, so exactly one entry means that
    // the five failed tries left none behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(batch), {}), 1);
}

TEST(DropStaging, ASourceThatKeepsChangingIsReportedAfterTheRetries) {
    TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path source = home / "Library/Containers/com.x/Data/growing.log";
    fs::create_directories(source.parent_path());
    fs::create_directories(tmp.path() / "batch");
    // Large enough that every copy takes many times longer than the writer's pause.
    write_text(source, std::string(32 << 20, 'x'));
    std::vector<d::DropFile> files(1);
    files[0].source = source;
    files[0].protected_root = d::protected_root(source, home);
    // first_pass copies nothing itself: it either clones the file at once, which leaves no time
    // for a change, or hands over a pending copy for the background.
    auto pass = d::first_pass(files, tmp.path() / "batch", home);
    if (pass.staged) GTEST_SKIP() << "this file system clones: no copy to change under";
    ASSERT_TRUE(files[0].pending_copy);
    std::atomic<bool> writing{true};
    // Started only after the fatal assertion above: a return from the test while this thread is
    // still joinable would end the process.
    std::thread writer([&] {
        std::ofstream out(source, std::ios::app);
        while (writing) {
            // Without the flush the bytes would sit in the stream's buffer and the source would
            // not change during a copy.
            out << 'y' << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = d::background_staging(files, tmp.path() / "batch", home, pass.deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    // Cleared before the join, as the writer loops until it sees this; the checks come after the
    // join, when no thread is left.
    writing = false;
    writer.join();
    EXPECT_FALSE(outcome.staged);
    EXPECT_EQ(outcome.result.step, "snapshot source");
    EXPECT_EQ(outcome.result.error, EAGAIN);
    // Retried for about 150 ms, not for ever; and no half copy is left.
    EXPECT_GE(took, std::chrono::milliseconds(100));
    // Deliberately wide, as each try may have to read 32 MiB from a slow disk.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "batch"), {}), 0);
}

TEST(DropStaging, ImagesAreTakenOnlyWithTheirSignatureAndWithinTheBudget) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    // The explicit length 4 keeps the zero byte, at which a plain C string would end. With "rest"
    // each sample has 8 bytes, exactly the least size accepted.
    const std::string tiff_le = std::string("II*\0", 4) + "rest", tiff_be = std::string("MM\0*", 4) + "rest";
    EXPECT_TRUE(d::usable_image(png, false, d::image_budget));
    EXPECT_FALSE(d::usable_image(png, true, d::image_budget));
    EXPECT_TRUE(d::usable_image(tiff_le, true, d::image_budget));
    EXPECT_TRUE(d::usable_image(tiff_be, true, d::image_budget));
    // Also 8 bytes long, so it is the signature that refuses it and not the length.
    EXPECT_FALSE(d::usable_image("GIF89a..", false, d::image_budget));
    EXPECT_FALSE(d::usable_image(png.substr(0, 7), false, d::image_budget));
    // The sample has 12 bytes and the budget here is 11: one byte too many is enough for a
    // refusal.
    EXPECT_FALSE(d::usable_image(png, false, png.size() - 1));
}

// Root reads every file: these run again as uid 65534 (below), where unreadable means unreadable.
TEST(DropStagingAsUser, AnUnreadableSourceBecomesTheDragsImage) {
    if (::geteuid() == 0) GTEST_SKIP() << "runs as an ordinary user (DropStaging.UnreadableSources)";
    TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path source = home / "Library/Containers/com.x/Data/scan.final.tif";
    fs::create_directories(source.parent_path());
    write_text(source, "secret");
    ::chmod(source.c_str(), 0);
    fs::create_directories(tmp.path() / "batch");

    std::vector<d::DropFile> files(1);
    files[0].source = source;
    files[0].protected_root = d::protected_root(source, home);
    // A source that may not be read is no failure of the pass: the file is marked as wanting an
    // image and the decision is left to the background staging.
    auto pass = d::first_pass(files, tmp.path() / "batch", home);
    ASSERT_FALSE(pass.failed);
    EXPECT_EQ(files[0].result.step, "open source");
    EXPECT_EQ(files[0].result.error, EACCES);
    EXPECT_EQ(files[0].result.action, StageAction::Image);
    EXPECT_TRUE(files[0].wants_image);

    // The image has to be in place before background_staging runs, which only uses what the file
    // already carries.
    files[0].image_data = velloro::testing::tiff_image(4, 4);
    files[0].image_is_tiff = true;
    const auto outcome = d::background_staging(files, tmp.path() / "batch", home, pass.deadline);
    ASSERT_TRUE(outcome.staged);
    const fs::path png = outcome.staged->front();
    // Only the last extension is replaced, so "scan.final.tif" keeps the "final" in its name.
    EXPECT_EQ(png.filename(), "scan.final.png");
    // The bytes must be PNG too: the TIFF is converted, not just renamed.
    EXPECT_TRUE(read_text(png).starts_with("\x89PNG\r\n\x1a\n"));
    struct stat st{};
    ASSERT_EQ(::stat(png.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits, so the mode must be owner-read and nothing
    // else.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST(DropStaging, UnreadableSources) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the ordinary-user cases as uid 65534, which needs root";
    // Resolved here, because in the child process the link would point to setpriv.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The supplementary groups go as well, or root's groups could still grant access.
    const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    // A build directory closed to other users is a matter of the environment, so it skips the
    // test; a missing setpriv does the same. The path is passed as $0 and quoted, so spaces in it
    // do no harm.
    auto reachable = velloro::platform::Command("setpriv").args(as_nobody).args({"/bin/sh", "-c", "test -x \"$0\"", self}).output();
    if (!reachable || !reachable->status.success()) GTEST_SKIP() << "uid 65534 cannot run " << self;
    auto out = velloro::platform::Command("setpriv")
                   .args(as_nobody)
                   .args({self, "--gtest_filter=DropStagingAsUser.*:DropControllerAsUser.*"})
                   .env("HOME", "/nonexistent")
                   .env("TMPDIR", "/tmp")
                   .output();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
    // A successful exit is not enough, since skipped tests or a filter that matches nothing also
    // exit with success. The count covers both suites of the filter and has to change when a test
    // is added to either.
    EXPECT_NE(out->stdout_bytes.find("[  PASSED  ] 2 tests."), std::string::npos) << out->stdout_bytes;
}
