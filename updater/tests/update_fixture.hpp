// update_fixture.hpp — a whole local update to drive: npm's global installation of 0.49.0 from the
// loopback registry, with its services and desktop program running through the launcher stand-in,
// the request that updates it to 0.49.1, a launcher process for wait_pid, and a watcher of the
// status file's phases. Whatever the update leaves running is stopped by its id when the fixture ends.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "npm_fixture.hpp"
#include "velloro/platform/process.hpp"

namespace updatertest {

// The session a process belongs to (field 6 of /proc/PID/stat).
inline std::optional<pid_t> session_of(pid_t pid) {
    const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 6 && fields >> field; ++i)
        if (i == 6) return std::stoi(field);
    return std::nullopt;
}

// The distinct phases the status file went through, read every 2 ms; `on_phase` runs on the
// watcher's thread for each new one.
class PhaseWatcher {
public:
    PhaseWatcher(fs::path status, std::function<void(const std::string&)> on_phase = {})
        : status_(std::move(status)), on_phase_(std::move(on_phase)), thread_([this] { watch(); }) {}
    ~PhaseWatcher() { stop(); }
    std::vector<std::string> stop() {
        if (thread_.joinable()) {
            running_ = false;
            thread_.join();
            read_once();
        }
        std::lock_guard lock(mutex_);
        return phases_;
    }

private:
    void read_once() {
        const std::string text = read_text(status_);
        if (text.empty()) return;
        std::string phase;
        try {
            phase = nlohmann::json::parse(text).at("phase").get<std::string>();
        } catch (const std::exception&) {
            phase = "torn: " + text;
        }
        {
            std::lock_guard lock(mutex_);
            if (!phases_.empty() && phases_.back() == phase) return;
            phases_.push_back(phase);
        }
        if (on_phase_) on_phase_(phase);
    }
    void watch() {
        while (running_) {
            read_once();
            std::this_thread::sleep_for(2ms);
        }
    }

    fs::path status_;
    std::function<void(const std::string&)> on_phase_;
    std::mutex mutex_;
    std::vector<std::string> phases_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The two records of the running services, as the launcher stand-in writes them.
struct RunningServices {
    nlohmann::json host, web;
};

struct NpmUpdate : GlobalNpm {
    fs::path data = dir.path() / "data";
    fs::path status = dir.path() / "state/update/status.json";
    fs::path request_file = dir.path() / "request.json";
    fs::path launcher_config = dir.path() / "launcher.conf";
    fs::path launcher_log = dir.path() / "launcher.log";
    fs::path shell_config = dir.path() / "shell.conf";
    fs::path shell_log = dir.path() / "shell.log";
    ScopedEnv launcher_config_env{"STANDIN_VELLORO_CONFIG", launcher_config.string()};
    ScopedEnv launcher_log_env{"STANDIN_VELLORO_LOG", launcher_log.string()};
    ScopedEnv shell_config_env{"STANDIN_SHELL_CONFIG", shell_config.string()};
    ScopedEnv shell_log_env{"STANDIN_SHELL_LOG", shell_log.string()};
    ScopedEnv web_service{"VELLORO_WEB_SERVICE", std::nullopt};
    ScopedEnv data_dir_env{"VELLORO_DATA_DIR", std::nullopt};
    nlohmann::ordered_json request;
    std::optional<velloro::platform::Child> launcher_process;

    explicit NpmUpdate(const std::vector<std::string>& registry_options = {})
        : GlobalNpm("velloro-update", registry_options) {
        write_text(launcher_config, "");
        write_text(shell_config, "");
        fs::create_directories(data);
        first_install();
        request = {
            {"schema_version", 1},
            {"version", "0.49.1"},
            {"wait_executable", old_launcher().string()},
            {"runtime_descriptor_path", (data / "desktop-runtime.json").string()},
            {"restart_target", "desktop"},
            {"restart_desktop_shell", true},
            {"data_directory", data.string()},
            {"status_path", status.string()},
            {"installation",
             {{"kind", "npm"},
              {"node_path", node.string()},
              {"npm_cli_path", npm_cli.string()},
              {"npm_launcher_path", (cli / "bin/velloro.js").string()},
              {"npm_package_root", nested.string()}}},
        };
    }

    fs::path old_launcher() const { return nested / "bin/velloro"; }
    fs::path new_launcher() const { return top_level / "bin/velloro"; }

    void configure_launcher(const std::string& text) const { write_text(launcher_config, text); }
    void configure_shell(const std::string& text) const { write_text(shell_config, text); }
    std::vector<std::vector<std::string>> launcher_calls() const { return logged_calls(launcher_log); }
    // The subcommands the launcher ran, in order.
    std::vector<std::string> launcher_subcommands() const {
        std::vector<std::string> out;
        for (const auto& call : launcher_calls())
            if (call.size() > 1 && call[1] != "__linger") out.push_back(call[1]);
        return out;
    }

    void run_launcher(const std::vector<std::string>& args) const {
        auto out = velloro::platform::Command(old_launcher().string()).args(args).env("VELLORO_DATA_DIR", data.string()).output();
        if (!out || !out->status.success()) throw std::runtime_error("the launcher failed: " + (out ? out->stderr_bytes : ""));
    }

    // The services and the desktop program of 0.49.0, as a user's session has them before the update.
    void start_old_installation() const {
        run_launcher({"launch", "--update-recovery", "--node", node.string()});
        run_launcher({"app"});
        const bool up = eventually([&] {
            return fs::exists(data / "shared-host-ready.json") && fs::exists(data / "web-service-ready.json") &&
                   fs::exists(data / "desktop-runtime.json") && fs::exists(data / "desktop-shell-ready.json");
        }, 20s);
        if (!up) throw std::runtime_error("the services of 0.49.0 did not come up");
    }

    // The launcher that asks for the update: a process running the installed launcher, which
    // ends once the updater has written "waiting-for-exit".
    void start_launcher_process() {
        auto child = velloro::platform::Command(old_launcher().string()).arg("__linger").spawn();
        if (!child) throw std::runtime_error(child.error().display());
        request["wait_pid"] = child->id();
        launcher_process.emplace(std::move(*child));
        eventually([&] { return fs::exists(launcher_log); });
    }
    void end_launcher_process() {
        if (!launcher_process) return;
        (void)launcher_process->kill();
        (void)launcher_process->wait();
    }
    void write_request() const { write_text(request_file, request.dump()); }

    RunningServices services() const {
        return {nlohmann::json::parse(read_text(data / "shared-host-ready.json")),
                nlohmann::json::parse(read_text(data / "web-service-ready.json"))};
    }
    nlohmann::json desktop() const { return nlohmann::json::parse(read_text(data / "desktop-shell-ready.json")); }
    std::string status_text() const { return read_text(status); }
    // The status file with its clock value replaced by 0.
    std::string status_without_time() const {
        auto record = nlohmann::ordered_json::parse(status_text());
        record["updatedAt"] = 0;
        return record.dump() + "\n";
    }
    fs::path status_dir() const { return status.parent_path(); }
    std::string updater_log() const { return (status_dir() / "updater.log").string(); }
    std::string log_of(std::string_view name) const { return (status_dir() / name).string(); }
};

// Whether a record's pid and start time name a live process (a zombie has ended).
inline bool names_live(const nlohmann::json& record) {
    auto now = velloro::platform::check_process(record.at("pid").get<std::uint32_t>(),
                                                record.at("started_at_micros").get<std::uint64_t>(),
                                                velloro::platform::ProcessView::Snapshot);
    return now && now->same();
}

}  // namespace updatertest
