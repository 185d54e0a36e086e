// The supervised run over children that replace their program or hide their executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shim_program_support.hpp"

using namespace shimtest;

namespace {

// An official CLI that is a script of the test's.
Env script_cli_env(const TempDir& dir, const std::string& text) {
    const fs::path cli = dir.path() / "codex";
    write_text(cli, text);
    ::chmod(cli.c_str(), 0755);
    Env e = base_env();
    e["VELLORO_STOCK_CODEX_PATH"] = cli;
    return e;
}

}  // namespace

TEST(ShimSupervisedChildren, ACliThatExecsAnotherProgramRunsToItsEnd) {
    // How npm installs a CLI, and a wrapper that ends in exec: the root runs another program
    // under the same process id while the run watches it.
    for (const char* shebang : {"#!/usr/bin/env sh\n", "#!/bin/sh\n"}) {
        TempDir dir;
        auto f = run_shim({"exec"}, script_cli_env(dir, std::string(shebang) + "sleep 0.3\nexec sleep 1\n"));
        EXPECT_EQ(f.code, 0) << shebang;
        EXPECT_EQ(f.err, "") << shebang;
    }
}

TEST(ShimSupervisedChildren, ADescendantWhoseExecutableIsHiddenIsStoppedAfterTheRoot) {
    // Non-dumpable, as ssh-agent makes itself: an ordinary user cannot read its executable.
    for (const char* launch : {"", "setsid "}) {
        TempDir dir;
        const fs::path pidfile = dir.path() / "hidden.pid";
        Env env = script_cli_env(dir, std::string("#!/bin/sh\n") + launch +
                                          "\"$TEST_HIDDEN_PROCESS\" 30 >\"$TEST_PIDFILE\" &\n"
                                          // Hidden for a second while the root lives: long enough to be observed.
                                          "while [ ! -s \"$TEST_PIDFILE\" ]; do sleep 0.01; done\nsleep 1\n");
        env["TEST_HIDDEN_PROCESS"] = VELLORO_TEST_HIDDEN_PROCESS;
        env["TEST_PIDFILE"] = pidfile;
        auto f = run_shim({"exec"}, env);
        EXPECT_EQ(f.code, 0) << launch;
        EXPECT_EQ(f.err, "velloro shim: terminated official CLI descendants after root exit\n") << launch;
        auto hidden = read_pid(pidfile);
        ASSERT_TRUE(hidden) << launch;
        EXPECT_TRUE(eventually([&] { return !alive(*hidden); }, 2s)) << launch;
        ::kill(*hidden, SIGKILL);
    }
}
