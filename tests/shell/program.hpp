// program.hpp — starting the real velloro-shell from a test, with an environment of the test's choosing.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <velloro/platform/command.hpp>
#include <velloro/platform/unique_fd.hpp>

#include "temp_files.hpp"
#include "test_waits.hpp"

namespace shell_program {

inline const char* executable() { return VELLORO_SHELL_EXE; }

class TempDir : public velloro::testing::TempDir {
public:
    TempDir() : velloro::testing::TempDir("velloro-shell-test") {}
};
using velloro::testing::read_json_lines;
using velloro::testing::read_text;
using velloro::testing::write_text;

// The command with a clean environment: only PATH, the display and bus of the harness, and `env`.
inline velloro::platform::Command command(const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& env,
                                          bool with_display = true) {
    velloro::platform::Command c(executable());
    c.args(args).env_clear();
    std::vector<const char*> keep = {"PATH", "XDG_RUNTIME_DIR"};
    if (with_display) keep.insert(keep.end(), {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"});
    for (const char* name : keep)
        if (const char* v = std::getenv(name)) c.env(name, v);
    for (const auto& [k, v] : env) c.env(k, v);
    return c;
}

// Polls `ready` until it holds or `limit` passes.
template <class F> bool wait_until(F ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// A TCP connection to 127.0.0.1:`port`; an invalid fd when it fails.
inline velloro::platform::UniqueFd connect_loopback(int port) {
    velloro::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
    return fd;
}

// The body of GET `path` on 127.0.0.1:`port`; empty when it fails.
inline std::string http_get(int port, const std::string& path) {
    auto fd = connect_loopback(port);
    if (fd.get() < 0) return "";
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!velloro::platform::fd_io::write_all(fd.get(), request)) return "";
    const std::string reply = velloro::platform::fd_io::read_all(fd.get()).value_or("");
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

// The port of the live Web service of `data_dir`, once its record is there; 0 when none came in time.
inline int web_port(const std::filesystem::path& data_dir, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int port = 0;
    wait_until([&] {
        try {
            const std::string login = nlohmann::json::parse(read_text(data_dir / "web-service-ready.json")).at("loginUrl");
            port = std::stoi(login.substr(login.rfind(':') + 1));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }, limit);
    return port;
}

// What the test pages reported to the Web service on `port`.
inline nlohmann::json test_reports(int port) {
    const auto text = http_get(port, "/api/test/reports");
    try {
        return text.empty() ? nlohmann::json::array() : nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return nlohmann::json::array();
    }
}

// The answers of the test page's calls, once it has reported that they are done (false in `done`
// when that did not happen within `limit`).
inline std::vector<nlohmann::json> answers_when_done(int port, std::chrono::milliseconds limit, bool* done = nullptr) {
    std::vector<nlohmann::json> answers;
    const bool finished = wait_until([&] {
        answers.clear();
        bool end = false;
        for (const auto& r : test_reports(port)) {
            if (r.contains("command")) answers.push_back(r);
            end = end || (r.value("event", "") == "done" && r.value("label", "") == "");
        }
        return end;
    }, limit);
    if (done) *done = finished;
    return answers;
}

// Makes `browser` the system browser of a program whose XDG_CONFIG_HOME and XDG_DATA_HOME are
// `config_home` and `data_home`. xdg-open runs the desktop's default handler of http and https links
// before it looks at BROWSER, so without this a browser installed on the machine would be opened.
inline void install_system_browser(const std::filesystem::path& browser, const std::filesystem::path& config_home,
                                   const std::filesystem::path& data_home) {
    std::filesystem::create_directories(config_home);
    std::filesystem::create_directories(data_home / "applications");
    write_text(data_home / "applications" / "velloro-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() + " %u\n");
    write_text(config_home / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=velloro-test-browser.desktop\n"
               "x-scheme-handler/https=velloro-test-browser.desktop\n");
}

// POSTs `body` (JSON) to `path` on 127.0.0.1:`port`; whether the service answered with a 2xx status.
inline bool http_post(int port, const std::string& path, const std::string& body) {
    auto fd = connect_loopback(port);
    if (fd.get() < 0) return false;
    const std::string request = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!velloro::platform::fd_io::write_all(fd.get(), request)) return false;
    const std::string reply = velloro::platform::fd_io::read_all(fd.get()).value_or("");
    return reply.size() >= 12 && reply[9] == '2';
}

// SIGTERM to the program, SIGKILL when it has not ended within 15 s; then the stand-in launcher stops
// the Web service it started for `data_dir`.
inline void stop_program_and_service(std::optional<velloro::platform::Child>& child,
                                     const std::filesystem::path& data_dir) {
    if (child) {
        ::kill(child->id(), SIGTERM);
        if (auto s = child->wait_for(std::chrono::seconds(15)); !s || !*s) {
            (void)child->kill();
            (void)child->wait();
        }
    }
    velloro::platform::Command stop(VELLORO_STANDIN_LAUNCHER);
    stop.arg("stop").env("VELLORO_DATA_DIR", data_dir.string()).stdout_mode(velloro::platform::Stdio::Null);
    (void)stop.output();
}

}  // namespace shell_program
