/*
 * Turns the platform's font family names into a clean, sorted list and answers a page command with
 * it. The command handler passes the work to a blocking task, which enumerates, normalizes and
 * settles the call through its responder.
 */
#include "chrome/system_fonts.hpp"

#include <map>
#include <string_view>

#include <velloro/platform/desktop/font_families.hpp>

#include "app/text.hpp"

namespace velloro::shell::chrome::system_fonts {
namespace {

// Tests code points rather than bytes, because bytes 0x80 to 0x9f also occur inside ordinary UTF-8
// characters: "É" is C3 89.
bool has_control_character(std::string_view piece) {
    for (const auto& cp : app::text::code_points(piece))
        if (cp.value < 0x20 || (cp.value >= 0x7f && cp.value <= 0x9f)) return true;
    return false;
}

}  // namespace

std::vector<std::string> normalize_font_families(const std::vector<std::string>& names) {
    std::map<std::string, std::string> by_key;  // std::string compares as unsigned bytes
    for (const auto& name : names) {
        std::string_view rest = name;
        // Without a comma, substr takes all that is left, so the last piece follows the same path.
        // "Arial, .Hidden,ARIAL" yields only "Arial": the second piece is hidden and the third
        // meets a key already taken.
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!has_control_character(piece)) {
                const std::string_view trimmed = app::text::trim(piece);
                if (!trimmed.empty() && !trimmed.starts_with('.'))
                    by_key.try_emplace(app::text::to_lower(trimmed), trimmed);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::vector<std::string> out;
    out.reserve(by_key.size());
    for (auto& [key, family] : by_key) out.push_back(std::move(family));
    return out;
}

std::expected<std::vector<std::string>, std::string> list_system_font_families() {
    auto names = platform::desktop::font_families::available();
    if (!names) return std::unexpected(std::string("CoreText returned no available font family list"));
    return normalize_font_families(*names);
}

void list_system_fonts(web::command_table::Call& call) {
    auto responder = call.responder;
    // The responder is captured by copy, since the task may outlive `call`.
    auto spawned = call.app.spawn_blocking([responder] {
        // An exception must not leave the task, or the page's call would go unanswered.
        try {
            auto families = list_system_font_families();
            if (!families) return responder.reject(std::move(families.error()));
            responder.resolve(*families);
        } catch (const std::exception& e) {
            responder.reject("System font enumeration task failed: " + std::string(e.what()));
        }
    });
    // The task never started, so the rejection has to come from here.
    if (!spawned) responder.reject("System font enumeration task failed: " + spawned.error().message);
}

}  // namespace velloro::shell::chrome::system_fonts
