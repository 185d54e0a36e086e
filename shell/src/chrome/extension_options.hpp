// extension_options.hpp — what the extension window is told and what it remembers: the caller's options
// line, the saved position and its file, where the window opens, and which navigations its page may make.
// Pure rules and file access; the window itself is extension_window.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_url.hpp"

namespace velloro::shell::chrome::extension_window {

// The options line may be this long, its line feed included.
inline constexpr std::size_t options_line_limit = 8192;
// A position file is a few bytes; a larger one is not ours and counts as absent.
inline constexpr std::size_t position_file_limit = 16 * 1024;

struct Options {
    web::web_url::Url url;
    std::uint32_t width = 0;   // logical pixels
    std::uint32_t height = 0;
    std::filesystem::path position_path;
};

// The window's outer top-left corner, in physical pixels of the desktop.
struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// A monitor in physical pixels.
struct MonitorArea {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    double scale = 1;
};

// The first line of `fd`, read in pieces and never more than one byte past the limit; the bytes read
// beyond its line feed are dropped (the mode ignores every later line). The error is the message.
std::expected<std::string, std::string> read_options_line(int fd);

// The options object (or array in the order url, width, height, positionPath); the JSON reader's text.
std::expected<Options, std::string> parse_options(std::string_view line);
// "Invalid extension window options" unless every rule of the options holds.
std::expected<void, std::string> validate(const Options& options);

// Other keys are ignored; anything else wrong makes it nothing.
std::optional<Position> parse_position(std::string_view text);
// {"x":X,"y":Y}
std::string position_text(Position position);
// The saved position; nothing when the file is missing, not a regular file (a link, a FIFO), too
// large or malformed.
std::optional<Position> read_position_file(const std::filesystem::path& path);
// Writes a new file of a unique name beside `path`, then renames it over `path`.
std::expected<void, std::string> write_position_file(const std::filesystem::path& path, Position position);

// 1 unless a finite number above 0.
double usable_scale(double scale) noexcept;
// `logical` pixels on a display of `scale`, to the nearest pixel and at least 1.
std::int64_t physical_length(std::uint32_t logical, double scale) noexcept;

// The saved position when the whole window fits some monitor there, else the bottom-right corner of
// the primary monitor (or the first), 24 × 64 logical pixels in from its edges; nothing without monitors.
std::optional<Position> choose_position(std::optional<Position> saved, const std::vector<MonitorArea>& monitors,
                                        const std::optional<MonitorArea>& primary, std::uint32_t width,
                                        std::uint32_t height);

// The page may only go where it started: the same origin, path and query; the fragment is free.
bool navigation_allowed(const web::web_url::Url& start, std::string_view target);

}  // namespace velloro::shell::chrome::extension_window
