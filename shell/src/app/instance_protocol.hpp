// instance_protocol.hpp — what the primary instance publishes in desktop-shell-instance.json, and the one
// request line a later start sends it over loopback ("ok" or "denied" comes back).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velloro::shell::app::instance {

struct InstanceRecord {
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
    std::uint16_t port = 0;
    std::string nonce;  // 64 hexadecimal digits
    bool operator==(const InstanceRecord&) const = default;
};

// What a later start asks the primary for.
struct Activation {
    enum class Kind { Onboarding, Show, Tray, Route };
    Kind kind = Kind::Show;
    std::string route;  // the host route, for Kind::Route only

    static Activation onboarding() { return {Kind::Onboarding, {}}; }
    static Activation show() { return {Kind::Show, {}}; }
    static Activation tray() { return {Kind::Tray, {}}; }
    static Activation for_route(std::string route) { return {Kind::Route, std::move(route)}; }
    bool operator==(const Activation&) const = default;
};

struct ActivationRequest {
    std::string nonce;
    Activation action;
};

// tray, else onboarding, else the route, else show.
Activation activation_for(bool tray, bool onboarding, const std::optional<std::string>& route);

// Compact JSON in key order, with a final line feed.
std::string encode_record(const InstanceRecord& record);
std::string encode_request(const ActivationRequest& request);

// The listed keys are required and other keys ignored; a repeated key is refused. A record may also be
// an array of its four values in order.
std::expected<InstanceRecord, std::string> parse_record(std::string_view text);
std::expected<ActivationRequest, std::string> parse_request(std::string_view text);

// Exactly 64 hexadecimal digits, either case.
bool is_nonce_text(std::string_view text) noexcept;
// Lower-case hexadecimal form of the bytes.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace velloro::shell::app::instance
