// The remote scripts' own logic, step by step, run through the ssh stand-in by the account's login shell.
#include <thread>

#include "remote_account.hpp"
#include "ssh/scripts.hpp"

using namespace updatertest;

namespace {

const fs::path system_node = "/usr/bin/node";  // Node.js 20: too old for the scripts

// An account with the product installed at 0.49.0 and the launcher's calls of the install forgotten.
std::unique_ptr<RemoteAccount> installed_account(const std::string& shell = "/bin/sh") {
    auto r = std::make_unique<RemoteAccount>(Transport::Standin, shell);
    // The helper returns a value, and the ASSERT_ macros compile only in void functions, so a
    // failed install is reported here and the calling test still runs on.
    EXPECT_EQ(r->outcome(r->request("install", {{"version", "0.49.0"}})), installed);
    // Without this, remote_verbs() would begin with the install's own "remote install" and "remote
    // start", and the exact lists compared below would not match.
    r->forget_launcher_calls();
    return r;
}

}  // namespace

// One restart request is replayed while only the account's tools, PATH and environment change. No
// product is installed, so the "not installed" failure is the proof that the Node.js check was
// passed.
TEST(RemoteScripts, NodeJsOnTheRemotePath) {
    RemoteAccount r(Transport::Standin, "/bin/csh");
    const auto restart = r.request("restart");
    // Node.js 22.19 from the start files: the script runs on, to its missing manifest.
    EXPECT_EQ(r.outcome(restart), failure("Remote service is not installed. Use Install and connect instead"));
    // The system's Node.js 20 is refused, and so is an absent one.
    r.set_tool("node", system_node);
    EXPECT_EQ(r.outcome(restart), failure("Remote Node.js is unsupported. Select Node.js 22.19 or later, except 23.x"));
    r.set_tool("node", std::nullopt);
    // Dropping the account's own node is not enough, because a PATH with /usr/bin on it would
    // still offer the system's Node.js 20 and give the "unsupported" message instead.
    r.set_session_path((r.home() / "empty").string());
    EXPECT_EQ(r.outcome(restart),
              failure("Node.js was not detected over SSH. Install it on the remote computer or add it to the login shell "
                      "PATH, then retry"));
    // The Host Runtime's Node.js goes first on PATH when the variable names it.
    r.set_session_path("/usr/local/bin:/usr/bin:/bin");
    // PATH now leads to Node.js 20 again, so passing the check below can only come from the
    // variable.
    r.set_tool("node", system_node);
    EXPECT_EQ(r.outcome(restart, {{"VELLORO_HOST_NODE_PATH", remote_node.string()}}),
              failure("Remote service is not installed. Use Install and connect instead"));
    // A variable that names a missing file is no error of its own. The search goes on along PATH,
    // finds Node.js 20 there and reports it as unsupported, not as undetected.
    EXPECT_EQ(r.outcome(restart, {{"VELLORO_HOST_NODE_PATH", (r.home() / "no-node").string()}}),
              failure("Remote Node.js is unsupported. Select Node.js 22.19 or later, except 23.x"));
    // Inspection needs no Node.js at all.
    EXPECT_EQ(r.outcome(r.request("inspect")), not_installed);
}

TEST(RemoteScripts, InstallPrerequisitesAndTheNativeHost) {
    {
        // Both refusals share one account, because neither may leave anything behind. Codex is
        // looked for before npm is asked, so its message comes first.
        RemoteAccount r(Transport::Standin, "/bin/sh");
        r.set_tool("codex", std::nullopt);
        EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})),
                  failure("Codex CLI was not detected over SSH. Install the command-line tool on the remote computer or add "
                          "it to the login shell PATH, then retry. Codex Desktop is not required"));
        r.set_tool("codex", STANDIN_CODEX);
        // With Codex back, the next obstacle is a release that the registry does not offer.
        EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.2"}})),
                  failure("The requested release packages are not all available on npm yet; retry later"));
        // Neither the package nor a launcher call may remain from the two refused installs.
        EXPECT_FALSE(fs::exists(r.global_root() / "@velloro/cli"));
        EXPECT_EQ(r.remote_verbs(), std::vector<std::string>{});
    }
    // The native host is shared when CODEX_HOME is unset, empty or the account's own .codex
    // folder. Another folder gives a plain "remote install".
    const struct {
        std::optional<std::string> codex_home;
        std::string install;
    } homes[] = {
        {std::nullopt, "remote install --native-host shared"},
        {"", "remote install --native-host shared"},
        {"HOME/.codex", "remote install --native-host shared"},
        {"/srv/other-codex", "remote install"},
    };
    for (const auto& c : homes) {
        RemoteAccount r(Transport::Standin, "/bin/sh");
        std::optional<std::string> value = c.codex_home;
        // The home folder is known only once the account exists, so the table writes HOME for it.
        // substr(4) drops those four letters: "HOME/.codex" becomes the home path followed by
        // "/.codex".
        if (value && value->starts_with("HOME")) value = r.home().string() + value->substr(4);
        EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}}), {{"CODEX_HOME", value}}), installed);
        EXPECT_EQ(r.remote_verbs(), (std::vector<std::string>{c.install, "remote start"})) << c.codex_home.value_or("unset");
    }
}

