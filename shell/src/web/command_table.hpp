// command_table.hpp — the rows of a page-command table. Each commands module lists its commands as rows:
// the name, the parameters, the guard and the body. The dispatcher joins the modules' tables, checks the
// arguments against the parameters and runs the guard, so a body receives its arguments checked and
// typed. A row without a body answers "<command> is not available yet".
//
//   void zoom_set(Call& call, std::uint16_t percent);
//   constexpr Route rows[] = {row<&zoom_set>("window_zoom_set", Guard::None, u16("percent"))};
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <velloro/framework/app.hpp>
#include <velloro/framework/invoke.hpp>
#include <velloro/framework/webview.hpp>

#include "web/web_url.hpp"

namespace velloro::shell::app {
struct Shell;
}

namespace velloro::shell::web::command_table {

// Who may call, beyond the framework's admission: anyone, the live Web UI of window "main", or that page
// with the live login URL handed to the body (a download's loopback request carries its token).
enum class Guard { None, LiveWebWindow, LiveWebLoginUrl };

// The JSON an argument must be. Surface is one of its two names, or the one-member object naming one;
// Checked is read by a check of its own, for a record that the other types do not describe.
enum class Arg { String, Bool, U16, I8, U64, F64, Object, Surface, Checked };

// A Checked argument's reader, run on a present, non-null argument: the framework's error text, or nothing.
using ArgCheck = std::optional<std::string> (*)(const framework::Invocation& invocation, std::string_view key);

struct Param {
    std::string_view key;
    Arg type = Arg::String;
    bool optional = false;  // may be absent or null
    ArgCheck check = nullptr;
};

struct Route;

// One invocation as its body sees it, after the checks and the guard.
struct Call {
    const Route& route;
    const framework::App& app;
    framework::Webview& webview;
    const framework::Invocation& invocation;
    framework::Responder& responder;
    std::shared_ptr<app::Shell> shell;
    std::optional<web_url::Url> login_url;  // set by Guard::LiveWebLoginUrl
};

inline constexpr std::size_t max_params = 4;

struct Route {
    std::string_view name;  // compared byte for byte
    Guard guard = Guard::None;
    std::array<Param, max_params> params{};
    std::size_t param_count = 0;
    void (*body)(Call&) = nullptr;  // none while the command's body is still to come
};

using Table = std::span<const Route>;

// A parameter whose checked value reaches the body as a `T`.
template <class T> struct Parameter {
    Param param;
};

constexpr Parameter<std::string> text(std::string_view key) { return {{key, Arg::String}}; }
constexpr Parameter<std::optional<std::string>> optional_text(std::string_view key) { return {{key, Arg::String, true}}; }
constexpr Parameter<bool> flag(std::string_view key) { return {{key, Arg::Bool}}; }
constexpr Parameter<std::optional<bool>> optional_flag(std::string_view key) { return {{key, Arg::Bool, true}}; }
constexpr Parameter<std::uint16_t> u16(std::string_view key) { return {{key, Arg::U16}}; }
constexpr Parameter<std::int8_t> i8(std::string_view key) { return {{key, Arg::I8}}; }
constexpr Parameter<std::uint64_t> u64(std::string_view key) { return {{key, Arg::U64}}; }
constexpr Parameter<double> f64(std::string_view key) { return {{key, Arg::F64}}; }
constexpr Parameter<nlohmann::json> object(std::string_view key) { return {{key, Arg::Object}}; }
// The body reads the checked value with the surface reader.
constexpr Parameter<nlohmann::json> surface(std::string_view key) { return {{key, Arg::Surface}}; }
// The body receives the JSON value, which `check` has read; it reads it again for its typed value.
constexpr Parameter<nlohmann::json> checked(std::string_view key, ArgCheck check) {
    return {{key, Arg::Checked, false, check}};
}

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

// Reads an argument that the dispatcher has checked against its parameter.
template <class T> T argument(const nlohmann::json& args, std::string_view key) {
    const auto it = args.find(key);
    if constexpr (is_optional<T>::value) {
        if (it == args.end() || it->is_null()) return std::nullopt;
        return it->template get<typename T::value_type>();
    } else {
        return it->template get<T>();
    }
}

template <auto Body, class... T, std::size_t... I> void call_with(Call& call, std::index_sequence<I...>) {
    Body(call, argument<T>(call.invocation.args, call.route.params[I].key)...);
}

template <auto Body, class... T> void call_body(Call& call) { call_with<Body, T...>(call, std::index_sequence_for<T...>{}); }

}  // namespace detail

// A command and its body, `void body(Call&, T...)`, which receives the arguments in parameter order.
template <auto Body, class... T> constexpr Route row(std::string_view name, Guard guard, Parameter<T>... params) {
    static_assert(sizeof...(T) <= max_params);
    static_assert(std::is_invocable_v<decltype(Body), Call&, T...>, "the body takes Call& and the parameters' types");
    return Route{name, guard, {params.param...}, sizeof...(T), &detail::call_body<Body, T...>};
}

// A command whose body is still to come: its arguments and guard are checked all the same.
template <class... T> constexpr Route pending(std::string_view name, Guard guard, Parameter<T>... params) {
    static_assert(sizeof...(T) <= max_params);
    return Route{name, guard, {params.param...}, sizeof...(T), nullptr};
}

}  // namespace velloro::shell::web::command_table
