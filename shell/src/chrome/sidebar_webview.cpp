/*
 * Keeps a map from tab id to the label of a child webview, and looks the webview up by label for
 * each operation, so a pane that has gone shows up as a failed lookup. An operation on a tab
 * checks its arguments first, then consults the map under the mutex, then reaches the toolkit
 * through send or call_on_main. In the other direction, the handlers set by pane_options judge
 * navigations and pass addresses, titles and loading state to emit_webview_state_async, which ends
 * in emit_event and a script run in the main page. The `navigated` flag is shared by a tab's
 * record and its pane's handlers, and settles whether a first blank page is still accepted.
 */
#include "chrome/sidebar_webview.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "app/shell.hpp"
#include "web/main_window.hpp"

namespace velloro::shell::chrome::sidebar_webview {
namespace {

using framework::App;
using framework::Webview;

// A message to the main thread: it runs at once when we are there, else it is queued. Its error is
// that of a message that could not be delivered, or of the operation when it ran at once.
std::expected<void, std::string> send(const App& app, std::function<std::expected<void, framework::Error>()> op) {
    if (app.on_main_thread()) {
        if (auto done = op(); !done) return std::unexpected(std::move(done.error().message));
        return {};
    }
    // The operation's own result is dropped here, because the caller may have returned before it
    // runs. Success on this path means only that the message was queued.
    if (auto posted = app.dispatch([op = std::move(op)] { (void)op(); }); !posted)
        return std::unexpected(std::move(posted.error().message));
    return {};
}

// The guard from lock() is a temporary that lasts until the return value is made, so the URL is
// copied out under the view lock and no caller keeps holding it.
std::optional<Url> live_login_url(app::Shell& shell) { return shell.view.lock()->web_login_url; }

// For the pane's handlers, which may outlive the state.
std::optional<Url> live_login_url(const App& app) {
    // Once the state has gone, navigations are judged as if there were no login URL.
    auto shell = app.try_state<app::Shell>();
    if (!shell) return std::nullopt;
    return live_login_url(*shell);
}

// True only for an address that parses and is judged AllowWeb. Passing true for `navigated` asks
// as for a pane that is past its first page, so the exception for the blank page cannot apply.
bool allowed_web_page(const App& app, const std::string& url) {
    const auto parsed = web::web_url::parse(url);
    return parsed && classify_sidebar_navigation(*parsed, live_login_url(app), true) == SidebarNavigationDecision::AllowWeb;
}

// Converts to the toolkit's whole-number rectangle. The clamp comes before the cast because
// converting a double outside the range of int is undefined: -5 becomes 0, and 3e9 becomes
// 2147483647.
framework::Rect to_rect(const LogicalRect& r) {
    auto whole = [](double v) {
        return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<int>::max())));
    };
    return framework::Rect{{whole(r.x), whole(r.y)}, {whole(r.width), whole(r.height)}};
}

bool is_media_capture(framework::PermissionKind kind) {
    using enum framework::PermissionKind;
    return kind == Microphone || kind == Camera || kind == MicrophoneAndCamera;
}

// A pane: no bridge, no scripts, the default user agent, not focused, and the handlers that keep it on
// web pages and tell the page what it shows.
framework::WebviewOptions pane_options(const App& app, std::string label, const std::string& tab_id,
                                       std::string url, std::shared_ptr<std::atomic<bool>> navigated,
                                       framework::DataStore store) {
    framework::WebviewOptions o;
    o.label = std::move(label);
    o.url = std::move(url);
    o.invoke = false;
    o.data_store = std::move(store);
    // The handler owns a copy of `app` and a share of the flag, so it needs neither the manager
    // nor the tab's record. The login URL is read anew at each navigation, so a login that changes
    // while the pane is open counts from the next one.
    o.on_navigation = [app, navigated](Webview&, const framework::NavigationRequest& request) {
        // Frames inside a pane's page load what that page asks for.
        if (!request.is_main_frame) return framework::NavigationDecision::Allow;
        const auto url = web::web_url::parse(request.url);
        // An address that cannot be parsed cannot be judged, so it is refused.
        if (!url) return framework::NavigationDecision::Deny;
        switch (classify_sidebar_navigation(*url, live_login_url(app), navigated->load())) {
        case SidebarNavigationDecision::AllowWeb:
            // Tentative: perhaps a frame's load, which marks nothing.
            if (!request.tentative) *navigated = true;
            return framework::NavigationDecision::Allow;
        // The flag stays as it is: a blank page is not a web page, and marking it would end the
        // exception before the pane has reached one.
        case SidebarNavigationDecision::AllowInitialBlank: return framework::NavigationDecision::Allow;
        case SidebarNavigationDecision::Block: return framework::NavigationDecision::Deny;
        }
        return framework::NavigationDecision::Deny;
    };
    o.on_page_load = [app, navigated, tab_id](Webview& pane, framework::PageLoadEvent event, const std::string& url) {
        // The blank start page and addresses outside the rules are not reported and do not set the
        // flag.
        if (url == "about:blank" || !allowed_web_page(app, url)) return;
        *navigated = true;
        // Started gives `loading` = true and any other load event gives false. The title is passed
        // as none, so its key is left out.
        emit_webview_state_async(app, pane, tab_id, url, std::nullopt, event == framework::PageLoadEvent::Started);
    };
    o.on_title = [app, tab_id](Webview& pane, const std::string& title) {
        std::optional<std::string> url;
        // The title event brings no address, so the pane is asked for it. If that fails or gives
        // an empty text, the event goes out without a url key.
        if (auto shown = pane.url(); shown && !shown->empty()) url = std::move(*shown);
        // An empty optional does not equal any string, so a title without a known address passes
        // this test and is still reported.
        if (url == "about:blank") return;
        emit_webview_state_async(app, pane, tab_id, std::move(url), title, std::nullopt);
    };
    // An address that fails the check is dropped without any event.
    o.on_new_window = [app, tab_id](Webview&, const framework::NewWindowRequest& request) {
        // The page may open it as a tab of its own; no window is ever opened here.
        if (allowed_web_page(app, request.url))
            emit_event(app, SidebarBrowserEvent{.tab_id = tab_id, .kind = "openTab", .url = request.url});
        return framework::NewWindowResponse::deny();
    };
    // WebKitGTK cannot ask the user about a camera or microphone: such requests are refused.
    o.on_permission = [](Webview&, framework::PermissionKind kind) {
        // Kinds other than the three for media capture get the framework's default answer.
        return is_media_capture(kind) ? framework::PermissionDecision::Deny : framework::PermissionDecision::Default;
    };
    return o;
}

}  // namespace

unsigned system_major_version() { return identified_store_version; }

// With system_major_version as the source the test is 14 >= 14, so the identified store is chosen.
// The ephemeral one is reached only when another OsMajorVersion function gives a number below 14.
framework::DataStore pane_data_store(unsigned os_major_version) {
    if (os_major_version >= identified_store_version) return framework::DataStore::identified(store_identifier);
    return framework::DataStore::ephemeral("sidebar-browser");
}

std::shared_ptr<SidebarBrowserManager> SidebarBrowserManager::create(OsMajorVersion os) {
    return std::make_shared<SidebarBrowserManager>(std::move(os));
}

// Copies the label and the shared flag out so that callers can go on without the lock. The pane
// may go, or be replaced, right after this returns, which is why callers look the label up again
// and forget compares labels before erasing.
std::optional<SidebarBrowserManager::Found> SidebarBrowserManager::touch(std::string_view tab_id) {
    std::lock_guard lock(mutex_);
    auto it = tabs_.find(tab_id);
    if (it == tabs_.end()) return std::nullopt;
    it->second.last_used = std::chrono::steady_clock::now();
    return Found{it->second.label, it->second.navigated};
}

void SidebarBrowserManager::forget(std::string_view tab_id, const std::string& label) {
    std::lock_guard lock(mutex_);
    // A concurrent ensure may have given the tab a new pane meanwhile: that record stays.
    if (auto it = tabs_.find(tab_id); it != tabs_.end() && it->second.label == label) tabs_.erase(it);
}

