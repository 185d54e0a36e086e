/*
 * Turns the request text into a Request and checks its parts in separate steps. parse_request
 * settles only the JSON structure and types; address and version are judged by check_destination
 * and release_version, which a caller has to invoke before relying on those values.
 */
#include "ssh/ssh_request.hpp"

#include "text.hpp"
#include "velloro/platform/json.hpp"

namespace velloro::updater::ssh {
namespace json = platform::json;

namespace {

bool is_digits(std::string_view group) {
    if (group.empty()) return false;
    for (char c : group)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Result<Request> parse_request(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    // A wrongly typed field does not return at once; the failure comes out of `finish` below, so a
    // half-filled request does not leave the function.
    json::Record r(*value, "struct Request");
    Request request;
    request.hostname = r.required<std::string>("hostname");
    request.port = r.optional<std::uint16_t>("port");
    request.identity = r.optional<std::string>("identity");
    request.action = r.required<std::string>("action");
    request.version = r.optional<std::string>("version");
    // A default for an absent key only: null is not a boolean.
    if (const json::Value* v = r.field("uninstallPackage", false)) {
        if (auto b = json::as_bool(*v))
            request.uninstall_package = *b;
        else
            r.fail(b.error(), v->end);
    }
    if (auto e = r.finish(true)) return fail(*e);
    return request;
}

Result<void> check_destination(const Request& request) {
    const std::string_view host = request.hostname;
    if (host.empty() || host.front() == '-' || text::has_white_space(host) || (request.port && *request.port == 0))
        return fail("Invalid SSH address or port");
    return {};
}

Result<std::string> release_version(const Request& request) {
    if (!request.version) return fail("A release version is required");
    std::string_view rest = *request.version;
    for (int group = 0; group < 3; ++group) {
        const auto dot = rest.find('.');
        const std::string_view digits = group < 2 ? rest.substr(0, dot) : rest;
        if ((group < 2 && dot == std::string_view::npos) || !is_digits(digits))
            return fail("Install requires a published stable version");
        if (group < 2) rest.remove_prefix(dot + 1);
    }
    return *request.version;
}

}  // namespace velloro::updater::ssh
