// bridge.cpp — the command bridge. The page's invoke function lives in the page's world and talks by
// DOM events to a relay in an isolated world; only the relay can reach the message handler, and it adds
// the frame's own location, which page scripts cannot change.
#include <fmt/format.h>

#include "core.hpp"

namespace velloro::framework {
namespace detail {
namespace {

// Carries a command from page script to the program's handler and its answer back to the page's
// promise. The page script numbers each call and fires an event; the relay forwards it to
// on_message, which parses it, settles which webview it came from, checks permission and calls the
// command handler with a Responder. The Responder writes to a ReplyChannel, whose answer settles
// the relay's promise, and the relay fires the reply event with the same number. install_bridge
// wires this up for one webview's content manager.
constexpr const char* world_name = "velloro-framework";
// The relay script spells this name out as messageHandlers.velloroInvoke, so the two must change
// together.
constexpr const char* handler_name = "velloroInvoke";

// The arguments travel as JSON text inside the JSON message, so the native side can measure their
// nesting before parsing them. JSON.stringify yields undefined for a value such as a function, and
// "{}" is sent then. A reply whose id is no longer pending is ignored.
constexpr const char* page_script = R"JS((function () {
  if (Object.prototype.hasOwnProperty.call(window, '__velloroInvoke')) return;
  var pending = new Map();
  var next = 1;
  document.addEventListener('velloro-framework:reply', function (event) {
    var message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (!message || typeof message !== 'object') return;
    var entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    if (message.ok) entry.resolve(message.value); else entry.reject(message.error);
  });
  Object.defineProperty(window, '__velloroInvoke', {
    value: function (command, args) {
      return new Promise(function (resolve, reject) {
        var text;
        try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e && e.message || e)); return; }
        var id = next++;
        pending.set(id, { resolve: resolve, reject: reject });
        document.dispatchEvent(new CustomEvent('velloro-framework:invoke',
          { detail: JSON.stringify({ id: id, command: String(command), args: text === undefined ? '{}' : text }) }));
      });
    },
    configurable: false, enumerable: false, writable: false
  });
  var mark = function () {
    if (document.documentElement) document.documentElement.setAttribute('data-velloro-framework', '');
  };
  if (document.documentElement) mark();
  else document.addEventListener('readystatechange', mark, { once: true });
})();)JS";

// Runs in each frame and reads the URL and top flag from its own frame, not from the request. A
// successful answer arrives as JSON text and is parsed here; an error arrives as plain text and is
// passed on as a string.
constexpr const char* relay_script = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velloroInvoke;
  if (!handler) return;
  document.addEventListener('velloro-framework:invoke', function (event) {
    var request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request !== 'object' || typeof request.id !== 'number') return;
    var answer = function (body) {
      body.id = request.id;
      document.dispatchEvent(new CustomEvent('velloro-framework:reply', { detail: JSON.stringify(body) }));
    };
    var message = JSON.stringify({ command: String(request.command), args: String(request.args),
                                   url: String(location.href), top: window === window.top });
    handler.postMessage(message).then(function (text) {
      var value = null;
      try { value = text === undefined ? null : JSON.parse(text); } catch (e) {}
      answer({ ok: true, value: value });
    }, function (error) {
      answer({ ok: false, error: error && typeof error.message === 'string' ? error.message : String(error) });
    });
  }, true);
})();)JS";

}  // namespace

// As deep as the records' reader goes. Handlers walk and show argument values recursively, so a value
// nested deeper is refused before it is built.
constexpr std::size_t max_args_depth = 128;

// Whether JSON text opens more than `limit` arrays or objects inside one another; one pass, strings
// skipped.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
    // With limit 1, "[[1]]" reaches depth 2 at the second bracket and returns true, while "[1,["
    // inside a string counts for nothing. Bracket kinds are not matched up; malformed text is left
    // to the parser.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Exactly `limit` levels still pass: with 128, the 129th open bracket is the first
            // refused.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth check above keeps a stray closing bracket from wrapping the unsigned
            // counter.
            --depth;
        }
    }
    return false;
}

// One pending reply. Answered on the main thread, once.
struct ReplyChannel {
    std::weak_ptr<AppCore> app;
    std::mutex mutex;
    WebKitScriptMessageReply* reply = nullptr;  // owned reference until answered
    JSCContext* context = nullptr;

    // Runs when the last Responder copy is gone, which covers a handler that drops its responder
    // without answering. After a real answer this call finds no reply and does nothing.
    ~ReplyChannel() {
        // An unanswered reply must still settle the page's promise.
        answer(false, "the command ended without an answer");
    }

    void answer(bool ok, std::string text) {
        WebKitScriptMessageReply* r;
        JSCContext* c;
        {
            // Taking both pointers out under the lock lets one caller win when several threads
            // answer at once; later ones see null and return. The lock is released before any
            // WebKit call.
            std::lock_guard lock(mutex);
            r = std::exchange(reply, nullptr);
            c = std::exchange(context, nullptr);
        }
        if (!r) return;
        // The references go on the main thread, with the answer; a task that never runs keeps them.
        auto settle = [r, c, ok, text = std::move(text)] {
            const RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply(r);
            const GObjectPtr<JSCContext> context(c);
            if (ok) {
                // On success the text must be JSON, since the relay parses it; on failure it is
                // the bare error message.
                GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
                webkit_script_message_reply_return_value(reply.get(), value.get());
            } else {
                webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
            }
        };
        auto core = app.lock();
        // On the main thread the reply is settled at once, without a trip through the loop.
        if (core && on_main_thread(*core)) settle();
        else if (core && !core->exiting) post_main(std::move(settle));
        // Otherwise the loop is gone and the page with it.
    }
};

namespace {

std::string current_url(const WebviewRecord& r) {
    // The URL may be read off the main thread, so it is copied out under its mutex.
    std::lock_guard lock(r.url_mutex);
    return r.url;
}

// The popup (or a popup of a popup) whose page is at `url`, if any.
std::shared_ptr<WebviewRecord> popup_of(const std::shared_ptr<WebviewRecord>& r, const std::string& url, int depth = 0) {
    // Bounds the recursion: the view's own popups are depth 0, and levels down to depth 8 are
    // searched.
    if (depth > 8) return nullptr;
    for (const auto& weak : r->popups) {
        auto p = weak.lock();
        if (!p || !p->alive) continue;
        if (current_url(*p) == url) return p;
        if (auto deeper = popup_of(p, url, depth + 1)) return deeper;
    }
    return nullptr;
}

// Each refusal returns TRUE as well, because the message has been dealt with and its outcome goes
// through the reply. The checks run in a fixed order: message shape, nesting, origin view, invoke
// option, argument type, admission, handler.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto record = static_cast<std::weak_ptr<WebviewRecord>*>(data)->lock();
    auto channel = std::make_shared<ReplyChannel>();
    // Both objects are borrowed from the signal, so references are taken to let a command answer
    // after this function has returned.
    channel->reply = webkit_script_message_reply_ref(reply);
    channel->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    if (!record) {
        channel->answer(false, "the webview is closed");
        return TRUE;
    }
    auto core = record->app.lock();
    channel->app = core;
    if (!core) return TRUE;
    Responder responder(channel);