TEST(RemoteScripts, TheStartWaitAndTheStockService) {
    auto r = installed_account();
    // The waits between two status tests are cut short by a `sleep` of the account's own.
    make_executable(r->home() / "tools/sleep", "#!/bin/sh\nexit 0\n");
    // The launcher reads its behaviour from this file: here "remote start" exits with 1, while the
    // other verbs still succeed.
    write_text(r->launcher_config(), "remote.start.exit=1\n");
    EXPECT_EQ(r->outcome(r->request("update", {{"version", "0.49.1"}})),
              failure("Remote service was installed but could not start. Check the remote service and retry connecting"));
    // The service is stopped before the installation and again before the start. After the failed
    // start the script asks for the status twice, then gives up.
    EXPECT_EQ(r->remote_verbs(), (std::vector<std::string>{"remote stop", "remote install", "remote stop", "remote start",
                                                           "remote status", "remote status"}));
    // The service reports itself active during the wait.
    write_text(r->launcher_config(), "remote.start.exit=1\nremote.status.protocol=velloro\n");
    // The start still exits with 1, but a status that names the velloro protocol counts as a
    // running service, so the update succeeds.
    EXPECT_EQ(r->outcome(r->request("update", {{"version", "0.49.1"}})), installed);
    // A failed stop passes when the official CLI serves instead.
    write_text(r->launcher_config(), "remote.stop.exit=1\nremote.status.protocol=stock-codex\n");
    EXPECT_EQ(r->outcome(r->request("update", {{"version", "0.49.1"}})), installed);
    // The same failed stop without a status that names stock-codex ends the update.
    write_text(r->launcher_config(), "remote.stop.exit=1\n");
    EXPECT_EQ(r->outcome(r->request("update", {{"version", "0.49.1"}})),
              failure("Remote service could not stop. Check the remote service before retrying"));
    // The launcher is still set to fail its stop, yet the answer is about the missing manifest:
    // the manifest is tested before the service is touched.
    fs::remove(r->manifest());
    EXPECT_EQ(r->outcome(r->request("update", {{"version", "0.49.1"}})),
              failure("Remote service is not installed. Use Install and connect instead"));
}

TEST(RemoteScripts, AnUpdateWhoseInstallationFailsStartsTheServiceAgain) {
    auto r = installed_account();
    // npm fetches the release but cannot install it.
    make_executable(r->home() / "tools/npm", "#!/bin/sh\n[ \"$1\" != install ] || exit 1\nexec /usr/bin/npm \"$@\"\n");
    EXPECT_EQ(r->outcome(r->request("update", {{"version", "0.49.1"}})),
              failure("npm installation failed. Check network access and global installation permissions"));
    // No "remote install" stands between the two calls: the service that was stopped for the
    // update is started again from the release already there.
    EXPECT_EQ(r->remote_verbs(), (std::vector<std::string>{"remote stop", "remote start"}));
    // The platform package must still be the old one, since the service was started from it.
    EXPECT_EQ(read_text(r->global_root() / "@velloro/cli-linux-x64/app/velloro-distribution.json"), distribution_of("0.49.0"));
    // The failing path has to give up the setup lock too, or the next request would be refused as
    // a second installation.
    EXPECT_FALSE(fs::exists(r->setup_lock()));
}

TEST(RemoteScripts, RestartDetails) {
    auto r = installed_account();
    const std::string long_detail(2000, 'x');
    // The message takes the last line of standard error, without its carriage return, and cuts it
    // to 1024 characters: 2000 letters x become 1024. A blank last line counts as no detail, and
    // the line before it is not used instead.
    const struct {
        std::string stderr_text, message;
    } cases[] = {
        {"first\\nlast line\\r\\n", "Remote service restart failed: last line"},
        {"detail\\n   \\n", "Remote service restart failed; check the remote CLI and retry"},
        {long_detail, "Remote service restart failed: " + long_detail.substr(0, 1024)},
    };
    for (const auto& c : cases) {
        // The settings are one per line, so the line breaks of the error text are written as
        // backslash escapes, which keep it inside a single setting.
        write_text(r->launcher_config(), "remote.restart.exit=3\nremote.restart.stderr=" + c.stderr_text + "\n");
        EXPECT_EQ(r->outcome(r->request("restart")), failure(c.message)) << c.stderr_text.substr(0, 30);
    }
}