std::optional<Webview> SidebarBrowserManager::live_pane(const App& app, std::string_view tab_id) {
    auto found = touch(tab_id);
    if (!found) return std::nullopt;
    auto pane = app.webview(found->label);
    if (!pane) forget(tab_id, found->label);
    return pane;
}

// Checks both arguments before it changes anything, then either reuses the live pane or creates
// one. The mutex is held only for the short map steps, so two calls for the same tab can both
// reach the creation; the map update after it settles which pane stays.
std::expected<void, std::string> SidebarBrowserManager::ensure(const App& app, app::Shell& shell,
                                                               std::string_view tab_id,
                                                               const SidebarBrowserBounds& bounds,
                                                               const std::optional<std::string>& url) {
    if (auto valid = validate_tab_id(tab_id); !valid) return valid;
    const auto login = live_login_url(shell);
    std::optional<Url> target;
    if (url) {
        auto valid = validate_sidebar_navigation_url(*url, login);
        if (!valid) return std::unexpected(std::move(valid.error()));
        target = std::move(*valid);
    }

    if (auto found = touch(tab_id)) {
        if (auto pane = app.webview(found->label)) {
            // Placing comes before loading, so an error from it returns with the pane still on its
            // old page.
            if (auto applied = apply_bounds_and_visibility(app, shell, *pane, bounds); !applied) return applied;
            if (!target) return {};
            *found->navigated = true;
            // The address is copied into the message, which may run after `target` has gone.
            return send(app, [pane = *pane, to = std::string(target->buffer())] { return pane.load_url(to); });
        }
        // The record names a pane that no longer exists; the tab gets a new one below.
        forget(tab_id, found->label);
    }

    auto main = app.window(web::main_label);
    if (!main) return std::unexpected("Main desktop window is unavailable");
    const auto rect = resolve_window_logical_rect(app, *main, shell, bounds);
    // The number is used up even if the creation fails, so labels do not repeat: the first pane is
    // sidebar-browser-1, the next attempt 2.
    const std::string label = fmt::format("{}{}", label_prefix, next_label_.fetch_add(1));
    // With a URL the flag starts true and the blank-page exception is closed from the start.
    // Without one it starts false, so that the pane's own about:blank is let through.
    auto navigated = std::make_shared<std::atomic<bool>>(target.has_value());
    auto options = pane_options(app, label, std::string(tab_id), target ? std::string(target->buffer()) : "about:blank",
                                navigated, pane_data_store(os_()));
    // A rectangle that cannot be resolved does not stop the creation: the pane starts hidden, 1 by
    // 1 at the origin, and a later set_bounds can place and show it.
    options.bounds = rect ? to_rect(*rect) : framework::Rect{{0, 0}, {1, 1}};
    const bool hidden = !rect || !bounds.visible;
    // Capturing by reference and moving `options` out work because this call waits for the result,
    // unlike send. The pane is hidden in the same main-thread step that creates it.
    auto created = app.call_on_main([&]() -> std::expected<void, framework::Error> {
        auto pane = main->add_child_webview(std::move(options));
        if (!pane) return std::unexpected(std::move(pane.error()));
        if (hidden) (void)pane->set_visible(false);
        return {};
    });
    // There are two layers of result: the outer one tells whether the call ran on the main thread,
    // the inner one whether the pane was made. Moving the inner error outward leaves one error
    // path.
    if (created && !*created) created = std::unexpected(std::move(created->error()));
    if (!created) return std::unexpected(fmt::format("Could not create sidebar Webview: {}", created.error().message));

    std::optional<TabRecord> replaced;
    std::vector<std::pair<std::string, TabRecord>> evicted;
    {
        std::lock_guard lock(mutex_);
        // try_emplace leaves an existing record in place, so the record of a concurrent ensure can
        // be moved out before this one takes its slot.
        auto [it, inserted] = tabs_.try_emplace(std::string(tab_id));
        if (!inserted) replaced = std::move(it->second);
        it->second = TabRecord{label, std::chrono::steady_clock::now(), navigated};
        // Each pass drops the tab with the earliest `last_used`, leaving out the tab being served.
        // A ninth tab makes the size 9, one pass brings it to 8, and the loop ends.
        while (tabs_.size() > max_tabs) {
            auto oldest = tabs_.end();
            for (auto i = tabs_.begin(); i != tabs_.end(); ++i)
                if (i->first != tab_id && (oldest == tabs_.end() || i->second.last_used < oldest->second.last_used))
                    oldest = i;
            // With no other tab to drop, the loop must stop here, since end() cannot be erased.
            if (oldest == tabs_.end()) break;
            evicted.emplace_back(oldest->first, std::move(oldest->second));
            tabs_.erase(oldest);
        }
    }
    // Another ensure of this tab created a pane meanwhile: only the newest stays, or the other would be
    // left on the page where nothing can reach it.
    if (replaced && replaced->label != label) close_webview_by_label(app, replaced->label);
    // Runs after the lock is released. Evicted tabs are announced because the page did not ask for
    // them to go; a replaced pane gets no event, as its tab lives on.
    for (const auto& [id, record] : evicted) {
        close_webview_by_label(app, record.label);
        emit_event(app, SidebarBrowserEvent{.tab_id = id, .kind = "closed"});
    }
    return {};
}

