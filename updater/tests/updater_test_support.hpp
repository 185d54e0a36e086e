// updater_test_support.hpp — what the updater's tests share: fixture folders, valid requests to
// break one field at a time, captured standard error, the stand-ins' logs and configurations, and
// the loopback npm registry.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_files.hpp"
#include "test_waits.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace updatertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velloro::testing::eventually;
using velloro::testing::read_json_lines;
using velloro::testing::read_text;
using velloro::testing::ScopedEnv;
using velloro::testing::TempDir;
using velloro::testing::write_text;

inline const fs::path probe = UPDATER_PROBE;
inline const fs::path launcher = STANDIN_LAUNCHER;
inline const fs::path desktop_shell = STANDIN_DESKTOP_SHELL;
inline const fs::path tools_dir = STANDIN_MACOS_TOOLS_DIR;
inline const fs::path node = "/usr/bin/node";
inline const fs::path npm_cli = "/usr/lib/node_modules/npm/bin/npm-cli.js";

// What this process writes to standard error while it lives.
class CapturedStderr {
public:
    CapturedStderr() : path_(dir_.path() / "stderr") {
        std::fflush(stderr);
        saved_.reset(::dup(2));
        velloro::platform::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(file.get(), 2);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        std::fflush(stderr);
        return read_text(path_);
    }
    void restore() {
        if (!saved_) return;
        std::fflush(stderr);
        ::dup2(saved_.get(), 2);
        saved_.reset();
    }

private:
    TempDir dir_{"velloro-stderr"};
    fs::path path_;
    velloro::platform::UniqueFd saved_;
};

inline bool process_alive(pid_t pid) {
    // A zombie has ended; only its entry is left.
    std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline void make_executable(const fs::path& p, const std::string& text) {
    write_text(p, text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// Files in `dir` whose names begin with `prefix`.
inline std::vector<std::string> entries_starting_with(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
}

// Every entry of a tree with its type, mode and contents: equal snapshots are equal trees, byte for byte.
inline std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string entry = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) entry += ":" + read_text(it->path());
        if (S_ISLNK(st.st_mode)) entry += ">" + fs::read_symlink(it->path()).string();
        out[it->path().lexically_relative(root).string()] = entry;
    }
    return out;
}

// The command lines a stand-in logged (argv without argv[0]'s folder).
inline std::vector<std::vector<std::string>> logged_calls(const fs::path& log) {
    std::vector<std::vector<std::string>> calls;
    if (!fs::exists(log)) return calls;
    for (const auto& line : read_json_lines(log)) {
        auto argv = line.at("argv").get<std::vector<std::string>>();
        if (!argv.empty()) argv[0] = fs::path(argv[0]).filename().string();
        calls.push_back(std::move(argv));
    }
    return calls;
}

// Runs a command as uid 65534 when this process is root; nothing when it is not or cannot.
inline std::optional<velloro::platform::Command> as_nobody(const std::vector<std::string>& argv) {
    if (::geteuid() != 0) return std::nullopt;
    velloro::platform::Command c("setpriv");
    c.args({"--reuid=65534", "--regid=65534", "--clear-groups"}).args(argv);
    return c;
}

// Hands a folder to uid 65534 (and lets it through the test's private temporary folder above it).
inline void give_to_nobody(const fs::path& root, const fs::path& dir) {
    ::chmod(root.c_str(), 0755);
    ::chown(dir.c_str(), 65534, 65534);
}

// The loopback npm registry of the fixture packages, stopped (by its pid) when released.
class Registry {
public:
    explicit Registry(const std::vector<std::string>& options = {}, const fs::path& log = {}) {
        velloro::platform::Command c(node.string());
        c.args({STANDIN_NPM_REGISTRY, "--packages", STANDIN_NPM_PACKAGES});
        if (!log.empty()) c.args({"--log", log.string()});
        c.args(options).stdin_mode(velloro::platform::Stdio::Null).stdout_mode(velloro::platform::Stdio::Piped);
        auto child = c.spawn();
        if (!child) throw std::runtime_error(child.error().display());
        std::string line;
        char ch;
        while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        port_ = nlohmann::json::parse(line).at("port").get<int>();
        child_.emplace(std::move(*child));
    }
    ~Registry() {
        if (child_) {
            ::kill(child_->id(), SIGTERM);
            (void)child_->wait();
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int port_ = 0;
    std::optional<velloro::platform::Child> child_;
};

}  // namespace updatertest
