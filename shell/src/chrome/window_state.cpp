/*
 * Keeps a record of the main window's frame and flags in memory and on disk. Window changes enter
 * through capture, which updates pending_ and starts at most one delayed writer; that writer
 * sleeps until the changes have paused and then calls flush, which compares with saved_ and writes
 * the JSON text made by format. On the way back, load reads the file through parse and restore
 * puts the record on a window. Where both locks are needed, saved_ is taken before pending_, and
 * pending_ is never held during a sleep or a file write.
 */
#include "chrome/window_state.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <velloro/platform/json.hpp>

#include "app/diagnostics.hpp"
#include "chrome/settings_file.hpp"

namespace velloro::shell::chrome::window_state {

namespace json = platform::json;

std::optional<WindowState> parse(std::string_view text) {
    auto document = json::parse(text);
    if (!document || document->type != json::Type::Object) return std::nullopt;
    // A flag may be missing, but not null.
    for (const char* flag : {"maximized", "fullscreen"})
        if (const auto* v = document->find(flag); v && v->type == json::Type::Null) return std::nullopt;
    json::Record fields(*document, "struct WindowState");
    WindowState state;
    state.x = fields.optional<std::int32_t>("x");
    state.y = fields.optional<std::int32_t>("y");
    state.width = fields.optional<std::uint32_t>("width");
    state.height = fields.optional<std::uint32_t>("height");
    state.maximized = fields.optional<bool>("maximized").value_or(false);
    state.fullscreen = fields.optional<bool>("fullscreen").value_or(false);
    // The result of finish() decides over the record as a whole, so one bad field discards the
    // good ones too and no half-filled state leaves here.
    if (fields.finish()) return std::nullopt;
    return state;
}

std::string format(const WindowState& state) {
    nlohmann::ordered_json j;
    // An absent value is written as null and not left out, which parse reads back as absent, so a
    // record survives the round trip unchanged.
    auto put = [&](const char* key, const auto& value) {
        if (value) j[key] = *value;
        else j[key] = nullptr;
    };
    put("x", state.x);
    put("y", state.y);
    put("width", state.width);
    put("height", state.height);
    j["maximized"] = state.maximized;
    j["fullscreen"] = state.fullscreen;
    return json::write_compact(j);
}

namespace {

// The checks take 64-bit values so that signed coordinates and unsigned sizes compare without a
// change of sign: a width of -5 fails here and does not turn into a huge unsigned number.
bool position_ok(std::int64_t v) { return v >= -position_limit && v <= position_limit; }
bool width_ok(std::int64_t v) { return v >= min_width && v <= max_size; }
bool height_ok(std::int64_t v) { return v >= min_height && v <= max_size; }

// The sum is made in 64 bits and then capped: a start of 2147483000 with a length of 1920 ends at
// 2147483647 and does not wrap to a negative edge.
std::int64_t saturated_edge(std::int64_t start, std::int64_t length) {
    return std::min<std::int64_t>(start + length, std::numeric_limits<std::int32_t>::max());
}

// Needs all four frame values, since it dereferences them unchecked. Edges that merely touch do
// not count: a frame at x -800 with width 800 ends at 0 and misses a monitor that starts at 0.
bool overlaps(const WindowState& s, const PhysicalRect& m) {
    const std::int64_t x = *s.x, y = *s.y;
    return x < saturated_edge(m.x, m.width) && m.x < x + *s.width && y < saturated_edge(m.y, m.height) &&
           m.y < y + *s.height;
}

// Rounds halves away from zero (100.5 gives 101, -100.5 gives -101) and clamps to the 32-bit
// range. The negated comparisons also catch NaN, which fails every comparison and so yields the
// minimum; casting it to an integer would be undefined.
std::int32_t scaled(double value) {
    const double rounded = std::round(value);
    if (!(rounded > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (!(rounded < std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

}  // namespace

bool frame_in_range(const WindowState& s) {
    return s.x && s.y && s.width && s.height && position_ok(*s.x) && position_ok(*s.y) && width_ok(*s.width) &&
           height_ok(*s.height);
}

// The origin may be negative, but a size below zero becomes 0 before the cast, which would
// otherwise turn -5 into 4294967291.
PhysicalRect physical(const framework::Rect& logical, double scale) {
    return PhysicalRect{scaled(logical.position.x * scale), scaled(logical.position.y * scale),
                        static_cast<std::uint32_t>(std::max(0, scaled(logical.size.width * scale))),
                        static_cast<std::uint32_t>(std::max(0, scaled(logical.size.height * scale)))};
}

std::optional<std::pair<std::int32_t, std::int32_t>> restore_position(const WindowState& state,
                                                                      const std::optional<PhysicalRect>& primary,
                                                                      const std::vector<PhysicalRect>& monitors) {
    // The primary may occur again in the list; that only repeats a test with the same outcome.
    std::vector<PhysicalRect> order;
    if (primary) order.push_back(*primary);
    order.insert(order.end(), monitors.begin(), monitors.end());
    if (order.empty()) return std::nullopt;
    for (const auto& m : order)
        if (overlaps(state, m)) return std::pair{*state.x, *state.y};
    // A frame at 3000,200 with a single 1920x1080 monitor at 0,0 overlaps nothing, because 3000 is
    // not below 1920, and so moves to 0,0.
    return std::pair{order.front().x, order.front().y};
}

std::shared_ptr<Store> Store::load(const std::filesystem::path& data_dir) {
    auto store = std::make_shared<Store>();
    store->dir_ = data_dir;
    const auto text = settings_file::read(data_dir / file_name);
    const WindowState loaded = text ? parse(*text).value_or(WindowState{}) : WindowState{};
    // Both copies start out equal, so a flush before any change writes nothing, even when the file
    // was missing.
    store->pending_.lock()->current = loaded;
    *store->saved_.lock() = loaded;
    return store;
}

WindowState Store::current() { return pending_.lock()->current; }

void Store::capture(const framework::App& app, const framework::Window& window) {
    if (!capture_enabled_) return;
    // A query that fails is treated like a minimised window: the record stays as it is.
    const auto minimized = window.is_minimized();
    if (!minimized || *minimized) return;  // a minimised window is never recorded
    const auto fullscreen = window.is_fullscreen();
    const auto maximized = window.is_maximized();
    if (!fullscreen || !maximized) return;
    // Starting from the recorded state lets the branch for a filled screen change the flags and
    // keep the old frame.
    WindowState next = current();
    if (!*maximized && !*fullscreen) {
        const auto position = window.outer_position();
        const auto size = window.inner_size();
        if (!position || !size) return;
        const double scale = window.scale_factor().value_or(1.0);
        // The window reports logical units and the record holds physical pixels: 100.5 at scale
        // 1.5 is 150.75 and is stored as 151.
        const std::int64_t x = scaled(position->x * scale), y = scaled(position->y * scale);
        const std::int64_t width = scaled(size->width * scale), height = scaled(size->height * scale);
        // One value out of range drops the whole capture, the cleared flags included.
        if (!position_ok(x) || !position_ok(y) || !width_ok(width) || !height_ok(height)) return;
        next = WindowState{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                           static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), false, false};
    } else {
        // The normal frame stays what it was before the window filled the screen.
        next.maximized = *maximized;
        next.fullscreen = *fullscreen;
    }
    bool start_writer = false;
    {
        auto pending = pending_.lock();
        if (next == pending->current) return;
        pending->current = next;
        // A deadline that is already set means a writer is waiting, so this change only moves it.
        // Changes at 0, 100 and 200 ms share one writer, which writes at about 500 ms. This must
        // be read before the next line sets the deadline.
        start_writer = !pending->deadline;
        pending->deadline = std::chrono::steady_clock::now() + write_delay;
    }
    if (!start_writer) return;
    // The captured shared pointer keeps the store alive while the writer sleeps.
    if (!app.spawn_blocking([self = shared_from_this()] { self->write_when_due(); }))
        pending_.lock()->deadline.reset();  // the next change tries again; close and exit flush anyway
}

void Store::write_when_due() {
    for (;;) {
        std::chrono::steady_clock::time_point due;
        {
            auto pending = pending_.lock();
            if (!pending->deadline) return;
            due = *pending->deadline;
            // Test and reset happen under one lock. A capture that comes later finds no deadline
            // and starts a new writer, so its change is not lost.
            if (std::chrono::steady_clock::now() >= due) {
                pending->deadline.reset();
                break;
            }
        }
        std::this_thread::sleep_until(due);
    }
    // The break has released pending_ by now; flush takes saved_ first and then pending_.
    flush();
}

void Store::flush() {
    // Taken before the state is read, so that of two concurrent flushes the second sees the newest
    // state and cannot overwrite it with an older one. A failed write leaves saved_ alone, and the
    // next flush tries again.
    auto saved = saved_.lock();
    const WindowState state = current();
    if (state == *saved) return;
    if (auto written = settings_file::write(dir_, file_name, format(state)); !written) {
        app::diagnostics::report("could not save main window state: {}", written.error());
        return;
    }
    *saved = state;
}

void Store::restore(const framework::Window& window) {
    const WindowState state = current();
    // An unusable frame is skipped as a whole, but the flags below still apply.
    if (frame_in_range(state)) {
        const double scale = window.scale_factor().value_or(1.0);
        auto to_physical = [](const std::optional<framework::Monitor>& m) -> std::optional<PhysicalRect> {
            if (!m) return std::nullopt;
            return physical(m->frame, m->scale_factor);
        };
        std::optional<PhysicalRect> primary;
        if (auto p = window.primary_monitor()) primary = to_physical(*p);
        std::vector<PhysicalRect> monitors;
        if (auto all = window.available_monitors())
            for (const auto& m : *all) monitors.push_back(physical(m.frame, m.scale_factor));
        // Overlap is tested in physical pixels, while the window takes logical units, hence the
        // division: 1200 pixels at scale 1.5 become 800.
        if (auto at = restore_position(state, primary, monitors))
            (void)window.set_position({scaled(at->first / scale), scaled(at->second / scale)});
        (void)window.set_size({scaled(*state.width / scale), scaled(*state.height / scale)});
    }
    // Full screen wins when both flags are set.
    if (state.fullscreen) (void)window.set_fullscreen(true);
    else if (state.maximized) (void)window.maximize();
}

}  // namespace velloro::shell::chrome::window_state
