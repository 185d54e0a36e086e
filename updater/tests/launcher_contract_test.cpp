#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <map>

#include "request.hpp"
#include "restart/descriptors.hpp"
#include "updater_test_support.hpp"
#include "velloro/platform/process.hpp"

using namespace updatertest;
namespace request = velloro::updater::request;
namespace restart = velloro::updater::restart;
using velloro::platform::Command;

namespace {

// True when something accepts on that loopback port. The descriptor closes on return, so the
// connection carries no data.
bool connects(std::uint16_t port) {
    velloro::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// An id alone may have been reused by a later process, so the start time has to match as well.
bool names_live_process(std::uint32_t pid, std::uint64_t started_at) {
    auto id = velloro::platform::process_identity(pid);
    return id && id->started_at_micros == started_at && process_alive(static_cast<pid_t>(pid));
}

bool same_path(const fs::path& a, const fs::path& b) {
    return request::same_executable(fs::weakly_canonical(a), fs::weakly_canonical(b));
}

// An npm platform package whose launcher is the stand-in, at version 0.49.1.
struct InstalledLauncher {
    // Declared first and so destroyed last: the destructor body kills the processes before their
    // folder goes away.
    TempDir dir{"velloro-launcher"};
    fs::path root = dir.path() / "lib/node_modules/@velloro/cli-linux-x64";
    fs::path launcher_path = root / "bin/velloro";
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "launcher.conf";
    ScopedEnv config_env{"STANDIN_VELLORO_CONFIG", config.string()};
    std::vector<pid_t> started;

    InstalledLauncher() {
        fs::create_directories(root / "bin");
        fs::create_directories(root / "app");
        fs::create_directories(data);
        fs::create_symlink(launcher, launcher_path);
        write_text(root / "app/velloro-distribution.json",
                   R"({"schemaVersion":1,"version":"0.49.1","distribution":"npm","target":"linux-x64"})");
        // Left empty so that the file named in the environment exists even when a test sets
        // nothing.
        write_text(config, "");
    }
    // Runs as well when an ASSERT leaves the test early, so remembered processes do not outlive
    // it. Those that already stopped are skipped.
    ~InstalledLauncher() {
        for (pid_t pid : started)
            if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
    // Waits until the command has ended. A failing ASSERT returns only from this method, and the
    // calling test goes on.
    void run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        Command c(launcher_path.string());
        c.args(args);
        for (const auto& [k, v] : env) c.env(k, v);
        auto out = c.output();
        ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().display());
    }
    void remember(std::uint32_t pid) { started.push_back(static_cast<pid_t>(pid)); }
};

}  // namespace

TEST(LauncherContract, RestartsAndStopsTheServicesOfItsInstallation) {
    InstalledLauncher l;
    // The command may return before its services are ready, so the records are polled for.
    l.run({"web", "--background", "--update-recovery", "--node", node.string(), "--data", l.data.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(l.data / "web-service-ready.json") && fs::exists(l.data / "shared-host-ready.json"); }));

    // The outer result tells a read error and the inner optional an absent file, hence the double
    // test before the record is used.
    auto host = restart::read_descriptor<restart::ServiceOwner>(l.data / "shared-host-ready.json");
    ASSERT_TRUE(host && *host) << (host ? "absent" : host.error());
    // Remembered as soon as it is known, so that a later failing ASSERT still gets the process
    // killed.
    l.remember((*host)->pid);
    EXPECT_TRUE(names_live_process((*host)->pid, (*host)->started_at_micros));
    EXPECT_TRUE(same_path((*host)->runtime, l.root / "app/host-runtime.mjs"));
    EXPECT_EQ((*host)->version, "0.49.1");

    auto web = restart::read_descriptor<restart::WebOwner>(l.data / "web-service-ready.json");
    ASSERT_TRUE(web && *web) << (web ? "absent" : web.error());
    EXPECT_TRUE(names_live_process((*web)->owner.pid, (*web)->owner.started_at_micros));
    EXPECT_TRUE(same_path((*web)->owner.executable, l.launcher_path));
    EXPECT_TRUE(same_path((*web)->owner.runtime, l.root / "app/web-server.mjs"));
    EXPECT_EQ((*web)->owner.version, "0.49.1");
    // The web record names two processes: the owner and the web server, which must be its direct
    // child.
    EXPECT_EQ(velloro::platform::process_identity((*web)->web_pid)->parent_pid, (*web)->owner.pid);
    EXPECT_TRUE((*web)->address.starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(connects(port_of((*web)->address)));

    l.run({"launch", "--update-recovery", "--node", node.string()}, {{"VELLORO_DATA_DIR", l.data.string()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(l.data / "desktop-runtime.json"); }));
    auto descriptor = restart::read_descriptor<restart::DesktopDescriptor>(l.data / "desktop-runtime.json");
    ASSERT_TRUE(descriptor && *descriptor) << (descriptor ? "absent" : descriptor.error());
    l.remember((*descriptor)->launcher_pid);
    EXPECT_TRUE((*descriptor)->valid());
    // Asks the system which executable the process runs, so the check does not rest on the
    // descriptor's own words.
    auto runtime = velloro::platform::process_snapshot((*descriptor)->launcher_pid);
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(same_path(runtime->executable, l.launcher_path));
    EXPECT_TRUE(connects((*descriptor)->control_port));

    // Stopped for the update: every record withdrawn and every process gone.
    l.run({"stop-for-update", "--node", node.string(), "--data", l.data.string()}, {{"VELLORO_DATA_DIR", l.data.string()}});
    for (const char* record : {"web-service-ready.json", "shared-host-ready.json", "desktop-runtime.json"})
        EXPECT_TRUE(eventually([&] { return !fs::exists(l.data / record); })) << record;
    // A withdrawn record does not prove that its process ended, so the processes are polled
    // separately.
    for (std::uint32_t pid : {(*host)->pid, (*web)->web_pid, (*descriptor)->launcher_pid})
        EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<pid_t>(pid)); })) << pid;
}

// Lets other tests rely on the overrides: no shared host, a web service of another version, and a
// desktop descriptor that can be read but does not pass valid().
TEST(LauncherContract, PublishesWhatATestAsksFor) {
    InstalledLauncher l;
    write_text(l.config, "host.start=0\nweb.version=0.49.2\nlaunch.nonce=0123456789ABCDEF0123456789abcdef\n");
    l.run({"launch", "--update-recovery"}, {{"VELLORO_DATA_DIR", l.data.string()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(l.data / "desktop-runtime.json") && fs::exists(l.data / "web-service-ready.json"); }));
    auto descriptor = restart::read_descriptor<restart::DesktopDescriptor>(l.data / "desktop-runtime.json");
    ASSERT_TRUE(descriptor && *descriptor);
    l.remember((*descriptor)->launcher_pid);
    EXPECT_FALSE((*descriptor)->valid());
    auto web = restart::read_descriptor<restart::WebOwner>(l.data / "web-service-ready.json");
    ASSERT_TRUE(web && *web);
    l.remember((*web)->owner.pid);
    EXPECT_EQ((*web)->owner.version, "0.49.2");
    // An absent record reads as an empty optional and not as an error, and host.start=0 must leave
    // none.
    EXPECT_EQ(*restart::read_descriptor<restart::ServiceOwner>(l.data / "shared-host-ready.json"), std::nullopt);
    l.run({"stop-for-update"}, {{"VELLORO_DATA_DIR", l.data.string()}});
}
