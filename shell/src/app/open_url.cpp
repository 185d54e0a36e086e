/*
 * Turns an opened link into a host route and decides when that route is shown. receive has
 * link_route check the link and build the route, then offers it to a Startup slot, which hands it
 * straight back once setup has finished and otherwise keeps it for finish_setup. The slot's flag
 * and held route change under one mutex, so a link that arrives just as setup ends is shown by one
 * of the two paths, not by both and not by neither.
 */
#include "app/open_url.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "app/diagnostics.hpp"
#include "app/text.hpp"
#include "velloro/platform/utf8.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::app::open_url {
namespace {

constexpr std::string_view duplicate = "duplicate session parameter";
constexpr std::string_view bad_path =
    "path must name an existing absolute directory and contain no control characters";
constexpr std::string_view bad_parameter = "invalid session parameter";

// Covers the C0 controls, DEL and the C1 controls. It takes code points, not bytes, because the
// continuation bytes of ordinary UTF-8 letters also lie in 0x80 to 0x9F.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view value, bool allow_line_breaks) {
    for (const auto& cp : text::code_points(value)) {
        if (!is_control(cp.value)) continue;
        if (allow_line_breaks && (cp.value == '\t' || cp.value == '\n' || cp.value == '\r')) continue;
        return true;
    }
    return false;
}

// The error_code form does not throw for a path that cannot be examined; such a path counts as no
// directory.
bool is_existing_directory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool accepted_action(const web::web_url::Url& url) {
    const std::string_view path = url.encoded_path();
    // An empty host ("velloro:///new") is no host, as with no authority at all.
    if (url.has_authority() && !url.encoded_host().empty())
        return url.encoded_host() == "new" && (path.empty() || path == "/");
    return path == "/new" || path == "/new/";
}

// A parameter with a single name has "" as its second one; the search loop skips pairs with an
// empty name so that "=x" cannot match it.
struct Parameter {
    std::array<std::string_view, 2> names;
    std::string_view route_name;
    std::optional<std::string> value;
};

}  // namespace

std::expected<std::string, std::string> link_route(const web::web_url::Url& url) {
    auto refuse = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
    if (url.scheme() != scheme) return refuse("unsupported URL scheme");
    // A colon with no digits after it counts as no port.
    if (!url.encoded_user().empty() || !url.encoded_password().empty() || (url.has_port() && !url.port().empty()))
        return refuse("URLs must not carry credentials or a port");
    if (!accepted_action(url)) return refuse("unsupported link action");

    std::vector<std::pair<std::string, std::string>> pairs;
    if (url.has_query()) pairs = web::web_url::form_pairs(url.encoded_query());

    std::array<Parameter, 4> parameters{{
        {{"path", ""}, "newSessionPath", {}},
        {{"harness", "agent"}, "newSessionHarness", {}},
        {{"model", ""}, "newSessionModel", {}},
        {{"prompt", ""}, "newSessionPrompt", {}},
    }};
    // Each parameter looks through all pairs, so a repeat is found under either name:
    // harness=a&agent=b is a duplicate. Names that match no parameter are ignored.
    for (auto& parameter : parameters) {
        bool seen = false;
        for (const auto& [name, value] : pairs) {
            if (name.empty() || (name != parameter.names[0] && name != parameter.names[1])) continue;
            if (seen) return refuse(duplicate);
            seen = true;
            parameter.value = platform::utf8_lossy(value);
        }
    }

    const auto& path = parameters[0].value;
    if (!path) return refuse("missing path parameter");
    // The test for a leading slash comes before the disk is asked, since a relative path would be
    // resolved against the working directory. The path is not trimmed, so the folder checked is
    // the one put into the route.
    if (!path->starts_with('/') || has_control(*path, false) || !is_existing_directory(*path)) return refuse(bad_path);

    std::string query = "newSessionPath=" + web::web_url::form_encode(*path);
    // Starts at 1 because the path is already written. Index 3 is the prompt, so the order of the
    // table above must stay in step with this loop.
    for (std::size_t k = 1; k < parameters.size(); ++k) {
        const auto& parameter = parameters[k];
        if (!parameter.value) continue;
        const bool is_prompt = k == 3;
        // A prompt is free text: it keeps its outer spaces, may be empty and may contain tabs and
        // line breaks. The other values are trimmed, so " a " becomes "a" and one made only of
        // blanks is refused.
        const std::string_view value = is_prompt ? std::string_view(*parameter.value) : text::trim(*parameter.value);
        if ((!is_prompt && value.empty()) || has_control(value, is_prompt)) return refuse(bad_parameter);
        query += "&" + std::string(parameter.route_name) + "=" + web::web_url::form_encode(value);
    }

    std::string route = "/?" + query;
    // Checked on the finished route, because encoding can make a value longer than it was in the
    // link.
    if (!web::navigation::valid_host_route(route)) return refuse("folder route exceeds the supported length");
    return route;
}

std::optional<std::string> Startup::offer(std::string route) {
    std::lock_guard lock(mutex_);
    if (finished_) return route;
    held_ = std::move(route);
    return std::nullopt;
}

std::optional<std::string> Startup::finish() {
    std::lock_guard lock(mutex_);
    if (finished_) return std::nullopt;
    finished_ = true;
    // A plain move would leave the optional engaged with a moved-from string; exchange leaves it
    // empty.
    return std::exchange(held_, std::nullopt);
}

// Built on first use, and C++ guarantees that this happens once even with several threads.
Startup& startup() {
    static Startup slot;
    return slot;
}

void report_ignored(std::string_view reason) { diagnostics::report("ignored an opened link: {}", reason); }

void receive(const web::web_url::Url& url, const ShowMain& show_main, Startup& slot) {
    auto route = link_route(url);
    if (!route) {
        report_ignored(route.error());
        return;
    }
    // The slot's lock is released before the window is touched.
    if (auto now = slot.offer(std::move(*route))) show_main(*now);
}

// As in receive, the slot's lock is already released when show_main runs.
void finish_setup(const ShowMain& show_main, Startup& slot) {
    if (auto held = slot.finish()) show_main(*held);
}

}  // namespace velloro::shell::app::open_url
