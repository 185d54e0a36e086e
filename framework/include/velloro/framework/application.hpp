// application.hpp — building and running the application. The builder takes, in this order, dialog
// support, the web-content-termination handler, managed state, the command handler, the window-event
// handler and the setup step; `run` enters the event loop and returns the exit code.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velloro/framework/admission.hpp"
#include "velloro/framework/app.hpp"
#include "velloro/framework/assets.hpp"
#include "velloro/framework/invoke.hpp"

namespace velloro::framework {

// Plain data, built on any thread before the toolkit starts.
struct Context {
    std::string program_name = "velloro";   // the X11 class and program name
    std::string application_name = "Velloro";
    AssetTable assets{};
    std::string content_security_policy{};
    std::vector<Capability> capabilities{};
    // Default data store directory; none: ephemeral.
    std::optional<std::filesystem::path> data_directory{};
    // Worker threads of the blocking pool, at most; they start on demand. Blocking work (launcher
    // commands, file and network calls) may wait long, so the pool is wide.
    unsigned blocking_threads = 64;
};

using SetupStep = std::function<std::expected<void, std::string>(App& app)>;
using WindowEventHandler = std::function<void(App& app, Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
using TerminationHandler = std::function<void(App& app, Webview& webview, TerminationReason reason)>;

class Application;

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    ~Builder();

    Builder& dialogs();
    Builder& on_web_content_terminated(TerminationHandler handler);
    template <class T> Builder& manage(std::shared_ptr<T> value) {
        manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)), typeid(T).name());
        return *this;
    }
    template <class T> Builder& manage(T value) { return manage(std::make_shared<T>(std::move(value))); }
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& setup(SetupStep step);

    // Starts the toolkit (main thread only). Fails without a display.
    std::expected<Application, Error> build(Context context) &&;

private:
    void manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name);
    std::shared_ptr<detail::AppCore> core_{};
};

class Application {
public:
    explicit Application(std::shared_ptr<detail::AppCore> core);
    Application(Application&&) noexcept;
    ~Application();

    App handle() const;
    // Runs the setup step, then the event loop until `App::exit` (SIGTERM and SIGINT ask for exit 0).
    // A failing setup step prints its error to standard error and returns 1.
    int run(RunEventHandler on_event);

private:
    std::shared_ptr<detail::AppCore> core_{};
};

}  // namespace velloro::framework
