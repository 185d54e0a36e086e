// The supervised run: signals, the grace period, descendants that outlive the root.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "shim_program_support.hpp"

using namespace shimtest;

namespace {

Env cli_env(const TempDir& dir) {
    Env e = base_env();
    e["VELLORO_STOCK_CODEX_PATH"] = codex;
    e["STANDIN_CODEX_LOG"] = dir.path() / "codex.log";
    e["CODEX_STANDIN_PIDFILE"] = dir.path() / "codex.pid";
    return e;
}

}  // namespace

TEST(ShimSupervision, ForwardsTheFirstShutdownSignalOnly) {
    TempDir dir;
    Env env = cli_env(dir);
    env["CODEX_STANDIN_SLEEP_MS"] = "10000";
    env["CODEX_STANDIN_SIGNAL_LOG"] = dir.path() / "signals";  // notes signals and keeps running
    Running r(shim, {"exec"}, env);
    // Without this wait the signal could reach the shim before it has a child to forward it to.
    ASSERT_TRUE(eventually([&] { return read_pid(dir.path() / "codex.pid").has_value(); }));
    r.signal(SIGTERM);
    // The second signal goes out only once TERM is in the log: two signals pending together could
    // be taken in either order, and the test could not say which came first.
    ASSERT_TRUE(eventually([&] { return read_text(dir.path() / "signals") == "TERM\n"; }));
    r.signal(SIGINT);
    auto f = r.finish();  // killed 2 seconds after the first signal
    EXPECT_EQ(read_text(dir.path() / "signals"), "TERM\n");
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err,
              "velloro shim: forwarded shutdown signal 15\n"
              "velloro shim: forced official CLI process-group termination after timeout\n"
              "velloro shim: official CLI terminated by signal 9\n");
}

TEST(ShimSupervision, AForwardedSignalEndsTheChild) {
    TempDir dir;
    Env env = cli_env(dir);
    env["CODEX_STANDIN_SLEEP_MS"] = "10000";
    Running r(shim, {"exec"}, env);
    ASSERT_TRUE(eventually([&] { return read_pid(dir.path() / "codex.pid").has_value(); }));
    r.signal(SIGHUP);
    auto f = r.finish();
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, "velloro shim: forwarded shutdown signal 1\nvelloro shim: official CLI terminated by signal 1\n");
}

TEST(ShimSupervision, KillsAChildThatIgnoresTheSignalAfterTheGracePeriod) {
    TempDir dir;
    Env env = cli_env(dir);
    env["CODEX_STANDIN_SLEEP_MS"] = "10000";
    env["CODEX_STANDIN_IGNORE_TERM"] = "1";
    Running r(shim, {"exec"}, env);
    ASSERT_TRUE(eventually([&] { return read_pid(dir.path() / "codex.pid").has_value(); }));
    // Read before the signal is sent, so the measured time cannot come out shorter than the grace
    // period.
    const auto started = std::chrono::steady_clock::now();
    r.signal(SIGTERM);
    auto f = r.finish();
    const auto took = std::chrono::steady_clock::now() - started;
    // The floor leaves 100 ms of slack under a grace period of 2 s; the ceiling stays below the
    // child's sleep of 10 s, so a child that simply ran to its end would fail the test.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err,
              "velloro shim: forwarded shutdown signal 15\n"
              "velloro shim: forced official CLI process-group termination after timeout\n"
              "velloro shim: official CLI terminated by signal 9\n");
}

TEST(ShimSupervision, CleansUpGrandchildrenThatOutliveTheRoot) {
    // The last two rows differ only in whether the grandchild ignores TERM: after a root that
    // failed with 3, the note on terminated descendants is expected only together with the forced
    // kill, while after a root that exits 0 it is expected by itself.
    const struct {
        const char* name;
        Env extra;
        int code;
        std::string err;
    } cases[] = {
        {"same group", {}, 0, "velloro shim: terminated official CLI descendants after root exit\n"},
        {"own session", {{"CODEX_STANDIN_GRANDCHILD_SESSION", "1"}}, 0,
         "velloro shim: terminated official CLI descendants after root exit\n"},
        {"failed root, quiet", {{"CODEX_STANDIN_EXIT", "3"}}, 3, ""},
        {"failed root, forced",
         {{"CODEX_STANDIN_EXIT", "3"}, {"CODEX_STANDIN_GRANDCHILD_IGNORE_TERM", "1"}},
         3,
         "velloro shim: terminated official CLI descendants after root exit\n"
         "velloro shim: forced official CLI process-group termination after timeout\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Env env = cli_env(dir);
        env["CODEX_STANDIN_GRANDCHILD"] = "20000";
        env["CODEX_STANDIN_GRANDCHILD_PIDFILE"] = dir.path() / "grandchild.pid";
        env["CODEX_STANDIN_SLEEP_MS"] = "1500";  // long enough for the tree to be observed
        for (const auto& [k, v] : c.extra) env[k] = v;
        auto f = run_shim({"exec"}, env);
        EXPECT_EQ(f.code, c.code) << c.name;
        EXPECT_EQ(f.err, c.err) << c.name;
        auto grandchild = read_pid(dir.path() / "grandchild.pid");
        ASSERT_TRUE(grandchild) << c.name;
        EXPECT_TRUE(eventually([&] { return !alive(*grandchild); }, 1s)) << c.name;
        ::kill(*grandchild, SIGKILL);
    }
}

TEST(ShimSupervision, RootKilledBySignalGivesStatusOne) {
    TempDir dir;
    Env env = cli_env(dir);
    env["CODEX_STANDIN_KILL_SELF"] = "9";
    auto f = run_shim({"exec"}, env);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, "velloro shim: official CLI terminated by signal 9\n");
}

