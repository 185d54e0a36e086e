/*
 * Holds the page zoom as a step of a fixed ladder, changes it on command and saves it. Set and
 * step each hand a rule to apply_zoom_update, whose pool task works out the new percent, applies
 * it to the webview, commits it to the shared controller, queues a save and answers; get only
 * reads the controller. zoom_update_lock covers a whole update, while the controller's own lock is
 * held briefly and not across the call to the main thread. Saving takes the last-saved lock before
 * the controller's.
 */
#include "chrome/zoom.hpp"

#include <functional>
#include <limits>

#include <fmt/format.h>
#include <velloro/platform/json.hpp>

#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "chrome/settings_file.hpp"

namespace velloro::shell::chrome::zoom {

namespace json = platform::json;

std::uint16_t load_percent(std::optional<std::string_view> file_text) {
    if (!file_text) return default_percent;
    auto document = json::parse(*file_text);
    if (!document || document->type != json::Type::Object) return default_percent;
    json::Record fields(*document, "struct ZoomRecord");
    const auto percent = fields.required<std::uint64_t>("percent");
    // finish() is asked before the percent is used, because a missing or mistyped field shows up
    // only there. The value is read as 64 bits, so 65636 is rejected and not cut down to 100.
    if (fields.finish() || percent > std::numeric_limits<std::uint16_t>::max()) return default_percent;
    // Values outside the ladder are not clamped to its ends: 49 and 201 both load as 100.
    if (percent < ZOOM_LADDER.front() || percent > ZOOM_LADDER.back()) return default_percent;
    std::uint16_t best = ZOOM_LADDER.front();
    std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint16_t step : ZOOM_LADDER) {
        // Subtracts the smaller from the larger, as the unsigned difference would wrap otherwise.
        // For 95, step 90 is 5 away and is then replaced by 100, also 5 away; for 85, step 80
        // stays ahead of 90.
        const std::uint64_t distance = step > percent ? step - percent : percent - step;
        // Ascending order keeps the lower of two equally near steps, unless the other one is 100.
        if (distance < best_distance || (distance == best_distance && step == default_percent)) {
            best = step;
            best_distance = distance;
        }
    }
    return best;
}

ZoomController ZoomController::load(const std::filesystem::path& data_dir) {
    const auto text = settings_file::read(data_dir / file_name);
    // The view borrows from text, which outlives the call. The revision is not stored and starts
    // at 0 with each load.
    return ZoomController{load_percent(text ? std::optional<std::string_view>(*text) : std::nullopt), 0};
}

std::expected<std::uint16_t, std::string> ZoomController::resolve_step(std::int8_t step) const {
    if (step != 1 && step != -1) return std::unexpected(fmt::format("Invalid zoom step direction: {}", static_cast<int>(step)));
    std::size_t i = 0;
    while (i < ZOOM_LADDER.size() && ZOOM_LADDER[i] != percent) ++i;
    // The percent member is public, so a value off the ladder assigned elsewhere would end the
    // process here.
    if (i == ZOOM_LADDER.size()) std::abort();  // the controller only ever holds ladder steps
    if (step == 1) return ZOOM_LADDER[std::min(i + 1, ZOOM_LADDER.size() - 1)];
    // The test for 0 keeps the unsigned index from wrapping below the first step; at 50, a step
    // down gives 50 again.
    return ZOOM_LADDER[i == 0 ? 0 : i - 1];
}

nlohmann::ordered_json zoom_state(std::uint16_t percent, std::uint64_t revision) {
    nlohmann::ordered_json j;
    j["percent"] = percent;
    j["ladder"] = ZOOM_LADDER;
    j["revision"] = revision;
    return j;
}

std::expected<void, std::string> persist(const std::filesystem::path& data_dir, std::uint16_t percent) {
    nlohmann::ordered_json record;
    // load_percent requires this same key; renaming it on one side would reset the zoom to 100 at
    // the next load.
    record["percent"] = percent;
    return settings_file::write(data_dir, file_name, json::write_compact(record) + "\n");
}

