/*
 * Keeps the notification settings, limits banners, cleans what the page sends and turns the
 * bridge's callbacks into plain return values. A payload goes through
 * NotificationSendPayload::read and then sanitize_payload, whose result is what show_native takes.
 * The settings live in a controller behind a lock; persist_latest_notifications copies them out
 * under that lock and writes the file after letting it go. Each question to the bridge makes a
 * shared slot, passes a boxed context along with a callback and blocks the calling thread until
 * the answer or the end of the wait.
 */
#include "notifications/notifications.hpp"

#include <fmt/format.h>

#include <velloro/framework/invoke.hpp>
#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/desktop/badge.hpp>
#include <velloro/platform/desktop/notification_bridge.hpp>
#include <velloro/platform/fd_io.hpp>
#include <velloro/platform/json.hpp>
#include <velloro/platform/utf8.hpp>

#include "app/diagnostics.hpp"

namespace velloro::shell::notifications {

namespace json = platform::json;

// These words are the stored form in the settings file as well as the answer to the page. A
// renamed word would make mode_from_string read older files as "banner".
std::string_view to_string(NotificationMode mode) noexcept {
    switch (mode) {
        case NotificationMode::Badge: return "badge";
        case NotificationMode::Both: return "both";
        case NotificationMode::Banner: return "banner";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new mode is not handled.
    return "banner";
}

NotificationMode mode_from_string(std::string_view text) noexcept {
    if (text == "badge") return NotificationMode::Badge;
    if (text == "both") return NotificationMode::Both;
    return NotificationMode::Banner;
}

std::string_view to_string(NotificationPermission permission) noexcept {
    switch (permission) {
        case NotificationPermission::Granted: return "granted";
        case NotificationPermission::Denied: return "denied";
        case NotificationPermission::Prompt: return "prompt";
        case NotificationPermission::Unsupported: return "unsupported";
    }
    return "unsupported";
}

namespace {

// The settings are a few bytes; a file that anyone could have swapped for a link, a FIFO or something
// huge is read as a regular file, only so far.
constexpr std::size_t settings_limit = 16384;

// Every failure gives the same empty result, whether the file is missing, too long, not JSON or of
// the wrong shape, so load needs just one fallback.
std::optional<NotificationRecord> read_settings(const std::filesystem::path& path) {
    auto text = platform::fd_io::read_file_bounded(path, settings_limit);
    if (!text) return std::nullopt;
    auto document = json::parse(*text);
    // A bare number or an array is valid JSON too, but has no fields to read.
    if (!document || document->type != json::Type::Object) return std::nullopt;
    json::Record fields(*document, "struct NotificationRecord");
    NotificationRecord record;
    record.enabled = fields.required<bool>("enabled");
    if (auto mode = fields.optional<std::string>("mode")) record.mode = mode_from_string(*mode);
    // Field errors surface here, and one bad field drops the whole record:
    // {"enabled":true,"mode":5} loads as disabled, not as enabled with the default mode.
    if (fields.finish()) return std::nullopt;
    return record;
}

}  // namespace

NotificationController NotificationController::load(const std::filesystem::path& data_dir) {
    NotificationController controller;
    // Only the two saved settings are copied. recent_sends starts empty, so a restart begins with
    // the full allowance of banners.
    if (auto record = read_settings(data_dir / settings_file)) {
        controller.enabled = record->enabled;
        controller.mode = record->mode;
    }
    return controller;
}

bool NotificationController::try_acquire_send_slot(std::chrono::steady_clock::time_point now) {
    // Returns before the expiry below, so old entries stay in the deque until a call gets past
    // this line.
    if (!enabled || mode == NotificationMode::Badge) return false;
    // Whole seconds of the difference count; an instant after `now` counts as no time.
    while (!recent_sends.empty() &&
           std::chrono::duration_cast<std::chrono::seconds>(now - recent_sends.front()) >= send_window)
        recent_sends.pop_front();
    // With ten sends at t0, a call at 4999 ms truncates to 4 s, expires nothing and is refused
    // here; at 5000 ms all ten are gone. Checking before the push keeps the deque at send_limit
    // entries or fewer.
    if (recent_sends.size() >= send_limit) return false;
    recent_sends.push_back(now);
    return true;
}

std::expected<std::filesystem::path, platform::IoError> persist(const std::filesystem::path& data_dir,
                                                                NotificationRecord record) {
    std::error_code ec;
    // A directory that already exists is no error, and the error_code overload reports a failure
    // without throwing.
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()));
    // The ordered type keeps "enabled" before "mode", so equal settings give identical bytes.
    nlohmann::ordered_json object;
    object["enabled"] = record.enabled;
    object["mode"] = std::string(to_string(record.mode));
    auto path = data_dir / settings_file;
    auto written = platform::write_file_atomically(path, json::write_compact(object) + "\n", 0600);
    if (!written) {
        // The writer's error need not be an I/O error; any other kind is carried over as its text.
        const auto* io = written.error().io_error();
        return std::unexpected(io ? *io : platform::IoError::other(written.error().display()));
    }
    return path;
}