TEST(ShimSupervision, ClosingStdinWithoutLeaseOnlyClosesTheChildsStdin) {
    TempDir dir;
    Env env = cli_env(dir);
    env["CODEX_STANDIN_ECHO"] = "1";
    env["CODEX_STANDIN_SLEEP_MS"] = "300";  // keeps running for a while after its input ended
    Running r(shim, {"exec"}, env);
    r.write("abc");
    r.close_stdin();
    auto f = r.finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.out, "abc");
    EXPECT_EQ(f.err, "");
}

TEST(ShimSupervision, AClosedOutputStreamEndsTheRunAsTheCliRunDirectlyEnds) {
    const struct {
        const char* name;
        const char* redirections;
    } cases[] = {
        {"stdout closed", ">&-"},
        {"stderr closed", "2>&-"},
        {"both closed", ">&- 2>&-"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Env env = cli_env(dir);
        env["CODEX_STANDIN_ECHO"] = "1";
        env["CODEX_STANDIN_STDERR"] = "to stderr\n";
        // With `sh -c`, the word after the script becomes $0, so one script starts either program.
        // The first exec replaces the shell, which makes the program's own status the one seen
        // here; the second is the argument passed to the program.
        const std::string script = std::string("exec \"$0\" exec ") + c.redirections;
        auto direct = run("/bin/sh", {"-c", script, codex.native()}, env, "to stdout\n");
        auto through_shim = run("/bin/sh", {"-c", script, shim.native()}, env, "to stdout\n");
        EXPECT_EQ(direct.code, 0) << c.name;
        EXPECT_EQ(through_shim.code, direct.code) << c.name << ": " << through_shim.err;
        EXPECT_EQ(through_shim.out, direct.out) << c.name;
        EXPECT_EQ(through_shim.err, direct.err) << c.name;
    }
}

TEST(ShimSupervision, PumpsCarryPipeDataUnchangedThroughGrownPipes) {
    TempDir dir;
    Env env = cli_env(dir);
    env["CODEX_STANDIN_ECHO"] = "1";
    velloro::platform::Command c(shim.native());
    c.arg("exec").env_clear();
    for (const auto& [k, v] : env) c.env(k, v);
    c.stdin_mode(velloro::platform::Stdio::Piped)
        .stdout_mode(velloro::platform::Stdio::Piped)
        .stderr_mode(velloro::platform::Stdio::Null);
    auto child = c.spawn();
    ASSERT_TRUE(child) << child.error().display();
    const int in = child->stdin_pipe().get(), out = child->stdout_pipe().get();
    std::string sent(8 << 20, '\0');
    // Each byte is 6 higher than the one 256 places before it (256 * 131 >> 7 = 262, and 262 - 256
    // = 6), so a lost or swapped block of 256 bytes changes the result.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131) >> 7);
    // The 8 MiB do not fit in the pipes, so writing and reading must overlap; done one after the
    // other, the write would block for good once the echo had nowhere to go.
    std::thread writer([&] {
        for (std::size_t done = 0; done < sent.size();) {
            ssize_t n = ::write(in, sent.data() + done, sent.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing this end is what gives the echo its end of input; it happens after a failed
        // write too, so the read loop below can still come to an end.
        child->stdin_pipe().reset();
    });
    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    writer.join();
    // Capacity belongs to the pipe, not to one end, so the test's read end shows the size set at
    // the other: 1 << 20 is 1048576 bytes.
    EXPECT_EQ(::fcntl(out, F_GETPIPE_SZ), 1 << 20);  // grown for the pump: fewer wake-ups per byte
    auto status = child->wait_for(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code(), 0);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}
