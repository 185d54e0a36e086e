/*
 * Serialises a download event, wraps it in a script call and posts that to the main thread for the
 * page to run.
 */
#include "downloads/events.hpp"

#include <nlohmann/json.hpp>
#include <velloro/framework/app.hpp>
#include <velloro/framework/webview.hpp>

namespace velloro::shell::downloads {

std::string to_json_text(const NativeDownloadEvent& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["phase"] = e.phase;
    if (e.file_name) j["fileName"] = *e.file_name;
    if (e.downloaded_bytes) j["downloadedBytes"] = *e.downloaded_bytes;
    if (e.total_bytes) j["totalBytes"] = *e.total_bytes;
    if (e.speed_bytes_per_sec) j["speedBytesPerSec"] = *e.speed_bytes_per_sec;
    if (e.saved_path) j["savedPath"] = *e.saved_path;
    if (e.error) j["error"] = *e.error;
    if (e.http_status) j["httpStatus"] = *e.http_status;
    // Indent -1 gives compact output. The replace handler puts U+FFFD where a file name or error
    // text is not valid UTF-8; the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dispatch_script(const NativeDownloadEvent& event) {
    // The optional call does nothing while the page has not defined the function.
    return "window.__velloroDispatchDownloadEvent?.(" + to_json_text(event) + ");";
}

void emit_download_event(const framework::App& app, const NativeDownloadEvent& event) {
    (void)app.dispatch([app, script = dispatch_script(event)] {
        if (auto main = app.webview("main")) (void)main->eval(script);
    });
}

EventSender page_event_sender(const framework::App& app) {
    return [app](const NativeDownloadEvent& event) { emit_download_event(app, event); };
}

}  // namespace velloro::shell::downloads