    if (!jsc_value_is_string(value)) {
        responder.reject("invalid invoke message");
        return TRUE;
    }
    GCharPtr text(jsc_value_to_string(value));
    Invocation inv;
    try {
        auto message = nlohmann::json::parse(text.get());
        inv.command = message.at("command").get<std::string>();
        inv.context.url = message.at("url").get<std::string>();
        inv.context.is_main_frame = message.at("top").get<bool>();
        inv.args_text = message.at("args").get<std::string>();
        // Must come before the arguments are parsed, since parsing would build the deep value this
        // is meant to refuse.
        if (nested_deeper_than(inv.args_text, max_args_depth)) {
            responder.reject(fmt::format("invalid args for command `{}`: the arguments are nested too deeply", inv.command));
            return TRUE;
        }
        inv.args = nlohmann::json::parse(inv.args_text);
    } catch (const nlohmann::json::exception&) {
        responder.reject("invalid invoke message");
        return TRUE;
    }
    // Popups post to this same handler, so a top frame whose URL differs from this view's is
    // looked for among them.
    if (inv.context.is_main_frame && current_url(*record) != inv.context.url) {
        if (auto popup = popup_of(record, inv.context.url)) {
            record = popup;
        } else {
            // A top document that is not this view's page: a popup we cannot place. It gets no
            // claim to be this view's main frame.
            inv.context.is_main_frame = false;
        }
    }
    // Filled in after the popup search, so the labels name the popup when one was found.
    inv.context.window_label = record->window_label;
    inv.context.webview_label = record->label;
    if (!record->options.invoke) {
        responder.reject(fmt::format("command `{}` is not allowed from this page", inv.command));
        return TRUE;
    }
    if (!inv.args.is_object()) {
        responder.reject(fmt::format("invalid args for command `{}`: the arguments must be an object", inv.command));
        return TRUE;
    }
    // Admission is decided by window label and the URL the relay reported, with the same error
    // text as a view that has invoke turned off.
    if (!core->admission.admits(record->window_label, inv.context.url)) {
        responder.reject(fmt::format("command `{}` is not allowed from this page", inv.command));
        return TRUE;
    }
    if (!core->command_handler) {
        responder.reject(unknown_command_error(inv.command));
        return TRUE;
    }
    App app(core);
    Webview webview(record);
    bool handled = core->command_handler(app, webview, inv, responder);
    // If the handler answered and still returned false, this reject has no effect because the
    // channel is already empty.
    if (!handled) responder.reject(unknown_command_error(inv.command));
    return TRUE;
}

}  // namespace

// Both scripts start at document start in all frames. The page script goes into the page's world
// and the relay into the named one, and DOM events link them.
void install_bridge(const std::shared_ptr<WebviewRecord>& record, WebKitUserContentManager* ucm) {
    UserScriptPtr page(webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, page.get());
    UserScriptPtr relay(webkit_user_script_new_for_world(relay_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name,
                                                         nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, relay.get());
    std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    // The closure owns a heap-allocated weak pointer and deletes it when the handler is
    // disconnected, so the signal does not keep the record alive.
    g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(on_message), new std::weak_ptr<WebviewRecord>(record),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WebviewRecord>*>(data); },
                          GConnectFlags(0));
    // Registered after the signal is connected, so no message can arrive without a listener.
    // Giving the world name keeps the handler out of the page's own world.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name, world_name);
}

}  // namespace detail

// Copies of a Responder share one channel, so the first answer through any of them counts.
Responder::Responder(std::shared_ptr<detail::ReplyChannel> channel) : channel_(std::move(channel)) {}

void Responder::resolve(const nlohmann::json& value) const {
    // Compact output; invalid UTF-8 becomes the replacement character instead of making dump
    // throw.
    if (channel_) channel_->answer(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::resolve_ordered(const nlohmann::ordered_json& value) const {
    // The ordered type keeps object keys in insertion order in the text sent to the page.
    if (channel_) channel_->answer(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Responder::reject(std::string message) const {
    if (channel_) channel_->answer(false, std::move(message));
}

std::string unknown_command_error(std::string_view command) { return fmt::format("command {} not found", command); }

std::string missing_argument_error(std::string_view command, std::string_view key) {
    // For command "open" and key "path" this gives: invalid args `path` for command `open`:
    // command open missing required key path.
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

}  // namespace velloro::framework