void persist_latest_notifications(const SharedController& controller, const SharedLastSaved& last_saved,
                                  const std::filesystem::path& data_dir) {
    // Held for the whole save, so two saves never run at once; taken before the controller's lock.
    auto saved = last_saved->lock();
    // The guard is a temporary that ends with this statement, so the settings can change while the
    // file is written. A change made then is picked up by the next save.
    const auto current = controller->lock()->record();
    // An empty last record equals no settings, so the first save after one always writes.
    if (*saved == current) return;
    auto written = persist(data_dir, current);
    if (!written) {
        app::diagnostics::report("could not save desktop shell notification state: {}", written.error().display());
        return;
    }
    *saved = current;
}

nlohmann::ordered_json NotificationStatePayload::to_json() const {
    nlohmann::ordered_json j;
    j["enabled"] = enabled;
    j["permission"] = std::string(to_string(permission));
    j["mode"] = std::string(to_string(mode));
    j["badgeSupported"] = badge_supported;
    return j;
}

std::expected<NotificationSendPayload, std::string> NotificationSendPayload::read(std::string_view args_text) {
    // Puts the command and argument names in front of a detail, giving "invalid args `payload` for
    // command `notification_send`: ...".
    auto fail = [](std::string detail) {
        return std::unexpected(framework::invalid_argument_error("notification_send", "payload", detail));
    };
    auto args = json::parse(args_text);
    if (!args) return fail(std::move(args.error()));
    const json::Value* payload = args->find("payload");
    if (!payload) return std::unexpected(framework::missing_argument_error("notification_send", "payload"));
    if (payload->type != json::Type::Object)
        return fail(json::at(fmt::format("invalid type: {}, expected struct NotificationSendPayload", payload->describe()),
                             payload->end));
    json::Record fields(*payload, "struct NotificationSendPayload");
    NotificationSendPayload out;
    // Title and body may be absent but not null.
    for (auto [key, target] : {std::pair{"title", &out.title}, std::pair{"body", &out.body}})
        if (const json::Value* v = fields.field(key, false)) {
            // as_string refuses null, while the optional fields below take it as absent. The error
            // is only noted here, with the end of the value as its position; finish() hands it
            // out.
            if (auto text = json::as_string(*v)) *target = std::move(*text);
            else fields.fail(text.error(), v->end);
        }
    out.tag = fields.optional<std::string>("tag");
    out.session_id = fields.optional<std::string>("sessionId");
    out.room_id = fields.optional<std::string>("roomId");
    out.kind = fields.optional<std::string>("kind");
    // Until this check passes, `out` may be half filled and must not be returned.
    if (auto error = fields.finish()) return fail(std::move(*error));
    return out;
}

