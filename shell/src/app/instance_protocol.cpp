/*
 * Turns the instance record and the activation request into one line of JSON and back, and picks
 * the activation that a set of start options stands for. Both encoders end their text with a line
 * feed, so the receiver can read up to the first one. Both parsers work in two stages: the text is
 * parsed as JSON, then a json::Record takes the fields out and notes what is wrong with them.
 * Those notes come out only at finish(), so a half-filled result must not leave a parser before
 * that call.
 */
#include "app/instance_protocol.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velloro/platform/json.hpp"

namespace velloro::shell::app::instance {
namespace json = platform::json;
namespace {

// These words are part of the wire format: encode_request writes them and parse_activation
// compares against them, so a change here alters both directions at once. The return after the
// switch covers a value outside the enumerators.
constexpr std::string_view kind_name(Activation::Kind kind) {
    switch (kind) {
        case Activation::Kind::Onboarding: return "onboarding";
        case Activation::Kind::Show: return "show";
        case Activation::Kind::Tray: return "tray";
        case Activation::Kind::Route: return "route";
    }
    return "show";
}

constexpr std::string_view variants = "`onboarding`, `show`, `tray`, `route`";

// Accepts two shapes: a plain string for the kinds that carry no data, and an object with the
// single member "route" for the one that does. So "tray" gives Kind::Tray, and {"route":"/x"}
// gives Kind::Route with the route "/x".
std::expected<Activation, std::string> parse_activation(const json::Value& v) {
    if (v.type == json::Type::String) {
        for (auto kind : {Activation::Kind::Onboarding, Activation::Kind::Show, Activation::Kind::Tray})
            if (v.text == kind_name(kind)) return Activation{kind, {}};
        // A bare "route" is a known name that lacks its value, so it gets its own message instead
        // of "unknown variant".
        if (v.text == "route")
            return std::unexpected(json::at("invalid type: unit variant, expected newtype variant", v.end));
        return std::unexpected(json::at(fmt::format("unknown variant `{}`, expected one of {}", v.text, variants), v.end));
    }
    // front() needs a member to exist, hence the size test. An empty object, or one with two
    // members, goes on to the type error at the end.
    if (v.type == json::Type::Object && v.members.size() == 1) {
        const auto& member = v.members.front();
        if (member.key != "route")
            return std::unexpected(
                json::at(fmt::format("unknown variant `{}`, expected one of {}", member.key, variants), member.key_end));
        auto route = json::as_string(member.value);
        if (!route) return std::unexpected(std::move(route.error()));
        return Activation::for_route(std::move(*route));
    }
    return std::unexpected(json::at(fmt::format("invalid type: {}, expected enum Activation", v.describe()), v.end));
}

}  // namespace

// Options::parse refuses any two of these together, so for its results the order of the tests
// makes no difference.
Activation activation_for(bool tray, bool onboarding, const std::optional<std::string>& route) {
    if (tray) return Activation::tray();
    if (onboarding) return Activation::onboarding();
    if (route) return Activation::for_route(*route);
    return Activation::show();
}

std::string encode_record(const InstanceRecord& record) {
    nlohmann::ordered_json object;
    object["pid"] = record.pid;
    object["started_at_micros"] = record.started_at_micros;
    object["port"] = record.port;
    object["nonce"] = record.nonce;
    return json::write_compact(object) + "\n";
}

std::string encode_request(const ActivationRequest& request) {
    nlohmann::ordered_json object;
    object["nonce"] = request.nonce;
    // The double braces make an object, {"route":"/x"}. With single braces nlohmann would build
    // the array ["route","/x"], which parse_activation refuses.
    if (request.action.kind == Activation::Kind::Route)
        object["action"] = nlohmann::ordered_json{{"route", request.action.route}};
    else
        object["action"] = kind_name(request.action.kind);
    return json::write_compact(object) + "\n";
}

std::expected<InstanceRecord, std::string> parse_record(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    json::Record fields(*document, "struct InstanceRecord");
    InstanceRecord record;
    record.pid = fields.required<std::uint32_t>("pid");
    record.started_at_micros = fields.required<std::uint64_t>("started_at_micros");
    // The range is checked before the cast because narrowing would wrap silently: 70000 would turn
    // into port 4464.
    if (const json::Value* port = fields.field("port", true)) {
        auto n = json::as_u64(*port, "u16");
        if (!n)
            fields.fail(n.error(), port->end);
        else if (*n > UINT16_MAX)
            fields.fail(json::at(fmt::format("invalid value: integer `{}`, expected u16", port->text), port->end),
                        port->end);
        else
            record.port = static_cast<std::uint16_t>(*n);
    }
    record.nonce = fields.required<std::string>("nonce");
    // Until finish() reports no error, members of the record may still hold their defaults, such
    // as port 0.
    if (auto error = fields.finish()) return std::unexpected(std::move(*error));
    return record;
}

std::expected<ActivationRequest, std::string> parse_request(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    json::Record fields(*document, "struct ActivationRequest");
    ActivationRequest request;
    request.nonce = fields.required<std::string>("nonce");
    // A refused action leaves request.action at its default, Show. The error noted through fail()
    // keeps that default from being returned as if it had been asked for.
    if (const json::Value* action = fields.field("action", true)) {
        auto activation = parse_activation(*action);
        if (activation)
            request.action = std::move(*activation);
        else
            fields.fail(std::move(activation.error()), action->end);
    }
    if (auto error = fields.finish()) return std::unexpected(std::move(*error));
    return request;
}

// 64 digits are what hex() gives for 32 bytes. The ranges are spelled out, so the result does not
// depend on the locale.
bool is_nonce_text(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Writes the high half of each byte first, so 0xA7 becomes "a7". The bytes must be unsigned: a
// negative value shifted right would index before the table.
std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

}  // namespace velloro::shell::app::instance
