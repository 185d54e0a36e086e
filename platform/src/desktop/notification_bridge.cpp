/*
 * Shows notifications through the desktop's D-Bus notification service and reports clicks on them,
 * behind a C interface. The exported functions post their work to the Bridge thread, which sends
 * the method calls and runs the reply handlers. Showing takes two calls: GetCapabilities, then
 * Notify, whose reply gives the id under which session and room are remembered. ActionInvoked
 * looks that id up and runs the installed click callback; NotificationClosed drops it. The
 * connection and the remembered notifications belong to the Bridge thread, while a mutex guards
 * the click callback. Callers' callbacks run on the Bridge thread too.
 */
#include "velloro/platform/desktop/notification_bridge.hpp"

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::platform::desktop::notification_bridge {
namespace {

constexpr char service[] = "org.freedesktop.Notifications";
constexpr char object_path[] = "/org/freedesktop/Notifications";
constexpr char interface_name[] = "org.freedesktop.Notifications";
constexpr char application_name[] = "Velloro";
// Servers that keep notifications for ever and never report them closed must not make us remember
// every one of them.
constexpr std::size_t remembered_limit = 512;

struct GErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using Reply = std::function<void(GDBusMessage* reply, const GError* error)>;

// D-Bus strings have to be valid UTF-8, so callers' text goes through utf8_lossy before it reaches
// a GVariant. Null counts as empty.
std::string text_of(const char* c) { return c ? utf8_lossy(c) : std::string(); }

// The remote error's name, or "" for a local error.
std::string remote_name(const GError* error) {
    if (!error || !g_dbus_error_is_remote_error(error)) return {};
    char* name = g_dbus_error_get_remote_error(error);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// No server on the bus, or no bus at all.
bool no_server(const GError* error) {
    const auto name = remote_name(error);
    // A null error counts as no server, because call() passes null for both reply and error when
    // it has no connection. Testing it first also keeps the later error-> accesses valid.
    return !error || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           name == "org.freedesktop.DBus.Error.NameHasNoOwner" || (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) ||
           (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_CONNECTED);
}

// False for null and for local errors, whose remote name is empty.
bool access_denied(const GError* error) { return remote_name(error) == "org.freedesktop.DBus.Error.AccessDenied"; }

// The error's own message, without GDBus's "GDBus.Error:name: " prefix.
std::string message_of(const GError* error) {
    if (!error) return "notification service unavailable";
    // Stripping rewrites the message in place, so it is done on a copy and the caller's error
    // stays as it was.
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message ? copy->message : "";
}

// What leads from a click back to its session and room. Ids are given out by one server and can
// come again from the next, so its unique name is kept too.
struct Delivered {
    std::string server;  // unique bus name of the server that delivered it
    std::string session_id;
    std::string room_id;
};

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
               gpointer data);

// One thread with its own main context owns the bus connection: every call starts there, so its
// reply and the server's signals are handled there, whatever thread asked.
class Bridge {
public:
    static Bridge& get() {
        // Lives as long as the process, like the thread that serves it.
        static Bridge* bridge = new Bridge();
        return *bridge;
    }

    void post(std::function<void()> task) {
        // GLib carries a single pointer, so the task moves to the heap and the destroy function
        // deletes it after its one run. From another thread the task is queued; on the Bridge
        // thread, which owns the context, it runs before post() returns.
        auto* boxed = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // Bridge thread: the connection, made again once the old one closed.
    GDBusConnection* connection() {
        if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return bus_.get();
        if (bus_) {
            // The subscriptions belong to the old connection, so they are removed while its
            // reference is still held.
            for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
            bus_.reset();
        }
        // Blocks the Bridge thread until the bus is reached or fails. After a failure bus_ stays
        // empty, so the next call tries again.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return nullptr;
        // A session bus that goes away must not end the program.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // bus_ takes over the reference. The subscriptions below deliver to the main context that
        // is this thread's default, which is why connection() has to run on the Bridge thread.
        bus_.reset(bus);
        // Every sender is heard; on_signal keeps only the server that delivered the notification.
        for (std::size_t i = 0; const char* member : {"ActionInvoked", "NotificationClosed"})
            subscriptions_[i++] = g_dbus_connection_signal_subscribe(bus, nullptr, interface_name, member, object_path,
                                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                                                     nullptr, nullptr);
        return bus;
    }

    // Bridge thread: one method call of the server; `done` gets the reply or the error.
    void call(const char* method, GVariant* parameters, Reply done) {
        GDBusConnection* bus = connection();
        if (!bus) {
            // No message takes `parameters` on this path, so a floating value is sunk and released
            // here: the caller hands it over in either case.
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            // Here `done` runs before call() returns; with a connection it runs later, from the
            // main loop.
            done(nullptr, nullptr);
            return;
        }
        GObjectPtr<GDBusMessage> message(g_dbus_message_new_method_call(service, object_path, interface_name, method));
        if (parameters) g_dbus_message_set_body(message.get(), parameters);
        // The timeout of -1 selects GLib's default, so a server that never answers still ends in
        // an error for `done`.
        g_dbus_connection_send_message_with_reply(
            bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes ownership of the heap copy made below, which is deleted after this one
                // run.
                std::unique_ptr<Reply> done(static_cast<Reply*>(data));
                GError* raw = nullptr;
                GObjectPtr<GDBusMessage> reply(
                    g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
                ErrorPtr error(raw);
                // An error sent by the server arrives as an ordinary message, not as a failed
                // send. Turning it into a GError lets handlers test `reply` alone.
                if (reply && !error) {
                    GError* remote = nullptr;
                    if (g_dbus_message_to_gerror(reply.get(), &remote)) error.reset(remote);
                }
                (*done)(error ? nullptr : reply.get(), error.get());
            },
            new Reply(std::move(done)));
    }

    // Bridge thread.
    void remember(std::uint32_t id, Delivered delivered) {
        // order_ holds the ids of delivered_ once each, oldest first. An id that comes again gets
        // new details but keeps its place.
        if (!delivered_.contains(id)) order_.push_back(id);
        delivered_[id] = std::move(delivered);
        // With 512 ids held, a new one makes 513 and the oldest goes; a later click on that one
        // finds nothing.
        while (order_.size() > remembered_limit) {
            delivered_.erase(order_.front());
            order_.pop_front();
        }
    }
    // Bridge thread: the notification `id` if `sender` delivered it.
    const Delivered* find(std::uint32_t id, const char* sender) const {
        const auto it = delivered_.find(id);
        // The id alone is not enough: a restarted server has another unique name and may use the
        // same numbers again. The pointer returned lasts until the entry is erased.
        if (it == delivered_.end() || !sender || it->second.server != sender) return nullptr;
        return &it->second;
    }
    void forget(std::uint32_t id) {
        // Both containers must hold the same ids, so order_ is searched only when the map had the
        // entry.
        if (delivered_.erase(id)) std::erase(order_, id);
    }

    void set_click(velloro_notification_click_callback callback) {
        std::lock_guard lock(click_mutex_);
        click_ = callback;
    }
    velloro_notification_click_callback click() {
        // Hands out a copy, so the callback later runs without the mutex held and may itself
        // install another one.
        std::lock_guard lock(click_mutex_);
        return click_;
    }

private:
    Bridge() : context_(g_main_context_new()) {
        std::thread([context = context_] {
            // Replies and signals go to the default context of the thread that started the call,
            // so this must come before the loop runs its first task. Tasks posted earlier wait in
            // the context.
            g_main_context_push_thread_default(context);
            GMainLoop* loop = g_main_loop_new(context, FALSE);
            g_main_loop_run(loop);
        }).detach();
    }

    GMainContext* context_;
    GObjectPtr<GDBusConnection> bus_;
    // One id for each of the two signal names in connection(); a third name there needs a larger
    // array.
    guint subscriptions_[2]{};
    std::map<std::uint32_t, Delivered> delivered_;
    std::deque<std::uint32_t> order_;
    std::mutex click_mutex_;
    velloro_notification_click_callback click_ = nullptr;
};

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
               gpointer) {
    auto& bridge = Bridge::get();
    // The type is checked before unpacking, because g_variant_get requires a value that fits its
    // format string.
    if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        // The & borrows the action text from `parameters`, so there is nothing to free.
        g_variant_get(parameters, "(u&s)", &id, &action);
        const Delivered* delivered = bridge.find(id, sender);
        // Signals about other programs' notifications end here, as do other action names. The
        // entry is kept after a click, until it is reported closed or pushed out by newer ones.
        if (!delivered || g_strcmp0(action, "default") != 0) return;
        // Copied so that the strings given to the callback do not depend on the map entry while it
        // runs. An empty session or room is passed as null.
        const Delivered copy = *delivered;
        if (auto callback = bridge.click())
            callback(copy.session_id.empty() ? nullptr : copy.session_id.c_str(),
                     copy.room_id.empty() ? nullptr : copy.room_id.c_str());
    } else if (g_strcmp0(member, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // Closing a notification is never a click.
        if (bridge.find(id, sender)) bridge.forget(id);
    }
}

// A null reply, a missing body or one of another type gives an empty list, which reads as a server
// without optional features.
std::vector<std::string> capabilities_of(GDBusMessage* reply) {
    std::vector<std::string> out;
    GVariant* body = reply ? g_dbus_message_get_body(reply) : nullptr;
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) return out;
    GVariantIter* iter = nullptr;
    const gchar* cap = nullptr;
    // The iterator is allocated for us and has to be freed; the body still belongs to the message.
    g_variant_get(body, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &cap)) out.emplace_back(cap);
    g_variant_iter_free(iter);
    return out;
}

