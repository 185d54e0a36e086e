// ssh_request.hpp — the request of SSH provisioning, one JSON object on the updater's standard
// input: where to connect, with which key, and the action; read strictly and checked before ssh runs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velloro::updater::ssh {

inline constexpr std::size_t max_request_bytes = 16384;

struct Request {
    std::string hostname;
    std::optional<std::uint16_t> port;
    std::optional<std::string> identity;
    std::string action;
    std::optional<std::string> version;
    bool uninstall_package = false;
};

Result<Request> parse_request(std::string_view text);

// "Invalid SSH address or port" for an empty hostname, one that begins with "-" or holds white
// space (as Unicode defines it), or port 0: such a destination could pass options to ssh.
Result<void> check_destination(const Request& request);

// The request's version when it is three groups of ASCII digits.
Result<std::string> release_version(const Request& request);

}  // namespace velloro::updater::ssh
