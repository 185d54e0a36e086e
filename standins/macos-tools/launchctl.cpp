// launchctl — stand-in for launchd's tool, as far as graphical-session launches use it.
//
//   print gui/<uid>                 the user's domain; succeeds for the caller's own uid
//   print gui/<uid>/<label>         a loaded job; "pid = N" while its process runs
//   bootstrap gui/<uid> <plist>     loads the job and starts its ProgramArguments at once, detached
//                                   in a new session, with the plist's StandardOutPath/ErrorPath
//   bootout gui/<uid>/<label>       SIGTERM to the job's process if it still runs, then unloads it
//
// Jobs live as files in a state directory: "state_dir" of the configuration, else
// $STANDIN_LAUNCHCTL_STATE, else ${TMPDIR:-/tmp}/velloro-launchctl-<uid>. Every call is logged to
// $STANDIN_LAUNCHCTL_LOG. Switches in the configuration file $STANDIN_LAUNCHCTL_CONFIG:
//   print_domain_exit=N   print of the domain exits N
//   print_job_exit=N      print of a job exits N
//   bootstrap_exit=N      bootstrap exits N without loading anything
//   bootstrap_no_start=1  bootstrap loads the job but starts nothing
//   bootstrap_delay_ms=N  bootstrap waits N ms before it exits (after starting the job)
//   bootout_exit=N        bootout exits N without doing anything
//   copy_plist_to=PATH    bootstrap keeps a copy of the job's property list there
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin.hpp"
#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/signal.hpp"

namespace fs = std::filesystem;
namespace vp = velloro::platform;
using velloro::standins::Config;

namespace {

struct Job {
    std::string label;
    std::string plist;
    std::vector<std::string> arguments;
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
};

fs::path state_directory(const Config& config) {
    if (auto dir = config.get("state_dir")) return *dir;
    if (const char* dir = std::getenv("STANDIN_LAUNCHCTL_STATE"); dir && *dir) return dir;
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("velloro-launchctl-{}", ::getuid());
}

// "gui/<uid>" of the caller itself; other domains are unknown here.
bool own_domain(std::string_view domain) { return domain == fmt::format("gui/{}", ::getuid()); }

fs::path job_file(const Config& config, std::string_view label) {
    return state_directory(config) / fmt::format("gui-{}", ::getuid()) / (std::string(label) + ".json");
}

std::optional<Job> load_job(const fs::path& file) {
    namespace fd_io = vp::fd_io;
    auto text = fd_io::read_file_bounded(file, fd_io::unlimited, fd_io::Links::Follow);
    if (!text) return std::nullopt;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    Job job;
    job.label = doc.value("label", "");
    job.plist = doc.value("plist", "");
    job.arguments = doc.value("arguments", std::vector<std::string>{});
    job.pid = doc.value("pid", 0u);
    job.started_at_micros = doc.value("started_at_micros", std::uint64_t{0});
    return job;
}

bool save_job(const fs::path& file, const Job& job) {
    nlohmann::ordered_json doc;
    doc["label"] = job.label;
    doc["plist"] = job.plist;
    doc["arguments"] = job.arguments;
    doc["pid"] = job.pid;
    doc["started_at_micros"] = job.started_at_micros;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return bool(vp::write_file_atomically(file, vp::json::write_compact(doc)));
}

// The job's process still runs: same start time, and not a zombie nobody has reaped yet (a zombie
// has no executable to read, so the snapshot view no longer counts it).
bool job_running(const Job& job) {
    if (job.pid == 0) return false;
    auto now = vp::check_process(job.pid, job.started_at_micros, vp::ProcessView::Snapshot);
    return now && now->same();
}

std::optional<std::string> plist_string(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out = value ? value : "";
    std::free(value);
    return out;
}

int configured_exit(const Config& config, const char* key) { return static_cast<int>(config.get_int(key, 0)); }

int print(const Config& config, std::string_view target) {
    const auto slash = target.find('/', 4);
    if (slash == std::string_view::npos) {
        if (int code = configured_exit(config, "print_domain_exit")) {
            std::cerr << "Could not print domain: " << code << "\n";
            return code;
        }
        if (!own_domain(target)) {
            std::cerr << "Could not find domain for " << target << "\n";
            return 113;
        }
        std::cout << target << " = {\n\ttype = gui\n\thandle = " << ::getuid() << "\n\tsession = Aqua\n}\n";
        return 0;
    }
    if (int code = configured_exit(config, "print_job_exit")) return code;
    const std::string_view domain = target.substr(0, slash);
    const std::string_view label = target.substr(slash + 1);
    auto job = own_domain(domain) ? load_job(job_file(config, label)) : std::nullopt;
    if (!job) {
        std::cerr << "Could not find service \"" << label << "\" in domain for user gui: " << ::getuid() << "\n";
        return 113;
    }
    const bool running = job_running(*job);
    std::cout << target << " = {\n\tactive count = " << (running ? 1 : 0) << "\n\tpath = " << job->plist
              << "\n\ttype = LaunchAgent\n\tstate = " << (running ? "running" : "not running") << "\n\n\targuments = {\n";
    for (const auto& a : job->arguments) std::cout << "\t\t" << a << "\n";
    std::cout << "\t}\n";
    if (running) std::cout << "\n\tpid = " << job->pid << "\n";
    std::cout << "}\n";
    return 0;
}

int redirect(const std::optional<std::string>& path, int target) {
    const char* file = path ? path->c_str() : "/dev/null";
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const int r = ::dup2(fd, target);  // dup2 clears O_CLOEXEC on the target, so the job inherits it
    ::close(fd);
    return r;
}

int bootstrap(const Config& config, std::string_view domain, const std::string& plist_path) {
    if (int code = configured_exit(config, "bootstrap_exit")) {
        std::cerr << "Bootstrap failed: " << code << ": Input/output error\n";
        return code;
    }
    if (!own_domain(domain)) {
        std::cerr << "Bootstrap failed: 125: Domain does not support specified action\n";
        return 125;
    }
    const std::string bytes = velloro::standins::read_file(plist_path);
    if (auto copy = config.get("copy_plist_to")) (void)vp::write_file_atomically(*copy, bytes, 0644);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    std::unique_ptr<void, decltype(&plist_free)> owned(root, &plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        std::cerr << "Bootstrap failed: 5: Input/output error\n";
        return 5;
    }
    Job job;
    job.label = plist_string(root, "Label").value_or("");
    job.plist = plist_path;
    plist_t args = plist_dict_get_item(root, "ProgramArguments");
    if (args && plist_get_node_type(args) == PLIST_ARRAY)
        for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
            plist_t item = plist_array_get_item(args, i);
            if (plist_get_node_type(item) != PLIST_STRING) continue;
            char* value = nullptr;
            plist_get_string_val(item, &value);
            job.arguments.emplace_back(value ? value : "");
            std::free(value);
        }
    if (job.label.empty() || job.arguments.empty()) {
        std::cerr << "Bootstrap failed: 5: Input/output error\n";
        return 5;
    }
    const fs::path file = job_file(config, job.label);
    if (fs::exists(file)) {
        std::cerr << "Bootstrap failed: 5: Input/output error\n";  // a label is loaded once
        return 5;
    }

