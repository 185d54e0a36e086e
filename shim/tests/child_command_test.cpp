/*
 * Checks which official CLI the shim settles on and which program, arguments and environment its
 * child then gets. Installed lays out executables in a temporary directory and supplies
 * replacements for discovery and proxy lookup. Each test passes these services with an Environment
 * built in place, then compares the resulting command or the exact error text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "child_command.hpp"
#include "shim_test_support.hpp"

using namespace velloro::shim;

namespace {

// dir must stay the first member: the paths below are initialised from it in declaration order,
// and it is destroyed after them.
struct Installed {
    TempDir dir;
    std::filesystem::path shim = make_executable(dir.path() / "bin/velloro-shim");
    std::filesystem::path codex = make_executable(dir.path() / "bin/codex");
    std::filesystem::path managed = make_executable(dir.path() / "Codex.app/Contents/Resources/codex");
    std::filesystem::path node = make_executable(dir.path() / "bin/node");
    std::filesystem::path runtime = make_executable(dir.path() / "runtime/host.js");
    int discovered = 0;
    int proxies_read = 0;

    // The lambdas capture this, so the returned services must not be used after the Installed
    // object is gone.
    ChildCommandServices services() {
        return ChildCommandServices{
            .discover_managed_codex_cli =
                [this]() -> std::expected<std::filesystem::path, velloro::platform::PlatformError> {
                ++discovered;
                return managed;
            },
            .proxy_environment = [this] {
                ++proxies_read;
                return EnvironmentPairs{{"HTTPS_PROXY", "http://proxy:3128"}};
            },
        };
    }
};

// Looks at the list of names to remove, not at the resulting environment, so a name can be listed
// even if the caller never set it.
bool removes(const ChildCommand& c, const std::string& name) {
    return std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
}

}  // namespace

TEST(StockCodexPath, ResolutionOrder) {
    Installed in;
    auto s = in.services();
    const Arguments exec{"exec"};
    // An explicit VELLORO_STOCK_CODEX_PATH is taken as given, without discovery.
    auto given = resolve_stock_codex_path(in.shim, exec, Environment({{"VELLORO_STOCK_CODEX_PATH", in.codex}}), s);
    ASSERT_TRUE(given) << given.error().display();
    EXPECT_EQ(*given, in.codex);

    // CODEX_CLI_PATH naming the shim itself leads to discovery, which yields the managed copy.
    auto via_cli = resolve_stock_codex_path(in.shim, exec, Environment({{"CODEX_CLI_PATH", in.shim}}), s);
    ASSERT_TRUE(via_cli) << via_cli.error().display();
    EXPECT_EQ(*via_cli, in.managed);

    // A CODEX_CLI_PATH that points elsewhere is not used as a substitute, even though it names an
    // executable here; the explicit variable is demanded instead.
    auto other = resolve_stock_codex_path(in.shim, exec, Environment({{"CODEX_CLI_PATH", in.codex}}), s);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "VELLORO_STOCK_CODEX_PATH is required when CODEX_CLI_PATH does not identify the running Shim");

    // sandbox as the first argument may rely on discovery with no variable set. With "--profile p"
    // in front of it, the next case, that no longer holds and the explicit path is required.
    auto sandbox = resolve_stock_codex_path(in.shim, Arguments{"sandbox"}, Environment(), s);
    ASSERT_TRUE(sandbox);
    EXPECT_EQ(*sandbox, in.managed);

    auto required = resolve_stock_codex_path(in.shim, Arguments{"--profile", "p", "sandbox"}, Environment(), s);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().display(), "VELLORO_STOCK_CODEX_PATH is required");

    // Accepting the shim as the official CLI would make it start itself again. The test looks for
    // just the fixed part of the message.
    auto itself = resolve_stock_codex_path(in.shim, exec, Environment({{"VELLORO_STOCK_CODEX_PATH", in.shim}}), s);
    ASSERT_FALSE(itself);
    EXPECT_NE(itself.error().display().find("official Codex CLI resolves to the Shim itself"), std::string::npos);

    // Works on a copy, so that s keeps its working discovery. The text of the failed discovery
    // must appear after the colon in the final error.
    ChildCommandServices missing = s;
    missing.discover_managed_codex_cli = []() -> std::expected<std::filesystem::path, velloro::platform::PlatformError> {
        return std::unexpected(velloro::platform::PlatformError::not_found("official Codex App was not found"));
    };
    auto undiscovered = resolve_stock_codex_path(in.shim, Arguments{"sandbox"}, Environment(), missing);
    ASSERT_FALSE(undiscovered);
    EXPECT_EQ(undiscovered.error().display(),
              "VELLORO_STOCK_CODEX_PATH is unavailable and the Desktop-managed official Codex CLI could not be "
              "discovered: official Codex App was not found");
}

TEST(ChildCommand, EachChildKindGetsItsEnvironment) {
    Installed in;
    auto s = in.services();
    // The bare "VELLORO_" entry covers the shortest name that matches the prefix. HOME is the one
    // variable that should survive in the plain child.
    const Environment env({{"VELLORO_DATA_DIR", "/d"},
                           {"VELLORO_", "x"},
                           {"VELLORO_LAUNCHER_PID", "5"},
                           {"VELLORO_HOST_NODE_PATH", in.node},
                           {"VELLORO_HOST_RUNTIME_PATH", in.runtime},
                           {"VELLORO_REMOTE_LISTENER_CHILD", "1"},
                           {"CODEX_CLI_PATH", in.shim},
                           {"HOME", "/home/u"}});
    const Arguments app_server{"app-server", "--analytics-default-enabled"};

    // The fourth argument, true here, asks for a plain child: the official CLI with unchanged
    // arguments, even though both host paths are set.
    auto plain = child_command(app_server, in.shim, in.codex, true, env, s);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->program, in.codex.native());
    EXPECT_EQ(plain->args, app_server);
    for (const char* name : {"VELLORO_DATA_DIR", "VELLORO_", "VELLORO_LAUNCHER_PID", "CODEX_CLI_PATH"})
        EXPECT_TRUE(removes(*plain, name)) << name;
    EXPECT_EQ(plain->environment(env), std::vector<std::string>{"HOME=/home/u"});

    // With false, the same arguments start node instead, and the runtime script is put in front of
    // them: app-server moves from index 0 to 1.
    auto host = child_command(app_server, in.shim, in.codex, false, env, s);
    ASSERT_TRUE(host) << host.error().display();
    EXPECT_EQ(host->program, in.node.native());
    EXPECT_EQ(host->args, (Arguments{in.runtime.native(), "app-server", "--analytics-default-enabled"}));
    const auto host_env = host->environment(env);
    // The stock path is not in env, so finding it here shows that the command added it for the
    // runtime. Entries are searched for one by one because their order is not part of the rule.
    for (const std::string& kv : std::vector<std::string>{"VELLORO_DATA_DIR=/d", "VELLORO_LAUNCHER_PID=5",
                                                          "VELLORO_STOCK_CODEX_PATH=" + in.codex.native()})
        EXPECT_NE(std::find(host_env.begin(), host_env.end(), kv), host_env.end()) << kv;
    EXPECT_TRUE(removes(*host, "CODEX_CLI_PATH"));
    EXPECT_TRUE(removes(*host, "VELLORO_REMOTE_LISTENER_CHILD"));

    // exec goes to the official CLI despite the configured host paths. It loses those paths but
    // keeps VELLORO_DATA_DIR, which the plain child above had to give up.
    auto cli = child_command(Arguments{"exec", "hi"}, in.shim, in.codex, false, env, s);
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->program, in.codex.native());
    for (const char* name : {"CODEX_CLI_PATH", "VELLORO_HOST_NODE_PATH", "VELLORO_HOST_RUNTIME_PATH",
                             "VELLORO_REMOTE_SSH_MANAGED", "VELLORO_REMOTE_LISTENER_CHILD"})
        EXPECT_TRUE(removes(*cli, name)) << name;
    EXPECT_FALSE(removes(*cli, "VELLORO_DATA_DIR"));
    EXPECT_EQ(in.proxies_read, 0);  // proxy settings are read only on a managed remote computer
}

TEST(ChildCommand, RemoteManagedAddsProxyPairsAndRefusesInheritedBootstrap) {
    Installed in;
    auto s = in.services();
    auto cli = child_command(Arguments{"exec"}, in.shim, in.codex, false,
                             Environment({{"VELLORO_REMOTE_SSH_MANAGED", "1"}}), s);
    ASSERT_TRUE(cli);
    // Comparing the whole list also shows that nothing besides the proxy pair is set.
    EXPECT_EQ(cli->set, (EnvironmentPairs{{"HTTPS_PROXY", "http://proxy:3128"}}));

    // A launcher pid next to the remote marker is a contradiction, and both commands below are
    // refused. The message depends on the arguments: the default unix listener gets the SSH
    // advice, a bare app-server the one about a clean local environment.
    const Environment leaked({{"VELLORO_REMOTE_SSH_MANAGED", "1"}, {"VELLORO_LAUNCHER_PID", "9"}});
    auto listener = child_command(Arguments{"app-server", "--listen", "unix://"}, in.shim, in.codex, false, leaked, s);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().display(),
              "managed remote listener inherited a local velloro Launcher session; start remote listeners only from an "
              "SSH session");
    auto desktop = child_command(Arguments{"app-server"}, in.shim, in.codex, false, leaked, s);
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error().display(),
              "local Desktop inherited remote Host bootstrap; restart through velloro with a clean local environment");

    // One host path without the other is an error rather than a reason to fall back; with neither
    // set, the last case, app-server runs on the official CLI.
    auto half = child_command(Arguments{"app-server"}, in.shim, in.codex, false,
                              Environment({{"VELLORO_HOST_NODE_PATH", in.node}}), s);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().display(), "VELLORO_HOST_NODE_PATH and VELLORO_HOST_RUNTIME_PATH must be configured together");

    auto neither = child_command(Arguments{"app-server"}, in.shim, in.codex, false, Environment(), s);
    ASSERT_TRUE(neither);
    EXPECT_EQ(neither->program, in.codex.native());
}
