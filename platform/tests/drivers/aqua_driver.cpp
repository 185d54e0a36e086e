// aqua_driver — the program of desktop-session launch tests. Like velloro-shim, it is both the
// program that is launched and the helper that launches it.
//
//   --velloro-aqua-spawn SOCKET   helper mode. VELLORO_TEST_HELPER_FAULT set makes it a misbehaving
//                                 helper instead (see fake_helper). The outcome is appended to the
//                                 file $VELLORO_TEST_HELPER_RESULT ("ok" or the error text).
//   launch [options] -- ARGS...   spawn_in_desktop_session of this program with ARGS; prints the
//                                 result as JSON. Options: --cwd D, --env N=V, --env-remove N,
//                                 --connect-ms N, --io-ms N, --cleanup-ms N, --pad-request-to N
//   record FILE [stubborn]        writes its argv, environment and directory to FILE, then waits to
//                                 be stopped ("stubborn" ignores SIGTERM)
//   fake-launcher MODE DIR FILE   plays the launching side against a real helper started directly
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "velloro/platform/aqua_handoff.hpp"
#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/macos_aqua_process.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/unix_socket.hpp"

// record_mode walks this array directly, so it reports entries exactly as they were passed,
// repeated names included.
extern char** environ;

namespace fs = std::filesystem;
namespace vp = velloro::platform;
namespace aqua = velloro::platform::macos_aqua_process;
using namespace std::chrono_literals;

