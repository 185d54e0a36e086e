// Provisioning end to end, over a real sshd on 127.0.0.1 and, where none can run, over the ssh stand-in.
#include "remote_account.hpp"

using namespace updatertest;

namespace {

std::vector<Transport> transports() { return {Transport::Standin, Transport::Sshd}; }

class Provisioning : public ::testing::TestWithParam<Transport> {
protected:
    // Building the account here lets an unusable transport skip the test before its body runs.
    // That matters because RemoteAccount stops halfway when sshd is unavailable, and its request()
    // would then use an sshd that was never created.
    void SetUp() override {
        account_ = std::make_unique<RemoteAccount>(GetParam(), "/bin/bash");
        if (!account_->skip_reason().empty()) GTEST_SKIP() << account_->skip_reason();
    }
    RemoteAccount& remote() { return *account_; }
    std::unique_ptr<RemoteAccount> account_;
};

}  // namespace

TEST_P(Provisioning, InstallThenUpdate) {
    RemoteAccount& r = remote();
    EXPECT_EQ(r.outcome(r.request("inspect")), not_installed);
    EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})), installed);
    EXPECT_EQ(r.outcome(r.request("inspect")), installed);
    EXPECT_TRUE(fs::exists(r.manifest()));
    // The launcher's log is not cleared between requests, so the lists in this test grow.
    // Inspection adds nothing to it.
    EXPECT_EQ(r.remote_verbs(), (std::vector<std::string>{"remote install --native-host shared", "remote start"}));
    EXPECT_EQ(read_text(r.global_root() / "@velloro/cli-linux-x64/app/velloro-distribution.json"), distribution_of("0.49.0"));

    EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})),
              failure("Remote service is already installed. Connect and use its update button"));
    EXPECT_EQ(r.remote_verbs().size(), 2u) << "a second install runs neither npm nor the launcher";

    EXPECT_EQ(r.outcome(r.request("update", {{"version", "0.49.1"}})), installed);
    EXPECT_EQ(read_text(r.global_root() / "@velloro/cli-linux-x64/app/velloro-distribution.json"), distribution_of("0.49.1"));
    // The first two entries are the installation's; the update added the four after them, stopping
    // the service both before and after "remote install" and then starting it.
    EXPECT_EQ(r.remote_verbs(), (std::vector<std::string>{"remote install --native-host shared", "remote start", "remote stop",
                                                          "remote install", "remote stop", "remote start"}));
    EXPECT_FALSE(fs::exists(r.setup_lock()));
}

TEST_P(Provisioning, RestartReportsTheLaunchersError) {
    RemoteAccount& r = remote();
    EXPECT_EQ(r.outcome(r.request("restart")),
              failure("Remote service is not installed. Use Install and connect instead"));
    ASSERT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})), installed);
    EXPECT_EQ(r.outcome(r.request("restart")), installed);
    // Two lines go to standard error, the last one ending in a carriage return and a newline. The
    // failure is expected to carry that last line alone, without either.
    write_text(r.launcher_config(),
               "remote.restart.exit=1\nremote.restart.stderr=starting\\nservice refused: port 4100 is busy\\r\\n\n");
    EXPECT_EQ(r.outcome(r.request("restart")), failure("Remote service restart failed: service refused: port 4100 is busy"));
}

TEST_P(Provisioning, UninstallWithAndWithoutThePackage) {
    RemoteAccount& r = remote();
    ASSERT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})), installed);
    EXPECT_EQ(r.outcome(r.request("uninstall")), not_installed);
    EXPECT_FALSE(fs::exists(r.manifest()));
    // Without uninstallPackage the manifest goes and the npm package stays, so the next install
    // runs over a package that is already there.
    EXPECT_TRUE(fs::exists(r.global_root() / "@velloro/cli/package.json"));

    ASSERT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})), installed);
    EXPECT_EQ(r.outcome(r.request("uninstall", {{"uninstallPackage", true}})), not_installed);
    EXPECT_FALSE(fs::exists(r.global_root() / "@velloro/cli"));
    EXPECT_FALSE(fs::exists(r.global_root() / "@velloro/cli-linux-x64"));
    EXPECT_FALSE(fs::exists(r.home() / "npm-global/bin/velloro"));
    EXPECT_EQ(r.outcome(r.request("inspect")), not_installed);
}

