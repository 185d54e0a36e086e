/*
 * Takes the caller's options from a JSON line to checked values, keeps the window's position in a
 * small JSON file and works out where the window opens. Options pass through read_options_line,
 * parse_options and validate in that order; parsing alone lets through sizes and URLs that
 * validate refuses. A position goes from read_position_file to choose_position, which keeps it or
 * derives a corner from the monitors. Option and write failures come back as messages, while an
 * unusable saved position is just an empty optional.
 */
#include "chrome/extension_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/fd_io.hpp>
#include <velloro/platform/json.hpp>
#include <velloro/platform/utf8.hpp>

namespace velloro::shell::chrome::extension_window {
namespace json = platform::json;

std::expected<std::string, std::string> read_options_line(int fd) {
    std::string line;
    char piece[4096];
    while (line.size() <= options_line_limit) {
        // With 8192 bytes held, want is 1: that single extra byte takes the line to 8193, which
        // ends the loop and lets the length check below reject it.
        const std::size_t want = std::min(sizeof piece, options_line_limit + 1 - line.size());
        auto n = platform::fd_io::read_some(fd, piece, want);
        if (!n) return std::unexpected(n.error().display());
        if (*n == 0) break;
        const std::string_view got(piece, *n);
        if (const auto feed = got.find('\n'); feed != std::string_view::npos) {
            line.append(got.substr(0, feed + 1));
            break;
        }
        line.append(got);
    }
    if (auto utf8 = platform::require_utf8(line); !utf8) return std::unexpected(utf8.error().display());
    if (line.size() > options_line_limit) return std::unexpected(std::string("Extension options exceed limit"));
    return line;
}

std::expected<Options, std::string> parse_options(std::string_view line) {
    auto value = json::parse(line);
    if (!value) return std::unexpected(std::move(value.error()));
    json::Record record(*value, "struct Options");
    Options options;
    // A bad URL is noted in the record rather than returned here; finish below yields the error,
    // and until it has run the options may hold default values.
    if (const json::Value* url = record.field("url", true)) {
        auto text = json::as_string(*url);
        if (!text) record.fail(std::move(text.error()), url->end);
        else if (auto parsed = web::web_url::parse(*text)) options.url = std::move(*parsed);
        else record.fail(json::at("invalid URL", url->end), url->end);
    }
    options.width = record.required<std::uint32_t>("width");
    options.height = record.required<std::uint32_t>("height");
    options.position_path = record.required<std::string>("positionPath");
    if (auto error = record.finish(/*deny_unknown=*/true)) return std::unexpected(std::move(*error));
    return options;
}

std::expected<void, std::string> validate(const Options& o) {
    const auto& url = o.url;
    const bool url_ok = url.scheme() == "http" && url.host_type() == boost::urls::host_type::ipv4 &&
                        url.encoded_host() == "127.0.0.1" && url.has_port() && !url.port().empty() && url.encoded_user().empty() &&
                        url.encoded_password().empty();
    // Both ends count, so 96 and 640 pass. The bound also keeps the later conversion of the sizes
    // to int exact.
    const auto in_range = [](std::uint32_t v) { return v >= 96 && v <= 640; };
    const std::string& path = o.position_path.native();
    // A NUL would cut the path short at every system call.
    const bool path_ok = o.position_path.is_absolute() && o.position_path.has_parent_path() &&
                         o.position_path.has_filename() && path.find('\0') == std::string::npos;
    if (url_ok && in_range(o.width) && in_range(o.height) && path_ok) return {};
    return std::unexpected(std::string("Invalid extension window options"));
}

std::optional<Position> parse_position(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    json::Record record(*value, "struct Position");
    Position p;
    p.x = record.required<std::int32_t>("x");
    p.y = record.required<std::int32_t>("y");
    if (record.finish()) return std::nullopt;
    return p;
}

std::string position_text(Position p) { return "{\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) + "}"; }

std::optional<Position> read_position_file(const std::filesystem::path& path) {
    auto text = platform::fd_io::read_file_bounded(path, position_file_limit);
    if (!text) return std::nullopt;
    return parse_position(*text);
}

std::expected<void, std::string> write_position_file(const std::filesystem::path& path, Position position) {
    // The temporary file shares the target's directory because a rename cannot cross file systems.
    // A failure before commit leaves the previous position file as it was.
    auto file = platform::TemporaryFile::create_in(path.parent_path(), 0644);
    if (!file) return std::unexpected(file.error().display());
    if (auto written = file->write_all(position_text(position)); !written) return std::unexpected(written.error().display());
    if (auto moved = file->commit(path); !moved) return std::unexpected(moved.error().display());
    return {};
}

double usable_scale(double scale) noexcept { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

std::int64_t physical_length(std::uint32_t logical, double scale) noexcept {
    const double scaled = std::round(static_cast<double>(logical) * usable_scale(scale));
    // The cap comes before the cast, since converting a double beyond the integer's range is
    // undefined. For 101 at scale 1.25 the product 126.25 gives 126.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(scaled, 1e15)));
}

namespace {

// The size is worked out with this monitor's scale, and the sums are 64-bit so that p.x + w cannot
// overflow near the 32-bit limit. Touching the far edge is allowed: at scale 1, a width of 300 on
// a monitor spanning 0 to 1920 fits at x = 1620 but not at 1621.
bool fits(Position p, const MonitorArea& m, std::uint32_t width, std::uint32_t height) {
    const std::int64_t w = physical_length(width, m.scale), h = physical_length(height, m.scale);
    return p.x >= m.x && p.y >= m.y && p.x + w <= m.x + m.width && p.y + h <= m.y + m.height;
}

std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<Position> choose_position(std::optional<Position> saved, const std::vector<MonitorArea>& monitors,
                                        const std::optional<MonitorArea>& primary, std::uint32_t width,
                                        std::uint32_t height) {
    if (saved)
        for (const auto& m : monitors)
            if (fits(*saved, m, width, height)) return saved;
    const MonitorArea* target = primary ? &*primary : monitors.empty() ? nullptr : &monitors.front();
    if (!target) return std::nullopt;
    const double scale = usable_scale(target->scale);
    const std::int64_t right = physical_length(24, scale), bottom = physical_length(64, scale);
    const std::int64_t dx = target->width - physical_length(width, scale) - right;
    const std::int64_t dy = target->height - physical_length(height, scale) - bottom;
    // A 320 × 200 window on a 1920 × 1080 monitor at the origin with scale 1 gets x = 1920 − 320 −
    // 24 = 1576 and y = 1080 − 200 − 64 = 816. Where the window is too large the offset would be
    // negative; 0 starts it at the monitor's own edge instead.
    return Position{clamp_i32(target->x + std::max<std::int64_t>(dx, 0)), clamp_i32(target->y + std::max<std::int64_t>(dy, 0))};
}

bool navigation_allowed(const web::web_url::Url& start, std::string_view target) {
    auto to = web::web_url::parse(target);
    if (!to) return false;
    // has_query is compared as well because "/p" and "/p?" both have an empty query text.
    return to->scheme() == start.scheme() && to->encoded_host() == start.encoded_host() && to->port() == start.port() &&
           to->encoded_path() == start.encoded_path() && to->has_query() == start.has_query() &&
           to->encoded_query() == start.encoded_query();
}

}  // namespace velloro::shell::chrome::extension_window
