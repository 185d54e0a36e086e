// launcher.hpp — the client of the product's launcher command `velloro`. The desktop program starts the Web
// service, the console and the official app only through it: one child per subcommand, one run at a time,
// none but "stop" once the user has quit, and a failed run told in one short line built from its stderr.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velloro/platform/command.hpp"

namespace velloro::shell::web::launcher {

// The launcher beside or above the running program `exe`; `override_path` is the value of
// VELLORO_LAUNCHER_EXECUTABLE when set. Nothing when no candidate is a regular file other than `exe`.
std::optional<std::filesystem::path> find_launcher(const std::filesystem::path& exe, const char* override_path);
std::optional<std::filesystem::path> find_launcher(const std::filesystem::path& exe);  // reads the variable

// How long the official app's launch may take to report readiness; tests pass short times.
struct LaunchTiming {
    std::chrono::milliseconds readiness_limit{150'000};
    std::chrono::milliseconds poll{25};
    std::chrono::milliseconds stderr_drain{250};
};

// A launcher path found beforehand (or none), for callers that do not search.
struct FoundAt {
    std::optional<std::filesystem::path> path;
};

class Launcher {
public:
    // Searches the launcher for the running program `exe`.
    Launcher(const std::filesystem::path& exe, std::filesystem::path data_dir, bool data_dir_explicit);
    Launcher(FoundAt launcher, std::filesystem::path data_dir, bool data_dir_explicit);
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    bool data_dir_explicit() const noexcept { return data_dir_explicit_; }

    // The child for `args`: standard input and error on the null device, VELLORO_DATA_DIR when explicit.
    std::expected<platform::Command, std::string> command(const std::vector<std::string>& args) const;
    // Runs the child to its end, both captured streams read together; its stdout when `capture_stdout`.
    std::expected<std::string, std::string> execute(const std::vector<std::string>& args, bool capture_stdout) const;
    // `execute` under the run lock, without capture.
    std::expected<void, std::string> run(const std::vector<std::string>& args);
    // "update" under the run lock; its standard output as trimmed text.
    std::expected<std::string, std::string> update();

    // The official Codex Desktop app (launch_surface.cpp): is it installed, start it and wait for its
    // "ready" line, or both.
    std::expected<bool, std::string> codex_installed() const;
    std::expected<void, std::string> launch_codex_desktop(const LaunchTiming& timing = {});
    std::expected<void, std::string> open_codex(const LaunchTiming& timing = {});

    static std::expected<void, std::string> check_exit_with_stderr(const std::vector<std::string>& args,
                                                                   const platform::ExitStatus& status,
                                                                   std::string_view stderr_bytes);

    // Held across one run; the official app's launch takes it too.
    std::unique_lock<std::mutex> lock_runs() { return std::unique_lock(run_lock_); }
    bool quitting() const noexcept { return quitting_.load(); }
    // Sets the quitting flag; true only for the call that set it.
    bool begin_quitting() noexcept { return !quitting_.exchange(true); }

private:
    std::optional<std::filesystem::path> path_;
    std::filesystem::path data_dir_;
    bool data_dir_explicit_;
    std::mutex run_lock_;
    std::atomic<bool> quitting_{false};
};

// Hides login tokens and bearer credentials in a text that may reach a page or a dialog.
std::string redact_credentials(std::string_view text);

}  // namespace velloro::shell::web::launcher