TEST_P(Provisioning, TheSetupLock) {
    RemoteAccount& r = remote();
    fs::create_directories(r.setup_lock());
    // The test made both folders as root. The account must own the lock, and its parent as well,
    // because removing a folder takes write permission on the one that holds it.
    if (r.transport() == Transport::Sshd)
        for (const fs::path& p : {r.setup_lock().parent_path(), r.setup_lock()})
            ::chown(p.c_str(), RemoteAccount::uid, RemoteAccount::uid);
    // At 10 minutes the lock still counts as held and at 16 it is taken over, so the limit lies
    // between the two. The refused install must leave the folder in place, since it belongs to the
    // other run.
    age(r.setup_lock(), 10);
    EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})),
              failure("Another remote installation is in progress. Wait and check again"));
    EXPECT_TRUE(fs::exists(r.setup_lock()));
    EXPECT_EQ(r.outcome(r.request("inspect")), not_installed) << "inspection takes no lock";

    age(r.setup_lock(), 16);
    EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.0"}})), installed);
    EXPECT_FALSE(fs::exists(r.setup_lock()));
}

TEST_P(Provisioning, DestinationsAreCheckedBeforeSshRuns) {
    RemoteAccount& r = remote();
    const std::string invalid = failure("Invalid SSH address or port");
    // ssh reads an argument that starts with a dash as an option, so such a hostname has to be
    // refused before a command line is built from it.
    EXPECT_EQ(r.outcome(r.request("inspect", {{"hostname", "-oProxyCommand=touch /tmp/velloro-injected"}})), invalid);
    EXPECT_EQ(r.outcome(r.request("inspect", {{"hostname", "127.0.0.1 -oProxyCommand=x"}})), invalid);
    EXPECT_EQ(r.outcome(r.request("inspect", {{"hostname", "127.0.0.1\n"}})), invalid);
    EXPECT_EQ(r.outcome(r.request("inspect", {{"port", 0}})), invalid);
    // Both clients' logs are made by the first ssh call, so a missing file shows that none took
    // place.
    EXPECT_FALSE(fs::exists(r.transport() == Transport::Sshd ? r.sshd()->client_log() : r.ssh_log()));
    EXPECT_FALSE(fs::exists("/tmp/velloro-injected"));

    // Nothing listens on the port: ssh's own failure.
    const std::string refused = failure("SSH failed. Check the address, key authentication and trusted host key");
    if (r.transport() == Transport::Sshd) {
        EXPECT_EQ(r.outcome(r.request("inspect", {{"port", free_port()}})), refused);
    } else {
        write_text(r.ssh_config(), "exit=255\n");
        EXPECT_EQ(r.outcome(r.request("inspect")), refused);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Provisioning, ::testing::ValuesIn(transports()),
                         [](const auto& info) { return transport_name(info.param); });

// Every login shell reaches the script after reading its start files, and only they put Node.js
// 22.19, codex and npm's global bin on PATH.
class LoginShells : public ::testing::TestWithParam<std::tuple<Transport, std::string>> {};

TEST_P(LoginShells, InspectAndInstall) {
    const auto& [transport, shell] = GetParam();
    // The account is built in the body because the login shell is part of the parameter; its skip
    // reason has to be checked before the first request.
    RemoteAccount r(transport, fs::path("/bin") / shell);
    if (!r.skip_reason().empty()) GTEST_SKIP() << r.skip_reason();
    EXPECT_EQ(r.outcome(r.request("inspect")), not_installed);
    EXPECT_EQ(r.outcome(r.request("install", {{"version", "0.49.1"}})), installed);
    EXPECT_EQ(r.outcome(r.request("inspect")), installed);
    EXPECT_EQ(r.remote_verbs(), (std::vector<std::string>{"remote install --native-host shared", "remote start"}));
}

// Two transports and seven shells make 14 tests, with names like Sshd_zsh.
INSTANTIATE_TEST_SUITE_P(Shells, LoginShells,
                         ::testing::Combine(::testing::ValuesIn(transports()),
                                            ::testing::Values("sh", "dash", "bash", "zsh", "mksh", "tcsh", "csh")),
                         [](const auto& info) {
                             return transport_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });
