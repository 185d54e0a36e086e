// events.hpp — what the page hears of a download after it started: one compact JSON object per event,
// handed to window.__velloroDispatchDownloadEvent in window "main" on the main thread. Delivery is
// best effort: an event that cannot be posted or has no window to go to is dropped.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velloro::framework {
class App;
}

namespace velloro::shell::downloads {

namespace phase {
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view failed = "failed";
}  // namespace phase

// Serialised in this key order; absent fields are left out, never written as null.
struct NativeDownloadEvent {
    std::string id{};
    std::string phase{};
    std::optional<std::string> file_name{};
    std::optional<std::uint64_t> downloaded_bytes{};
    std::optional<std::uint64_t> total_bytes{};
    std::optional<double> speed_bytes_per_sec{};
    std::optional<std::string> saved_path{};
    std::optional<std::string> error{};
    std::optional<std::uint16_t> http_status{};

    bool operator==(const NativeDownloadEvent&) const = default;
};

// Where a download's events go: the page in the program, a list in tests.
using EventSender = std::function<void(const NativeDownloadEvent&)>;

std::string to_json_text(const NativeDownloadEvent& event);
// "window.__velloroDispatchDownloadEvent?.(<json>);"
std::string dispatch_script(const NativeDownloadEvent& event);

// Posts the event to the main thread, where window "main" evaluates its script. Any thread.
void emit_download_event(const framework::App& app, const NativeDownloadEvent& event);
EventSender page_event_sender(const framework::App& app);

}  // namespace velloro::shell::downloads
