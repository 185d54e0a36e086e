// The helper side of a desktop-session launch: run by launchd inside the graphical session, it
// starts the requested process, reports it, and keeps it only once the launching side acknowledges.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "velloro/platform/aqua_handoff.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/macos_aqua_process.hpp"
#include "velloro/platform/signal.hpp"
#include "velloro/platform/unix_socket.hpp"

namespace velloro::platform::macos_aqua_process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Also bounds how far stop_started can sleep past its deadline.
constexpr auto poll_interval = std::chrono::milliseconds(20);

// The write result is dropped because the caller already has the error it will return. The text is
// cut by characters to keep the reply short.
void send_failed(int connection, const PlatformError& error) {
    (void)write_frame(connection, serialize_reply(Failed{first_characters(error.display(), failed_message_characters)}));
}

// Stops a started process whose report or acknowledgement failed, then returns `cause` (or the
// failure of waiting for the process, which takes its place).
PlatformError stop_started(Child& child, PlatformError cause, const HelperTimings& timings) {
    // The signal is addressed by start time as well as pid. Without a snapshot no SIGTERM is sent,
    // and the loop below just gives the process its time to end.
    if (auto snapshot = unix_process_snapshot(static_cast<std::uint32_t>(child.id())))
        (void)signal_process_identity(ProcessInstance{snapshot->started_at_micros, snapshot->pid, snapshot->parent_pid},
                                      SIGTERM);
    const auto deadline = Clock::now() + timings.stop;
    for (;;) {
        auto status = child.try_wait();
        if (!status) return PlatformError::io(std::move(status.error()));
        if (*status) return cause;
        // Tested after try_wait, so even a zero stop time allows one look at the process. Past the
        // deadline kill() ends it and wait() collects it.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(poll_interval);
    }
    (void)child.kill();
    (void)child.wait();
    return cause;
}

// The environment is cleared before the requested variables are added, so nothing from the
// helper's own environment reaches the process. The null streams keep it from holding the helper's
// input and output open.
std::expected<Child, PlatformError> start_requested(const Request& request) {
    Command command(request.program);
    command.args(request.arguments).env_clear();
    for (const auto& [name, value] : request.environment) command.env(name, value);
    command.current_dir(fs::path(request.directory))
        .stdin_mode(Stdio::Null)
        .stdout_mode(Stdio::Null)
        .stderr_mode(Stdio::Null);
    return command.spawn();
}

}  // namespace

// Checks the socket's path, connects and checks the peer, then reads one request, starts it,
// reports it and waits for one byte. Failures before the request is read are just returned; later
// ones up to the Started report are also sent as Failed.
std::expected<void, PlatformError> run_aqua_spawn_helper(const std::string& socket_path, const HelperTimings& timings) {
    auto uid = desktop_uid();
    if (!uid) return std::unexpected(std::move(uid.error()));

    const fs::path socket(socket_path);
    // Neither an empty path nor "/" names a socket inside a directory. A bare file name passes
    // here but has an empty parent, on which lstat fails below.
    if (socket.empty() || socket == socket.root_path())
        return std::unexpected(PlatformError::invalid("Aqua handoff directory is missing"));
    const fs::path directory = socket.parent_path();

    struct stat dir_status {}, socket_status {};
    // lstat does not follow a final symbolic link, so a link in place of the socket or its
    // directory fails the type tests below.
    if (::lstat(directory.c_str(), &dir_status) != 0 || ::lstat(socket.c_str(), &socket_status) != 0)
        return std::unexpected(PlatformError::last_os_error());
    // The mask 077 selects the group and other bits: a 0600 socket in a 0700 directory passes,
    // while 0660 leaves 060 and 0755 leaves 055.
    const bool private_handoff = S_ISSOCK(socket_status.st_mode) && (socket_status.st_mode & 077) == 0 &&
                                 socket_status.st_uid == *uid && dir_status.st_uid == *uid &&
                                 S_ISDIR(dir_status.st_mode) && (dir_status.st_mode & 077) == 0;
    if (!private_handoff)
        return std::unexpected(
            PlatformError::invalid("Aqua handoff must use a current-user private directory and socket"));

    auto connected = unix_socket::connect(socket);
    if (!connected) return std::unexpected(PlatformError::io(std::move(connected.error())));
    UniqueFd connection = std::move(*connected);
    // Set before the first read, so that a silent launcher leads to an error instead of an endless
    // wait.
    if (auto r = unix_socket::set_timeouts(connection.get(), timings.io); !r)
        return std::unexpected(PlatformError::io(r.error()));
    // Nothing is read from a launcher of another user, and nothing is sent to it.
    auto peer = unix_socket::peer_uid(connection.get());
    // The earlier tests looked at names in the file system; this one asks about the connection
    // actually made.
    if (!peer) return std::unexpected(PlatformError::io(peer.error()));
    if (*peer != *uid)
        return std::unexpected(PlatformError::invalid("macOS desktop launch request came from another user"));

    auto frame = read_frame(connection.get(), request_frame_limit);
    if (!frame) {
        send_failed(connection.get(), frame.error());
        return std::unexpected(std::move(frame.error()));
    }
    auto request = parse_request(*frame);
    if (!request) {
        // The parser's detail is dropped; both the launcher and the caller get this fixed message.
        const auto error = PlatformError::invalid("invalid desktop launch request");
        send_failed(connection.get(), error);
        return std::unexpected(error);
    }
    auto child = start_requested(*request);
    if (!child) {
        send_failed(connection.get(), child.error());
        return std::unexpected(std::move(child.error()));
    }

    // Taken before the report because the start time tells this process from a later one with the
    // same pid. From here on, a failure must also stop the child.
    auto snapshot = unix_process_snapshot(static_cast<std::uint32_t>(child->id()));
    if (!snapshot) {
        send_failed(connection.get(), snapshot.error());
        return std::unexpected(stop_started(*child, std::move(snapshot.error()), timings));
    }
    if (auto sent = write_frame(connection.get(), serialize_reply(Started{snapshot->pid, snapshot->started_at_micros}));
        !sent)
        return std::unexpected(stop_started(*child, std::move(sent.error()), timings));

    unsigned char byte = 0;
    // A launcher that closes the connection or stays silent past the timeout ends here, and the
    // process is stopped as for a wrong byte.
    if (auto r = fd_io::read_exact(connection.get(), &byte, 1); !r)
        return std::unexpected(stop_started(*child, PlatformError::io(std::move(r.error())), timings));
    if (byte != launch_acknowledgement)
        return std::unexpected(
            stop_started(*child, PlatformError::invalid("desktop launch was not acknowledged"), timings));
    return {};  // the started process keeps running; it is never waited for here
}

}  // namespace velloro::platform::macos_aqua_process
