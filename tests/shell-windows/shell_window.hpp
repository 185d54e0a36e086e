// shell_window.hpp — velloro-shell with the stand-in launcher and Web service, for tests of its windows:
// start and restart it on a data directory of the test's own, read what the test page reported and
// what the service was asked, queue more calls for a polling test page, and find and type into its
// window with xdotool.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <array>
#include <sstream>

#include <nlohmann/json.hpp>

#include "program.hpp"

namespace shell_window {

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr auto page_limit = 60s;  // generous: the suite runs many windows at once

inline std::string percent_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out.push_back(static_cast<char>(c));
        else out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// Runs a tool to its end; its standard output, or nothing when it failed.
inline std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
    velloro::platform::Command c("timeout");
    c.arg("10").args(argv).stderr_mode(velloro::platform::Stdio::Null);
    auto out = c.output();
    if (!out || !out->status.success()) return std::nullopt;
    return out->stdout_bytes;
}

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
        fs::create_directories(dir.path() / "tmp");
        browser = dir.path() / "browser";
        write_text(browser, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir.path() / "browser.log").string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        install_system_browser(browser, dir.path() / ".config", dir.path() / ".local/share");
    }
    void TearDown() override {
        stop();
        // The Web service outlives the program, as a detached service does: stop it.
        velloro::platform::Command stop(VELLORO_STANDIN_LAUNCHER);
        stop.arg("stop").env("VELLORO_DATA_DIR", data().string()).env("STANDIN_VELLORO_CONFIG", config().string());
        (void)stop.stdout_mode(velloro::platform::Stdio::Null).output();
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path config() const { return dir.path() / "config"; }
    fs::path web_log() const { return dir.path() / "web.log"; }
    std::string errors() const { return read_text(dir.path() / "stderr"); }

    velloro::platform::Command program(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--data-dir", data().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", dir.path().string()},
            {"TMPDIR", (dir.path() / "tmp").string()},
            {"BROWSER", browser.string()},
            {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
            {"STANDIN_VELLORO_CONFIG", config().string()},
            {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()},
            {"STANDIN_WEB_LOG", web_log().string()},
            {"STANDIN_WEB_REPORTS", reports_path().string()}};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return command(args, env);
    }

    void start(const std::string& standin_config, std::vector<std::string> extra = {}) {
        write_text(config(), standin_config);
        const int err = ::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        auto child = program(extra).stdout_mode(velloro::platform::Stdio::Null).pass_fd(err, 2).spawn();
        ::close(err);
        ASSERT_TRUE(child);
        shell.emplace(std::move(*child));
    }

    // SIGTERM and the orderly exit; the exit status.
    std::optional<int> stop() {
        if (!shell) return std::nullopt;
        ::kill(shell->id(), SIGTERM);
        auto status = shell->wait_for(15s);
        if (!status || !*status) {
            (void)shell->kill();
            (void)shell->wait();
            shell.reset();
            return std::nullopt;
        }
        shell.reset();
        return (*status)->code();
    }

    std::size_t requests_of(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : read_json_lines(web_log())) n += r.value("url", "") == path;
        return n;
    }
    fs::path reports_path() const { return dir.path() / "reports.log"; }
    std::vector<nlohmann::json> reports() const { return read_json_lines(reports_path()); }
    // The reports of one event ("loaded", "hidden", ...) or of one command's answers.
    std::vector<nlohmann::json> reports_of(std::string_view event_or_command) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : reports())
            if (r.value("event", "") == event_or_command || r.value("command", "") == event_or_command) out.push_back(r);
        return out;
    }
    // Waits until `n` reports of `name` exist; the last one.
    nlohmann::json nth_report(std::string_view name, std::size_t n) const {
        std::vector<nlohmann::json> found;
        EXPECT_TRUE(wait_until([&] { return (found = reports_of(name)).size() >= n; }, page_limit))
            << name << " #" << n << "; reports: " << nlohmann::json(reports()).dump() << "\n" << errors();
        return found.size() >= n ? found[n - 1] : nlohmann::json();
    }

    // Queues calls for the polling test page of `label`; its answers arrive as reports.
    void queue(const nlohmann::json& calls, const std::string& label = "") const {
        ASSERT_TRUE(http_post(web_port(data(), page_limit), "/api/test/calls?label=" + percent_encoded(label), calls.dump()));
    }
    // Queues one call and waits for its answer: the n-th answer of that command.
    nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        const std::size_t n = reports_of(command).size() + 1;
        queue(nlohmann::json::array({{command, args}}));
        return nth_report(command, n);
    }

    // The shown window "main" of the program.
    std::string window_id() const {
        std::string id;
        EXPECT_TRUE(wait_until([&] {
            auto out = run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell->id()), "--name",
                                 "^Velloro$"});
            if (!out || out->empty()) return false;
            id = out->substr(0, out->find('\n'));
            return true;
        }, page_limit));
        return id;
    }
    // The client window's position and size as the X server has it.
    std::array<int, 4> geometry(const std::string& id) const {
        std::array<int, 4> g{};
        auto out = run_tool({"xdotool", "getwindowgeometry", "--shell", id});
        EXPECT_TRUE(out);
        std::istringstream in(out.value_or(""));
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq);
            const int value = std::stoi(line.substr(eq + 1));
            if (key == "X") g[0] = value;
            else if (key == "Y") g[1] = value;
            else if (key == "WIDTH") g[2] = value;
            else if (key == "HEIGHT") g[3] = value;
        }
        return g;
    }
    // Focuses window "main" and types the keys (xdotool key names).
    void type(const std::vector<std::string>& keys) const {
        const std::string id = window_id();
        ASSERT_TRUE(run_tool({"xdotool", "windowactivate", "--sync", id}));
        std::this_thread::sleep_for(200ms);
        for (const auto& k : keys) {
            ASSERT_TRUE(run_tool({"xdotool", "key", "--clearmodifiers", k})) << k;
            std::this_thread::sleep_for(150ms);
        }
    }

    TempDir dir;
    fs::path browser;
    std::vector<std::pair<std::string, std::string>> extra_env;  // for the program, beside the fixture's own
    std::optional<velloro::platform::Child> shell;
};

}  // namespace shell_window