namespace {

using Rule = std::function<std::expected<std::uint16_t, std::string>(std::uint16_t current)>;

// Sets the zoom factor of `webview` on the main thread and waits for the outcome.
std::expected<void, std::string> apply_on_main(const framework::App& app, const framework::Webview& webview,
                                               double factor) {
    // Two results are nested: the outer one tells whether the call reached the main thread, the
    // inner one whether the webview took the factor. Either failure ends as plain error text.
    auto applied = app.call_on_main([&] { return webview.set_zoom(factor); });
    if (!applied) return std::unexpected(std::move(applied.error().message));
    if (!*applied) return std::unexpected(std::move(applied->error().message));
    return {};
}

void apply_zoom_update(web::command_table::Call& call, Rule rule) {
    // The task copies what it needs out of the call, since it may run after the handler has
    // returned. The rule runs inside the task and so sees the percent of that moment: two quick
    // steps up from 100 give 110 and then 125.
    auto task = [app = call.app, webview = call.webview, responder = call.responder, shell = call.shell,
                 rule = std::move(rule)] {
        // Held from the reading of the old percent to the answer. Without it, two steps could both
        // start from 100 and one would be lost.
        std::lock_guard serial(shell->zoom_update_lock);
        std::uint16_t next = 0;
        {
            auto controller = shell->zoom->lock();
            auto requested = rule(controller->percent);
            if (!requested) return responder.reject(std::move(requested.error()));
            // Nothing to change, as with a step up at 200: the webview is not touched and the
            // revision stays.
            if (*requested == controller->percent)
                return responder.resolve_ordered(zoom_state(controller->percent, controller->revision));
            next = *requested;
        }
        if (auto applied = apply_on_main(app, webview, next / 100.0); !applied)
            return responder.reject(std::move(applied.error()));
        bool changed = false;
        std::uint64_t revision = 0;
        {
            // The lock was released during the webview call, so the percent is compared again; the
            // revision moves only together with it and stops at its maximum rather than wrapping
            // to 0.
            auto controller = shell->zoom->lock();
            if (controller->percent != next) {
                controller->percent = next;
                if (controller->revision < std::numeric_limits<std::uint64_t>::max()) ++controller->revision;
                changed = true;
            }
            revision = controller->revision;
        }
        // The save runs as its own task, so the answer does not wait for the disk and a failed
        // save does not undo the zoom.
        if (changed)
            (void)app.spawn_blocking([controller = shell->zoom, saved = shell->last_saved_zoom,
                                      dir = shell->launcher->data_dir()] { persist_latest_zoom(controller, saved, dir); });
        responder.resolve_ordered(zoom_state(next, revision));
    };
    if (auto spawned = call.app.spawn_blocking(std::move(task)); !spawned) call.responder.reject(spawned.error().message);
}

}  // namespace

void window_zoom_get(web::command_table::Call& call) {
    // Held until the answer is built, so that percent and revision belong together.
    auto controller = call.shell->zoom->lock();
    call.responder.resolve_ordered(zoom_state(controller->percent, controller->revision));
}

void window_zoom_set(web::command_table::Call& call, std::uint16_t percent) {
    apply_zoom_update(call, [percent](std::uint16_t) -> std::expected<std::uint16_t, std::string> {
        // Only exact steps are accepted: 105 is an error here and is not moved to the nearest step
        // as in load_percent.
        for (const std::uint16_t step : ZOOM_LADDER)
            if (step == percent) return percent;
        return std::unexpected(fmt::format("Unsupported zoom percent: {}", percent));
    });
}

void window_zoom_step(web::command_table::Call& call, std::int8_t delta) {
    apply_zoom_update(call, [delta](std::uint16_t current) {
        // A temporary controller lends its ladder search; its revision of 0 is not used.
        return ZoomController{current, 0}.resolve_step(delta);
    });
}

}  // namespace velloro::shell::chrome::zoom

namespace velloro::shell::chrome {

void persist_latest_zoom(const zoom::SharedController& controller, const zoom::SharedLastSaved& last_saved,
                         const std::filesystem::path& data_dir) {
    // Held across the write. When several saves are queued, the first writes the newest percent
    // and the later ones find it equal and return. An empty value equals no percent, so the first
    // save does write.
    auto saved = last_saved->lock();
    const auto percent = controller->lock()->percent;
    if (*saved == percent) return;
    if (auto written = zoom::persist(data_dir, percent); !written) {
        app::diagnostics::report("could not save desktop shell zoom: {}", written.error());
        return;
    }
    *saved = percent;
}

}  // namespace velloro::shell::chrome
