// updater_program_support.hpp — runs the real velloro-updater as the launcher runs it: the request
// written, the updater started with its standard error in a file, and the launcher process ended
// once the updater waits for it.
#pragma once
#include <fcntl.h>

#include "update_fixture.hpp"

namespace updatertest {

inline const fs::path updater_program = VELLORO_UPDATER_EXE;

struct ProgramRun {
    std::optional<int> code;
    std::string err;
    std::vector<std::string> phases;
};

inline velloro::platform::Command updater_command(const std::vector<std::string>& args, const fs::path& stderr_file,
                                                  velloro::platform::UniqueFd& stderr_fd) {
    stderr_fd.reset(::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    velloro::platform::Command c(updater_program.string());
    c.args(args).stdin_mode(velloro::platform::Stdio::Null).stdout_mode(velloro::platform::Stdio::Null);
    c.pass_fd(stderr_fd.get(), 2);
    return c;
}

// `velloro-updater ARGS` to its end: exit code and standard error.
inline ProgramRun run_updater(const std::vector<std::string>& args) {
    TempDir dir{"velloro-updater-run"};
    velloro::platform::UniqueFd fd;
    auto child = updater_command(args, dir.path() / "stderr", fd).spawn();
    fd.reset();
    if (!child) throw std::runtime_error(child.error().display());
    auto status = child->wait();
    return {status ? status->code() : std::nullopt, read_text(dir.path() / "stderr"), {}};
}

// `velloro-updater apply --request FILE` to its end, with the phases of the status file; `on_waiting`
// runs once the updater waits for the launcher.
inline ProgramRun run_apply(const fs::path& request_file, const fs::path& status, const fs::path& stderr_file,
                            const std::function<void()>& on_waiting) {
    PhaseWatcher watcher(status, [&](const std::string& phase) {
        if (on_waiting && phase == "waiting-for-exit") on_waiting();
    });
    velloro::platform::UniqueFd fd;
    auto child = updater_command({"apply", "--request", request_file.string()}, stderr_file, fd).spawn();
    fd.reset();
    if (!child) throw std::runtime_error(child.error().display());
    auto exit = child->wait();
    return {exit ? exit->code() : std::nullopt, read_text(stderr_file), watcher.stop()};
}

// The same for the fixture's request; the launcher process ends once the updater waits for it,
// unless `end_launcher` is false.
inline ProgramRun run_update(NpmUpdate& u, bool end_launcher = true) {
    u.write_request();
    std::function<void()> end;
    if (end_launcher) end = [&] { u.end_launcher_process(); };
    return run_apply(u.request_file, u.status, u.dir.path() / "updater.stderr", end);
}

inline std::string progress(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "velloro updater: " + line + "\n";
    return out;
}

}  // namespace updatertest
