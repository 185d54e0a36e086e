// private_bus.hpp — a D-Bus session bus of a test's own, with no service directories (nothing is
// activated on it), and the scripted notification server on it.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <velloro/platform/command.hpp>

namespace velloro::testing {

// A line of `fd`, read until `limit` passes; empty when none came.
inline std::string read_line_within(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 50 ms, so the limit may be overrun by about that much.
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        // One byte at a time: a larger read could swallow the start of the next line, which the
        // next call on this pipe is to return. End of file or an error breaks out at once.
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    // Reached without a newline, so this may be a partial line; the callers that compare with
    // "ready" or "sent" take a cut-off word as a failure.
    return line;
}

class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        const auto config = dir / "bus.conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the daemon opens it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        // --nofork keeps the daemon in the process spawned here, the one the destructor kills;
        // --print-address=1 writes to stdout the address of the socket it made in `dir`, whose
        // name is not known beforehand.
        auto child = velloro::platform::Command("dbus-daemon")
                         .args({"--config-file=" + config.string(), "--nofork", "--print-address=1"})
                         .stdout_mode(velloro::platform::Stdio::Piped)
                         .stderr_mode(velloro::platform::Stdio::Null)
                         .spawn();
        if (!child) return;
        daemon_.emplace(std::move(*child));
        address_ = read_line_within(daemon_->stdout_pipe().get(), std::chrono::seconds(10));
    }
    ~PrivateBus() {
        if (daemon_) {
            (void)daemon_->kill();
            (void)daemon_->wait();
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon did not start or printed nothing in 10 seconds, so a test has to check
    // it.
    const std::string& address() const { return address_; }

private:
    std::optional<velloro::platform::Child> daemon_;
    std::string address_;
};

// tests/support/notification_server.py on `bus`, ready once it owns the notification service's name.
class ScriptedNotificationServer {
public:
    ScriptedNotificationServer(const std::string& script, const std::string& bus, std::vector<std::string> options) {
        auto child = velloro::platform::Command("/usr/bin/python3")
                         .arg(script)
                         .args(options)
                         .env("DBUS_SESSION_BUS_ADDRESS", bus)
                         .stdin_mode(velloro::platform::Stdio::Piped)
                         .stdout_mode(velloro::platform::Stdio::Piped)
                         .spawn();
        if (!child) return;
        server_.emplace(std::move(*child));
        ready_ = read_line_within(server_->stdout_pipe().get(), std::chrono::seconds(15)) == "ready";
    }
    ~ScriptedNotificationServer() { stop(); }
    ScriptedNotificationServer(const ScriptedNotificationServer&) = delete;
    ScriptedNotificationServer& operator=(const ScriptedNotificationServer&) = delete;

    bool ready() const { return ready_; }
    // "invoke ID KEY" or "close ID REASON"; true once the server has sent the signal.
    bool command(const std::string& line) {
        const std::string text = line + "\n";
        // A short write counts as failure, since the server would be left with half a command.
        // After stop() server_ is empty and the answer is false.
        if (!server_ || ::write(server_->stdin_pipe().get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return false;
        return read_line_within(server_->stdout_pipe().get(), std::chrono::seconds(5)) == "sent";
    }
    void stop() {
        // Lets the destructor follow an explicit stop() without killing or waiting for the process
        // twice.
        if (!server_) return;
        (void)server_->kill();
        (void)server_->wait();
        server_.reset();
    }

private:
    std::optional<velloro::platform::Child> server_;
    bool ready_ = false;
};

}  // namespace velloro::testing