TEST(RemoteScripts, RepairReinstallsWithTheManifestsOptions) {
    auto r = installed_account();
    // The blank in the path shows whether the script keeps the value together as one argument.
    const std::string shared = "/srv/velloro shared";
    // The manifest is replaced by hand with options that the plain install did not choose, so
    // their return in the launcher call can only come from reading this file.
    write_text(r->manifest(), nlohmann::json{{"executionSession", "desktop"}, {"sharedDataDirectory", shared},
                                             {"nativeHost", "shared"}}.dump());
    EXPECT_EQ(r->outcome(r->request("repair")), installed);
    // The "remote uninstall" comes before the install, so the options have to be taken from the
    // manifest before that step.
    EXPECT_EQ(r->remote_verbs(),
              (std::vector<std::string>{"remote stop", "remote uninstall",
                                        "remote install --session desktop --shared-data " + shared + " --native-host shared",
                                        "remote stop", "remote start"}));
    // The verbs are compared as joined text, which cannot tell one argument from two. The path
    // read back from the new manifest can: a split value would end at "/srv/velloro".
    EXPECT_EQ(nlohmann::json::parse(read_text(r->manifest()))["sharedDataDirectory"], shared);

    const std::string config_failed = failure("Remote service configuration failed. Check Codex CLI and the remote desktop login");
    const std::string missing_platform = failure(
        "The remote velloro platform package is missing or incomplete. Reinstall @velloro/cli on the remote computer, then "
        "retry");
    // An empty manifest text stands for no file at all, which repair accepts although update and
    // restart refuse it. Unknown sessions or hosts, and a shared folder that is relative, holds a
    // line break or is no string, are refused. When a launcher verb fails, its error text decides
    // between the platform package message and the general one.
    const struct {
        std::string manifest, launcher, outcome;
    } cases[] = {
        {R"({"executionSession":"ssh"})", "", installed},
        {"", "", installed},
        {R"({"executionSession":"tty"})", "", config_failed},
        {R"({"sharedDataDirectory":"relative/dir"})", "", config_failed},
        {R"({"sharedDataDirectory":"/a\nb"})", "", config_failed},
        {R"({"sharedDataDirectory":7})", "", config_failed},
        {R"({"nativeHost":"own"})", "", config_failed},
        {"{not json", "", config_failed},
        {"{}", "remote.stop.exit=1\nremote.stop.stderr=velloro: missing launcher: /x/velloro\n", missing_platform},
        {"{}", "remote.stop.exit=1\nremote.stop.stderr=busy\nremote.status.protocol=stock-codex\n", installed},
        {"{}", "remote.uninstall.exit=1\nremote.uninstall.stderr=platform package version mismatch\n", missing_platform},
        {"{}", "remote.uninstall.exit=1\nremote.uninstall.stderr=permission denied\n",
         failure("Remote connection configuration could not be removed. Check file permissions")},
    };
    for (const auto& c : cases) {
        // The account is reused from case to case, so both files are set afresh here; a successful
        // repair has written a manifest of its own.
        if (c.manifest.empty())
            fs::remove(r->manifest());
        else
            write_text(r->manifest(), c.manifest);
        write_text(r->launcher_config(), c.launcher);
        EXPECT_EQ(r->outcome(r->request("repair")), c.outcome) << c.manifest << " / " << c.launcher;
    }
    // Repair needs the launcher on PATH.
    write_text(r->launcher_config(), "");
    // Removing the package takes the velloro command with it, which is the state the next request
    // needs.
    auto uninstalled = r->outcome(r->request("uninstall", {{"uninstallPackage", true}}));
    ASSERT_EQ(uninstalled, not_installed);
    EXPECT_EQ(r->outcome(r->request("repair")),
              failure("velloro was not detected over SSH. Install it on the remote computer or add it to the login shell "
                      "PATH, then retry"));
}

