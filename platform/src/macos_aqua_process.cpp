/*
 * Starts a program in the logged-in user's desktop session by having launchd run that same program
 * as a helper, which reports back over a Unix socket. spawn_in_desktop_session checks the session,
 * writes a one-off job into a private directory and bootstraps it, then sends a request, reads the
 * reply and acknowledges it. Success is returned only after the reported process was checked and
 * the helper closed its end. Cleanup relies on reverse declaration order: the connection closes,
 * Bootstrap reaps launchctl, and Handoff removes the job and directory last.
 */
#include "velloro/platform/macos_aqua_process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <thread>

#include "linux/launchd.hpp"
#include "velloro/platform/aqua_handoff.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/signal.hpp"
#include "velloro/platform/unix_socket.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::platform::macos_aqua_process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view job_label_prefix = "app.velloro.aqua-spawn.";
constexpr auto poll_interval = std::chrono::milliseconds(20);

constexpr std::string_view not_at_desktop =
    "desktop session mode requires the current user to be logged in to the macOS desktop; screen lock is supported";

std::string user_domain(std::uint32_t uid) { return fmt::format("gui/{}", uid); }

// All three streams go to the null device, so launchctl neither reads the caller's input nor
// writes to its terminal. A non-zero exit is returned as a status; only a failed start or wait is
// an error.
std::expected<ExitStatus, PlatformError> run_launchctl_quietly(const std::vector<std::string>& args) {
    Command c(launchd::launchctl_path());
    c.args(args).stdin_mode(Stdio::Null).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null);
    auto child = c.spawn();
    if (!child) return std::unexpected(std::move(child.error()));
    auto status = child->wait();
    if (!status) return std::unexpected(PlatformError::io(std::move(status.error())));
    return *status;
}

// Works on one input character at a time, so the ampersand that begins a replacement is not
// escaped again.
std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string job_property_list(std::string_view label, std::string_view program, std::string_view socket_path) {
    // The program, the helper flag and the socket path are separate array entries, so spaces in a
    // path do not split it. RunAtLoad starts the helper as soon as the job is loaded, and
    // KeepAlive false stops launchd from restarting it. AbandonProcessGroup matters most: without
    // it launchd kills what is left of the job's process group when the helper exits, which could
    // take the launched program along.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>Label</key><string>{}</string>\n"
        "<key>ProgramArguments</key><array><string>{}</string><string>{}</string><string>{}</string></array>\n"
        "<key>LimitLoadToSessionType</key><string>Aqua</string>\n"
        "<key>RunAtLoad</key><true/>\n"
        "<key>KeepAlive</key><false/>\n"
        "<key>AbandonProcessGroup</key><true/>\n"
        "<key>StandardOutPath</key><string>/dev/null</string>\n"
        "<key>StandardErrorPath</key><string>/dev/null</string>\n"
        "</dict></plist>\n",
        xml_text(label), xml_text(program), helper_flag, xml_text(socket_path));
}

fs::path temporary_directory() {
    // The per-user runtime directory stands in for the per-user temporary directory of macOS.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return "/tmp";
}