// Unlike ensure, this never creates a pane: an unknown tab and a pane that has gone are both
// errors.
std::expected<void, std::string> SidebarBrowserManager::navigate(const App& app, app::Shell& shell,
                                                                 std::string_view tab_id, std::string_view url) {
    if (auto valid = validate_tab_id(tab_id); !valid) return valid;
    auto target = validate_sidebar_navigation_url(url, live_login_url(shell));
    if (!target) return std::unexpected(std::move(target.error()));
    // Comes after the URL check, so a refused address does not count as a use of the tab when the
    // least recently used one is sought.
    auto found = touch(tab_id);
    if (!found) return std::unexpected("Sidebar browser tab has not been created");
    auto pane = app.webview(found->label);
    if (!pane) return std::unexpected("Sidebar browser Webview is no longer active");
    *found->navigated = true;
    auto sent = send(app, [pane = *pane, to = std::string(target->buffer())] { return pane.load_url(to); });
    if (!sent) return std::unexpected(fmt::format("Could not navigate sidebar Webview: {}", sent.error()));
    return {};
}

std::expected<void, std::string> SidebarBrowserManager::set_bounds(const App& app, app::Shell& shell,
                                                                   std::string_view tab_id,
                                                                   const SidebarBrowserBounds& bounds) {
    if (auto valid = validate_tab_id(tab_id); !valid) return valid;
    auto pane = live_pane(app, tab_id);
    // A tab without a pane is no error here, unlike in navigate: a late resize simply has no
    // effect.
    if (!pane) return {};
    return apply_bounds_and_visibility(app, shell, *pane, bounds);
}

std::expected<void, std::string> SidebarBrowserManager::nav_action(const App& app, std::string_view tab_id,
                                                                   SidebarNavAction action) {
    if (auto valid = validate_tab_id(tab_id); !valid) return valid;
    auto pane = live_pane(app, tab_id);
    if (!pane) return {};
    if (action == SidebarNavAction::Reload) {
        if (auto sent = send(app, [pane = *pane] { return pane.reload(); }); !sent)
            return std::unexpected(fmt::format("Could not reload sidebar Webview: {}", sent.error()));
        return {};
    }
    // Reload has returned above, so only Back and Forward are left and one flag tells them apart.
    const bool back = action == SidebarNavAction::Back;
    if (auto sent = send(app, [pane = *pane, back] { return back ? pane.go_back() : pane.go_forward(); }); !sent)
        return std::unexpected(fmt::format("Could not navigate sidebar history: {}", sent.error()));
    return {};
}

std::expected<void, std::string> SidebarBrowserManager::close(const App& app, std::string_view tab_id) {
    if (auto valid = validate_tab_id(tab_id); !valid) return valid;
    std::lock_guard lock(mutex_);
    // Closing only sends messages to the main thread: it cannot come back into the manager.
    if (auto it = tabs_.find(tab_id); it != tabs_.end()) {
        close_webview_by_label(app, it->second.label);
        tabs_.erase(it);
    }
    return {};
}

