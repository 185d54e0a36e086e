// aqua_handoff.hpp — what crosses the private socket of a graphical-session launch: one
// length-prefixed JSON frame each way (the request, then the reply) and a one-byte acknowledgement.
//
// Frame: a 4-byte big-endian payload length, then the payload, one compact JSON text. Paths,
// arguments and environment entries travel as arrays of their raw bytes, so none has to be UTF-8.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velloro/platform/error.hpp"

namespace velloro::platform::macos_aqua_process {

inline constexpr std::size_t request_frame_limit = 8'388'608;
inline constexpr std::size_t reply_frame_limit = 4096;
inline constexpr unsigned char launch_acknowledgement = 0x01;
inline constexpr std::size_t failed_message_characters = 600;

struct Request {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;  // applied in order to an empty environment
    std::string directory;
    bool operator==(const Request&) const = default;
};

struct Started {
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
    bool operator==(const Started&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
using Reply = std::variant<Started, Failed>;

std::string serialize_request(const Request& request);
// The reader's message on failure. Unknown keys are skipped; repeated keys are refused.
std::expected<Request, std::string> parse_request(std::string_view text);
std::string serialize_reply(const Reply& reply);
std::expected<Reply, std::string> parse_reply(std::string_view text);

// Writes the length and the whole payload; interrupted writes are repeated.
std::expected<void, PlatformError> write_frame(int connection, std::string_view payload);
// Reads one frame; a length above `limit` is refused before any payload byte is read.
std::expected<std::string, PlatformError> read_frame(int connection, std::size_t limit);

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace velloro::platform::macos_aqua_process
