// The launcher stand-in `velloro`: answers every subcommand that the desktop program runs, logs each call to
// the file named by STANDIN_VELLORO_LOG and takes its behaviour from the key=value file named by
// STANDIN_VELLORO_CONFIG.
//
// For each subcommand S ("web", "stop", "console", "launch-prefs", "launch", "update", "stop-for-update",
// "app", "remote"):
//   S.delay_ms=N                   sleep first
//   S.stdout=TEXT, S.stderr=TEXT   written before exiting ("\n", "\t", "\r" and "\\" are escapes)
//   S.stdout_bytes=N, S.stderr_bytes=N   that many filler bytes as well, the two streams interleaved
//   S.stderr_end=TEXT              written to standard error after the filler bytes
//   S.exit=N                       exit code (default 0); a failing "web" starts nothing
//   S.spawn=N                      starts N children that linger until killed (each logs its call, argv
//                                  "__linger"); S.spawn_session=1 starts them in sessions of their own
//   S.after_ms=N                   sleep after the output and the children, before exiting
// The Web service ("web --background" starts it detached: a supervisor in a new session, no inherited
// streams, which runs standins/web-service/server.js under Node.js and writes web-service-ready.json):
//   web.start=0               start nothing (no record ever appears)
//   web.host=H                host of the login URL: 127.0.0.1 (default), localhost or [::1]
//   web.port=N                port to listen on (default: any free one)
//   web.record_delay_ms=N     wait before writing the record
//   web.respawn=0             when the service dies, end instead of restarting it with a new token
//   web.restart_after_ms=N    restart the service once, with a new token, N ms after its first record
// The installation the launcher belongs to follows from where it lies: R/bin/velloro (an npm package or an
// archive) or APP/Contents/MacOS/velloro (a bundle, R = APP/Contents/Resources); its version is the one in
// R/app/velloro-distribution.json. Records name the installation's scripts R/app/host-runtime.mjs and
// R/app/web-server.mjs. "--data D" on any subcommand names the data directory.
// The Host Runtime (started with the Web service; its record is shared-host-ready.json, owned by the
// supervisor):
//   host.start=0              write no Host Runtime record
//   host.version=V, web.version=V   the version a record names (default: the installation's)
//   host.runtime=P, web.runtime=P   the script a record names
// The update-recovery launch ("launch --update-recovery"): starts the services, and a runtime launcher in
// a session of its own that listens on a loopback port and publishes the runtime descriptor:
//   launch.descriptor=PATH    where (default D/desktop-runtime.json)
//   launch.publish=0          never publish it; launch.descriptor_delay_ms=N: publish late
//   launch.nonce=TEXT         the nonce it publishes (default: 32 random lower-case hex digits)
// "stop-for-update" stops the Web service, the Host Runtime, the runtime launcher and the desktop program
// named by desktop-shell-ready.json before it answers.
// "app" starts the installation's desktop program (R/libexec/velloro-shell, R/bin/velloro-shell,
// R/libexec/Velloro.app/Contents/MacOS/Velloro or R/../Helpers/Velloro.app/Contents/MacOS/Velloro, the
// first that exists), or app.program when that is set, detached in a session of its own, its streams
// on the null device; app.start=0 starts nothing (a launcher that only activates a running one).
// The official app:
//   launch.installed=1        codexDesktopInstalled of "launch-prefs get --json" ("absent": left out)
//   launch.ready=0            "launch" prints no "ready" line
//   launch.stay_ms=N          "launch" keeps running N ms after its output (and "ready")
// The update ("update" with update.request set): completes the request with its own pid as wait_pid and
// its path as wait_executable where the file leaves them out, and runs `UPDATER apply --request FILE`
// with standard error appended to updater.log beside the request's status file. Not service-managed,
// the updater starts in a session of its own and the launcher exits once the status file appeared (or
// the updater ended, or update.exit_wait_ms passed; default 30000). Service-managed, the launcher first writes
// active-update-v1.lock (two folders above the status file) naming itself, hands the lock to the
// updater after a while, and waits for it:
//   update.request=FILE       the update request (written by the test)
//   update.updater=PATH       the updater program
//   update.handoff_ms=N       hand over N ms after the updater started (default 0); -1: never
//   update.lock_status_path=P the lock names P instead of the request's status path
// STANDIN_VELLORO_TIMES names a file to which each subcommand appends one line when it exits:
// "SUBCOMMAND START_NS END_NS" on the realtime clock (for the updater's benchmark).
// The remote service ("remote V" on a remote computer, V one of status, stop, start, restart, install,
// uninstall), kept in $HOME/.velloro/remote: "install" writes manifest.json (executionSession "ssh" or
// "desktop" with --session desktop, sharedDataDirectory from --shared-data, nativeHost from
// --native-host), "uninstall" removes it, "start" and "stop" mark the service running or not, "restart"
// does both, and "status" prints "protocol": remote.status.protocol if set, else "velloro" while it
// runs and "none" otherwise. Each verb takes remote.V.delay_ms, remote.V.stdout, remote.V.stderr and
// remote.V.exit (a failing verb changes nothing) in place of the keys of "remote", and
// remote.V.touch=PATH (an empty file made there first, "~/" meaning the home folder).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "standin.hpp"
#include "velloro/platform.hpp"

