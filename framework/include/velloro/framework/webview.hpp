// webview.hpp — one web view: what it loads, the scripts injected into it, the decisions it asks of the
// program (navigation, new windows, permissions, downloads) and the page loads it reports.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velloro/framework/drop.hpp"
#include "velloro/framework/error.hpp"
#include "velloro/framework/geometry.hpp"

namespace velloro::framework {

class App;
class Window;
class Webview;

struct UserScript {
    std::string source{};
    bool main_frame_only = true;  // injected at document start, before the page's own scripts
};

// Where cookies, storage and caches live. Views of one store share them; each store has its own
// web processes.
// Persistent stores keep their cookies on disk.
struct DataStore {
    enum class Kind { Default, Persistent, Ephemeral, Identified };
    Kind kind = Kind::Default;
    std::filesystem::path directory{};  // Persistent: holds data/ and cache/
    std::string key{};                  // Ephemeral: views naming the same key share one store
    std::array<std::uint8_t, 16> identifier{};  // Identified

    static DataStore standard() { return {}; }
    static DataStore persistent(std::filesystem::path dir) { return {Kind::Persistent, std::move(dir), {}}; }
    static DataStore ephemeral(std::string key) { return {Kind::Ephemeral, {}, std::move(key)}; }
    // A persistent store of the user's, named by 16 bytes taken as a UUID: the same store in every run
    // and whatever the data directory, in "<user data dir>/<program name>/WebsiteDataStore/<UUID>".
    static DataStore identified(std::array<std::uint8_t, 16> id) { return {Kind::Identified, {}, {}, id}; }
};

// The directory of an identified store.
std::filesystem::path identified_store_directory(const std::array<std::uint8_t, 16>& identifier);

enum class NavigationType { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

// Asked before any request is sent. WebKit's navigation actions do not name their frame. Loads the
// program started, and links and forms followed in the top document, are asked about as the main
// frame's. Other loads that get a response (http, https, the app scheme: scripted navigations, meta
// refreshes, form.submit(), redirects, frames) are asked `tentative`ly: the answer is what the main
// frame would get, and must change nothing. Refused so, the load is stopped if it turns out to be the
// main frame's document request, and then asked about again as the main frame's; a frame's load goes
// on. The main frame's response is asked about once more unless its navigation was known to be the
// main frame's. about:, data:, blob: and javascript: navigations count as frame contents unless the
// program started them: what they show is reported as a page load. Denying stops the load. The gesture
// and type are the action's; asked again after a stop or at the response, they are unknown.
struct NavigationRequest {
    std::string url{};
    bool is_main_frame = true;
    bool tentative = false;
    bool is_user_gesture = false;
    bool is_redirect = false;
    NavigationType type = NavigationType::Other;
};

enum class NavigationDecision { Allow, Deny };

// A page asks for a new window: window.open() or a link with a new-window target. A window opened by
// window.open() takes the size and position the page asked for, when it asked for them.
struct NewWindowRequest {
    std::string url{};
    bool from_window_open = false;
};

struct WindowOptions;
struct WebviewOptions;

// Answer to a new-window request: refuse it, or let the framework build a window whose webview is
// related to the requester (same data store and cookies, its own settings and no command bridge unless
// asked) and load the requested URL into it; the webview options' url and data store are not used.
// With `own_process` the webview shares the requester's data store but not its web process, so a
// crash of either leaves the other alone; window.open() then hands the page a window that closes.
// When the window cannot be built, the request is refused and `on_failure` gets the reason on the main
// thread (without one, the reason goes to standard error).
struct NewWindowResponse {
    static NewWindowResponse deny();
    static NewWindowResponse create(WindowOptions window, WebviewOptions webview,
                                    std::function<void(const Error&)> on_failure = {});
    bool allowed() const { return window != nullptr; }
    std::shared_ptr<WindowOptions> window{};
    std::shared_ptr<WebviewOptions> webview{};
    std::function<void(const Error&)> on_failure{};
    bool own_process = false;
};

// Started: the main frame committed to a new page (a refused navigation never starts).
enum class PageLoadEvent { Started, Finished };

enum class PermissionKind { Microphone, Camera, MicrophoneAndCamera, Geolocation, Notification, Clipboard, Other };

enum class PermissionDecision { Allow, Deny, Default };

// `id` names one download from its request to its end, unique in the process: two downloads of one
// URL are two downloads.
struct DownloadRequest {
    std::uint64_t id = 0;
    std::string url{};
    std::string suggested_filename{};
    std::optional<std::string> mime_type{};
};

// Requested: return a destination to accept (a plain path, never overwritten), or none to cancel.
struct DownloadDecision {
    std::optional<std::filesystem::path> destination{};
};

struct DownloadProgress {
    std::uint64_t id = 0;
    std::string url{};
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total{};
};

// The engine calls a download that ends early successful: compare `received` with `expected`, the
// response's length when its body was sent without a content coding.
struct DownloadFinished {
    std::uint64_t id = 0;
    std::string url{};
    std::optional<std::filesystem::path> destination{};
    bool success = false;
    std::optional<std::string> error{};
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected{};
};

struct DownloadHandlers {
    std::function<DownloadDecision(Webview&, const DownloadRequest&)> requested{};
    std::function<void(Webview&, const DownloadProgress&)> progress{};
    std::function<void(Webview&, const DownloadFinished&)> finished{};
};

enum class TerminationReason { Crashed, ExceededMemoryLimit, TerminatedByApi };

struct WebviewOptions {
    std::string label{};  // the window's label for its main webview
    std::string url = "about:blank";
    std::optional<std::string> user_agent{};
    double zoom = 1.0;
    bool javascript = true;
    bool drag_drop = true;      // drops onto the webview (off: it accepts none)
    bool invoke = true;         // install the command bridge
    bool window_open = true;    // window.open() may open windows (it always asks the new-window handler)
    bool devtools = false;
    bool transparent = false;   // no background of its own: the page's transparent parts show the window's
    std::vector<UserScript> scripts{};
    DataStore data_store{};
    std::optional<Rect> bounds{};  // child webviews: the rectangle inside the window's content