bool has(const std::vector<std::string>& caps, std::string_view cap) {
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// One request to show a notification, shared by the handlers of both calls. Each path ends in one
// answer(): null for success, otherwise a text that may last only as long as the callback.
struct ShowRequest {
    std::string title, body, session_id, room_id;
    void* context;
    velloro_notification_show_callback callback;
    void answer(const char* error) const { callback(context, error); }
};

void notify(std::shared_ptr<ShowRequest> request, std::vector<std::string> caps) {
    const bool clickable = has(caps, "actions");
    std::string body = request->body;
    // A server that reads markup in the body would otherwise turn the page's text into markup.
    if (has(caps, "body-markup")) {
        // A body of 1 < 2, for example, is sent as 1 &lt; 2 and so displayed as written. The
        // escaped text is a new allocation, copied and then freed.
        char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        body = escaped;
        g_free(escaped);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (clickable) {
        // Actions come in pairs of key and label. on_signal compares against this key, so the two
        // must stay equal.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry));
    // The conditional yields a new string, which the reference keeps alive until the end of the
    // function.
    const std::string& summary = request->title.empty() ? std::string(application_name) : request->title;
    // The 0 asks for a new notification instead of replacing one, and the -1 leaves the expiry to
    // the server. Both builders are used up here.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", application_name, 0u, "", summary.c_str(), body.c_str(),
                                         &actions, &hints, -1);
    Bridge::get().call("Notify", parameters, [request, clickable](GDBusMessage* reply, const GError* error) {
        if (!reply) return request->answer(no_server(error) ? no_service_text : message_of(error).c_str());
        GVariant* result = g_dbus_message_get_body(reply);
        // Without actions no click can come back, so the id is not remembered.
        if (clickable && result && g_variant_is_of_type(result, G_VARIANT_TYPE("(u)"))) {
            guint32 id = 0;
            g_variant_get(result, "(u)", &id);
            // The sender of the reply is the server's unique name, the same one its signals carry,
            // unlike the well-known name the call was addressed to.
            const char* sender = g_dbus_message_get_sender(reply);
            Bridge::get().remember(id, Delivered{sender ? sender : "", request->session_id, request->room_id});
        }
        request->answer(nullptr);
    });
}

}  // namespace
}  // namespace velloro::platform::desktop::notification_bridge