std::expected<std::string, PlatformError> random_suffix() {
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(PlatformError::last_os_error());
    unsigned char bytes[8];
    if (auto r = fd_io::read_exact(fd.get(), bytes, sizeof bytes); !r)
        return std::unexpected(PlatformError::io(std::move(r.error())));
    std::string hex;
    // Two digits per byte keep leading zeros, so 0x0a gives "0a" and the suffix is always 16
    // characters long.
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

// One launch in progress: the private directory and the job's service target. Destroying it
// waits (bounded) for the job's helper to go, boots the job out and removes the directory.
class Handoff {
public:
    Handoff(fs::path directory, std::string service_target, std::chrono::milliseconds cleanup)
        : directory_(std::move(directory)), service_target_(std::move(service_target)), cleanup_(cleanup) {}
    // A copy would remove the same job and directory a second time.
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;
    ~Handoff() {
        // The deadline is tested before launchctl is asked again, so no new query starts once time
        // is up. Results of the bootout and the removal are ignored, because a destructor has no
        // way to report them.
        const auto deadline = Clock::now() + cleanup_;
        while (Clock::now() < deadline && job_has_process()) std::this_thread::sleep_for(poll_interval);
        (void)run_launchctl_quietly({"bootout", service_target_});
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    const fs::path& directory() const noexcept { return directory_; }

private:
    // Looks for a "pid = " line in what launchctl prints about the job. A failed query counts as
    // no process and so ends the wait in the destructor.
    bool job_has_process() const {
        Command print(launchd::launchctl_path());
        print.args({"print", service_target_}).stderr_mode(Stdio::Null);
        auto out = print.output();
        if (!out || !out->status.success()) return false;  // not loaded
        const std::string text = utf8_lossy(out->stdout_bytes);
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            // Only leading blanks are skipped: "\tpid = 4123" matches, while a line that has other
            // words before "pid = " does not.
            const auto first = line.find_first_not_of(" \t\r\v\f");
            if (first != std::string_view::npos && line.substr(first).starts_with("pid = ")) return true;
            start = end + 1;
        }
        return false;
    }

    fs::path directory_;
    std::string service_target_;
    std::chrono::milliseconds cleanup_;
};

// The bootstrap command, reaped on every path: at once when it is known to have ended, else after
// a bounded wait, then killed.
class Bootstrap {
public:
    explicit Bootstrap(Child child, std::chrono::milliseconds patience) : child_(std::move(child)), patience_(patience) {}
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;
    ~Bootstrap() { finish(); }
    Child& child() noexcept { return child_; }
    void finish() {
        if (finished_) return;
        // Set before the work, so the destructor does nothing after an explicit call.
        finished_ = true;
        auto done = child_.wait_for(patience_);
        // done tells whether the wait worked, and *done whether the child ended in time. In the
        // other cases the child is killed and then waited for, so that no zombie is left.
        if (done && *done) return;
        (void)child_.kill();
        (void)child_.wait();
    }

private:
    Child child_;
    std::chrono::milliseconds patience_;
    bool finished_ = false;
};

// Stops a process that was acknowledged but whose hand-off then failed: SIGTERM by identity, a
// bounded wait for it to go, then SIGKILL by identity. It is not our child, so it cannot be reaped.
void stop_by_identity(const ProcessSnapshot& process, std::chrono::milliseconds patience) {
    // The start time goes with the pid because a pid can be reused; a later process with the same
    // number has another start time.
    const ProcessInstance instance{process.started_at_micros, process.pid, process.parent_pid};
    (void)signal_process_identity(instance, SIGTERM);
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        auto now = check_process(process.pid, process.started_at_micros);
        // A process that is gone or replaced ends the wait, and so does a failed check. SIGKILL is
        // not sent in either case.
        if (!now || !now->same()) return;
        std::this_thread::sleep_for(poll_interval);
    }
    (void)signal_process_identity(instance, SIGKILL);
}

}  // namespace

// Three conditions must hold: the effective user is not root, that user owns the console device,
// and launchctl can print the user's gui domain, such as gui/501. The last one catches a user who
// owns the console but has no usable session.
std::expected<std::uint32_t, PlatformError> desktop_uid() {
    const uid_t uid = ::geteuid();
    if (uid == 0) return std::unexpected(PlatformError::invalid(std::string(not_at_desktop)));
    struct stat console {};
    if (::stat(launchd::console_path(), &console) != 0) return std::unexpected(PlatformError::last_os_error());
    if (console.st_uid != uid) return std::unexpected(PlatformError::invalid(std::string(not_at_desktop)));
    auto status = run_launchctl_quietly({"print", user_domain(uid)});
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->success())
        return std::unexpected(PlatformError::invalid("the current user's macOS desktop session is unavailable"));
    return static_cast<std::uint32_t>(uid);
}

