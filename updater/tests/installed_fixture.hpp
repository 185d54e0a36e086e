// installed_fixture.hpp — one installed npm platform package whose launcher is the stand-in, with a
// data directory and a request naming it, for the restore and relaunch tests; and records of the
// test's own process, for a test that decides itself what the readiness records say.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "request.hpp"
#include "update_fixture.hpp"

namespace updatertest {

namespace request = velloro::updater::request;

struct Installed {
    TempDir dir{"velloro-installed"};
    AdoptedOrphans orphans;
    fs::path root = dir.path() / "lib/node_modules/@velloro/cli-linux-x64";
    fs::path launcher_path = root / "bin/velloro";
    fs::path data = dir.path() / "data";
    fs::path status = dir.path() / "update/status.json";
    fs::path descriptor = data / "desktop-runtime.json";
    fs::path config = dir.path() / "launcher.conf";
    fs::path log = dir.path() / "launcher.log";
    fs::path shell_config = dir.path() / "shell.conf";
    ScopedEnv config_env{"STANDIN_VELLORO_CONFIG", config.string()};
    ScopedEnv log_env{"STANDIN_VELLORO_LOG", log.string()};
    ScopedEnv shell_config_env{"STANDIN_SHELL_CONFIG", shell_config.string()};
    ScopedEnv shell_log_env{"STANDIN_SHELL_LOG", std::nullopt};
    ScopedEnv web_service{"VELLORO_WEB_SERVICE", std::nullopt};
    ScopedEnv data_dir_env{"VELLORO_DATA_DIR", std::nullopt};
    request::UpdateRequest request;

    explicit Installed(const std::string& version = "0.49.1") {
        for (const auto& d : {root / "bin", root / "app", root / "libexec", data, status.parent_path()}) fs::create_directories(d);
        fs::create_symlink(launcher, launcher_path);
        fs::copy_file(desktop_shell, root / "libexec/velloro-shell");
        write_text(root / "app/velloro-distribution.json",
                   fmt::format(R"({{"schemaVersion":1,"version":"{}","distribution":"npm","target":"linux-x64"}})", version));
        write_text(root / "app/host-runtime.mjs", "");
        write_text(root / "app/web-server.mjs", "");
        write_text(config, "");
        write_text(shell_config, "");
        request.schema_version = 1;
        request.version = version;
        request.wait_pid = 1;
        request.wait_executable = launcher_path;
        request.runtime_descriptor_path = descriptor;
        request.data_directory = data;
        request.status_path = status;
        request.installation =
            request::NpmInstallation{node, npm_cli, dir.path() / "lib/node_modules/@velloro/cli/bin/velloro.js", root, {}};
    }
    void configure(const std::string& text) const { write_text(config, text); }
    std::vector<std::vector<std::string>> calls() const { return logged_calls(log); }
    std::vector<nlohmann::json> call_lines() const { return fs::exists(log) ? read_json_lines(log) : std::vector<nlohmann::json>{}; }
    fs::path app_dir() const { return root / "app"; }
    std::string log_path(std::string_view name) const { return (status.parent_path() / name).string(); }
};

// A loopback TCP port that accepts connections while the value lives.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_.get(), 64);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    velloro::platform::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// A port on which nothing listens (it was bound and given back).
inline std::uint16_t closed_port() {
    return Listener().port();
}

// A process that has ended: its id and start time name no live process.
inline std::pair<std::uint32_t, std::uint64_t> ended_process() {
    auto child = velloro::platform::Command("sleep").arg("30").spawn();
    const auto pid = static_cast<std::uint32_t>(child->id());
    const auto started = velloro::platform::process_identity(pid)->started_at_micros;
    (void)child->kill();
    (void)child->wait();
    return {pid, started};
}

// A readiness record owned by this test process (or by `pid`, started at `started`).
inline nlohmann::ordered_json owner_record(const fs::path& executable, const fs::path& runtime, const std::string& version,
                                           std::optional<std::pair<std::uint32_t, std::uint64_t>> process = {}) {
    if (!process) {
        const auto self = static_cast<std::uint32_t>(::getpid());
        process = {self, velloro::platform::process_identity(self)->started_at_micros};
    }
    return {{"pid", process->first}, {"started_at_micros", process->second}, {"executable", executable.string()},
            {"runtime", runtime.string()}, {"version", version}};
}

inline void write_record(const fs::path& path, const nlohmann::ordered_json& record) {
    write_text(path.string() + ".tmp", record.dump() + "\n");
    fs::rename(path.string() + ".tmp", path);
}

}  // namespace updatertest