namespace nb = velloro::platform::desktop::notification_bridge;

extern "C" {

std::int32_t velloro_macos_notifications_active_backend(void) {
    // Shared because the reply handler can outlive this call: after a timeout it still has a
    // promise to set.
    auto answer = std::make_shared<std::promise<std::int32_t>>();
    auto future = answer->get_future();
    nb::Bridge::get().post([answer] {
        nb::Bridge::get().call("GetCapabilities", nullptr, [answer](GDBusMessage* reply, const GError*) {
            // 1 stands for a server with actions, 2 for one without them, and 0 for a failed call.
            answer->set_value(!reply ? 0 : nb::has(nb::capabilities_of(reply), "actions") ? 1 : 2);
        });
    });
    // Must not be reached on the Bridge thread, for instance from a callback: the wait would hold
    // up the loop that delivers the reply.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 0;
    return future.get();
}

void velloro_macos_notifications_install(velloro_notification_click_callback callback) {
    // Set before connecting, so the callback is in place when the first signal arrives.
    nb::Bridge::get().set_click(callback);
    // Connect now, so that signals of notifications delivered from here on are heard.
    nb::Bridge::get().post([] { (void)nb::Bridge::get().connection(); });
}

void velloro_macos_notifications_get_permission(void* context, velloro_notification_permission_callback callback) {
    if (!callback) return;
    nb::Bridge::get().post([context, callback] {
        // This query displays nothing and so can test access: a reply gives 0, a refusal by the
        // bus 1, any other failure 3.
        nb::Bridge::get().call("GetServerInformation", nullptr, [context, callback](GDBusMessage* reply, const GError* error) {
            callback(context, reply ? 0 : nb::access_denied(error) ? 1 : 3);
        });
    });
}

void velloro_macos_notifications_request_permission(void* context, velloro_notification_request_callback callback) {
    if (!callback) return;
    nb::Bridge::get().post([context, callback] {
        // The user is not prompted; query and codes are those of get_permission. Only a failure
        // that is neither a refusal nor a missing server adds a text, valid during the callback.
        nb::Bridge::get().call("GetServerInformation", nullptr, [context, callback](GDBusMessage* reply, const GError* error) {
            if (reply) return callback(context, 0, nullptr);
            if (nb::access_denied(error)) return callback(context, 1, nullptr);
            if (nb::no_server(error)) return callback(context, 3, nullptr);
            callback(context, 3, nb::message_of(error).c_str());
        });
    });
}

void velloro_macos_notifications_show(const char* title, const char* body, const char*, const char* session_id,
                                      const char* room_id, void* context, velloro_notification_show_callback callback) {
    if (!callback) return;
    // The service has no grouping of its own: the tag is not sent.
    auto request = std::make_shared<nb::ShowRequest>(nb::ShowRequest{nb::text_of(title), nb::text_of(body),
                                                                     nb::text_of(session_id), nb::text_of(room_id),
                                                                     context, callback});
    nb::Bridge::get().post([request] {
        nb::Bridge::get().call("GetCapabilities", nullptr, [request](GDBusMessage* reply, const GError* error) {
            // Only a missing server ends the request here. After another error Notify is still
            // tried, with an empty capability list and so without actions.
            if (!reply && nb::no_server(error)) return request->answer(nb::no_service_text);
            nb::notify(request, nb::capabilities_of(reply));
        });
    });
}
}
