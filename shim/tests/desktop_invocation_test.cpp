/*
 * Feeds a caller classifier from an invented process tree, so the results don't depend on what
 * runs on the machine. Chain turns a list of executable paths into linked snapshots and serves
 * them through a CallerProbe, which the classifier queries in place of the system. The main table
 * varies ancestors, environment, arguments and the official CLI path together, since the class
 * depends on their combination. The other tests cover a parent id that was reused and the two
 * predicates behind the signature and launcher rows.
 */
#include <gtest/gtest.h>

#include <map>

#include "desktop_invocation.hpp"

using namespace velloro::shim;
using velloro::platform::PlatformError;
using velloro::platform::ProcessSnapshot;

namespace {

const std::filesystem::path root = "/A/Codex.app";
const std::filesystem::path main_exe = root / "Contents/MacOS/Codex";
const std::filesystem::path cli = root / "Contents/Resources/codex";
const std::filesystem::path helper = root / "Contents/Frameworks/Codex Helper";
const std::filesystem::path shim = "/opt/velloro/velloro-shim";

// Order and spelling both matter here: the signature test below cuts this list, extends it and
// changes one letter to see where the match ends.
const Arguments signature{"-c", "features.code_mode_host=true", "app-server", "--analytics-default-enabled",
                          "-c", "user@example.com_servers.codex_app.enabled=true"};

// The shim is pid 10; its ancestors are given innermost first.
struct Chain {
    // Start times fall by one per step outwards, because a real parent is older than its child.
    // With {helper, main_exe} the shim is pid 10 started at 1000, helper is 11 at 999, and
    // main_exe is 12 at 998 with parent 1. No entry exists for 1, so a lookup there fails and ends
    // the walk.
    std::map<std::uint32_t, ProcessSnapshot> table;
    explicit Chain(std::vector<std::filesystem::path> ancestors, std::uint32_t top_parent = 1) {
        std::uint32_t pid = 10;
        std::uint64_t started = 1000;
        table[pid] = ProcessSnapshot{shim, started, pid, ancestors.empty() ? top_parent : 11, pid};
        for (std::size_t i = 0; i < ancestors.size(); ++i) {
            ++pid;
            --started;
            const std::uint32_t parent = i + 1 < ancestors.size() ? pid + 1 : top_parent;
            table[pid] = ProcessSnapshot{ancestors[i], started, pid, parent, pid};
        }
    }
    // The lambdas capture this, so the Chain must outlive the probe made from it.
    CallerProbe probe() const {
        return CallerProbe{
            .discover_from_root = [](const std::filesystem::path& p)
                -> std::expected<desktop_discovery::DesktopBundle, PlatformError> {
                if (p == root) return desktop_discovery::DesktopBundle{root, main_exe, cli};
                return std::unexpected(PlatformError::invalid("not a bundle"));
            },
            .snapshot = [this](std::uint32_t pid) -> std::expected<ProcessSnapshot, PlatformError> {
                auto it = table.find(pid);
                if (it == table.end()) return std::unexpected(PlatformError::not_found("cannot inspect"));
                return it->second;
            },
            .current = [this]() -> std::expected<ProcessSnapshot, PlatformError> { return table.at(10); },
        };
    }
};

// The plus sign is deliberate: the table rows that use this environment expect a launcher session,
// so "+42" has to parse as a process id.
const Environment launcher{{"VELLORO_LAUNCHER_PID", "+42"}, {"VELLORO_LAUNCHER_EXECUTABLE", "/x/velloro"}};
const Environment launcher_desktop{{"VELLORO_LAUNCHER_PID", "42"},
                                   {"VELLORO_LAUNCHER_EXECUTABLE", "/x/velloro"},
                                   {"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "Codex Desktop"}};

}  // namespace

// Several rows differ from a neighbour in one input. Bash under the desktop is External without
// the launcher variables and DesktopDescendant with them; the signature through the helper is
// Desktop only while the originator variable is set.
TEST(DesktopInvocation, ClassifiesByTheChainOfParents) {
    using enum DesktopCaller;
    const struct {
        const char* name;
        std::vector<std::filesystem::path> ancestors;
        Environment env;
        Arguments args;
        DesktopCaller expected;
        std::filesystem::path official = cli;
    } cases[] = {
        {"desktop main as parent", {main_exe}, {}, {"exec"}, Desktop},
        {"terminal outside, no launcher", {"/bin/bash", main_exe}, {}, {"exec"}, External},
        {"terminal inside the desktop", {"/bin/bash", main_exe}, launcher, {"exec"}, DesktopDescendant},
        {"auxiliary process in the bundle", {helper, main_exe}, launcher, {"exec"}, DesktopDescendant},
        {"desktop app-server through its helper", {helper, main_exe}, launcher_desktop, signature, Desktop},
        {"signature without originator", {helper, main_exe}, launcher, signature, DesktopDescendant},
        {"outside parent in a launcher session", {"/bin/bash", "/sbin/init"}, launcher, {"exec"}, External},
        {"parent is launchd", {}, {}, {"exec"}, Undetermined},
        {"CLI outside any bundle", {main_exe}, {}, {"exec"}, Undetermined, "/usr/bin/codex"},
        {"CLI outside any bundle, signature", {main_exe}, launcher, signature, DesktopDescendant, "/usr/bin/codex"},
    };
    for (const auto& c : cases) {
        Chain chain(c.ancestors);
        EXPECT_EQ(classify_desktop_caller_with(c.official, c.args, c.env, chain.probe()), c.expected) << c.name;
    }
}

// The same chain with its original start time is the first row of the table above and yields
// Desktop, so the start time alone changes the result.
TEST(DesktopInvocation, ReusedParentIdEndsTheWalk) {
    Chain chain({main_exe});
    chain.table[11].started_at_micros = 5000;  // started after the shim: another process now
    EXPECT_EQ(classify_desktop_caller_with(cli, {"exec"}, {}, chain.probe()), DesktopCaller::Undetermined);
}

TEST(DesktopInvocation, SignatureAndLauncherSession) {
    EXPECT_TRUE(has_desktop_app_server_signature(signature));
    Arguments with_cwd = signature;
    // Index 4 lies between the analytics flag and the second "-c", the place where extra launch
    // arguments are tolerated; arguments after the end, tested below, are not.
    with_cwd.insert(with_cwd.begin() + 4, {"--mcp-launch-cwd", "a", "", "c"});
    EXPECT_TRUE(has_desktop_app_server_signature(with_cwd));
    Arguments capital = signature;
    capital.back() = "user@example.com_servers.codex_app.enabled=True";
    EXPECT_FALSE(has_desktop_app_server_signature(capital));
    Arguments trailing = signature;
    trailing.push_back("--stdio");
    EXPECT_FALSE(has_desktop_app_server_signature(trailing));
    EXPECT_FALSE(has_desktop_app_server_signature(Arguments(signature.begin(), signature.begin() + 4)));

    // The last value is 2^32, one more than a 32-bit process id can hold.
    for (const char* pid : {"0", "abc", "", "-1", "4294967296"})
        EXPECT_FALSE(is_launcher_session(Environment{{"VELLORO_LAUNCHER_PID", pid}, {"VELLORO_LAUNCHER_EXECUTABLE", ""}}))
            << pid;
    EXPECT_TRUE(is_launcher_session(Environment{{"VELLORO_LAUNCHER_PID", "7"}, {"VELLORO_LAUNCHER_EXECUTABLE", ""}}));
    // A valid pid isn't enough: the executable variable must be present as well.
    EXPECT_FALSE(is_launcher_session(Environment{{"VELLORO_LAUNCHER_PID", "7"}}));
}