TEST(RemoteScripts, UninstallChecks) {
    auto r = installed_account();
    // Another velloro first on PATH: the package is not the one that would be removed.
    r->set_tool("velloro", r->global_root() / "@velloro/cli-linux-x64/bin/velloro");
    EXPECT_EQ(r->outcome(r->request("uninstall", {{"uninstallPackage", true}})),
              failure("The active velloro does not match the global npm installation. Uninstall only the remote service, or "
                      "remove the package manually on the remote computer"));
    // The mismatch is found before the service is removed, so a refused uninstall leaves the
    // account as it was.
    EXPECT_TRUE(fs::exists(r->manifest()));
    r->set_tool("velloro", std::nullopt);

    write_text(r->launcher_config(), "remote.stop.exit=1\nremote.stop.stderr=cannot read platform package metadata\n");
    EXPECT_EQ(r->outcome(r->request("uninstall")),
              failure("The remote velloro platform package is missing or incomplete. Reinstall @velloro/cli on the remote "
                      "computer, then retry"));
    // As in an update, a stop that fails is passed over when the status names stock-codex.
    write_text(r->launcher_config(), "remote.stop.exit=1\nremote.status.protocol=stock-codex\n");
    EXPECT_EQ(r->outcome(r->request("uninstall")), not_installed);
    // Without uninstallPackage the service goes and the npm package stays.
    EXPECT_TRUE(fs::exists(r->global_root() / "@velloro/cli/package.json"));
}

TEST(RemoteScripts, TheSetupLockKeepsTheScriptsStatusAndItsOwner) {
    auto r = installed_account();
    // The lock cannot be removed at the end (something was left inside it): the restart still succeeds.
    write_text(r->launcher_config(), "remote.restart.touch=~/.velloro/ssh-setup.lock/left-behind\n");
    EXPECT_EQ(r->outcome(r->request("restart")), installed);
    EXPECT_TRUE(fs::exists(r->setup_lock() / "left-behind"));
    // The leftover lock would make the next restart look like a second installation, so it is
    // removed by hand.
    fs::remove_all(r->setup_lock());
    // The waits below count launcher calls, so the count has to begin at zero.
    r->forget_launcher_calls();

    // A script that ran past the stale limit finds its lock taken over, and leaves the new one alone.
    write_text(r->launcher_config(), "remote.restart.delay_ms=2500\n");
    std::string first, second;
    std::thread slow([&] { first = r->outcome(r->request("restart")); });
    // The first launcher call shows that the script is past taking the lock and now sits in its
    // 2500 ms restart.
    ASSERT_TRUE(eventually([&] { return r->remote_verbs().size() == 1; }, std::chrono::seconds(20)));
    // The lock is made to look old instead of waiting until it is, so the second script may take
    // it over while the first still runs.
    age(r->setup_lock(), 16);
    // The second restart has to outlast the first, 6000 ms against 2500 ms, so that the lock is
    // still in use when the first script ends and cleans up.
    write_text(r->launcher_config(), "remote.restart.delay_ms=6000\n");
    std::thread later([&] { second = r->outcome(r->request("restart")); });
    ASSERT_TRUE(eventually([&] { return r->remote_verbs().size() == 2; }, std::chrono::seconds(20)));
    slow.join();
    EXPECT_EQ(first, installed);
    EXPECT_TRUE(fs::exists(r->setup_lock())) << "the first script removed the lock of the second";
    // While the second holds it, a third is refused.
    EXPECT_EQ(r->outcome(r->request("update", {{"version", "0.49.1"}})),
              failure("Another remote installation is in progress. Wait and check again"));
    later.join();
    EXPECT_EQ(second, installed);
    // The second script still owns the lock at its end and so removes it.
    EXPECT_FALSE(fs::exists(r->setup_lock()));
}

TEST(RemoteScripts, TheScriptsTravelInOneLine) {
    // Word for word where they are fixed: the inspection is sent as it is, every other script encoded.
    EXPECT_EQ(velloro::updater::ssh::remote_command_line("echo 'x'", false), R"(exec /bin/sh -c 'echo '\''x'\''')");
    for (const std::string& script : {velloro::updater::ssh::install_script("0.49.1"), velloro::updater::ssh::repair_script(),
                                      velloro::updater::ssh::uninstall_script(true)}) {
        const std::string line = velloro::updater::ssh::remote_command_line(script, true);
        // csh does not let a quoted word run over a line break, so an encoded script must hold
        // none.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // csh expands an exclamation mark as history even inside single quotes, so the encoded
        // text must be free of it.
        EXPECT_EQ(line.find('!'), std::string::npos);
        // csh refuses words of 8 KiB and more.
        EXPECT_LT(line.size(), 8000u);
        // /bin/sh decodes it back to the script.
        auto out = velloro::platform::Command("/bin/sh")
                       .args({"-c", R"(S=$(printf "${1}x"); printf %s "${S%x}")", "sh",
                              velloro::updater::ssh::encode_for_transport(script)})
                       .output();
        // Command substitution drops trailing line breaks. The x added before decoding and cut off
        // afterwards protects them, so the comparison below covers the script to its last byte.
        ASSERT_TRUE(out);
        EXPECT_EQ(out->stdout_bytes, script);
    }
}
