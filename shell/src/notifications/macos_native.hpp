// macos_native.hpp — the program's side of the native notification bridge: the one-slot channels
// that the waiting side boxes as a callback's context, the callbacks that the bridge calls with
// them, and the string conversions at the C interface.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velloro::shell::notifications {
enum class NotificationPermission { Granted, Denied, Prompt, Unsupported };
}

namespace velloro::shell::notifications::macos_native {

// One value passed once from the bridge's thread to a waiting thread. The waiting side may give
// up; a value sent afterwards is dropped.
template <class T> class OneSlot {
public:
    void send(T value) {
        std::lock_guard lock(mutex_);
        if (value_ || closed_) return;
        value_ = std::move(value);
        ready_.notify_all();
    }
    // The sender went without sending.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    // The value, or nothing when the time ran out or the sender went without one.
    std::optional<T> receive_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return value_.has_value() || closed_; });
        return std::exchange(value_, std::nullopt);
    }
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return value_.has_value() || closed_; });
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool closed_ = false;
};

using PermissionSlot = OneSlot<NotificationPermission>;
using RequestSlot = OneSlot<std::expected<NotificationPermission, std::string>>;
using ShowSlot = OneSlot<std::expected<void, std::string>>;

// The boxed sending end handed to the bridge as a context: freeing it without a send closes the slot.
template <class T> struct Sender {
    std::shared_ptr<OneSlot<T>> slot;
    ~Sender() {
        if (slot) slot->close();
    }
};
template <class T> void* box(std::shared_ptr<OneSlot<T>> slot) { return new Sender<T>{std::move(slot)}; }

// 0 granted, 1 denied, 2 prompt, anything above unsupported.
NotificationPermission permission_from_state(std::int32_t state) noexcept;

// Each sends into the boxed slot of `context`, then frees it; a null context is ignored.
extern "C" void on_permission_result(void* context, std::int32_t state);
extern "C" void on_request_permission_result(void* context, std::int32_t state, const char* error);
extern "C" void on_show_result(void* context, const char* error);

// A null pointer or "" is absent; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> optional_c_str(const char* text);
// The text without its NUL characters.
std::string to_cstring_sanitized(std::string_view text);

}  // namespace velloro::shell::notifications::macos_native
