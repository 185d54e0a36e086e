// web_service.hpp — is the product's Web service live? It announces itself in web-service-ready.json in the
// data directory; a record counts only while its processes are the recorded ones and its loopback port
// accepts connections. Also the wait for the service after asking the launcher to start it, and the watch
// that reports every change of its availability.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "app/channel.hpp"
#include "web/launcher.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::web::web_service {

inline constexpr std::string_view web_ready_file = "web-service-ready.json";
// The record is a few hundred bytes; more than this is not the Web service's record.
inline constexpr std::size_t max_record_bytes = 16 * 1024;

// The part of the record that the desktop program reads; other keys are ignored.
struct WebRecord {
    std::uint32_t pid = 0;                // the service's supervising process
    std::uint64_t started_at_micros = 0;  // its start time
    std::uint32_t web_pid = 0;            // the process that serves the page; a child of `pid`
    std::string login_url;                // carries the page's access token

    static std::expected<WebRecord, std::string> from_json(std::string_view text);
};

// How long the watch and the wait take; the defaults are the product's, tests pass short ones.
struct WatchTiming {
    std::chrono::milliseconds readiness_deadline{45'000};
    std::chrono::milliseconds poll_waiting{600};
    std::chrono::milliseconds poll_live{8'000};
    std::chrono::milliseconds probe_timeout{200};
};

// A live Web service. The login URL holds the token: only window "main" and loopback requests get it;
// everything shown elsewhere uses display_url.
struct WebReady {
    navigation::Url login_url;
    std::uint64_t started_at_micros = 0;
    std::uint32_t pid = 0;
    std::uint32_t web_pid = 0;

    // The live service, or the status text that says why there is none.
    static std::expected<WebReady, std::string> read_live(const std::filesystem::path& data_dir,
                                                          std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(200));
    // The login URL without query, fragment and trailing "/": "http://127.0.0.1:5173".
    std::string display_url() const;
    // The same service: the same login URL text and the same three numbers.
    bool operator==(const WebReady& other) const;
};

// Asks the launcher to start the service unless it is live, then waits for it until the deadline.
std::expected<WebReady, std::string> ensure_web_ready(launcher::Launcher& launcher, const WatchTiming& timing = {});

// The message that lets the watch start the Web service; requests still pending merge into one.
struct WebStart {};
using WebStartReceiver = app::channel::Receiver<WebStart>;

// What the watch reports.
namespace web_event {
struct Reconnecting {};  // a live service is gone or replaced; a new deadline runs
struct Failed {          // the launcher failed, or the deadline passed
    std::string message;
};
struct Ready {  // a live service was found
    WebReady service;
};
}  // namespace web_event
using WebEvent = std::variant<web_event::Reconnecting, web_event::Failed, web_event::Ready>;

// The watch: waits for the first start request, then starts the service on every request and reports each
// change of its availability through `report` (called on the watch's thread). While no service is live, a
// write of the readiness record ends the wait between two polls at once. Returns when every sender is gone
// or the launcher is quitting.
void watch(launcher::Launcher& launcher, WebStartReceiver& web_start, const std::function<void(WebEvent)>& report,
           const WatchTiming& timing = {});

// Runs `watch` on the thread "web-service-watch"; the error is the system's text.
std::expected<std::thread, std::string> spawn_watch(std::shared_ptr<launcher::Launcher> launcher,
                                                    WebStartReceiver web_start,
                                                    std::function<void(WebEvent)> report, WatchTiming timing = {});

}  // namespace velloro::shell::web::web_service
