/*
 * Checks, mostly with tables, how the shim reads its command line: where the subcommand sits,
 * whether it asks for the default listener, when the Host Runtime starts and when the official CLI
 * takes over. A failing row prints its arguments, since the rows have no names.
 */
#include <gtest/gtest.h>

#include "arguments.hpp"

using namespace velloro::shim;

namespace {
// Neither byte can occur in valid UTF-8, so this stands for an argument that is not text.
const std::string bad = "\xff\xfe";
}

TEST(Arguments, SubcommandIndexStopsAtTheFirstPositionalArgument) {
    // Options that take a value consume the next argument: "-c a=b --profile p" uses up indexes 0
    // to 3, so app-server is found at 4. An attached value such as "--model=gpt" uses one place,
    // but "-mgpt" is not understood and ends the search, as does an unreadable argument.
    const struct {
        Arguments args;
        std::optional<std::size_t> index;
    } cases[] = {
        {{"-c", "a=b", "--profile", "p", "app-server", "--listen", "unix://"}, 4},
        {{"exec", "app-server"}, std::nullopt},
        {{"-m"}, std::nullopt},
        {{"--model=gpt", "app-server"}, 1},
        {{"-mgpt", "app-server"}, std::nullopt},
        {{"-c=k=v", "--oss", "app-server"}, 2},
        {{bad, "app-server"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(subcommand_index(c.args, "app-server"), c.index) << ::testing::PrintToString(c.args);
}

TEST(Arguments, DefaultRemoteUnixListener) {
    const struct {
        Arguments args;
        bool expected;
    } cases[] = {
        {{"app-server", "--listen", "unix://"}, true},
        {{"app-server", "--listen=unix://"}, true},
        {{"app-server", "--listen", "unix://", bad, "anything"}, true},
        {{"-c", "x=y", "app-server", "--analytics-default-enabled", "--listen", "unix://"}, true},
        {{"app-server", "--listen", "unix:///tmp/x.sock"}, false},
        {{"app-server", "--listen", "unix://", "--listen", "unix://"}, false},
        {{"app-server", "--stdio", "--listen", "unix://"}, false},
        {{"app-server", "--listen"}, false},
        {{"app-server", "--listen", bad}, false},
        {{"app-server"}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_default_remote_unix_listener(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(Arguments, HostRuntimeStartRules) {
    const Environment none;
    // --mcp-launch-cwd needs three values, none of them empty. The openai-memgen provider rules
    // the Host Runtime out on either side of the subcommand, with spaces around key and value
    // ignored and quotes around the value removed. Quotes around the whole pair become part of the
    // key, so it no longer matches.
    const struct {
        Arguments args;
        bool expected;
    } cases[] = {
        {{"app-server", "--mcp-launch-cwd", "a", "b", "c", "--stdio"}, true},
        {{"app-server", "--mcp-launch-cwd", "a", "", "c", "--stdio"}, false},
        {{"app-server", "--mcp-launch-cwd", "a", "b"}, false},
        {{"-c", "model_provider=\"openai-memgen\"", "app-server"}, false},
        {{"app-server", "-c= model_provider = openai-memgen"}, false},
        {{"app-server", "--config='model_provider=openai-memgen'"}, true},  // the quotes sit around the key
        {{"--config=model_provider='openai-memgen'", "app-server"}, false},
        {{"-c", "model_provider=openai", "app-server"}, true},
        {{"app-server", "--listen", "ws://x", "--ws-auth=y"}, true},
        {{"app-server", "--unknown"}, false},
        {{"app-server", "--listen"}, false},
        {{"exec"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_start_host_runtime(c.args, none), c.expected) << ::testing::PrintToString(c.args);

    const Arguments app_server{"app-server"};
    // An empty originator is accepted like an unset one; otherwise the match is exact, and one
    // trailing space is enough to fail.
    EXPECT_TRUE(should_start_host_runtime(app_server, Environment({{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", ""}})));
    EXPECT_TRUE(
        should_start_host_runtime(app_server, Environment({{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "Codex Desktop"}})));
    EXPECT_FALSE(
        should_start_host_runtime(app_server, Environment({{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "Codex Desktop "}})));
}

TEST(Arguments, ReplacementByTheOfficialCli) {
    using enum DesktopCaller;
    // For exec-server the caller decides, and an External one needs absent to be set. The
    // app-server rows turn on plain alone. sandbox counts when it is the first argument, so "-p x
    // sandbox" is refused, and exec stays with the shim even with both flags set.
    const struct {
        Arguments args;
        DesktopCaller caller;
        bool plain, absent, expected;
    } cases[] = {
        {{"exec-server"}, Desktop, false, false, true},
        {{"exec-server"}, DesktopDescendant, false, false, true},
        {{"exec-server"}, External, false, false, false},
        {{"exec-server"}, External, false, true, true},
        {{"app-server"}, Undetermined, true, false, true},
        {{"app-server"}, Undetermined, false, false, false},
        {{"sandbox", "x"}, Undetermined, false, true, true},
        {{"-p", "x", "sandbox"}, Undetermined, false, true, false},
        {{"exec"}, Undetermined, true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_replace_shim_with_stock_codex(c.args, c.caller, c.plain, c.absent), c.expected)
            << ::testing::PrintToString(c.args);
}

TEST(Arguments, HostRuntimePathsCountWhenSetEvenEmpty) {
    // Presence is what counts, not content, but one variable without the other is not enough.
    EXPECT_TRUE(host_runtime_paths_are_configured(
        Environment({{"VELLORO_HOST_NODE_PATH", ""}, {"VELLORO_HOST_RUNTIME_PATH", ""}})));
    EXPECT_FALSE(host_runtime_paths_are_configured(Environment({{"VELLORO_HOST_NODE_PATH", "/n"}})));
}
