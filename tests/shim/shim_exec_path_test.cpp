// The path on which velloro-shim replaces itself with the official CLI: the CLI starts with the signal
// state and the standard streams that the caller gave the shim, and a shutdown signal that arrives
// while the shim starts still reaches it.
#include <gtest/gtest.h>

#include "shim_program_support.hpp"

using namespace shimtest;

namespace {

// Starts the program with the given signals ignored, blocked and pending, as a caller would
// (nohup ignores SIGHUP, a job-control shell blocks signals, a signal can come before the exec).
// Python ignores SIGPIPE and SIGXFSZ itself; the driver puts both back first.
const char* signal_driver = R"(
import os, signal, sys
def numbers(s): return [] if s == '-' else [int(x) for x in s.split(',')]
ignored, blocked, pending = (numbers(a) for a in sys.argv[1:4])
for s in (signal.SIGPIPE, signal.SIGXFSZ): signal.signal(s, signal.SIG_DFL)
for s in ignored: signal.signal(s, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
for s in pending: os.kill(os.getpid(), s)
os.execv(sys.argv[4], sys.argv[4:])
)";

std::string list_of(const std::vector<int>& signals) {
    if (signals.empty()) return "-";
    std::string text;
    for (int s : signals) text += (text.empty() ? "" : ",") + std::to_string(s);
    return text;
}

// Nothing of the product is configured: the shim finds the desktop-managed CLI and becomes it.
struct ExecPath {
    TempDir dir;
    fs::path bundle = make_bundle(dir.path());
    Env env = [this] {
        Env e = base_env();
        e["CODEX_CLI_PATH"] = shim;
        e["VELLORO_INSTALL_ROOT"] = bundle;
        e["STANDIN_CODEX_LOG"] = dir.path() / "codex.log";
        return e;
    }();
    std::vector<nlohmann::json> log() const { return read_json_lines(dir.path() / "codex.log"); }
};

}  // namespace

TEST(ShimExecPath, TheOfficialCliStartsWithTheCallersSignalState) {
    const struct {
        const char* name;
        std::vector<int> ignored, blocked, pending;
    } cases[] = {
        {"defaults", {}, {}, {}},
        {"under nohup", {SIGHUP}, {}, {}},
        {"broken pipes ignored", {SIGPIPE}, {}, {}},
        {"a blocked mask", {}, {SIGHUP, SIGUSR1, SIGTERM}, {}},
        {"a shutdown signal held in the mask before the start", {}, {SIGTERM}, {SIGTERM}},
    };
    for (const auto& c : cases) {
        ExecPath run;
        auto f = shimtest::run("/usr/bin/python3",
                               {"-c", signal_driver, list_of(c.ignored), list_of(c.blocked), list_of(c.pending),
                                shim.native(), "app-server"},
                               run.env);
        EXPECT_EQ(f.code, 0) << c.name << ": " << f.err;
        auto log = run.log();
        ASSERT_EQ(log.size(), 1u) << c.name;
        const auto& signals = log[0]["signals"];
        EXPECT_EQ(signals["ignored"], nlohmann::json(c.ignored)) << c.name;
        EXPECT_EQ(signals["blocked"], nlohmann::json(c.blocked)) << c.name;
        EXPECT_EQ(signals["pending"], nlohmann::json(c.pending)) << c.name;
    }
}

TEST(ShimExecPath, ASigtermWhileTheShimStartsEndsTheRun) {
    ExecPath run;
    run.env["CODEX_STANDIN_SLEEP_MS"] = "3000";  // a lost signal shows as a run that goes on
    run.env.erase("STANDIN_CODEX_LOG");
    int lost = 0, runs = 0;
    // Spread the signal over the whole start, from before the handlers exist until after the exec.
    for (int delay_us = 0; delay_us < 6000; delay_us += 30, ++runs) {
        velloro::platform::Command c(shim.native());
        c.arg("app-server").env_clear();
        for (const auto& [k, v] : run.env) c.env(k, v);
        c.stdin_mode(velloro::platform::Stdio::Null)
            .stdout_mode(velloro::platform::Stdio::Null)
            .stderr_mode(velloro::platform::Stdio::Null);
        auto child = c.spawn();
        ASSERT_TRUE(child) << child.error().display();
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        ::kill(child->id(), SIGTERM);
        auto status = child->wait_for(1s);
        ASSERT_TRUE(status);
        if (!*status) {
            (void)child->kill();
            (void)child->wait();
            ++lost;
        } else {
            EXPECT_EQ((*status)->signal(), SIGTERM) << "after " << delay_us << " us";
        }
    }
    EXPECT_EQ(lost, 0) << "of " << runs << " runs";
}

TEST(ShimExecPath, ClosedStandardStreamsStayClosedForTheOfficialCli) {
    ExecPath run;
    run.env["CODEX_STANDIN_EXIT"] = "4";
    auto f = shimtest::run("/bin/sh", {"-c", "exec \"$0\" app-server >&- 2>&-", shim.native()}, run.env);
    EXPECT_EQ(f.code, 4);
    auto log = run.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["streams"][1], "closed");
    EXPECT_EQ(log[0]["streams"][2], "closed");
}
