// launch_surface.cpp — the launch surface argument, the launch preferences, and the launch of the official
// app through the launcher: a detached child whose first "ready" line, its exit or a time limit ends the wait.
#include "web/launch_surface.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <velloro/platform/desktop/background.hpp>
#include <velloro/platform/fd_io.hpp>
#include <velloro/platform/json.hpp>

#include "web/launcher.hpp"

namespace velloro::shell::web::launcher {
namespace {

namespace json = platform::json;

constexpr std::size_t stdout_buffer_bytes = 8192;
constexpr std::size_t stderr_read_bytes = 4096;
constexpr std::size_t stderr_keep_bytes = 16384;

// What the waiting thread and the two reader threads share for one launch.
struct LaunchStreams {
    std::atomic<bool> ready{false};
    std::atomic<bool> collecting{true};
    std::mutex mutex;  // guards the two below
    std::string stderr_tail;
    bool stderr_done = false;
    std::condition_variable stderr_finished;
};

// The byte count of one read; 0 at the end of the stream or on an error, both of which end a reader.
std::size_t read_some(int fd, char* buffer, std::size_t size) { return platform::fd_io::read_some(fd, buffer, size).value_or(0); }

// Signals readiness at the first line that is exactly "ready" (LF or CRLF), then drains the stream.
void read_stdout(platform::UniqueFd fd, std::shared_ptr<LaunchStreams> shared) {
    char buffer[stdout_buffer_bytes];
    // Only the first bytes of a line can matter: a longer line is never "ready\r\n".
    std::string line;
    bool line_too_long = false;
    bool signalled = false;
    for (;;) {
        const std::size_t n = read_some(fd.get(), buffer, sizeof buffer);
        if (n == 0) return;
        if (signalled) continue;
        for (std::size_t i = 0; i < n && !signalled; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                if (!line_too_long && (line == "ready" || line == "ready\r")) {
                    shared->ready.store(true);
                    signalled = true;
                }
                line.clear();
                line_too_long = false;
            } else if (!line_too_long) {
                line.push_back(c);
                if (line.size() > 6) line_too_long = true;
            }
        }
    }
}

// Keeps the newest bytes of standard error while the wait lasts, then drains the stream.
void read_stderr(platform::UniqueFd fd, std::shared_ptr<LaunchStreams> shared) {
    char buffer[stderr_read_bytes];
    for (;;) {
        const std::size_t n = read_some(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (!shared->collecting.load()) {
            while (read_some(fd.get(), buffer, sizeof buffer) > 0) {
            }
            break;
        }
        std::lock_guard lock(shared->mutex);
        auto& tail = shared->stderr_tail;
        const std::size_t count = n;
        if (tail.size() + count > stderr_keep_bytes)
            tail.erase(0, std::min(tail.size(), tail.size() + count - stderr_keep_bytes));
        tail.append(buffer, count);
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->stderr_done = true;
    }
    shared->stderr_finished.notify_all();
}

// The child outlives the call: a plain thread collects its exit. Never signalled from here.
void reap_later(platform::Child child) {
    try {
        std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this program ends; nothing else is at stake.
    }
}

}  // namespace

std::string_view to_string(Surface surface) noexcept {
    return surface == Surface::NativeShell ? "native-shell" : "codex-desktop";
}

std::expected<Surface, std::string> surface_from_json(const nlohmann::json& value) {
    const std::string* name = nullptr;
    if (value.is_string()) name = &value.get_ref<const std::string&>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) name = &value.begin().key();
    if (!name)
        return std::unexpected(fmt::format("invalid type: {}, expected `native-shell` or `codex-desktop`",
                                           std::string(value.type_name())));
    if (*name == "native-shell") return Surface::NativeShell;
    if (*name == "codex-desktop") return Surface::CodexDesktop;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `native-shell` or `codex-desktop`", *name));
}

std::expected<LaunchPreferences, std::string> LaunchPreferences::from_json(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    json::Record fields(*document, "struct LaunchPreferences");
    LaunchPreferences prefs;
    prefs.codex_desktop_installed = fields.required<bool>("codexDesktopInstalled");
    if (auto error = fields.finish()) return std::unexpected(std::move(*error));
    return prefs;
}

std::expected<bool, std::string> Launcher::codex_installed() const {
    // Not under the run lock: the query must not wait behind a launch.
    auto out = execute({"launch-prefs", "get", "--json"}, true);
    if (!out) return std::unexpected(std::move(out.error()));
    auto prefs = LaunchPreferences::from_json(*out);
    if (!prefs) return std::unexpected(fmt::format("Cannot read Velloro launch preferences: {}", prefs.error()));
    return prefs->codex_desktop_installed;
}

std::expected<void, std::string> Launcher::open_codex(const LaunchTiming& timing) {
    auto installed = codex_installed();
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (!*installed) return std::unexpected(std::string(not_installed_text));
    return launch_codex_desktop(timing);
}

std::expected<void, std::string> Launcher::launch_codex_desktop(const LaunchTiming& timing) {
    auto lock = lock_runs();
    auto command = this->command({"launch"});
    if (!command) return std::unexpected(std::move(command.error()));
    command->stdout_mode(platform::Stdio::Piped).stderr_mode(platform::Stdio::Piped);
    if (auto detached = platform::desktop::background::configure_detached_service_command(*command); !detached)
        return std::unexpected(fmt::format("Cannot detach `velloro launch`: {}", detached.error().display()));
    auto child = command->spawn();
    if (!child) return std::unexpected(fmt::format("Cannot run `velloro launch`: {}", child.error().display()));

    auto shared = std::make_shared<LaunchStreams>();
    try {
        std::thread(read_stdout, std::move(child->stdout_pipe()), shared).detach();
        std::thread(read_stderr, std::move(child->stderr_pipe()), shared).detach();
    } catch (const std::system_error& e) {
        shared->collecting.store(false);
        reap_later(std::move(*child));
        return std::unexpected(fmt::format("Cannot run `velloro launch`: {}", e.what()));
    }

    const auto deadline = std::chrono::steady_clock::now() + timing.readiness_limit;
    for (;;) {
        if (shared->ready.load()) {
            shared->collecting.store(false);
            reap_later(std::move(*child));
            return {};
        }
        auto exited = child->try_wait();
        if (!exited) {
            shared->collecting.store(false);
            reap_later(std::move(*child));
            return std::unexpected(fmt::format("Cannot wait for `velloro launch`: {}", exited.error().display()));
        }
        if (*exited) {
            const platform::ExitStatus status = **exited;
            std::unique_lock streams(shared->mutex);
            if (!status.success())
                shared->stderr_finished.wait_for(streams, timing.stderr_drain, [&] { return shared->stderr_done; });
            shared->collecting.store(false);
            const std::string tail = shared->stderr_tail;
            streams.unlock();
            return check_exit_with_stderr({"launch"}, status, tail);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            shared->collecting.store(false);
            reap_later(std::move(*child));
            return std::unexpected(std::string(launch_timed_out_text));
        }
        std::this_thread::sleep_for(timing.poll);
    }
}

}  // namespace velloro::shell::web::launcher