std::expected<ProcessSnapshot, PlatformError> spawn_in_desktop_session(const Command& command,
                                                                       const DesktopLaunchTimings& timings) {
    auto uid = desktop_uid();
    if (!uid) return std::unexpected(std::move(uid.error()));

    char resolved[PATH_MAX];
    // An absolute path without links is needed twice: launchd does not start the helper in the
    // caller's directory, and the executable of the started process is compared with this path
    // later.
    if (::realpath(command.program().c_str(), resolved) == nullptr)
        return std::unexpected(PlatformError::last_os_error());
    const fs::path program(resolved);

    Request request;
    request.program = program.native();
    request.arguments = command.arguments();
    request.environment = command.explicit_environment();
    // The caller's own directory is not inherited through launchd, so there is no default to fall
    // back on.
    if (!command.directory())
        return std::unexpected(PlatformError::invalid("desktop command requires an explicit working directory"));
    request.directory = command.directory()->native();
    const std::string serialized = serialize_request(request);
    // Checked before anything is created, so a request that is too large leaves nothing to clean
    // up.
    if (serialized.size() > request_frame_limit)
        return std::unexpected(PlatformError::invalid("desktop launch request is too large"));

    auto suffix = random_suffix();
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    // The same suffix names the job and the directory, which keeps launches that run at the same
    // time apart.
    const std::string label = std::string(job_label_prefix) + *suffix;
    const std::string service_target = fmt::format("gui/{}/{}", *uid, label);

    const fs::path directory = temporary_directory() / ("vl-aqua-" + *suffix);
    // mkdir fails when the name exists, so a directory that was already there is not taken over.
    // Handoff is built only after success, and its destructor therefore removes only what was made
    // here.
    if (::mkdir(directory.c_str(), 0700) != 0) return std::unexpected(PlatformError::last_os_error());
    Handoff handoff(directory, service_target, timings.cleanup);

    const fs::path socket_path = directory / "ipc";
    // The socket must be listening before the job is bootstrapped, because the helper may connect
    // as soon as it is loaded.
    auto listening = unix_socket::listen(socket_path, 1);
    if (!listening) return std::unexpected(PlatformError::io(std::move(listening.error())));
    UniqueFd listener = std::move(*listening);
    if (::chmod(socket_path.c_str(), 0600) != 0) return std::unexpected(PlatformError::last_os_error());
    // accept must not block, since the loop below also watches launchctl and the deadline.
    if (auto r = unix_socket::set_nonblocking(listener.get(), true); !r)
        return std::unexpected(PlatformError::io(r.error()));

    // The property list declares UTF-8, so a path with other bytes would make it malformed.
    if (!is_valid_utf8(program.native())) return std::unexpected(PlatformError::invalid("Aqua helper path must be UTF-8"));
    if (!is_valid_utf8(socket_path.native()))
        return std::unexpected(PlatformError::invalid("Aqua socket path must be UTF-8"));
    const fs::path plist_path = directory / "launch.plist";
    {
        // The inner scope closes the file before launchctl is told to read it.
        UniqueFd plist(::open(plist_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!plist) return std::unexpected(PlatformError::last_os_error());
        const std::string text = job_property_list(label, program.native(), socket_path.native());
        if (auto r = fd_io::write_all(plist.get(), text); !r) return std::unexpected(PlatformError::io(std::move(r.error())));
    }

    Command bootstrap_command(launchd::launchctl_path());
    bootstrap_command.args({"bootstrap", user_domain(*uid), plist_path.native()})
        .stdin_mode(Stdio::Null)
        .stdout_mode(Stdio::Null)
        .stderr_mode(Stdio::Null);
    // Taken before the spawn, so the time launchctl needs to start counts against the connect
    // limit.
    const auto bootstrap_started = Clock::now();
    auto bootstrap_child = bootstrap_command.spawn();
    if (!bootstrap_child) return std::unexpected(std::move(bootstrap_child.error()));
    // Declared after the hand-off, so it is reaped before the job is inspected and removed.
    Bootstrap bootstrap(std::move(*bootstrap_child), timings.cleanup);

    UniqueFd connection;
    const auto deadline = bootstrap_started + timings.connect;
    for (;;) {
        connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) break;
        if (errno == EINTR) continue;
        // EAGAIN only means that nobody has connected yet; other errors end the launch.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(PlatformError::last_os_error());
        auto status = bootstrap.child().try_wait();
        if (!status) return std::unexpected(PlatformError::io(std::move(status.error())));
        // A failed launchctl means no helper will come, so there is no point in waiting for the
        // deadline. A successful exit only says that the job was loaded, and the loop goes on
        // until the helper connects.
        if (*status && !(*status)->success())
            return std::unexpected(PlatformError::invalid(
                fmt::format("could not launch the macOS desktop helper: {}", (*status)->display())));
        if (Clock::now() >= deadline) {
            (void)bootstrap.child().kill();
            bootstrap.finish();
            return std::unexpected(
                PlatformError::invalid("macOS desktop launch helper did not connect within 10 seconds"));
        }
        std::this_thread::sleep_for(poll_interval);
    }

    // The frame exchange expects a blocking socket, with timings.io as the limit that keeps a
    // silent helper from holding it up.
    if (auto r = unix_socket::set_nonblocking(connection.get(), false); !r)
        return std::unexpected(PlatformError::io(r.error()));
    if (auto r = unix_socket::set_timeouts(connection.get(), timings.io); !r)
        return std::unexpected(PlatformError::io(r.error()));
    // The request carries the whole environment of the child: it goes only to a helper of this user.
    auto peer = unix_socket::peer_uid(connection.get());
    if (!peer) return std::unexpected(PlatformError::io(peer.error()));
    if (*peer != *uid)
        return std::unexpected(PlatformError::invalid("macOS desktop launch helper belongs to another user"));

    if (auto r = write_frame(connection.get(), serialized); !r) return std::unexpected(std::move(r.error()));
    auto frame = read_frame(connection.get(), reply_frame_limit);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto reply = parse_reply(*frame);
    if (!reply) return std::unexpected(PlatformError::invalid(fmt::format("desktop launch failed: {}", reply.error())));
    if (const auto* failed = std::get_if<Failed>(&*reply))
        return std::unexpected(PlatformError::invalid(fmt::format("desktop launch failed: {}", failed->message)));
    // Failed was handled above, which leaves Started as the reply.
    const Started started = std::get<Started>(*reply);

    auto snapshot = unix_process_snapshot(started.pid);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // The process is looked up afresh and must match both the reply and the resolved program,
    // which catches a pid that was reused or a different executable. Nothing is stopped here,
    // because the acknowledgement that makes the helper let go has not been sent.
    if (!same_process(*snapshot, started) || snapshot->executable != program)
        return std::unexpected(PlatformError::invalid("desktop listener process identity changed during launch"));

    // From here the helper has let go of the process: a failure must stop it before it is reported.
    const char acknowledgement = static_cast<char>(launch_acknowledgement);
    if (auto sent = fd_io::send_all(connection.get(), std::string_view(&acknowledgement, 1)); !sent) {
        stop_by_identity(*snapshot, timings.cleanup);
        return std::unexpected(PlatformError::io(std::move(sent.error())));
    }
    char extra;
    // The only good outcome is a read of zero bytes, meaning the helper has closed its end. A
    // byte, an error or a timeout leaves the hand-off in doubt, so the process is stopped before
    // the failure is returned.
    if (auto n = fd_io::read_some(connection.get(), &extra, 1); !n || *n > 0) {
        stop_by_identity(*snapshot, timings.cleanup);
        return std::unexpected(n ? PlatformError::invalid("unexpected data after desktop launch acknowledgement")
                                 : PlatformError::io(std::move(n.error())));
    }

    // Reaps launchctl ahead of the return. The Handoff destructor still runs after it and may wait
    // up to timings.cleanup for the helper to exit, so even a successful call can take that much
    // longer.
    bootstrap.finish();
    return std::move(*snapshot);
}

}  // namespace velloro::platform::macos_aqua_process