namespace fs = std::filesystem;
namespace platform = velloro::platform;
using velloro::standins::Config;
using velloro::standins::unescape;

namespace {

void write_all(int fd, std::string_view bytes) { (void)platform::fd_io::write_all(fd, bytes); }

// The configured output of subcommand `s`; fillers go in turns, so a reader that drains one pipe to its
// end before the other blocks for good.
void answer(const Config& config, const std::string& s) {
    write_all(1, unescape(config.get_or(s + ".stdout", "")));
    write_all(2, unescape(config.get_or(s + ".stderr", "")));
    long long out_left = config.get_int(s + ".stdout_bytes", 0), err_left = config.get_int(s + ".stderr_bytes", 0);
    const std::string chunk(16384, 'x');
    while (out_left > 0 || err_left > 0) {
        for (auto [fd, left] : {std::pair{1, &out_left}, std::pair{2, &err_left}}) {
            const auto n = static_cast<std::size_t>(std::min<long long>(*left, chunk.size()));
            write_all(fd, std::string_view(chunk).substr(0, n));
            *left -= static_cast<long long>(n);
        }
    }
    write_all(2, unescape(config.get_or(s + ".stderr_end", "")));
}

void delay(const Config& config, const std::string& key) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config.get_int(key, 0)));
}

// From "--data D" on the command line.
fs::path data_option;

fs::path data_dir() {
    if (!data_option.empty()) return data_option;
    const char* explicit_dir = std::getenv("VELLORO_DATA_DIR");
    if (explicit_dir && fs::path(explicit_dir).is_absolute()) return explicit_dir;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".velloro";
}

fs::path record_path(const fs::path& dir) { return dir / "web-service-ready.json"; }
fs::path host_record_path(const fs::path& dir) { return dir / "shared-host-ready.json"; }

fs::path own_executable() { return platform::current_executable().value_or(fs::path()); }

// The path this launcher was started by (a link into an installation counts as that installation's
// launcher), else its executable.
fs::path invoked_path;

fs::path launcher_path() {
    std::error_code ec;
    if (invoked_path.is_absolute() && fs::equivalent(invoked_path, own_executable(), ec)) return invoked_path;
    return own_executable();
}

struct Installation {
    fs::path launcher;
    fs::path app_dir;
    std::string version = "standin";
};

