/*
 * Starts the services again through the installation's launcher and polls until they are ready, a
 * check fails or the time limit passes. The ownership guard runs first, then a command is chosen
 * for the target and installation kind and spawned with its output logged. Repeated passes then
 * look at the launcher child, the desktop descriptor, the host record and the Web record, in that
 * order. A check answers "not yet", which keeps the wait going, or an error, which ends it at
 * once. The version accepted for the host is carried into the Web check, so the two must agree.
 */
#include "restart/restore.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <memory>
#include <poll.h>

#include "diagnostics.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/unique_fd.hpp"
#include "velloro/platform/updater/macos_tools.hpp"
#include "velloro/platform/updater/wakeup.hpp"

namespace velloro::updater::restart {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::display_path;
using request::UpdateRequest;

namespace {

// The longest pause between two passes. A change that wakes nobody therefore delays the answer by
// about 100 ms at most.
constexpr auto pass_interval = 100ms;
// One budget per connection attempt, shared by all poll rounds of that attempt.
constexpr auto probe_limit = 300ms;
constexpr std::string_view host_record = "shared-host-ready.json";
constexpr std::string_view web_record = "web-service-ready.json";
// Used at the time limit when the service records give no better reason, and whenever there is no
// data directory to look in.
constexpr std::string_view launcher_not_ready = "Codex Desktop launcher or control port not ready";

// What restore compares the records with: the launcher L and the scripts of the application directory.
struct Expected {
    fs::path launcher;
    fs::path host_runtime;
    fs::path web_server;
    // Without a value, a record may carry any version that is not empty.
    std::optional<std::string> version;
};

// Built once per restore, so that the guard, the passes and the time-out reason all compare
// against the same paths.
Expected expected_of(const UpdateRequest& request, const std::optional<std::string>& version) {
    const fs::path app = request::resources_root(request.installation) / "app";
    return {request::launcher_path(request.installation), app / "host-runtime.mjs", app / "web-server.mjs", version};
}

// A pid found in a record proves little by itself, because the system reuses pids; the running
// process must also match the record according to same_process. A record without a version never
// counts as live.
bool names_live_owner(const ServiceOwner& owner) {
    auto id = platform::process_identity(owner.pid);
    return id && platform::same_process(*id, owner) && !owner.version.empty();
}

// Tries the request, then VELLORO_DATA_DIR, then ".velloro" under a non-empty HOME. Only the guard
// uses these fallbacks; the readiness checks look at records only when the request itself names a
// data directory.
std::optional<fs::path> guard_directory(const UpdateRequest& request) {
    if (request.data_directory) return *request.data_directory;
    if (const char* dir = std::getenv("VELLORO_DATA_DIR")) return fs::path(dir);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".velloro";
    return std::nullopt;
}

constexpr std::string_view services_owned = "another installation owns the running services; recovery was not started";

// Refuses only when a live process owns the record and runs a script other than ours. A missing
// record or one left by a dead process lets the restart go on, while a record that cannot be read
// stops it.
Result<void> guard_service(const fs::path& record, const fs::path& own_script) {
    auto owner = read_descriptor<ServiceOwner>(record);
    if (!owner) return std::unexpected(owner.error());
    if (*owner && names_live_owner(**owner) && !same_path((*owner)->runtime, own_script))
        return fail(std::string(services_owned));
    return {};
}

// Must pass before the restart command is spawned, since a launcher started next to another
// installation's services would meet them in the same data directory.
Result<void> ownership_guard(const UpdateRequest& request, const Expected& expected) {
    if (auto dir = guard_directory(request)) {
        if (auto g = guard_service(*dir / host_record, expected.host_runtime); !g) return g;
        if (auto g = guard_service(*dir / web_record, expected.web_server); !g) return g;
    }
    auto descriptor = read_descriptor<DesktopDescriptor>(request.runtime_descriptor_path);
    if (!descriptor) return std::unexpected(descriptor.error());
    if (!*descriptor) return {};
    auto snapshot = platform::process_snapshot((*descriptor)->launcher_pid);
    // No snapshot means the launcher named in the descriptor is no longer running, so an old
    // descriptor does not block the restart.
    if (snapshot && !same_path(snapshot->executable, expected.launcher))
        return fail("another installation owns the running Desktop; recovery was not started");
    return {};
}

// The restart command and the program as messages name it.
struct RestartCommand {
    platform::Command command;
    std::string shown_program;
};

// The order of the cases matters. The Web target is settled first, for any installation kind; a
// Desktop target with a data directory goes through the launcher; only a Desktop target without
// one depends on the kind, with npm running its launcher script under node and a macOS application
// being handed to the Open tool.
Result<RestartCommand> restart_command(const UpdateRequest& request) {
    const auto* npm = std::get_if<request::NpmInstallation>(&request.installation);
    const fs::path launcher = request::launcher_path(request.installation);
    // Adds "--node" for npm installations only and leaves the command as it is for the others.
    auto with_node = [&](platform::Command& c) {
        if (npm) c.args({"--node", npm->node_path.string()});
    };
    if (request.restart_target == request::RestartTarget::Web) {
        platform::Command c(launcher.string());
        c.args({"web", "--background", "--update-recovery"});
        with_node(c);
        // The Web command gets the data directory both as an argument and, from
        // apply_restart_environment, as VELLORO_DATA_DIR. The "launch" command below gets it
        // through the environment alone.
        if (request.data_directory) c.args({"--data", request.data_directory->string()});
        return RestartCommand{std::move(c), display_path(launcher)};
    }
    if (request.data_directory) {
        platform::Command c(launcher.string());
        c.args({"launch", "--update-recovery"});
        with_node(c);
        return RestartCommand{std::move(c), display_path(launcher)};
    }
    if (npm) {
        platform::Command c(npm->node_path.string());
        c.arg(npm->npm_launcher_path.string());
        return RestartCommand{std::move(c), display_path(npm->node_path)};
    }
    if (const auto* dmg = std::get_if<request::MacOsInstallation>(&request.installation)) {
        using platform::updater::MacOsTool;
        platform::Command c = platform::updater::macos_tool_command(MacOsTool::Open);
        c.arg(dmg->app_path.string());
        return RestartCommand{std::move(c), std::string(platform::updater::macos_tool_path(MacOsTool::Open))};
    }
    // The preflight refuses the other kinds before anything is stopped.
    if (std::holds_alternative<request::WindowsInstallation>(request.installation))
        return fail("Windows installer updates require Windows");
    return fail("Linux archive updates require Linux");
}

// One readiness check: ready, or the reason it is not.
struct Check {
    bool ready = false;
    // Empty when ready. The view must refer to text that outlives the check; here it is set from
    // string literals.
    std::string_view reason;
};

// False means "keep waiting": no descriptor yet, or one whose launcher is gone or is not the new
// one. A descriptor that is present but invalid is an error and ends the wait.
Result<bool> desktop_ready(const UpdateRequest& request, const Expected& expected) {
    auto descriptor = read_descriptor<DesktopDescriptor>(request.runtime_descriptor_path);
    if (!descriptor) return std::unexpected(descriptor.error());
    if (!*descriptor) return false;
    const DesktopDescriptor& d = **descriptor;
    if (!d.valid()) return fail("runtime descriptor is invalid");
    auto snapshot = platform::process_snapshot(d.launcher_pid);
    if (!snapshot) return false;
    // Without a data directory, any live launcher other than wait_pid is accepted, and neither its
    // path nor its control port is checked.
    if (!request.data_directory) return d.launcher_pid != request.wait_pid;
    // A descriptor still naming wait_pid does not count as the new launcher, even though its
    // process may be alive.
    if (d.launcher_pid == request.wait_pid || !same_path(snapshot->executable, expected.launcher)) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence htons and htonl.
    address.sin_port = htons(d.control_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connects(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// `version` receives the record's version when it is ready, for the Web service's comparison.
Result<Check> host_check(const fs::path& dir, const Expected& expected, std::string& version) {
    auto owner = read_descriptor<ServiceOwner>(dir / host_record);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return Check{false, "Shared Host ready record missing"};
    const ServiceOwner& o = **owner;
    // The process lookup comes last, so it is made only for a record whose script and version
    // already fit.
    const bool ready = same_path(o.runtime, expected.host_runtime) && !o.version.empty() &&
                       (!expected.version || o.version == *expected.version) && names_live_owner(o);
    if (!ready) return Check{false, "Shared Host owner or version did not match"};
    // Set only on success; on the other returns the caller's string stays as it was.
    version = o.version;
    return Check{true, {}};
}

// Two processes are checked: the owner, which runs web-server.mjs from our launcher executable,
// and the process web_pid, which must be its direct child. If the owner is pid 500, the process at
// web_pid must report 500 as its parent.
Result<Check> web_check(const fs::path& dir, const Expected& expected, const std::string& host_version) {
    auto record = read_descriptor<WebOwner>(dir / web_record);
    if (!record) return std::unexpected(record.error());
    if (!*record) return Check{false, "Web ready record missing"};
    const WebOwner& w = **record;
    // Stays empty when no such process is found, and matches_owner then answers false.
    std::optional<platform::ProcessInstance> identity;
    if (auto id = platform::process_identity(w.owner.pid)) identity = *id;
    auto web = platform::process_identity(w.web_pid);
    const bool matches = matches_owner(w.owner, expected.web_server, expected.version, identity) &&
                         same_path(w.owner.executable, expected.launcher) && w.owner.version == host_version && web &&
                         web->parent_pid == w.owner.pid;
    if (!matches) return Check{false, "Web owner, child or version did not match"};
    // The port is probed last because it may block for the probe time, and only a record that fits
    // is worth that.
    if (!web_listening(w.address)) return Check{false, "Web port is not listening"};
    return Check{true, {}};
}

// The reason given at the time limit, from one fresh pass of the service checks.
Result<std::string_view> timeout_reason(const UpdateRequest& request, const Expected& expected, bool await_web) {
    // The records are read anew, so the reason describes the state at the limit and not that of an
    // earlier pass. If both services have become ready by now, the launcher message is given; a
    // read error replaces the time-out message.
    if (!request.data_directory) return launcher_not_ready;
    std::string host_version;
    auto host = host_check(*request.data_directory, expected, host_version);
    if (!host) return std::unexpected(host.error());
    if (!host->ready) return host->reason;
    if (!await_web) return launcher_not_ready;
    auto web = web_check(*request.data_directory, expected, host_version);
    if (!web) return std::unexpected(web.error());
    return web->ready ? launcher_not_ready : web->reason;
}

// Only the exact value "0" turns the wait for the Web service off; "false" or an empty value does
// not. A Web target ignores the variable, because the Web service is what was asked for.
bool web_service_awaited(const UpdateRequest& request) {
    if (request.restart_target == request::RestartTarget::Web) return true;
    const char* flag = std::getenv("VELLORO_WEB_SERVICE");
    return !(flag && std::string_view(flag) == "0");
}

}  // namespace

// Canonical paths resolve symbolic links, so a linked launcher equals its target. A path that
// cannot be resolved, for example because the file is gone, is compared as written.
bool same_path(const fs::path& a, const fs::path& b) {
    auto canonical = [](const fs::path& p) {
        std::error_code ec;
        fs::path c = fs::canonical(p, ec);
        return ec ? p : c;
    };
    return request::same_executable(canonical(a), canonical(b));
}

bool connects(const sockaddr* address, socklen_t length) {
    // Non-blocking, so that connect returns at once and the wait is bounded by the poll below; the
    // descriptor closes on every return.
    platform::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::connect(fd.get(), address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    // Fixed once, before the loop, so that interrupted polls use up the same 300 ms and do not
    // start it afresh.
    const auto deadline = std::chrono::steady_clock::now() + probe_limit;
    for (;;) {
        // The cast rounds down: with 0.6 ms left this gives 0 and the attempt ends, so poll is
        // never called with a zero or negative timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int error = 0;
        socklen_t size = sizeof error;
        // A refused connection also makes the socket ready for poll; only SO_ERROR tells whether
        // the connection was made.
        return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

bool web_listening(std::string_view address) {
    if (!address.starts_with("http://")) return false;
    std::string_view rest = address.substr(7);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    // The last colon is the one before the port; an IPv6 host has colons of its own.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
    // Digits only and at most five of them, so stoul below can neither throw nor overflow. A value
    // such as 70000 gets through here and is refused by the range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const unsigned long number = std::stoul(std::string(port));
    if (number > 65535) return false;
    // The brackets belong to the URL form; getaddrinfo expects the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;

    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted, since a name may resolve to either.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(std::string(host).c_str(), std::string(port).c_str(), &hints, &found) != 0) return false;
    // Frees the list on the early return inside the loop too.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    // One answering address is enough. Each address has its own 300 ms, so a name with two silent
    // addresses can take 600 ms.
    for (const addrinfo* a = found; a; a = a->ai_next)
        if (connects(a->ai_addr, a->ai_addrlen)) return true;
    return false;
}

bool matches_owner(const ServiceOwner& owner, const fs::path& expected_runtime,
                   const std::optional<std::string>& expected_version,
                   const std::optional<platform::ProcessInstance>& identity) {
    return same_path(owner.runtime, expected_runtime) && !owner.version.empty() &&
           (!expected_version || owner.version == *expected_version) && identity && platform::same_process(*identity, owner);
}

void apply_restart_environment(platform::Command& command, const UpdateRequest& request) {
    if (request.data_directory) command.env("VELLORO_DATA_DIR", request.data_directory->string());
    // The npm paths go to the started launcher through the environment.
    if (const auto* npm = std::get_if<request::NpmInstallation>(&request.installation)) {
        command.env("VELLORO_NPM_NODE_PATH", npm->node_path.string())
            .env("VELLORO_NPM_CLI_PATH", npm->npm_cli_path.string())
            .env("VELLORO_NPM_LAUNCHER_PATH", npm->npm_launcher_path.string())
            .env("VELLORO_NPM_PACKAGE_ROOT", npm->npm_package_root.string());
    }
    command.stdin_mode(platform::Stdio::Null).stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null);
}

Result<void> restore(const UpdateRequest& request, const std::optional<std::string>& expected_version,
                     std::chrono::nanoseconds limit) {
    const Expected expected = expected_of(request, expected_version);
    // Nothing has been spawned or logged yet, so a refusal here leaves the system as it was.
    if (auto guarded = ownership_guard(request, expected); !guarded) return guarded;

    auto restart = restart_command(request);
    if (!restart) return std::unexpected(restart.error());
    // Comes before the capture below, because it points all three streams of the same command at
    // the null device.
    apply_restart_environment(restart->command, request);
    auto log = diagnostics::capture(restart->command, request.status_path, "restart-service.log", true);
    if (!log) return std::unexpected(log.error());
    // Reads the log when called, so each failure message shows what had been written by then.
    auto details = [&] { return diagnostics::log_details(log->path, false); };
    auto child = restart->command.spawn();
    // The updater's own copies are no longer needed once the spawn has been tried, whether it
    // succeeded or not.
    log->stdout_fd.reset();
    log->stderr_fd.reset();
    if (!child)
        return fail(fmt::format("Could not start service executable {}: {}{}", restart->shown_program,
                                child.error().display(), details()));

    const bool await_web = web_service_awaited(request);
    // One pass: whether the services are ready.
    auto pass = [&]() -> Result<bool> {
        auto status = child->try_wait();
        if (!status) return fail(status.error());
        // Only a failed exit ends the wait. A launcher that ended successfully may have left the
        // services starting in the background, so the checks go on.
        if (*status && !(*status)->success())
            return fail(fmt::format("velloro restart exited with {}{}", (*status)->display(), details()));
        if (request.restart_target == request::RestartTarget::Desktop) {
            auto desktop = desktop_ready(request, expected);
            // Passes on both an error and "not yet"; the service records are looked at only once
            // the desktop is ready.
            if (!desktop || !*desktop) return desktop;
        }
        // The records live in the data directory, so without one the pass is decided by the checks
        // above.
        if (!request.data_directory) return true;
        std::string host_version;
        auto host = host_check(*request.data_directory, expected, host_version);
        if (!host) return std::unexpected(host.error());
        if (!host->ready) return false;
        if (!await_web) return true;
        auto web = web_check(*request.data_directory, expected, host_version);
        if (!web) return std::unexpected(web.error());
        return web->ready;
    };
    // A pass also comes early when a record may have appeared or the launcher ended.
    platform::updater::Wakeup change;
    if (request.data_directory) change.watch_directory(*request.data_directory);
    if (request.restart_target == request::RestartTarget::Desktop)
        change.watch_directory(request.runtime_descriptor_path.parent_path());
    // Lets a failed launcher be noticed at the next wake instead of after the full pause.
    change.watch_process(child->id());
    const auto start = std::chrono::steady_clock::now();
    // The limit is tested between passes only: a pass begun just before it still runs to its end
    // and may succeed. With a limit of zero no pass is made.
    while (std::chrono::steady_clock::now() - start < limit) {
        auto ready = pass();
        if (!ready) return std::unexpected(ready.error());
        if (*ready) return {};
        change.pause(pass_interval);
    }
    auto reason = timeout_reason(request, expected, await_web);
    if (!reason) return std::unexpected(reason.error());
    return fail(fmt::format("velloro services did not become ready after restart ({}){}", *reason, details()));
}

}  // namespace velloro::updater::restart
