/*
 * Covers the choice of the processes to stop for a remote listener. Options name the role, the
 * socket and the executables; the command-line helpers recognise a listener; matching_roots
 * combines both and climbs from the socket's owners to the process that should be ended. Snapshots
 * and command lines are supplied by the test, so no running process is looked at or signalled,
 * while the executables are files in a temporary directory so that links can be resolved.
 */
#include <gtest/gtest.h>

#include <map>

#include "remote_lifecycle.hpp"
#include "shim_test_support.hpp"

using namespace velloro::shim;
using velloro::platform::ProcessSnapshot;

// The rows also fix the order of the checks. The role comes first, then whether an option has a
// value, then whether it is known: "--bogus" alone lacks a path, "--bogus x" is unknown. Missing
// options are reported last, and the socket before the others.
TEST(RemoteLifecycle, TerminateOptions) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, "remote listener role must be 'stock' or 'managed'"},
        {{"Stock"}, "remote listener role must be 'stock' or 'managed'"},
        {{"stock", "--socket"}, "--socket requires a path"},
        {{"stock", "--bogus"}, "--bogus requires a path"},
        {{"stock", "--bogus", "x"}, "unknown remote lifecycle option '--bogus'"},
        {{"managed", "--socket", "S", "--stock-codex", "C", "--node", "N"}, "--host-runtime is required"},
        {{"stock", "--socket", "S", "--stock-codex", "C", "--node", "N"}, "--host-runtime is required"},
        {{"stock", "--node", "N"}, "--socket is required"},
    };
    for (const auto& c : cases) {
        auto r = parse_terminate_options(c.args);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().display(), c.error);
    }
    auto ok = parse_terminate_options(
        {"managed", "--socket", "a", "--socket", "S", "--stock-codex", "C", "--node", "N", "--host-runtime", "R"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->socket, "S");  // a repeated option keeps its last value
    EXPECT_EQ(ok->host_runtime, "R");
}

// A command line may arrive as separate tokens or as one string holding everything, and both forms
// must give the same answer. The word proxy after app-server rules a process out even with the
// default listen address.
TEST(RemoteLifecycle, ListenerCommandLines) {
    const struct {
        std::vector<std::string> tokens;
        bool expected;
    } cases[] = {
        {{"/x/codex app-server --listen unix://"}, true},
        {{"/x/codex app-server --listen=unix://"}, true},
        {{"/x/codex", "app-server", "--listen", "unix://"}, true},
        {{"/x/codex app-server proxy --listen unix://"}, false},
        {{"/x/codex", "app-server", "proxy", "--listen=unix://"}, false},
        {{"/x/codex app-server --listen ws://x"}, false},
        {{"/x/codex exec --listen unix://"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_default_listener(c.tokens), c.expected) << ::testing::PrintToString(c.tokens);

    // Inside a single string, quotes are stripped and tabs separate words. In a list that is
    // already split, quotes belong to the argument, so the third check fails. The last one shows
    // that a mere prefix is no match.
    EXPECT_TRUE(command_mentions_path({"node '/opt/rt/host.js'\tapp-server"}, "/opt/rt/host.js"));
    EXPECT_TRUE(command_mentions_path({"node", "/opt/rt/host.js"}, "/opt/rt/host.js"));
    EXPECT_FALSE(command_mentions_path({"node", "'/opt/rt/host.js'"}, "/opt/rt/host.js"));
    EXPECT_FALSE(command_mentions_path({"node /opt/rt/host.jsx"}, "/opt/rt/host.js"));
}

TEST(RemoteLifecycle, RootsByRoleFromTheSocketOwnersUp) {
    TempDir dir;
    const auto codex = make_executable(dir.path() / "bin/codex");
    const auto node = make_executable(dir.path() / "bin/node");
    const auto runtime = make_executable(dir.path() / "rt/host.js");
    std::filesystem::create_directory_symlink(dir.path() / "rt", dir.path() / "current");
    const auto linked_runtime = dir.path() / "current/host.js";
    // Socket owner 12 has parent 11, whose parent is 10. Shim 10 shows the same listening
    // arguments as 11, so its executable is what must keep it from being chosen.
    const std::vector<ProcessSnapshot> table = {
        {dir.path() / "bin/velloro-shim", 1, 10, 1, 10},
        {codex, 2, 11, 10, 11},  // the stock listener under its supervising shim
        {codex, 3, 12, 11, 11},  // a helper of it that holds the socket too
        {node, 4, 20, 1, 20},    // a Host Runtime listener, command line from the canonical path
        {node, 5, 30, 1, 30},    // a titled Host Runtime listener
        {node, 6, 40, 1, 40},    // a proxy, never a listener
    };
    std::map<std::uint32_t, std::vector<std::string>> lines = {
        {10, {dir.path().native() + "/bin/velloro-shim app-server --listen unix://"}},
        {11, {codex.native() + " app-server --listen unix://"}},
        {12, {codex.native() + " helper"}},
        {20, {node.native() + " " + runtime.native() + " app-server --listen unix://"}},
        {30, {"velloro remote app-server listener"}},
        {40, {node.native() + " " + runtime.native() + " app-server proxy --listen unix://"}},
    };
    // A pid without an entry gets an empty token list, which doesn't count as a listener.
    CommandTokens tokens = [&](std::uint32_t pid) { return lines[pid]; };
    const TerminateOptions stock{"stock", "S", codex, codex, codex};
    auto roots = matching_roots({12}, table, stock, tokens);
    ASSERT_TRUE(roots);
    ASSERT_EQ(roots->size(), 1u);
    EXPECT_EQ(roots->front().pid, 11u);  // walks up from the helper, never to the shim

    // The runtime as passed in may be a symbolic link to the path the command line shows.
    const TerminateOptions managed{"managed", "S", codex, node, linked_runtime};
    // Owner 20 is recognised by the runtime path in its command line, once the link is resolved.
    // Owner 30 shows neither node nor that path, so its title has to suffice.
    for (std::uint32_t owner : {20u, 30u}) {
        auto r = matching_roots({owner}, table, managed, tokens);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u) << owner;
        EXPECT_EQ(r->front().pid, owner);
    }
    // Finding no root is a success with an empty list, not an error.
    auto proxy = matching_roots({40}, table, managed, tokens);
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->empty());
    // Two owners with no common ancestor in the table stay two separate roots.
    auto both = matching_roots({20, 30}, table, managed, tokens);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
}