// Empties the map in one step under the lock and closes the panes from the local copy. A tab added
// meanwhile lands in the fresh map and is not closed here.
void SidebarBrowserManager::close_all(const App& app) {
    std::map<std::string, TabRecord, std::less<>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(tabs_);
    }
    for (const auto& [id, record] : all) close_webview_by_label(app, record.label);
}

std::optional<LogicalRect> resolve_window_logical_rect(const App& app, const framework::Window& main,
                                                       app::Shell& shell, const SidebarBrowserBounds& bounds) {
    // Scale and size are read in a single main-thread call. A missing scale stays none in the
    // metrics, while the size is then multiplied by 1; at scale 2 a content width of 1200 gives
    // 2400 physical pixels.
    auto read = app.call_on_main([&] {
        WindowMetrics m;
        const auto scale = main.scale_factor();
        if (scale) m.scale_factor = *scale;
        if (const auto size = main.content_size()) {
            // GTK gives logical pixels; the physical size is that times the scale.
            const double s = scale ? *scale : 1.0;
            m.physical_width = size->width * s;
            m.physical_height = size->height * s;
        }
        return m;
    });
    // If the main thread could not be asked there is no rectangle, and the callers then keep the
    // pane hidden.
    if (!read) return std::nullopt;
    // The zoom lock is released at the end of this statement, before the rectangle is worked out.
    read->zoom_percent = shell.zoom->lock()->percent;
    return resolve_window_logical_rect(*read, bounds);
}

std::expected<void, std::string> apply_bounds_and_visibility(const App& app, app::Shell& shell, const Webview& pane,
                                                             const SidebarBrowserBounds& bounds) {
    auto main = app.window(web::main_label);
    // Without the main window there is nothing to measure against, and that counts as success.
    if (!main) return {};
    const auto rect = resolve_window_logical_rect(app, *main, shell, bounds);
    // A failure to hide is ignored, whereas failures to move or show are reported.
    if (!bounds.visible || !rect) {
        (void)send(app, [pane] { return pane.set_visible(false); });
        return {};
    }
    // Sent before the pane is shown, so that it does not appear at its old place. If this fails,
    // the visibility is left as it was.
    if (auto moved = send(app, [pane, r = to_rect(*rect)] { return pane.set_bounds(r); }); !moved)
        return std::unexpected(fmt::format("Could not position sidebar Webview: {}", moved.error()));
    if (auto shown = send(app, [pane] { return pane.set_visible(true); }); !shown)
        return std::unexpected(fmt::format("Could not show sidebar Webview: {}", shown.error()));
    return {};
}

void close_webview_by_label(const App& app, std::string_view label) {
    auto pane = app.webview(label);
    // A pane that has already gone needs nothing, so closing the same label twice has no further
    // effect.
    if (!pane) return;
    (void)send(app, [pane = *pane] {
        (void)pane.set_visible(false);
        return pane.close();
    });
}

// The script is built on the calling thread, so the queued message carries a finished text and
// does not refer to `event`. The main webview is looked up only when the message runs, and if it
// has gone by then the event is dropped.
void emit_event(const App& app, const SidebarBrowserEvent& event) {
    (void)app.dispatch([app, script = event_script(event)] {
        if (auto main = app.webview(web::main_label)) (void)main->eval(script);
    });
}

void emit_webview_state_async(const App& app, const Webview& pane, std::string tab_id, std::optional<std::string> url,
                              std::optional<std::string> title, std::optional<bool> loading) {
    SidebarBrowserEvent event{.tab_id = std::move(tab_id), .kind = "state", .url = std::move(url),
                              .title = std::move(title), .loading = loading};
    // The lambda fills in the history flags on its own copy of the event, hence `mutable`.
    auto posted = app.dispatch([app, pane, event]() mutable {
        // A pane that has gone has no history.
        event.can_go_back = pane.can_go_back().value_or(false);
        event.can_go_forward = pane.can_go_forward().value_or(false);
        emit_event(app, event);
    });
    // The message took a copy, so `event` is still whole here. It is tried once more without the
    // two history keys.
    if (!posted) emit_event(app, event);
}

}  // namespace velloro::shell::chrome::sidebar_webview
