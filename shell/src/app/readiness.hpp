// readiness.hpp — the desktop program announces itself in desktop-shell-ready.json, and withdraws the
// record when it ends, but only while the record still names this very process.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velloro::shell::app::readiness {

inline constexpr std::string_view shell_ready_file = "desktop-shell-ready.json";
// Readers take the record only as a regular file of at most this size.
inline constexpr std::uintmax_t max_record_bytes = 16384;

struct ShellRecord {
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
    std::filesystem::path executable;
    std::string version;

    // Compact JSON in key order with a final line feed.
    std::string to_json() const;
    // All four keys required, others ignored, a repeated key refused; an array in key order also reads.
    static std::expected<ShellRecord, std::string> from_json(std::string_view text);
    bool operator==(const ShellRecord&) const = default;
};

// Owner of a published record; destroying it withdraws the record if it is still ours.
class ShellReady {
public:
    static std::expected<ShellReady, std::string> publish(const std::filesystem::path& data_dir);
    // Deletes the file only while it still holds exactly the record this owner wrote.
    void remove_if_owned() noexcept;

    ShellReady(ShellReady&& other) noexcept;
    ShellReady& operator=(ShellReady&&) = delete;
    ~ShellReady();

    const std::filesystem::path& path() const noexcept { return path_; }
    const ShellRecord& record() const noexcept { return record_; }

private:
    ShellReady(std::filesystem::path path, ShellRecord record) : path_(std::move(path)), record_(std::move(record)) {}
    std::filesystem::path path_;  // empty once moved from
    ShellRecord record_;
};

}  // namespace velloro::shell::app::readiness
