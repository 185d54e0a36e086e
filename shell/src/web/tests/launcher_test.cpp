#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "shell_test_support.hpp"
#include "web/launcher.hpp"

namespace fs = std::filesystem;
using velloro::platform::ExitStatus;
using velloro::shell::web::launcher::FoundAt;
using velloro::shell::web::launcher::Launcher;
using velloro::shell::web::launcher::find_launcher;
using velloro::shell::web::launcher::redact_credentials;

namespace {

const ExitStatus failed = ExitStatus::from_wait_status(1 << 8);

std::string failure_text(const std::string& stderr_text, const std::vector<std::string>& args = {"web", "--background"},
                         ExitStatus status = failed) {
    auto r = Launcher::check_exit_with_stderr(args, status, stderr_text);
    return r ? std::string("<success>") : r.error();
}

}  // namespace

TEST(LauncherFailure, ChoosesTheLineThatExplainsTheFailure) {
    const std::string line_300(300, 'y');
    const std::string line_240(240, 'z');
    const struct {
        std::string stderr_text, message;
    } cases[] = {
        {"(node:123) ExperimentalWarning: x\n"
         "TypeError: Cannot read properties of undefined\n"
         "    at start (/app/web.js:10:5)\n"
         "    at main (/app/web.js:20:1)\n"
         "Node.js v20.11.0\n",
         "TypeError: Cannot read properties of undefined"},
        {"Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'x'\n    at resolve\nNode.js v20\n",
         "Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'x'"},
        {"velloro launcher: velloro open failed\n", "velloro open failed"},
        {"first problem\nvelloro launcher: velloro console could not be started\n", "first problem"},
        {"velloro: port 5173 is busy\r\n", "port 5173 is busy"},
        {"velloro console: cannot reach the service\n", "cannot reach the service"},
        {"velloro launcher:   the service did not start  \n", "the service did not start"},
        {"velloro:\n", "velloro:"},
        {"velloro web: started\nvelloro console: http://127.0.0.1:9999/\n(Use `node --trace-warnings ...`\nreal\n",
         "real"},
        {"  \n\n the only line \t\n\n", "the only line"},
        {"Node.js v20\n", "Node.js v20"},
        {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
        {line_300, std::string(240, 'y') + "\u2026"},
        {line_240, line_240},
        {"velloro: open http://127.0.0.1:5/?token=abc&x=1 and token=def failed",
         "open http://127.0.0.1:5/?token=[redacted]&x=1 and token=[redacted] failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text(c.stderr_text), c.message) << c.stderr_text;
}

TEST(LauncherFailure, FallsBackToTheCommandAndItsStatus) {
    EXPECT_EQ(failure_text("", {"console"}, ExitStatus::from_wait_status(3 << 8)),
              "`velloro console` failed (exit status: 3). See Velloro diagnostics for details.");
    EXPECT_EQ(failure_text("velloro web: listening\n(node:1) warning\n", {"web", "--background"},
                           ExitStatus::from_wait_status(SIGKILL)),
              "`velloro web --background` failed (signal: 9 (SIGKILL)). See Velloro diagnostics for details.");
    EXPECT_EQ(failure_text("TypeError: anything", {"stop"}, ExitStatus::from_wait_status(0)), "<success>");
}

TEST(LauncherFailure, RedactsCredentialsInAnyLetterCase) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"token=abc&next=1", "token=[redacted]&next=1"},
        {"TOKEN=abc) Token=def'", "TOKEN=[redacted]) Token=[redacted]'"},
        {"?login%3Ftoken%3Dsecret%26x", "?login%3Ftoken%3D[redacted]"},
        {"access_token=s3cr3t#frag", "access_token=[redacted]#frag"},
        {"token = spaced out", "token = [redacted] out"},
        {"token=\"quoted\"", "token=[redacted]\"quoted\""},
        {"token=caf\xc3\xa9\xe3\x80\x80next", "token=[redacted]\xe3\x80\x80next"},
        {"Authorization: Bearer eyJhbGciOi.payload.sig rejected", "Authorization: Bearer [redacted] rejected"},
        {"BEARER:abc", "BEARER:[redacted]"},
        {"bearer", "bearer"},
        {"tokens are fine, token-less too", "tokens are fine, token-less too"},
        {"no secrets here", "no secrets here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_credentials(c.in), c.out) << c.in;
}

class FindLauncher : public ::testing::Test {
protected:
    FindLauncher() {
        fs::create_directories(root() / "app" / "Contents" / "MacOS");
        exe = root() / "app" / "Contents" / "MacOS" / "velloro-shell";
        write_text(exe, "program");
    }
    fs::path root() const { return tmp.path(); }
    fs::path file(const fs::path& p) {
        fs::create_directories(p.parent_path());
        write_text(p, "launcher");
        return p;
    }
    TempDir tmp;
    fs::path exe;
};

TEST_F(FindLauncher, TakesTheVariableFirstWhenItNamesAnotherRegularFile) {
    const fs::path sibling = file(exe.parent_path() / "velloro");
    const fs::path elsewhere = file(root() / "elsewhere" / "velloro");
    EXPECT_EQ(find_launcher(exe, elsewhere.c_str()), elsewhere);
    for (std::string bad : {std::string("relative/velloro"), std::string(""), root().string(),
                            (root() / "missing").string(), exe.string(),
                            (exe.parent_path() / "." / "velloro-shell").string()})
        EXPECT_EQ(find_launcher(exe, bad.c_str()), sibling) << bad;
    fs::create_symlink(exe, root() / "link-to-shell");
    EXPECT_EQ(find_launcher(exe, (root() / "link-to-shell").c_str()), sibling);
    EXPECT_EQ(find_launcher(exe, nullptr), sibling);
}

TEST_F(FindLauncher, SearchesFourAncestorsBinThenMacOS) {
    EXPECT_EQ(find_launcher(exe, nullptr), std::nullopt);
    const fs::path third = file(root() / "MacOS" / "velloro");
    EXPECT_EQ(find_launcher(exe, nullptr), third);
    const fs::path macos = file(root() / "app" / "MacOS" / "velloro");
    EXPECT_EQ(find_launcher(exe, nullptr), macos);
    const fs::path bin = file(root() / "app" / "bin" / "velloro");
    EXPECT_EQ(find_launcher(exe, nullptr), bin);
    const fs::path closer = file(root() / "app" / "Contents" / "bin" / "velloro");
    EXPECT_EQ(find_launcher(exe, nullptr), closer);
}

TEST_F(FindLauncher, StopsAfterTheFourthAncestor) {
    const fs::path deep = root() / "a" / "b" / "c" / "d" / "e" / "velloro-shell";
    file(deep);
    file(root() / "bin" / "velloro");  // the fifth ancestor of the folder "e"
    EXPECT_EQ(find_launcher(deep, nullptr), std::nullopt);
    const fs::path fourth = file(root() / "a" / "bin" / "velloro");
    EXPECT_EQ(find_launcher(deep, nullptr), fourth);
}

TEST(FindLauncherWithoutParent, FindsNothing) {
    EXPECT_EQ(find_launcher("velloro-shell", "/bin/sh"), std::nullopt);
}

// Runs of the real stand-in launcher.
class LauncherRuns : public ::testing::Test {
protected:
    LauncherRuns()
        : config_env("STANDIN_VELLORO_CONFIG", (tmp.path() / "config").string()),
          log_env("STANDIN_VELLORO_LOG", (tmp.path() / "log").string()),
          inherited_env("VELLORO_DATA_DIR", std::nullopt) {}
    void configure(const std::string& text) { write_text(tmp.path() / "config", text); }
    std::vector<nlohmann::json> calls() { return read_json_lines(tmp.path() / "log"); }
    Launcher launcher(bool explicit_dir = true) {
        return Launcher(FoundAt{VELLORO_STANDIN_LAUNCHER}, tmp.path() / "data", explicit_dir);
    }
    TempDir tmp;
    ScopedEnv config_env, log_env, inherited_env;
};

TEST_F(LauncherRuns, GivesTheLauncherExactlyItsArgumentsStreamsAndDataDirectory) {
    Launcher l = launcher();
    ASSERT_TRUE(l.run({"launch-prefs", "set", "--surface", "native-shell", "--onboarding-completed", "true"}));
    auto answer = l.execute({"launch-prefs", "get", "--json"}, true);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(nlohmann::json::parse(*answer).at("surface"), "native-shell");

    const auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["argv"], nlohmann::json({VELLORO_STANDIN_LAUNCHER, "launch-prefs", "set", "--surface",
                                              "native-shell", "--onboarding-completed", "true"}));
    EXPECT_EQ(log[0]["env"]["VELLORO_DATA_DIR"], (tmp.path() / "data").string());
    EXPECT_EQ(log[0]["streams"][0], "/dev/null");
    EXPECT_EQ(log[0]["streams"][1], "/dev/null");
    EXPECT_TRUE(log[0]["streams"][2].get<std::string>().starts_with("pipe:"));
    EXPECT_TRUE(log[1]["streams"][1].get<std::string>().starts_with("pipe:"));
}

TEST_F(LauncherRuns, LeavesTheDataDirectoryVariableAloneWhenNotExplicit) {
    ASSERT_TRUE(launcher(false).run({"console"}));
    {
        ScopedEnv inherited("VELLORO_DATA_DIR", "/inherited/dir");
        ASSERT_TRUE(launcher(false).run({"console"}));
    }
    const auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0]["env"].contains("VELLORO_DATA_DIR"));
    EXPECT_EQ(log[1]["env"]["VELLORO_DATA_DIR"], "/inherited/dir");
}

