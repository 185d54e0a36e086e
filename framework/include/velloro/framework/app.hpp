// app.hpp — the application handle: usable from any thread, cheap to copy. It finds managed state,
// windows and webviews, posts closures to the main thread, runs blocking work on a pool and ends the
// application with an exit code.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "velloro/framework/error.hpp"
#include "velloro/framework/window.hpp"

namespace velloro::framework {

// Regular: the program shows in the task bar. Accessory: its windows skip the task bar.
// Prohibited: like accessory, for a program that shows no windows.
enum class ActivationPolicy { Regular, Accessory, Prohibited };

struct RunEvent {
    enum class Kind { Ready, Exit, Opened, Reopen };
    Kind kind;
    std::vector<std::string> urls;  // Opened
    int exit_code = 0;              // Exit
};

namespace detail {
struct AppCore;
[[noreturn]] void missing_state(const char* type_name);
[[noreturn]] void duplicate_state(const char* type_name);
}

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    // Managed state: registered once per type; `state` without a registration ends the program.
    template <class T> T& state() const {
        auto p = find_state(typeid(T));
        if (!p) detail::missing_state(typeid(T).name());
        return *static_cast<T*>(p.get());
    }
    template <class T> std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_state(typeid(T)));
    }
    template <class T> void manage(std::shared_ptr<T> value) const {
        if (!add_state(typeid(T), std::static_pointer_cast<void>(std::move(value))))
            detail::duplicate_state(typeid(T).name());
    }
    template <class T> void manage(T value) const { manage(std::make_shared<T>(std::move(value))); }

    std::optional<Window> window(std::string_view label) const;
    std::vector<Window> windows() const;
    std::optional<Webview> webview(std::string_view label) const;

    // Creates a window with its main webview (label of both: `window.label`). Main thread only.
    std::expected<Window, Error> create_window(WindowOptions window, WebviewOptions webview) const;

    // Runs `task` on the main thread, always later (never inside the caller), and never before the setup
    // step has run. Fails once the application has begun to exit; a task accepted before does not run
    // after the exit event.
    std::expected<void, Error> dispatch(std::function<void()> task) const;
    bool on_main_thread() const;

    // Runs `task` on the main thread and waits until it has run: at once when called there, else queued.
    // Fails when it cannot run any more (the application is exiting), and then it never runs.
    std::expected<void, Error> run_on_main(std::function<void()> task) const;
    // The same for a task with a result.
    template <class F> auto call_on_main(F task) const -> std::expected<std::invoke_result_t<F&>, Error> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            return run_on_main(std::move(task));
        } else {
            std::optional<R> result;
            auto ran = run_on_main([&] { result.emplace(task()); });
            if (!ran) return std::unexpected(std::move(ran.error()));
            return std::move(*result);
        }
    }

    // Runs `task` on the blocking pool. Fails once the application has begun to exit.
    std::expected<void, Error> spawn_blocking(std::function<void()> task) const;

    // From any thread: the exit event runs on the main thread, then `Application::run` returns `code`.
    // Only the first request counts.
    void exit(int code) const;

    // Run events that arrive from outside the toolkit on this system (opened links, reopen).
    void deliver_opened_urls(std::vector<std::string> urls) const;
    void deliver_reopen() const;

    // From any thread; applied on the main thread to every window, now and later.
    void set_activation_policy(ActivationPolicy policy) const;
    ActivationPolicy activation_policy() const;

    // Where the pointer is on the desktop, in the unit of window positions. Main thread only.
    std::expected<Point, Error> cursor_position() const;

    // The default icon of every window, from PNG bytes. Main thread only; false when it cannot decode.
    bool set_icon_png(std::span<const std::uint8_t> png) const;

    const std::shared_ptr<detail::AppCore>& core() const { return core_; }

private:
    std::shared_ptr<void> find_state(std::type_index type) const;
    bool add_state(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<detail::AppCore> core_;
};

}  // namespace velloro::framework
