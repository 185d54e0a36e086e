#include "chrome/extension_hit_regions.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <velloro/platform/json.hpp>

namespace velloro::shell::chrome::extension_window {
namespace json = platform::json;
using namespace std::chrono_literals;

void HitRegions::replace(std::vector<HitRegion> regions) {
    std::lock_guard lock(mutex_);
    regions_ = std::move(regions);
}

bool HitRegions::ignores(double px, double py) const {
    std::lock_guard lock(mutex_);
    if (!regions_) return false;
    for (const auto& r : *regions_)
        if (r.contains(px, py)) return false;
    return true;
}

bool click_through_supported() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (wayland && *wayland) return false;
    return !(session && std::string_view(session) == "wayland");
}

std::expected<std::vector<HitRegion>, std::string> parse_hit_regions(std::string_view command,
                                                                    std::string_view args_text) {
    const auto argument_error = [&](std::string detail) {
        return std::unexpected(framework::invalid_argument_error(command, "regions", detail));
    };
    auto args = json::parse(args_text);
    if (!args) return argument_error(std::move(args.error()));
    const json::Value* list = args->type == json::Type::Object ? args->find("regions") : nullptr;
    if (!list || list->type == json::Type::Null)
        return std::unexpected(framework::missing_argument_error(command, "regions"));
    if (list->type != json::Type::Array)
        return argument_error(json::at("invalid type: " + list->describe() + ", expected a sequence", list->end));
    std::vector<HitRegion> regions;
    for (const auto& item : list->items) {
        json::Record record(item, "struct HitRegion");
        HitRegion r;
        r.x = record.required<double>("x");
        r.y = record.required<double>("y");
        r.width = record.required<double>("width");
        r.height = record.required<double>("height");
        if (auto error = record.finish(/*deny_unknown=*/true)) return argument_error(std::move(*error));
        regions.push_back(r);
    }
    const auto in_limits = [](double v) { return std::isfinite(v) && v >= 0 && v <= max_hit_coordinate; };
    bool ok = regions.size() <= max_hit_regions;
    for (const auto& r : regions) ok = ok && in_limits(r.x) && in_limits(r.y) && in_limits(r.width) && in_limits(r.height);
    if (!ok) return std::unexpected(std::string("Invalid hit regions"));
    // Negative zero counts as 0.
    for (auto& r : regions) r.x += 0.0, r.y += 0.0, r.width += 0.0, r.height += 0.0;
    return regions;
}

WindowPoint to_window_point(double pointer_x, double pointer_y, double window_x, double window_y, double scale) noexcept {
    if (!(std::isfinite(scale) && scale > 0)) scale = 1;
    return {(pointer_x - window_x) / scale, (pointer_y - window_y) / scale};
}

bool handle_command(framework::App& app, framework::Webview&, framework::Invocation& invocation,
                    framework::Responder& responder) {
    const std::string& command = invocation.command;
    if (command == "extension_window_drag") {
        if (invocation.context.window_label != window_label) {
            responder.reject("Invalid window");
            return true;
        }
        auto posted = app.dispatch([app] {
            if (auto window = app.window(window_label)) (void)window->start_dragging();
        });
        if (!posted) responder.reject(posted.error().message);
        else responder.resolve(nullptr);
        return true;
    }
    if (command == "extension_window_hit_regions") {
        auto regions = parse_hit_regions(command, invocation.args_text);
        if (!regions) {
            responder.reject(std::move(regions.error()));
            return true;
        }
        if (invocation.context.window_label != window_label) {
            responder.reject("Invalid hit regions");
            return true;
        }
        auto& state = app.state<HitRegions>();
        if (!state.click_through_supported()) {
            responder.resolve(false);
            return true;
        }
        state.replace(std::move(*regions));
        responder.resolve(true);
        return true;
    }
    return false;
}

namespace {

struct Reading {
    framework::Point pointer;  // physical pixels
    double window_x = 0, window_y = 0;
    double scale = 1;
};

// The three readings, taken on the main thread (the framework's window calls run only there).
std::optional<Reading> read_geometry(const framework::App& app, const framework::Window& window) {
    auto promise = std::make_shared<std::promise<std::optional<Reading>>>();
    auto future = promise->get_future();
    auto posted = app.dispatch([app, window, promise] {
        auto pointer = app.cursor_position();
        auto position = window.outer_position();
        auto scale = window.scale_factor();
        if (!pointer || !position || !scale) return promise->set_value(std::nullopt);
        // The framework measures in logical pixels; the desktop's physical pixels are that times the scale.
        const double s = *scale;
        promise->set_value(Reading{{pointer->x * s, pointer->y * s}, position->x * s, position->y * s, s});
    });
    if (!posted || future.wait_for(1s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

void run_click_through_poller(framework::App app, const std::atomic<bool>& stop) {
    bool applied = false;  // the window starts taking the mouse
    while (!stop) {
        auto window = app.window(window_label);
        if (!window || !window->is_alive()) return;
        if (auto reading = read_geometry(app, *window)) {
            const auto point = to_window_point(reading->pointer.x, reading->pointer.y, reading->window_x,
                                               reading->window_y, reading->scale);
            const bool ignore = app.state<HitRegions>().ignores(point.x, point.y);
            if (ignore != applied) {
                auto posted = app.dispatch([window = *window, ignore] { (void)window.set_ignore_cursor_events(ignore); });
                if (posted) applied = ignore;
            }
        }
        std::this_thread::sleep_for(40ms);
    }
}

}  // namespace velloro::shell::chrome::extension_window
