// invoke.hpp — page-to-native commands. A page calls window.__velloroInvoke(command, args) and gets a
// promise; the one command handler of the application receives the name, the JSON arguments and the
// real URL of the calling frame, and answers exactly once through the responder, from any thread.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velloro::framework {

class App;
class Webview;

struct InvokeContext {
    std::string window_label{};
    std::string webview_label{};
    std::string url{};  // the calling frame's location, as the frame itself reports it
    // The top document of this webview. A frame, or a page the framework cannot place, is not.
    bool is_main_frame = true;
};

namespace detail {
struct ReplyChannel;
}

// Answers one invocation, from any thread. Copies share the answer: only the first one counts, and
// when the last copy goes unanswered the promise rejects, so every path answers.
class Responder {
public:
    explicit Responder(std::shared_ptr<detail::ReplyChannel> channel);

    void resolve(const nlohmann::json& value) const;
    // The same, keeping the object keys in the order they were inserted.
    void resolve_ordered(const nlohmann::ordered_json& value) const;
    // The page's promise rejects with exactly this text.
    void reject(std::string message) const;

private:
    std::shared_ptr<detail::ReplyChannel> channel_{};
};

struct Invocation {
    std::string command{};
    nlohmann::json args;  // always an object
    std::string args_text;  // as the page sent it, for readers stricter than `args` (a key given twice)
    InvokeContext context{};
};

// Returns false when the command is not known; the framework then rejects with its own error.
// Runs on the main thread.
using CommandHandler = std::function<bool(App& app, Webview& webview, Invocation& invocation, Responder& responder)>;

// The framework's texts for an unknown command and for argument errors.
std::string unknown_command_error(std::string_view command);
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view detail);

// Argument extraction: a required key must be present and not null, an optional key may be absent or
// null. Errors name the command and the key.
template <class T>
std::expected<T, std::string> required_arg(const Invocation& inv, std::string_view key) {
    auto it = inv.args.find(key);
    if (it == inv.args.end() || it->is_null()) return std::unexpected(missing_argument_error(inv.command, key));
    try {
        return it->template get<T>();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(invalid_argument_error(inv.command, key, e.what()));
    }
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const Invocation& inv, std::string_view key) {
    auto it = inv.args.find(key);
    if (it == inv.args.end() || it->is_null()) return std::optional<T>();
    try {
        return std::optional<T>(it->template get<T>());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(invalid_argument_error(inv.command, key, e.what()));
    }
}

}  // namespace velloro::framework
