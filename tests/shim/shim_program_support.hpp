// shim_program_support.hpp — runs the real velloro-shim (and the stand-ins) as processes with
// an explicit environment, feeding and capturing their streams.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velloro/platform/command.hpp"
#include "velloro/platform/process.hpp"
#include "temp_files.hpp"
#include "test_waits.hpp"

namespace shimtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

inline const fs::path shim = VELLORO_SHIM_PATH;
inline const fs::path codex = fs::path(STANDIN_BIN_DIR) / "codex";
inline const fs::path make_codex_app = fs::path(STANDIN_BIN_DIR) / "make-codex-app";
inline const fs::path host_runtime = STANDIN_HOST_RUNTIME;
inline const fs::path node = "/usr/bin/node";

class TempDir : public velloro::testing::TempDir {
public:
    TempDir() : velloro::testing::TempDir("velloro-shim-run") {}
};
using velloro::testing::read_text;
using velloro::testing::write_text;

using velloro::testing::eventually;
using velloro::testing::read_json_lines;

// Neither gone nor a zombie (orphans of a test end as zombies of a PID 1 that does not reap);
// a process whose executable is hidden from this user is alive.
inline bool alive(pid_t pid) {
    auto c = velloro::platform::check_process(static_cast<std::uint32_t>(pid), std::nullopt,
                                              velloro::platform::ProcessView::Snapshot);
    return c && c->same();
}

// Whether the process has a handler of its own for `sig` (it has set up its signal handling).
inline bool catches(pid_t pid, int sig) {
    std::istringstream in(velloro::testing::read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

inline Env base_env() {
    Env e;
    for (const char* name : {"PATH", "HOME"})
        if (const char* v = std::getenv(name)) e[name] = v;
    return e;
}

struct Finished {
    std::optional<int> code;    // exit code
    std::optional<int> signal;  // terminating signal
    std::string out, err;
};

// A started program with piped streams; destroying it kills and reaps what is still running.
class Running {
public:
    Running(const fs::path& program, const std::vector<std::string>& args, const Env& env,
            const std::optional<fs::path>& cwd = std::nullopt) {
        velloro::platform::Command c(program.native());
        c.args(args).env_clear();
        if (cwd) c.current_dir(*cwd);
        for (const auto& [k, v] : env) c.env(k, v);
        c.stdin_mode(velloro::platform::Stdio::Piped)
            .stdout_mode(velloro::platform::Stdio::Piped)
            .stderr_mode(velloro::platform::Stdio::Piped);
        auto child = c.spawn();
        if (!child) throw std::runtime_error(child.error().display());
        child_ = std::make_unique<velloro::platform::Child>(std::move(*child));
        state_ = std::make_shared<State>();
        out_reader_ = reader(child_->stdout_pipe().release(), &State::out);
        err_reader_ = reader(child_->stderr_pipe().release(), &State::err);
    }
    Running(Running&&) = default;
    ~Running() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
    }

    pid_t pid() const { return child_->id(); }
    void write(const std::string& bytes) { (void)velloro::platform::fd_io::write_all(child_->stdin_pipe().get(), bytes); }
    void close_stdin() { child_->stdin_pipe().reset(); }
    std::string out() const {
        std::lock_guard g(state_->m);
        return state_->out;
    }
    std::string err() const {
        std::lock_guard g(state_->m);
        return state_->err;
    }
    void signal(int sig) { ::kill(pid(), sig); }

    // Waits for the end (killing it after `limit`) and for both streams to close.
    Finished finish(std::chrono::milliseconds limit = 20s) {
        auto status = child_->wait_for(limit);
        if (!status || !*status) {
            (void)child_->kill();
            status = child_->wait();
            ADD_FAILURE() << "program did not end in time; stderr: " << err();
        }
        close_stdin();
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        Finished f;
        if (status && *status) {
            f.code = (*status)->code();
            f.signal = (*status)->signal();
        }
        f.out = out();
        f.err = err();
        return f;
    }

private:
    struct State {
        std::mutex m;
        std::string out, err;
    };
    std::thread reader(int fd, std::string State::*field) {
        return std::thread([fd, field, state = state_] {
            char buffer[65536];
            for (;;) {
                auto n = velloro::platform::fd_io::read_some(fd, buffer, sizeof buffer);
                if (!n || *n == 0) break;
                std::lock_guard g(state->m);
                ((*state).*field).append(buffer, *n);
            }
            ::close(fd);
        });
    }
    std::unique_ptr<velloro::platform::Child> child_;
    std::shared_ptr<State> state_;
    std::thread out_reader_, err_reader_;
};

inline Finished run(const fs::path& program, const std::vector<std::string>& args, const Env& env,
                    const std::string& input = "", std::chrono::milliseconds limit = 20s) {
    Running r(program, args, env);
    r.write(input);
    r.close_stdin();
    return r.finish(limit);
}

inline Finished run_shim(const std::vector<std::string>& args, const Env& env, const std::string& input = "") {
    return run(shim, args, env, input);
}

// A Codex.app fixture; its main executable runs a program as its child and stays its parent.
inline fs::path make_bundle(const fs::path& dir) {
    const fs::path bundle = dir / "Codex.app";
    auto r = run("/bin/sh", {make_codex_app.native(), bundle.native()}, base_env());
    if (r.code != 0) throw std::runtime_error("make-codex-app failed: " + r.err);
    return bundle;
}

inline std::optional<pid_t> read_pid(const fs::path& file) {
    std::string text = read_text(file);
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
}

}  // namespace shimtest
