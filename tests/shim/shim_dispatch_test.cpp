// The dispatch of velloro-shim: replacement by the official CLI, the supervised official CLI, the
// Host Runtime, and the refusals with their texts.
#include <gtest/gtest.h>

#include "shim_program_support.hpp"

using namespace shimtest;

namespace {

Env stock_env(const TempDir& dir) {
    Env e = base_env();
    e["VELLORO_STOCK_CODEX_PATH"] = codex;
    e["STANDIN_CODEX_LOG"] = dir.path() / "codex.log";
    return e;
}

}  // namespace

TEST(ShimDispatch, ReplacesItselfWithTheOfficialCliWhenNothingOfTheProductIsConfigured) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir.path());
    Env env = base_env();
    env["CODEX_CLI_PATH"] = shim;
    env["VELLORO_INSTALL_ROOT"] = bundle;  // the desktop-managed CLI is discovered there
    env["STANDIN_CODEX_LOG"] = dir.path() / "codex.log";
    env["CODEX_STANDIN_EXIT"] = "4";
    Running r(shim, {"app-server", "--analytics-default-enabled"}, env);
    const pid_t shim_pid = r.pid();
    auto f = r.finish();
    EXPECT_EQ(f.code, 4);
    EXPECT_EQ(f.err, "");
    auto log = read_json_lines(dir.path() / "codex.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["pid"], shim_pid);  // the same process, a new image
    EXPECT_EQ(log[0]["ppid"], ::getpid());
    EXPECT_EQ(log[0]["argv"][0], (bundle / "Contents/Resources/codex").native());
    EXPECT_FALSE(log[0]["env"].contains("CODEX_CLI_PATH"));
}

TEST(ShimDispatch, ExecServerFromTheDesktopReplacesTheShim) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir.path());
    Env env = stock_env(dir);
    env["VELLORO_STOCK_CODEX_PATH"] = bundle / "Contents/Resources/codex";
    env["DESKTOP_STANDIN_PIDFILE"] = dir.path() / "desktop.pid";
    auto f = run(bundle / "Contents/MacOS/Codex", {shim.native(), "exec-server"}, env);
    EXPECT_EQ(f.code, 0) << f.err;
    auto log = read_json_lines(dir.path() / "codex.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["ppid"], *read_pid(dir.path() / "desktop.pid"));  // no shim in between
}

TEST(ShimDispatch, SupervisesTheOfficialCliWithItsEnvironment) {
    TempDir dir;
    Env env = stock_env(dir);
    env["VELLORO_DATA_DIR"] = dir.path() / "data";
    env["CODEX_CLI_PATH"] = shim;
    env["VELLORO_REMOTE_LISTENER_CHILD"] = "1";
    env["CODEX_STANDIN_ECHO"] = "1";
    env["CODEX_STANDIN_STDERR"] = "to stderr";
    env["CODEX_STANDIN_EXIT"] = "3";
    Running r(shim, {"exec", "--json", "hi"}, env);
    const pid_t shim_pid = r.pid();
    r.write("line one\n");
    r.close_stdin();
    auto f = r.finish();
    EXPECT_EQ(f.code, 3);
    EXPECT_EQ(f.out, "line one\n");
    EXPECT_EQ(f.err, "to stderr");
    auto log = read_json_lines(dir.path() / "codex.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["ppid"], shim_pid);
    EXPECT_EQ(log[0]["pgid"], log[0]["pid"]);  // leads its own process group
    EXPECT_EQ(log[0]["argv"], (nlohmann::json{codex.native(), "exec", "--json", "hi"}));
    EXPECT_EQ(log[0]["env"]["VELLORO_DATA_DIR"], (dir.path() / "data").native());
    EXPECT_FALSE(log[0]["env"].contains("CODEX_CLI_PATH"));
    EXPECT_FALSE(log[0]["env"].contains("VELLORO_REMOTE_LISTENER_CHILD"));
}

TEST(ShimDispatch, RunsAnAppServerOnTheHostRuntime) {
    TempDir dir;
    Env env = stock_env(dir);
    env["VELLORO_HOST_NODE_PATH"] = node;
    env["VELLORO_HOST_RUNTIME_PATH"] = host_runtime;
    env["HOST_RUNTIME_STANDIN_LOG"] = dir.path() / "runtime.log";
    auto f = run_shim({"app-server", "--analytics-default-enabled"}, env, "{\"id\":1}\n");
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "{\"id\":1}\n");
    auto log = read_json_lines(dir.path() / "runtime.log");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["argv"][1], fs::canonical(host_runtime).native());
    EXPECT_EQ(log[0]["argv"][2], "app-server");
    EXPECT_EQ(log[0]["env"]["VELLORO_STOCK_CODEX_PATH"], codex.native());
    EXPECT_FALSE(fs::exists(dir.path() / "codex.log"));
}

TEST(ShimDispatch, RefusalsEndWithOneLineAndStatusOne) {
    TempDir dir;
    Env stock = stock_env(dir);
    Env half = stock;
    half["VELLORO_HOST_NODE_PATH"] = node;
    Env leaked = stock;
    leaked["VELLORO_REMOTE_SSH_MANAGED"] = "1";
    leaked["VELLORO_LAUNCHER_PID"] = "77";
    leaked["VELLORO_HOST_NODE_PATH"] = node;
    leaked["VELLORO_HOST_RUNTIME_PATH"] = host_runtime;
    Env itself = stock;
    itself["VELLORO_STOCK_CODEX_PATH"] = shim;
    const struct {
        std::vector<std::string> args;
        Env env;
        std::string message;
    } cases[] = {
        {{"exec"}, base_env(), "VELLORO_STOCK_CODEX_PATH is required"},
        {{"--velloro-aqua-spawn"}, base_env(), "Aqua spawn helper requires exactly one private socket path"},
        {{"--velloro-aqua-spawn", "a", "b"}, base_env(), "Aqua spawn helper requires exactly one private socket path"},
        {{"--velloro-remote-terminate"}, base_env(), "remote listener role must be 'stock' or 'managed'"},
        {{"--velloro-remote-terminate", "stock", "--socket"}, base_env(), "--socket requires a path"},
        {{"--velloro-remote-terminate", "managed", "--socket", "S", "--stock-codex", "C", "--node", "N"}, base_env(),
         "--host-runtime is required"},
        {{"--velloro-remote-terminate", "stock", "--sock", "S"}, base_env(), "unknown remote lifecycle option '--sock'"},
        {{"app-server"}, half, "VELLORO_HOST_NODE_PATH and VELLORO_HOST_RUNTIME_PATH must be configured together"},
        {{"app-server"}, leaked,
         "local Desktop inherited remote Host bootstrap; restart through velloro with a clean local environment"},
        {{"exec"}, itself, "official Codex CLI resolves to the Shim itself: " + shim.native()},
    };
    for (const auto& c : cases) {
        auto f = run_shim(c.args, c.env);
        EXPECT_EQ(f.code, 1) << c.message;
        EXPECT_EQ(f.err, "velloro shim: " + c.message + "\n");
        EXPECT_EQ(f.out, "");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "codex.log"));  // no child started
}
