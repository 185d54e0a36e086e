// startup_log.hpp — diagnostics that the page reports while it starts, stripped of anything that
// could carry a secret or a user's data, appended to logs/desktop-shell-<pid>.log in the data
// directory and echoed on standard error.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <velloro/platform/error.hpp>
#include <velloro/platform/json.hpp>

namespace velloro::shell::app::startup_log {

enum class Kind { Error, ResourceError, UnhandledRejection };

std::string_view to_string(Kind kind) noexcept;

struct Diagnostic {
    Kind kind = Kind::Error;
    std::string page;
    std::string source;
    std::string message;
    std::string stack;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;

    // kind, page, source, message and stack required; line and column absent or null; others ignored.
    static std::expected<Diagnostic, std::string> from_json(const platform::json::Value& value);
};

inline constexpr std::string_view redacted = "[redacted]";
inline constexpr std::size_t input_limit_bytes = 16384;
inline constexpr std::size_t output_limit_chars = 2048;
inline constexpr std::uint64_t file_limit_bytes = 262144;

// Serialises the writers of the log file.
inline std::mutex LOG_WRITE;

// Drops controls and keeps the first 2048 characters.
std::string limit(std::string_view text);
// Origin and path of an http(s) URL; "[redacted]" for anything else.
std::string sanitize_url(std::string_view text);
// Words with URLs reduced to origin and path, queries and fragments cut, and the whole text
// redacted when it holds a token or bearer credential.
std::string sanitize_text(std::string_view text);

// The log line for a diagnostic made at `timestamp_ms`, with its final line feed.
std::string render(const Diagnostic& diagnostic, std::uint64_t timestamp_ms);
std::filesystem::path log_path(const std::filesystem::path& data_dir);

// Appends one record (dropped silently once the file would pass 256 KiB) and prints it on standard error.
std::expected<void, platform::IoError> record(const std::filesystem::path& data_dir, Diagnostic diagnostic);

}  // namespace velloro::shell::app::startup_log