namespace {

// Empty if the path cannot be found. The driver starts itself again through this path, in its
// other modes.
std::string self_path() { return vp::current_executable().value_or(fs::path()).string(); }

// An unset or empty variable gives the fallback. Text that is not a number becomes 0 ms through
// atoll, not the fallback.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

// Appends, so that several helpers of one test can report to the same file; does nothing when the
// variable is unset or empty.
void note_helper_result(const std::string& text) {
    if (const char* file = std::getenv("VELLORO_TEST_HELPER_RESULT"); file && *file)
        std::ofstream(file, std::ios::app) << text << "\n";
}

std::string kind_name(vp::PlatformError::Kind k) {
    switch (k) {
        case vp::PlatformError::Kind::NotFound: return "NotFound";
        case vp::PlatformError::Kind::Invalid: return "Invalid";
        case vp::PlatformError::Kind::Io: return "Io";
        default: return "Other";
    }
}

// Drops the error: callers only test whether the returned descriptor is valid.
vp::UniqueFd connect_to(const std::string& path) {
    auto fd = vp::unix_socket::connect(path);
    return fd ? std::move(*fd) : vp::UniqueFd();
}

// Clears the inherited environment before adding the request's variables, so the child sees only
// what the request names. All three streams go to the null device, which keeps the child out of
// the driver's own output.
vp::Command command_of(const aqua::Request& r) {
    vp::Command c(r.program);
    c.args(r.arguments).env_clear();
    for (const auto& [n, v] : r.environment) c.env(n, v);
    c.current_dir(r.directory).stdin_mode(vp::Stdio::Null).stdout_mode(vp::Stdio::Null).stderr_mode(vp::Stdio::Null);
    return c;
}

// A helper that breaks the protocol in one way, to exercise the launching side's checks.
int fake_helper(const std::string& socket_path, const std::string& fault) {
    auto fd = connect_to(socket_path);
    if (!fd) return 2;
    // The request is read and parsed before any fault is played, so the launching side has
    // finished sending and meets the fault in the reply or later.
    auto frame = aqua::read_frame(fd.get(), aqua::request_frame_limit);
    if (!frame) return 2;
    auto request = aqua::parse_request(*frame);
    if (!request) return 2;
    // One byte over the limit, the smallest reply that is too large. This and the next two faults
    // start no process.
    if (fault == "oversized-reply") {
        (void)aqua::write_frame(fd.get(), std::string(aqua::reply_frame_limit + 1, ' '));
    } else if (fault == "malformed-reply") {
        (void)aqua::write_frame(fd.get(), R"({"Started":{"pid":1}})");
    } else if (fault == "failed-reply") {
        (void)aqua::write_frame(fd.get(), R"({"Failed":"the helper refused"})");
    } else {
        // The remaining faults need a real process to report. A fault name that matches none of
        // the cases gives a correct report followed by the wait for the acknowledgement.
        auto child = command_of(*request).spawn();
        if (!child) return 2;
        auto snapshot = vp::unix_process_snapshot(static_cast<std::uint32_t>(child->id()));
        if (!snapshot) return 2;
        // With wrong-start the process id is real but its start time is 1 microsecond late, so
        // only a comparison of both can notice.
        const std::uint64_t reported = snapshot->started_at_micros + (fault == "wrong-start" ? 1 : 0);
        (void)aqua::write_frame(fd.get(), aqua::serialize_reply(aqua::Started{snapshot->pid, reported}));
        char byte = 0;
        // Waits for the launching side's answer. A closed connection or a failed read counts as no
        // acknowledgement, because only a result of exactly one byte passes; the value of the byte
        // is not checked.
        const bool acknowledged = vp::fd_io::read_some(fd.get(), &byte, 1).value_or(0) == 1;
        note_helper_result(acknowledged ? "fake: acknowledged" : "fake: no acknowledgement");
        // Sends a byte after the exchange is complete, and only if the acknowledgement came, so
        // the launching side has already accepted the process when it arrives.
        if (fault == "extra-byte" && acknowledged) {
            (void)::send(fd.get(), "x", 1, MSG_NOSIGNAL);
            return 0;  // the started process is left to the launching side
        }
        (void)child->kill();
        (void)child->wait();
    }
    return 0;
}

int helper_mode(const std::string& socket_path) {
    // A fault replaces the real helper completely: run_aqua_spawn_helper is not called then.
    if (const char* fault = std::getenv("VELLORO_TEST_HELPER_FAULT"); fault && *fault)
        return fake_helper(socket_path, fault);
    // Tests can shorten these limits through the environment; without them they are 10 s for the
    // exchange and 5 s for stopping.
    const aqua::HelperTimings timings{env_ms("VELLORO_TEST_HELPER_IO_MS", 10s), env_ms("VELLORO_TEST_HELPER_STOP_MS", 5s)};
    auto r = aqua::run_aqua_spawn_helper(socket_path, timings);
    note_helper_result(r ? "ok" : kind_name(r.error().kind()) + ": " + r.error().display());
    if (!r) std::cerr << r.error().display() << "\n";
    return r ? 0 : 1;
}

// The request that spawn_in_desktop_session builds from `c`, for padding it to an exact size.
std::size_t request_size(const vp::Command& c) {
    // Has to list the same fields as the real request, or the padded size will be off.
    // fs::canonical throws if the program does not exist. The size is that of the serialized text,
    // without the frame header.
    aqua::Request r{fs::canonical(c.program()).string(), c.arguments(), c.explicit_environment(),
                    c.directory() ? c.directory()->string() : ""};
    return aqua::serialize_request(r).size();
}

int launch_mode(const std::vector<std::string>& args) {
    vp::Command command(self_path());
    aqua::DesktopLaunchTimings timings;
    std::size_t pad_to = 0;
    std::size_t i = 0;
    // Options come in pairs, so the index moves by two and "--" is recognised only where an option
    // name may stand. Unknown options are skipped together with their value.
    for (; i < args.size() && args[i] != "--"; i += 2) {
        const std::string& option = args[i];
        // A last option without a value gets an empty one; for the numeric options std::stoll or
        // std::stoull then throws.
        const std::string& value = i + 1 < args.size() ? args[i + 1] : "";
        if (option == "--cwd") command.current_dir(value);
        else if (option == "--env") command.env(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
        else if (option == "--env-remove") command.env_remove(value);
        else if (option == "--connect-ms") timings.connect = std::chrono::milliseconds(std::stoll(value));
        else if (option == "--io-ms") timings.io = std::chrono::milliseconds(std::stoll(value));
        else if (option == "--cleanup-ms") timings.cleanup = std::chrono::milliseconds(std::stoll(value));
        else if (option == "--pad-request-to") pad_to = std::stoull(value);
    }
    if (i < args.size()) command.args(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
    // Done after all options and arguments are in the command, because they count towards the size
    // measured here.
    if (pad_to) {
        // Bytes 1 take two characters ("1,"), a byte 10 one more: any exact size can be reached.
        vp::Command probe = command;
        probe.env("PAD", std::string(1, '\x01'));
        // pad_to must be at least this size, since the subtraction below is unsigned. With a base
        // of 500 and a target of 1003, 503 characters are wanting: 251 more bytes add 502, and
        // turning the first byte into 10 adds the last one.
        const std::size_t base = request_size(probe);
        const std::size_t pairs = (pad_to - base) / 2;
        std::string pad(1 + pairs, '\x01');
        if ((pad_to - base) % 2) pad[0] = '\x0a';
        command.env("PAD", pad);
    }
    // A failed launch is a normal result here: it is printed as kind and error, and the driver
    // still exits with 0, so the caller has to read the JSON.
    auto r = aqua::spawn_in_desktop_session(command, timings);
    nlohmann::ordered_json out;
    if (r) {
        out["pid"] = r->pid;
        out["started_at_micros"] = r->started_at_micros;
        out["executable"] = r->executable.string();
    } else {
        out["kind"] = kind_name(r.error().kind());
        out["error"] = r.error().display();
    }
    std::cout << vp::json::write_compact(out) << std::endl;
    return 0;
}

int record_mode(const std::string& file, bool stubborn) {
    // Set before the file is written, so a test that sees the file knows that SIGTERM is already
    // ignored.
    if (stubborn) std::signal(SIGTERM, SIG_IGN);
    nlohmann::ordered_json out;
    std::vector<std::string> argv;
    // The kernel separates the arguments with NUL bytes, so arguments with spaces or newlines, and
    // empty ones, come back unchanged.
    std::ifstream cmdline("/proc/self/cmdline");
    for (std::string a; std::getline(cmdline, a, '\0');) argv.push_back(a);
    out["argv"] = argv;
    nlohmann::ordered_json env = nlohmann::ordered_json::array();
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    out["env"] = env;
    out["cwd"] = fs::current_path().string();
    out["pid"] = ::getpid();
    // Written last and in one step: once the file appears, it is complete and the process is ready
    // to be stopped.
    if (!vp::write_file_atomically(file, vp::json::write_compact(out), 0644)) return 1;
    // pause returns after a handled signal, hence the loop; the process ends only by being killed.
    for (;;) ::pause();
}

// Plays the launching side: a private directory and socket, the real helper started as a child,
// and then one way of talking to it. Prints the reply and how the helper ended.
int fake_launcher(const std::string& mode, const fs::path& dir, const std::string& record_file) {
    const fs::path handoff = dir / "vl-aqua-fake";
    fs::create_directory(handoff);
    // Directory and socket are closed to other users before the helper is started.
    fs::permissions(handoff, fs::perms::owner_all);
    const std::string socket_path = (handoff / "ipc").string();
    auto listening = vp::unix_socket::listen(socket_path, 1);
    if (!listening || ::chmod(socket_path.c_str(), 0600) != 0) return 2;
    vp::UniqueFd listener = std::move(*listening);

    vp::Command helper(self_path());
    helper.args({std::string(aqua::helper_flag), socket_path});
    auto child = helper.spawn();
    if (!child) return 2;
    // Without this limit a helper that never connects would leave accept4 waiting for ever; after
    // 5 s the run ends with status 2.
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 2;
    vp::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));

    // VELLORO_TEST_MARKER must be set when this mode is used, because a std::string cannot be
    // built from a null pointer.
    std::vector<std::pair<std::string, std::string>> env = {{"VELLORO_TEST_MARKER", std::getenv("VELLORO_TEST_MARKER")}};
    std::vector<std::string> record_args = {"record", record_file};
    if (mode == "stubborn") record_args.push_back("stubborn");
    // A appears twice with another name between, so the recorded environment shows how the helper
    // treats a repeated name.
    if (mode == "duplicate-env") env.insert(env.end(), {{"A", "1"}, {"B", "x"}, {"A", "2"}});
    aqua::Request request{self_path(), record_args, env, dir.string()};
    if (mode == "missing-program") request.program = (dir / "no-such-program").string();

    if (mode == "oversized") {
        // A frame starts with its length, highest byte first: 0x00800001 is 8 MiB plus one. No
        // body follows, so the helper has only the header to judge by.
        const unsigned char header[4] = {0x00, 0x80, 0x00, 0x01};  // 8,388,609
        (void)::send(connection.get(), header, 4, MSG_NOSIGNAL);
    } else if (mode == "malformed") {
        (void)aqua::write_frame(connection.get(), R"({"program":[47],"arguments":[],"environment":[]})");
    } else if (mode == "byte-256") {
        (void)aqua::write_frame(connection.get(),
                                R"({"program":[256],"arguments":[],"environment":[],"directory":[47]})");
    } else {
        (void)aqua::write_frame(connection.get(), aqua::serialize_request(request));
    }
    // Read in all modes, also after a bad request, so that the helper's refusal is captured. A
    // failed read is printed in angle brackets to set it apart from a real reply.
    auto reply = aqua::read_frame(connection.get(), aqua::reply_frame_limit);
    // The byte 1 is the acknowledgement; ack2 sends a different value to see that the helper does
    // not accept just any byte.
    if (mode == "ack1" || mode == "duplicate-env") (void)::send(connection.get(), "\x01", 1, MSG_NOSIGNAL);
    if (mode == "ack2") (void)::send(connection.get(), "\x02", 1, MSG_NOSIGNAL);
    // Must come before the wait: closing the connection is what tells the helper that nothing more
    // will arrive.
    connection.reset();  // "close" and "stubborn": no acknowledgement at all

    auto status = child->wait();
    nlohmann::ordered_json out;
    out["reply"] = reply ? *reply : "<" + reply.error().display() + ">";
    out["helper"] = status ? status->display() : "<wait failed>";
    std::cout << vp::json::write_compact(out) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The helper flag is tested first and needs exactly one argument after it, the form in which
    // the helper is started.
    if (args.size() == 2 && args[0] == aqua::helper_flag) return helper_mode(args[1]);
    if (!args.empty() && args[0] == "launch") return launch_mode({args.begin() + 1, args.end()});
    if (args.size() >= 2 && args[0] == "record") return record_mode(args[1], args.size() > 2 && args[2] == "stubborn");
    if (args.size() == 4 && args[0] == "fake-launcher") return fake_launcher(args[1], args[2], args[3]);
    std::cerr << "usage: aqua_driver --velloro-aqua-spawn SOCKET | launch ... | record FILE | fake-launcher ...\n";
    // 64 is the conventional exit status for wrong usage, distinct from the 1 and 2 used for
    // failures above.
    return 64;
}