TEST_F(LauncherRuns, ReadsBothFullPipesAtOnce) {
    configure("update.stdout_bytes=1048576\nupdate.stderr_bytes=1048576\nupdate.stdout=  v2 \n");
    auto text = launcher().execute({"update"}, true);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->size(), 1048576u + 5);
}

TEST_F(LauncherRuns, UpdateAnswersTrimmedText) {
    configure("update.stdout=\\n  Updated to 0.50.0 \\t\\n\\n");
    auto text = launcher().update();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Updated to 0.50.0");
}

TEST_F(LauncherRuns, ReportsTheShortFailureLine) {
    configure("console.exit=4\nconsole.stderr=velloro web: booting\\nvelloro launcher: velloro console could not be started\\n");
    auto r = launcher().run({"console"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "velloro console could not be started");
    configure("console.exit=4\n");
    r = launcher().run({"console"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`velloro console` failed (exit status: 4). See Velloro diagnostics for details.");
}

TEST_F(LauncherRuns, ExplainsALauncherThatCannotRun) {
    const fs::path not_executable = tmp.path() / "velloro";
    write_text(not_executable, "#!/bin/sh\n");
    Launcher l(FoundAt{not_executable}, tmp.path(), false);
    auto r = l.run({"web", "--background"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot run `velloro web --background`: Permission denied (os error 13)");

    Launcher missing(FoundAt{}, tmp.path(), false);
    EXPECT_EQ(missing.run({"stop"}).error(),
              "Velloro launcher not found. Reinstall Velloro or set VELLORO_LAUNCHER_EXECUTABLE.");
}

TEST_F(LauncherRuns, RefusesEverythingButStopOnceQuitting) {
    Launcher l = launcher();
    EXPECT_TRUE(l.begin_quitting());
    EXPECT_FALSE(l.begin_quitting());
    EXPECT_TRUE(l.quitting());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"web", "--background"}, {"stop", "--now"}, {"console"}, {}}) {
        auto r = l.run(args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Velloro is shutting down");
    }
    EXPECT_EQ(l.update().error(), "Velloro is shutting down");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(l.run({"stop"}));
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(LauncherRuns, RunsOneAtATime) {
    configure("console.delay_ms=300\n");
    Launcher l = launcher();
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] { EXPECT_TRUE(l.run({"console"})); });
    EXPECT_TRUE(l.run({"console"}));
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}