    if (!config.flag("bootstrap_no_start")) {
        if (redirect(plist_string(root, "StandardOutPath"), 1) < 0 ||
            redirect(plist_string(root, "StandardErrorPath"), 2) < 0)
            return 5;
        vp::Command command(job.arguments.front());
        command.args(std::vector<std::string>(job.arguments.begin() + 1, job.arguments.end()))
            .stdin_mode(vp::Stdio::Null)
            .process_group(vp::ProcessGroupMode::NewSession);
        auto child = command.spawn();
        if (!child) return 5;
        job.pid = static_cast<std::uint32_t>(child->id());
        if (auto identity = vp::process_identity(job.pid)) job.started_at_micros = identity->started_at_micros;
    }
    if (!save_job(file, job)) return 5;
    if (auto delay = config.get_int("bootstrap_delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 0;
}

int bootout(const Config& config, std::string_view target) {
    if (int code = configured_exit(config, "bootout_exit")) return code;
    const auto slash = target.find('/', 4);
    if (slash == std::string_view::npos || !own_domain(target.substr(0, slash))) return 113;
    const fs::path file = job_file(config, target.substr(slash + 1));
    auto job = load_job(file);
    if (!job) {
        std::cerr << "Boot-out failed: 113: Could not find specified service\n";
        return 113;
    }
    if (job_running(*job))
        (void)vp::signal_process_identity(vp::ProcessInstance{job->started_at_micros, job->pid, 0}, SIGTERM);
    std::error_code ec;
    fs::remove(file, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    velloro::standins::log_call("STANDIN_LAUNCHCTL_LOG", velloro::standins::current_call(argc, argv));
    const Config config = Config::load("STANDIN_LAUNCHCTL_CONFIG");
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "print" && args[1].starts_with("gui/")) return print(config, args[1]);
    if (args.size() == 3 && args[0] == "bootstrap") return bootstrap(config, args[1], args[2]);
    if (args.size() == 2 && args[0] == "bootout" && args[1].starts_with("gui/")) return bootout(config, args[1]);
    std::cerr << "Unrecognized subcommand or arguments\n";
    return 64;
}
