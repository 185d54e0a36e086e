/*
 * Carries results of native callbacks back to the waiting C++ side. Each callback turns its C
 * arguments into a typed answer, and deliver sends it through the Sender behind the context
 * pointer.
 */
#include "notifications/macos_native.hpp"

#include <velloro/platform/utf8.hpp>

namespace velloro::shell::notifications::macos_native {

// A state outside 0 to 2 becomes Unsupported and is never taken for a grant.
NotificationPermission permission_from_state(std::int32_t state) noexcept {
    switch (state) {
    case 0: return NotificationPermission::Granted;
    case 1: return NotificationPermission::Denied;
    case 2: return NotificationPermission::Prompt;
    default: return NotificationPermission::Unsupported;
    }
}

namespace {
// Takes ownership of the Sender and frees it after sending, so a context may come back only once
// and must have been made for exactly this T.
template <class T> void deliver(void* context, T value) {
    if (!context) return;
    std::unique_ptr<Sender<T>> sender(static_cast<Sender<T>*>(context));
    sender->slot->send(std::move(value));
}
}  // namespace

extern "C" void on_permission_result(void* context, std::int32_t state) {
    deliver<NotificationPermission>(context, permission_from_state(state));
}

extern "C" void on_request_permission_result(void* context, std::int32_t state, const char* error) {
    using Answer = std::expected<NotificationPermission, std::string>;
    // An error text wins over the state; an empty one counts as no error.
    if (error && *error) deliver<Answer>(context, std::unexpected(platform::utf8_lossy(error)));
    else deliver<Answer>(context, permission_from_state(state));
}

extern "C" void on_show_result(void* context, const char* error) {
    using Answer = std::expected<void, std::string>;
    if (error && *error) deliver<Answer>(context, std::unexpected(platform::utf8_lossy(error)));
    else deliver<Answer>(context, Answer{});
}

std::optional<std::string> optional_c_str(const char* text) {
    if (!text || !*text) return std::nullopt;
    return platform::utf8_lossy(text);
}

// A C reader stops at the first zero byte, so these are dropped: "a\0b" becomes "ab" rather than
// "a".
std::string to_cstring_sanitized(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out.push_back(c);
    return out;
}

}  // namespace velloro::shell::notifications::macos_native