Installation installation() {
    Installation i;
    i.launcher = launcher_path();
    const fs::path folder = i.launcher.parent_path();
    const fs::path resources = folder.filename() == "MacOS" ? folder.parent_path() / "Resources" : folder.parent_path();
    i.app_dir = resources / "app";
    try {
        i.version = nlohmann::json::parse(velloro::standins::read_file(i.app_dir / "velloro-distribution.json"))
                        .at("version")
                        .get<std::string>();
    } catch (const std::exception&) {
    }
    return i;
}

struct Record {
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
};

std::optional<Record> read_record_file(const fs::path& path) {
    try {
        auto j = nlohmann::json::parse(velloro::standins::read_file(path));
        return Record{j.at("pid").get<std::uint32_t>(), j.at("started_at_micros").get<std::uint64_t>()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Record> read_record(const fs::path& dir) { return read_record_file(record_path(dir)); }

// A supervisor that ended stays a zombie until the system reaps it; a zombie has no executable to
// read, so the snapshot view no longer counts it.
bool is_live(const Record& r) {
    auto now = platform::check_process(r.pid, r.started_at_micros, platform::ProcessView::Snapshot);
    return now && now->same();
}

// The supervisor: runs the Web service, announces it, restarts it with a new token when it dies.
volatile pid_t service_pid = 0;
std::string record_to_remove, host_record_to_remove;

void on_stop(int) {
    if (service_pid > 0) ::kill(service_pid, SIGTERM);
    ::unlink(record_to_remove.c_str());
    if (!host_record_to_remove.empty()) ::unlink(host_record_to_remove.c_str());
    ::_exit(0);
}

int supervise(const Config& config, const fs::path& dir) {
    record_to_remove = record_path(dir).string();
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto self = platform::process_identity(static_cast<std::uint32_t>(::getpid()));
    if (!self) return 1;
    const Installation own = installation();
    if (config.get_or("host.start", "1") != "0") {
        nlohmann::ordered_json host_record;
        host_record["pid"] = self->pid;
        host_record["started_at_micros"] = self->started_at_micros;
        host_record["executable"] = own.launcher.string();
        host_record["runtime"] = config.get_or("host.runtime", (own.app_dir / "host-runtime.mjs").string());
        host_record["version"] = config.get_or("host.version", own.version);
        (void)platform::write_file_atomically(host_record_path(dir), platform::json::write_compact(host_record) + "\n");
        host_record_to_remove = host_record_path(dir).string();
    }
    const std::string host = config.get_or("web.host", "127.0.0.1");
    const std::string listen = host == "[::1]" ? "::1" : "127.0.0.1";
    const std::string script = config.get_or("web.script", STANDIN_WEB_SERVICE_SCRIPT);
    bool restart_pending = config.get_int("web.restart_after_ms", 0) > 0;
    for (int failures = 0; failures < 3;) {
        const std::string token = platform::random_alphanumeric(32);
        platform::Command node("node");
        node.arg(script)
            .env("WEB_TOKEN", token)
            .env("WEB_LISTEN", listen)
            .env("WEB_PORT", std::to_string(config.get_int("web.port", 0)))
            .stdin_mode(platform::Stdio::Null)
            .stdout_mode(platform::Stdio::Piped);
        auto child = node.spawn();
        if (!child) return 1;
        service_pid = child->id();
        // The service prints {"port":N} once it listens.
        std::string line;
        char c;
        while (platform::fd_io::read_some(child->stdout_pipe().get(), &c, 1).value_or(0) == 1 && c != '\n')
            line.push_back(c);
        long port = 0;
        try {
            port = nlohmann::json::parse(line).at("port").get<long>();
        } catch (const std::exception&) {
            (void)child->kill();
            (void)child->wait();
            ++failures;
            continue;
        }
        delay(config, "web.record_delay_ms");
        nlohmann::ordered_json record;
        record["pid"] = self->pid;
        record["started_at_micros"] = self->started_at_micros;
        record["web_pid"] = child->id();
        record["loginUrl"] = "http://" + host + ":" + std::to_string(port) + "/?token=" + token;
        record["executable"] = own.launcher.string();
        record["runtime"] = config.get_or("web.runtime", (own.app_dir / "web-server.mjs").string());
        record["version"] = config.get_or("web.version", own.version);
        record["address"] = "http://" + host + ":" + std::to_string(port) + "/";
        (void)platform::write_file_atomically(record_path(dir), platform::json::write_compact(record) + "\n");

        if (restart_pending) {
            restart_pending = false;
            auto ended = child->wait_for(std::chrono::milliseconds(config.get_int("web.restart_after_ms", 0)));
            if (ended && !*ended) ::kill(child->id(), SIGTERM);
        }
        (void)child->wait();
        service_pid = 0;
        if (config.get_or("web.respawn", "1") == "0") break;
    }
    auto current = read_record(dir);
    if (current && current->pid == self->pid) ::unlink(record_to_remove.c_str());
    if (!host_record_to_remove.empty()) ::unlink(host_record_to_remove.c_str());
    return 0;
}

int start_web(const Config& config) {
    const fs::path dir = data_dir();
    if (config.get_or("web.start", "1") == "0") return 0;
    if (auto r = read_record(dir); r && is_live(*r)) return 0;
    std::error_code ec;
    fs::create_directories(dir, ec);
    platform::Command supervisor(launcher_path().string());
    supervisor.arg("__web-supervisor")
        .arg(dir.string())
        .stdin_mode(platform::Stdio::Null)
        .stdout_mode(platform::Stdio::Null)
        .stderr_mode(platform::Stdio::Null)
        .process_group(platform::ProcessGroupMode::NewSession);
    auto child = supervisor.spawn();
    if (!child) {
        std::fprintf(stderr, "velloro launcher: cannot start the Web service: %s\n", child.error().display().c_str());
        return 1;
    }
    return 0;
}

// SIGTERM to the process a record names, SIGKILL after 3 s.
void stop_recorded(const fs::path& record) {
    auto r = read_record_file(record);
    if (!r || !is_live(*r)) return;
    ::kill(static_cast<pid_t>(r->pid), SIGTERM);
    for (int i = 0; i < 300 && is_live(*r); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (is_live(*r)) ::kill(static_cast<pid_t>(r->pid), SIGKILL);
}

int stop_web() {
    stop_recorded(record_path(data_dir()));
    return 0;
}

fs::path prefs_path() { return data_dir() / "launch-prefs.json"; }

int launch_prefs(const Config& config, int argc, char** argv) {
    const std::string verb = argc > 2 ? argv[2] : "";
    nlohmann::ordered_json prefs = nlohmann::ordered_json::object();
    try {
        prefs = nlohmann::ordered_json::parse(velloro::standins::read_file(prefs_path()));
    } catch (const std::exception&) {
    }
    if (verb == "get" && argc == 4 && std::string(argv[3]) == "--json") {
        if (config.get_or("launch.installed", "") == "absent") prefs.erase("codexDesktopInstalled");
        else prefs["codexDesktopInstalled"] = config.flag("launch.installed");
        std::printf("%s\n", platform::json::write_compact(prefs).c_str());
        return 0;
    }
    if (verb == "set" && argc == 7 && std::string(argv[3]) == "--surface" &&
        std::string(argv[5]) == "--onboarding-completed") {
        const std::string surface = argv[4], completed = argv[6];
        if ((surface != "native-shell" && surface != "codex-desktop") || (completed != "true" && completed != "false")) {
            std::fprintf(stderr, "velloro launcher: invalid launch preference\n");
            return 2;
        }
        prefs["surface"] = surface;
        prefs["onboardingCompleted"] = completed == "true";
        std::error_code ec;
        fs::create_directories(data_dir(), ec);
        (void)platform::write_file_atomically(prefs_path(), platform::json::write_compact(prefs) + "\n");
        return 0;
    }
    std::fprintf(stderr, "velloro launcher: usage: velloro launch-prefs get --json | set --surface S --onboarding-completed B\n");
    return 2;
}

fs::path descriptor_path(const Config& config) {
    return config.get_or("launch.descriptor", (data_dir() / "desktop-runtime.json").string());
}

// The runtime launcher: listens on a loopback port and publishes the runtime descriptor until SIGTERM.
std::string descriptor_to_remove;

void on_runtime_stop(int) {
    ::unlink(descriptor_to_remove.c_str());
    ::_exit(0);
}

int run_runtime(const Config& config, const fs::path& descriptor) {
    struct sigaction sa{};
    sa.sa_handler = on_runtime_stop;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    if (config.get_or("launch.publish", "1") != "0") {
        delay(config, "launch.descriptor_delay_ms");
        std::string nonce = config.get_or("launch.nonce", "");
        if (nonce.empty())
            for (char c : platform::random_alphanumeric(64))
                if (nonce.size() < 32) nonce.push_back("0123456789abcdef"[static_cast<unsigned char>(c) % 16]);
        nlohmann::ordered_json record;
        record["schema_version"] = 1;
        record["launcher_pid"] = ::getpid();
        record["control_port"] = ntohs(address.sin_port);
        record["nonce"] = nonce;
        descriptor_to_remove = descriptor.string();
        (void)platform::write_file_atomically(descriptor, platform::json::write_compact(record) + "\n");
    }
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
    }
}

int start_runtime(const Config& config) {
    std::error_code ec;
    fs::create_directories(descriptor_path(config).parent_path(), ec);
    platform::Command runtime(launcher_path().string());
    runtime.args({"__runtime", descriptor_path(config).string()})
        .stdin_mode(platform::Stdio::Null)
        .stdout_mode(platform::Stdio::Null)
        .stderr_mode(platform::Stdio::Null)
        .process_group(platform::ProcessGroupMode::NewSession);
    return runtime.spawn() ? 0 : 1;
}

// Stops the runtime launcher that the descriptor names, if it is this program.
void stop_runtime(const Config& config) {
    try {
        const auto pid = nlohmann::json::parse(velloro::standins::read_file(descriptor_path(config)))
                             .at("launcher_pid")
                             .get<pid_t>();
        std::error_code ec;
        const auto exe = platform::process_snapshot(static_cast<std::uint32_t>(pid));
        if (exe && fs::equivalent(exe->executable, own_executable(), ec)) ::kill(pid, SIGTERM);
    } catch (const std::exception&) {
    }
}

// The desktop program of this installation, where the updater looks for it.
std::optional<fs::path> desktop_program() {
    const fs::path resources = installation().app_dir.parent_path();
    for (const fs::path& candidate :
         {resources / "libexec/velloro-shell", resources / "bin/velloro-shell",
          resources / "libexec/Velloro.app/Contents/MacOS/Velloro", resources / "../Helpers/Velloro.app/Contents/MacOS/Velloro"})
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    return std::nullopt;
}

int start_app(const Config& config) {
    if (config.get_or("app.start", "1") == "0") return 0;
    std::optional<fs::path> program = config.get("app.program");
    if (!program) program = desktop_program();
    if (!program) return 0;
    platform::Command app(program->string());
    app.stdin_mode(platform::Stdio::Null)
        .stdout_mode(platform::Stdio::Null)
        .stderr_mode(platform::Stdio::Null)
        .process_group(platform::ProcessGroupMode::NewSession);
    return app.spawn() ? 0 : 1;
}

void write_lock(const fs::path& lock, std::uint32_t owner, const std::string& status_path) {
    nlohmann::ordered_json record;
    record["ownerPid"] = owner;
    record["statusPath"] = status_path;
    (void)platform::write_file_atomically(lock, platform::json::write_compact(record) + "\n");
}

int run_update(const Config& config) {
    const std::string request_file = config.get_or("update.request", "");
    nlohmann::ordered_json request;
    try {
        request = nlohmann::ordered_json::parse(velloro::standins::read_file(request_file));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velloro launcher: cannot read the update request: %s\n", e.what());
        return 1;
    }
    if (request.is_object() && (!request.contains("wait_pid") || !request.contains("wait_executable"))) {
        if (!request.contains("wait_pid")) request["wait_pid"] = ::getpid();
        if (!request.contains("wait_executable")) request["wait_executable"] = launcher_path().string();
        (void)platform::write_file_atomically(request_file, platform::json::write_compact(request) + "\n");
    }
    const fs::path status_path = request.value("status_path", "");
    const bool managed = request.value("service_managed", false);
    const fs::path lock = status_path.parent_path().parent_path() / "active-update-v1.lock";
    const std::string lock_status = config.get_or("update.lock_status_path", status_path.string());
    std::error_code ec;
    fs::create_directories(status_path.parent_path(), ec);
    if (managed) write_lock(lock, static_cast<std::uint32_t>(::getpid()), lock_status);

    platform::UniqueFd log(::open((status_path.parent_path() / "updater.log").c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    platform::Command updater(config.get_or("update.updater", "velloro-updater"));
    updater.args({"apply", "--request", request_file}).stdin_mode(platform::Stdio::Null).stdout_mode(platform::Stdio::Null);
    if (log) updater.pass_fd(log.get(), 2);
    if (!managed) updater.process_group(platform::ProcessGroupMode::NewSession);
    auto child = updater.spawn();
    if (!child) {
        std::fprintf(stderr, "velloro launcher: cannot start the updater: %s\n", child.error().display().c_str());
        return 1;
    }
    if (!managed) {
        // A launcher that exits before the updater looked at it would fail the update.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(config.get_int("update.exit_wait_ms", 30000));
        while (!fs::exists(status_path) && std::chrono::steady_clock::now() < deadline) {
            auto ended = child->try_wait();
            if (!ended || *ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    const long long handoff = config.get_int("update.handoff_ms", 0);
    if (handoff >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(handoff));
        write_lock(lock, static_cast<std::uint32_t>(child->id()), lock_status);
    }
    auto status = child->wait();
    return status && status->success() ? 0 : 1;
}

fs::path remote_dir() {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".velloro" / "remote";
}

int run_remote(const Config& config, int argc, char** argv) {
    const std::string verb = argc > 2 ? argv[2] : "";
    static const char* const verbs[] = {"status", "stop", "start", "restart", "install", "uninstall"};
    if (std::find(std::begin(verbs), std::end(verbs), verb) == std::end(verbs)) {
        std::fprintf(stderr, "velloro: unknown remote command '%s'\n", verb.c_str());
        return 2;
    }
    const std::string key = "remote." + verb;
    if (auto touch = config.get(key + ".touch")) {
        const char* home = std::getenv("HOME");
        const std::string path = touch->starts_with("~/") ? std::string(home ? home : "") + touch->substr(1) : *touch;
        platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    delay(config, key + ".delay_ms");
    answer(config, key);
    std::fflush(stdout);
    if (const int code = static_cast<int>(config.get_int(key + ".exit", 0)); code != 0) return code;

    const fs::path dir = remote_dir(), running = dir / "service-running", manifest = dir / "manifest.json";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (verb == "status") {
        const std::string protocol = config.get_or("remote.status.protocol", fs::exists(running) ? "velloro" : "none");
        std::printf("{\n  \"protocol\": \"%s\"\n}\n", protocol.c_str());
    } else if (verb == "stop") {
        fs::remove(running, ec);
    } else if (verb == "start" || verb == "restart") {
        (void)platform::write_file_atomically(running, "1\n");
    } else if (verb == "install") {
        nlohmann::ordered_json record;
        record["executionSession"] = "ssh";
        for (int i = 3; i < argc; ++i) {
            const std::string option = argv[i];
            const bool has_value = i + 1 < argc;
            if (option == "--session" && has_value) record["executionSession"] = argv[++i];
            else if (option == "--shared-data" && has_value) record["sharedDataDirectory"] = argv[++i];
            else if (option == "--native-host" && has_value) record["nativeHost"] = argv[++i];
        }
        (void)platform::write_file_atomically(manifest, record.dump(2) + "\n");
    } else if (verb == "uninstall") {
        fs::remove(running, ec);
        fs::remove(manifest, ec);
    }
    return 0;
}

// Children that outlive the call, as a launcher's helpers may.
void spawn_lingering(const Config& config, const std::string& sub) {
    const long long count = config.get_int(sub + ".spawn", 0);
    for (long long i = 0; i < count; ++i) {
        platform::Command child(own_executable().string());
        child.arg("__linger").stdin_mode(platform::Stdio::Null);
        if (config.flag(sub + ".spawn_session")) child.process_group(platform::ProcessGroupMode::NewSession);
        (void)child.spawn();
    }
}

std::int64_t realtime_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string timed_subcommand;
std::int64_t timed_start = 0;

void append_times() {
    const char* file = std::getenv("STANDIN_VELLORO_TIMES");
    if (!file || !*file) return;
    const std::string line = timed_subcommand + " " + std::to_string(timed_start) + " " + std::to_string(realtime_ns()) + "\n";
    platform::UniqueFd fd(::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) write_all(fd.get(), line);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t started = realtime_ns();
    const Config config = Config::load("STANDIN_VELLORO_CONFIG");
    const std::string sub = argc > 1 ? argv[1] : "";
    invoked_path = argv[0];
    if (sub == "__web-supervisor" && argc == 3) return supervise(config, argv[2]);
    if (sub == "__runtime" && argc == 3) return run_runtime(config, argv[2]);
    bool update_recovery = false;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--data" && i + 1 < argc) data_option = argv[i + 1];
        if (std::string(argv[i]) == "--update-recovery") update_recovery = true;
    }
    if (sub == "__linger") {
        velloro::standins::log_call("STANDIN_VELLORO_LOG", velloro::standins::current_call(argc, argv));
        for (;;) ::pause();
    }
    velloro::standins::log_call("STANDIN_VELLORO_LOG", velloro::standins::current_call(argc, argv));

    static const char* const known[] = {"web", "stop", "console", "launch-prefs", "launch",
                                        "update", "stop-for-update", "app", "remote"};
    if (std::find(std::begin(known), std::end(known), sub) == std::end(known)) {
        std::fprintf(stderr, "velloro: unknown command '%s'\n", sub.c_str());
        return 2;
    }
    timed_subcommand = sub;
    timed_start = started;
    std::atexit(append_times);
    if (sub == "remote") return run_remote(config, argc, argv);
    delay(config, sub + ".delay_ms");
    answer(config, sub);
    std::fflush(stdout);
    spawn_lingering(config, sub);
    delay(config, sub + ".after_ms");
    const int code = static_cast<int>(config.get_int(sub + ".exit", 0));
    if (code != 0) return code;

    if (sub == "web") return start_web(config);
    if (sub == "stop-for-update") {
        stop_runtime(config);
        stop_recorded(data_dir() / "desktop-shell-ready.json");
        return stop_web();
    }
    if (sub == "app") return start_app(config);
    if (sub == "launch" && update_recovery) {
        if (int started = start_web(config); started != 0) return started;
        return start_runtime(config);
    }
    if (sub == "stop") return stop_web();
    if (sub == "launch-prefs") return launch_prefs(config, argc, argv);
    if (sub == "launch") {
        if (config.get_or("launch.ready", "1") != "0") std::printf("ready\n");
        std::fflush(stdout);
        delay(config, "launch.stay_ms");
    }
    if (sub == "update" && config.get("update.request")) return run_update(config);
    if (sub == "update" && !config.get(sub + ".stdout")) std::printf("Velloro is up to date.\n");
    return 0;
}