namespace {

// One code point of valid UTF-8 at `i`, and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    // The bytes are not validated, so callers must pass repaired text. For E3 80 80 the lead gives
    // 3 << 12 and the rest add 0: U+3000, length 3.
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0; };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0) return {static_cast<char32_t>(((b & 0x1F) << 6) | cont(1)), 2};
    if ((b & 0xF0) == 0xE0) return {static_cast<char32_t>(((b & 0x0F) << 12) | (cont(1) << 6) | cont(2)), 3};
    return {static_cast<char32_t>(((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3)), 4};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    // U+200B lies just past the 2000–200A range and counts as text, so a title made of it alone is
    // not empty.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An id of nothing but white space becomes absent; one that is too long is cut, not refused.
std::optional<std::string> cleaned_id(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto out = truncate_chars(*text, id_limit);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
    // Invalid bytes are replaced first, so decode's lengths hold and the limit counts the
    // replacements. `s` points into this string.
    const std::string valid = platform::utf8_lossy(text);
    const std::string_view s = valid;
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [c, n] = decode(s, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    // The end of the last character that is not white space.
    std::size_t end = begin;
    // Scans to the very end because inner white space must stay: " b c " gives begin 1 and end 4,
    // hence "b c".
    for (std::size_t i = begin; i < s.size();) {
        const auto [c, n] = decode(s, i);
        i += n;
        if (!is_white_space(c)) end = i;
    }
    // The limit counts code points, so none is split: 250 two-byte letters cut at 200 leave 400
    // bytes. A cut just after a space keeps that space.
    std::size_t cut = begin, count = 0;
    while (cut < end && count < limit) {
        cut += decode(s, cut).second;
        ++count;
    }
    return std::string(s.substr(begin, cut - begin));
}

std::optional<SanitizedNotification> sanitize_payload(const NotificationSendPayload& payload) {
    SanitizedNotification out{truncate_chars(payload.title, title_limit), truncate_chars(payload.body, body_limit),
                              cleaned_id(payload.tag), cleaned_id(payload.session_id), cleaned_id(payload.room_id)};
    // Ids alone make no notification.
    if (out.title.empty() && out.body.empty()) return std::nullopt;
    return out;
}

NotificationPermission permission_state(std::chrono::milliseconds wait) {
    // The callback may run after the wait has ended, so the slot is shared and not a local of this
    // call.
    auto slot = std::make_shared<macos_native::PermissionSlot>();
    velloro_macos_notifications_get_permission(macos_native::box(slot), macos_native::on_permission_result);
    return slot->receive_for(wait).value_or(NotificationPermission::Unsupported);
}

std::expected<NotificationPermission, std::string> request_permission() {
    auto slot = std::make_shared<macos_native::RequestSlot>();
    velloro_macos_notifications_request_permission(macos_native::box(slot), macos_native::on_request_permission_result);
    // Has no time limit, unlike the other waits. It comes back empty when the context is freed
    // without an answer.
    auto answer = slot->receive();
    if (!answer) return std::unexpected(std::string(request_cancelled_text));
    return std::move(*answer);
}

std::expected<void, std::string> show_native(const SanitizedNotification& n, std::chrono::milliseconds wait) {
    using macos_native::to_cstring_sanitized;
    // Zero bytes are taken out because a C string would end at the first one. The copies are named
    // so that their pointers outlive the bridge call.
    const std::string title = to_cstring_sanitized(n.title), body = to_cstring_sanitized(n.body);
    std::optional<std::string> tag, session, room;
    if (n.tag) tag = to_cstring_sanitized(*n.tag);
    if (n.session_id) session = to_cstring_sanitized(*n.session_id);
    if (n.room_id) room = to_cstring_sanitized(*n.room_id);
    // Takes a reference, so the pointer stays that of the caller's string; an absent id goes over
    // as null, not as "".
    auto c = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    auto slot = std::make_shared<macos_native::ShowSlot>();
    velloro_macos_notifications_show(title.c_str(), body.c_str(), c(tag), c(session), c(room), macos_native::box(slot),
                                     macos_native::on_show_result);
    // Two layers: the outer one is empty on a time-out, the inner one holds the delivery's own
    // result. A time-out withdraws nothing, so the notification may still appear.
    auto answer = slot->receive_for(wait);
    if (!answer) return std::unexpected(std::string(delivery_timeout_text));
    return std::move(*answer);
}

void set_badge_count(const framework::App& app, std::uint64_t count) {
    if (!app.window("main")) return;
    // The badge is touched on the main thread only. From other threads the count is captured by
    // value, as the closure may outlive this call.
    if (app.on_main_thread()) platform::desktop::badge::show_count(count);
    else (void)app.dispatch([count] { platform::desktop::badge::show_count(count); });
}

}  // namespace velloro::shell::notifications
