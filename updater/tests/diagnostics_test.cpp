/*
 * Checks how the output of child commands reaches log files and error messages.
 * diagnostics::capture points a command's streams at a log beside the status file, log_details
 * condenses the tail of such a log into the end of a message, and command_failure_detail does the
 * like for output held in memory. The install helpers run small shell scripts: run_checked returns
 * a failure to its caller, while run_best_effort only prints a warning.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "diagnostics.hpp"
#include "install/tool_run.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace diagnostics = velloro::updater::diagnostics;
namespace install = velloro::updater::install;
using velloro::platform::Command;

TEST(CommandLog, ExtractsOfTheLogsTail) {
    TempDir dir;
    const fs::path log = (dir.path() / "npm-install.log").string();
    const std::string shown = log.string();
    // `npm` picks the rule: with it only npm's code lines are quoted, at most the last four, so
    // "noise" is missing; without it the last ordinary lines are. A code line counts only if
    // nothing follows the code, which must be short and free of dots. Lines that hint at
    // credentials are left out, and 500 characters are cut to 360 without an ellipsis. With
    // nothing to quote, the log's path stands alone.
    const struct {
        const char* name;
        std::string text;
        bool npm;
        std::string details;
    } cases[] = {
        {"npm codes in file order", "npm error code E404\nnoise\nnpm ERR! code ETARGET\n  \n", true,
         fmt::format("; npm error code E404 | npm ERR! code ETARGET; log: {}", shown)},
        {"codes that are not", "npm error code " + std::string(40, 'E') + "\nnpm error code E404 more\nnpm error code E.1\n"
                               "npm error codeE404\n", true, fmt::format("; log: {}", shown)},
        {"the last four codes", "npm error code A\nnpm error errno B\nnpm error syscall C\nnpm error code D_1\nnpm ERR! code E-2\n",
         true, fmt::format("; npm error errno B | npm error syscall C | npm error code D_1 | npm ERR! code E-2; log: {}", shown)},
        {"no secrets", "first\nsecond line\nthird\nAuthorization: Bearer abc\n", false,
         fmt::format("; second line | third; log: {}", shown)},
        {"screened words", "a token\nhttps://x\nPassword=1\nmy_API_KEY\nset-cookie\nok\n", false, fmt::format("; ok; log: {}", shown)},
        {"long lines", std::string(500, 'l') + "\n", false, fmt::format("; {}; log: {}", std::string(360, 'l'), shown)},
        {"crlf", " x \r\n\r\n", false, fmt::format("; x; log: {}", shown)},
        {"lossy", "bad \xff byte\n", false, fmt::format("; bad \xEF\xBF\xBD byte; log: {}", shown)},
        {"empty", "", false, fmt::format("; log: {}", shown)},
    };
    for (const auto& c : cases) {
        write_text(log, c.text);
        EXPECT_EQ(diagnostics::log_details(log, c.npm), c.details) << c.name;
    }

    // Only the last 16,384 bytes count: of 20,000 bytes, reading starts at byte 3,616, in the middle of
    // a line, and that cut line counts like any other.
    std::string big = std::string(3599, 'a') + "\n" + std::string(30, 'c') + "\nlast line\n";
    // Line feeds pad the 3,641 bytes to 20,000 and count as empty lines. The c's take bytes 3,600
    // to 3,629, so reading from 3,616 leaves 14 of them.
    big.resize(20000, '\n');
    write_text(log, big);
    EXPECT_EQ(diagnostics::log_details(log, false), fmt::format("; {} | last line; log: {}", std::string(14, 'c'), shown));

    fs::remove(log);
    // A log that cannot be read does not hide the failure being reported: the message still gives
    // its path.
    EXPECT_EQ(diagnostics::log_details(log, true), fmt::format("; log: {}", shown));
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);  // read without waiting for a writer
    EXPECT_EQ(diagnostics::log_details(log, true), fmt::format("; log: {}", shown));
}

TEST(CommandLog, CaptureSendsBothStreamsToTheLog) {
    TempDir dir;
    const fs::path status = dir.path() / "status.json";
    // The first round starts the file and the second adds to it, so the text is expected twice.
    for (bool append : {false, true}) {
        Command c("/bin/sh");
        c.args({"-c", "echo out; echo err >&2"});
        auto log = diagnostics::capture(c, status, "restart-service.log", append);
        ASSERT_TRUE(log) << log.error();
        EXPECT_EQ(log->path, dir.path() / "restart-service.log");
        auto child = c.spawn();
        ASSERT_TRUE(child);
        // The running child writes through its own copies, so the parent can give these up.
        log->stdout_fd.reset();
        log->stderr_fd.reset();
        ASSERT_TRUE(child->wait());
    }
    // Each stream has to go on where the other stopped; separate offsets without appending would
    // let "err" overwrite "out".
    EXPECT_EQ(read_text(dir.path() / "restart-service.log"), "out\nerr\nout\nerr\n");
    Command again("/bin/true");
    // capture itself empties the file, as `again` is never started.
    ASSERT_TRUE(diagnostics::capture(again, status, "restart-service.log", false));  // truncated
    EXPECT_EQ(read_text(dir.path() / "restart-service.log"), "");

    Command unchanged("/bin/echo");
    // The directory `none` does not exist and capture does not create it. After the failure the
    // command's streams must be as they were, so that its output can still be collected below.
    auto failed = diagnostics::capture(unchanged, dir.path() / "none" / "status.json", "npm-install.log", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
    auto out = unchanged.arg("still mine").output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "still mine\n");
}

TEST(CommandLog, FailureDetailsOfShortToolRuns) {
    // Standard error wins unless it is blank: " \n\t" gives way to stdout, whereas "ignored" stays
    // out. The limit is 400 characters: 401 are cut to 400 and "..." is added on top, while
    // exactly 400 stay as they are.
    const struct {
        std::string out, err, detail;
    } cases[] = {
        {"only stdout\n", "", "only stdout"},
        {"stdout text\n", " \n\t", "stdout text"},
        {"ignored\n", "first\n\n second \r\n", "first | second"},
        {"", std::string(401, 'e'), std::string(400, 'e') + "..."},
        {"", std::string(400, 'e'), std::string(400, 'e')},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostics::command_failure_detail(c.out, c.err), c.detail);

    auto sh = [](const char* script) { return Command("/bin/sh").args({"-c", script}); };
    CapturedStderr err;
    // The path in the last argument is only quoted when the program cannot be started; what runs
    // is the command given first.
    EXPECT_TRUE(install::run_checked(sh("exit 0"), "macOS DMG mount", "/usr/bin/hdiutil"));
    EXPECT_EQ(install::run_checked(sh("echo busy >&2; exit 16"), "macOS DMG detach", "/usr/bin/hdiutil").error(),
              "macOS DMG detach failed with exit status: 16: busy");
    EXPECT_EQ(install::run_checked(sh("exit 2"), "macOS DMG detach", "/usr/bin/hdiutil").error(),
              "macOS DMG detach failed with exit status: 2");
    // The shell kills itself, so a signal is reported in place of an exit status.
    EXPECT_EQ(install::run_checked(sh("kill -TERM $$"), "macOS DMG detach", "/usr/bin/hdiutil").error(),
              "macOS DMG detach failed with signal: 15 (SIGTERM)");
    EXPECT_EQ(install::run_checked(Command("/nonexistent/hdiutil"), "macOS DMG mount", "/usr/bin/hdiutil").error(),
              "Could not run macOS DMG mount executable /usr/bin/hdiutil: No such file or directory (os error 2)");
    install::run_best_effort(sh("echo denied; exit 1"), "macOS quarantine cleanup", "/usr/bin/xattr");
    install::run_best_effort(sh("exit 1"), "macOS quarantine cleanup", "/usr/bin/xattr");
    install::run_best_effort(Command("/nonexistent/lsregister"), "macOS LaunchServices registration", "/x/lsregister");
    install::run_best_effort(sh("exit 0"), "macOS LaunchServices registration", "/x/lsregister");
    // Of the run_checked failures only the one with output was printed as well; the others exist
    // only as returned errors. A best-effort run that succeeds prints nothing.
    EXPECT_EQ(err.text(), "velloro updater: macOS DMG detach failed with exit status: 16: busy\n"
                          "velloro updater: warning: macOS quarantine cleanup failed with exit status: 1: denied\n"
                          "velloro updater: warning: macOS quarantine cleanup failed with exit status: 1\n"
                          "velloro updater: warning: could not run macOS LaunchServices registration executable /x/lsregister: "
                          "No such file or directory (os error 2)\n");
}
