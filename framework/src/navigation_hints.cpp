// navigation_hints.cpp — WebKit's navigation actions do not say which frame they navigate. A script in
// an isolated world of the top document reports the links and forms it is about to follow there; its
// message reaches us before the navigation action does (one ordered channel from the web process), so a
// matching action is known to be the main frame's and can be decided before any request is sent.
#include "core.hpp"

namespace velloro::framework::detail {
namespace {

// The isolated world hides the handler from the page's own scripts. Script and handler must both
// be registered under this name, or the script finds no handler and returns at once.
constexpr const char* hint_world = "velloro-framework";
// hint_script spells this name out as well, so the two must change together.
constexpr const char* hint_handler = "velloroNavigation";
// Microseconds, the unit of g_get_monotonic_time. A hint may go unused, for instance when the page
// cancels the click, and must not match a later navigation to the same URL.
constexpr gint64 hint_lifetime_us = 2'000'000;

// Both listeners run in the capture phase and report only targets that stay in the top frame. For
// a GET form the fields replace the action's query, as in the real request: action "/find?x=1"
// with field q=cat is reported as "/find?q=cat", made absolute.
constexpr const char* hint_script = R"JS((function () {
  if (window !== window.top) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velloroNavigation;
  if (!handler) return;
  var own = function (target) {
    var t = (target || '').toLowerCase();
    return t === '' || t === '_self' || t === '_top' || t === '_parent';
  };
  var baseTarget = function () {
    var base = document.querySelector('base[target]');
    return base ? base.getAttribute('target') : '';
  };
  var origin = function (event) {
    var path = event.composedPath ? event.composedPath() : [];
    return path.length ? path[0] : event.target;
  };
  document.addEventListener('click', function (event) {
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    var node = origin(event);
    var link = node && node.closest ? node.closest('a[href], area[href]') : null;
    if (!link || link.hasAttribute('download')) return;
    var target = link.hasAttribute('target') ? link.getAttribute('target') : baseTarget();
    if (own(target)) handler.postMessage(String(link.href));
  }, true);
  document.addEventListener('submit', function (event) {
    var form = event.target, submitter = event.submitter;
    if (!form || form.tagName !== 'FORM') return;
    var attr = function (name, formName) {
      return submitter && submitter.hasAttribute(formName) ? submitter.getAttribute(formName)
           : form.hasAttribute(name) ? form.getAttribute(name) : null;
    };
    var target = attr('target', 'formtarget');
    if (!own(target === null ? baseTarget() : target)) return;
    var action = new URL(attr('action', 'formaction') || document.baseURI, document.baseURI);
    if ((attr('method', 'formmethod') || 'get').toLowerCase() === 'get') {
      var data = new FormData(form, submitter || undefined);
      action.search = new URLSearchParams(data).toString();
    }
    handler.postMessage(String(action.href));
  }, true);
})();)JS";

gboolean on_hint(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto record = static_cast<std::weak_ptr<WebviewRecord>*>(data)->lock();
    if (record && jsc_value_is_string(value)) {
        GCharPtr url(jsc_value_to_string(value));
        gint64 now = g_get_monotonic_time();
        std::erase_if(record->main_frame_hints, [&](const auto& h) { return now - h.second > hint_lifetime_us; });
        // When 16 fresh hints are waiting, a new one is dropped rather than pushing out an older
        // one.
        if (record->main_frame_hints.size() < 16) record->main_frame_hints.emplace_back(url.get(), now);
    }
    // The script's postMessage returned a promise; this settles it, even when the record is gone
    // or the value was no string.
    GObjectPtr<JSCValue> undefined(jsc_value_new_undefined(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, undefined.get());
    return TRUE;
}

}  // namespace

void install_navigation_hints(const std::shared_ptr<WebviewRecord>& record, WebKitUserContentManager* ucm) {
    UserScriptPtr script(webkit_user_script_new_for_world(hint_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, hint_world,
                                                          nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, script.get());
    std::string signal = std::string("script-message-with-reply-received::") + hint_handler;
    // The closure owns a weak pointer, so the content manager does not keep the record alive.
    g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(on_hint), new std::weak_ptr<WebviewRecord>(record),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WebviewRecord>*>(data); },
                          GConnectFlags(0));
    // Registered after the signal is connected, so that no message arrives without a listener.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, hint_handler, hint_world);
}

// Each hint answers for one navigation. Two clicks on one link leave two entries, and each call
// removes one; the strings must match exactly.
bool take_main_frame_hint(WebviewRecord& record, const std::string& url) {
    gint64 now = g_get_monotonic_time();
    for (auto it = record.main_frame_hints.begin(); it != record.main_frame_hints.end(); ++it) {
        // Age is tested again because old hints are purged only when a new one arrives.
        if (it->first == url && now - it->second <= hint_lifetime_us) {
            record.main_frame_hints.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace velloro::framework::detail