    std::function<NavigationDecision(Webview&, const NavigationRequest&)> on_navigation{};
    std::function<NewWindowResponse(Webview&, const NewWindowRequest&)> on_new_window{};
    std::function<void(Webview&, PageLoadEvent, const std::string& url)> on_page_load{};
    // The document title changed (empty when the page has none).
    std::function<void(Webview&, const std::string& title)> on_title{};
    std::function<PermissionDecision(Webview&, PermissionKind)> on_permission{};
    DownloadHandlers downloads{};
};

namespace detail {
struct WebviewRecord;
}

// A handle to a webview. Copies refer to the same webview; it stays valid (and its calls fail) after
// the webview is gone. Calls that touch the toolkit must run on the main thread; `url()` and the
// label are readable from any thread.
class Webview {
public:
    explicit Webview(std::shared_ptr<detail::WebviewRecord> record) : record_(std::move(record)) {}

    const std::string& label() const;
    const std::string& window_label() const;
    bool is_alive() const;

    // The URL the webview currently shows, kept current from the toolkit's notifications.
    std::expected<std::string, Error> url() const;

    std::expected<void, Error> load_url(const std::string& url) const;
    std::expected<void, Error> reload() const;
    // The session history; the navigations are asked about like any other.
    std::expected<bool, Error> can_go_back() const;
    std::expected<bool, Error> can_go_forward() const;
    std::expected<void, Error> go_back() const;
    std::expected<void, Error> go_forward() const;
    // Fire and forget; main thread only.
    std::expected<void, Error> eval(const std::string& script) const;
    std::expected<void, Error> set_zoom(double factor) const;
    std::expected<double, Error> zoom() const;
    std::expected<void, Error> set_user_agent(const std::string& user_agent) const;
    std::expected<std::string, Error> user_agent() const;
    std::expected<void, Error> set_bounds(const Rect& bounds) const;  // child webviews only
    std::expected<void, Error> set_visible(bool visible) const;
    std::expected<void, Error> focus() const;
    // Closes a child webview; a window's main webview closes with its window.
    std::expected<void, Error> close() const;
    std::expected<void, Error> terminate_web_process() const;
    std::expected<void, Error> clear_browsing_data() const;
    // The WebKitWebView, for the program's native bridges (a GTK widget).
    std::expected<void*, Error> native_handle() const;

    // Drops onto this webview pass through `handlers` first; once per webview, main thread only.
    std::expected<void, Error> set_drop_handlers(DropHandlers handlers) const;
    // A held drop: the webview performs it, with `uris` in place of the drag's URIs when given, and
    // the drag ends. Main thread only.
    std::expected<void, Error> perform_held_drop(DragId drag, std::optional<std::vector<std::string>> uris) const;
    // A held drop ends without a drop: the webview hears the drag leave and the drag ends refused.
    std::expected<void, Error> cancel_held_drop(DragId drag) const;
    // More of a drag's data, of a type it offers, while the drag lasts: `done` gets the bytes, or
    // nothing when the drag cannot give them within a few seconds; on the main thread, exactly once.
    std::expected<void, Error> request_drag_data(DragId drag, const std::string& target,
                                                 std::function<void(std::optional<std::string>)> done) const;

    const std::shared_ptr<detail::WebviewRecord>& record() const { return record_; }

private:
    std::shared_ptr<detail::WebviewRecord> record_{};
};

// A message of the webview engine's own translations (WebKitGTK's gettext domain) in the user's
// language; the message itself when the engine has no translation of it.
std::string webview_engine_text(const std::string& message);

}  // namespace velloro::framework
