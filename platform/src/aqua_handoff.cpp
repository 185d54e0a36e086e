/*
 * Turns desktop launch requests and replies into JSON and back, and moves such text over a
 * connection in frames that start with their length. Program, arguments, environment and directory
 * travel as arrays of byte numbers, so values that are not valid UTF-8 arrive unchanged. A sender
 * passes the result of a serialize function to write_frame; the receiver gives what read_frame
 * returns to the matching parse function. Requests are read event by event with a depth counter,
 * while the small replies go through a parsed tree. Malformed text comes back as a message, a
 * failed transfer as a PlatformError.
 */
#include "velloro/platform/aqua_handoff.hpp"

#include <fmt/format.h>
#include <optional>

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"

namespace velloro::platform::macos_aqua_process {

namespace {

// Writes the bytes as decimal numbers: "Az" becomes [65,122], and an empty string becomes [].
void append_bytes(std::string& out, std::string_view bytes) {
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        // The cast keeps byte 0xFF at 255 where char is signed; otherwise it would print as -1,
        // which the reader refuses. Three digits at most fit the buffer, so n.size is the length
        // really written.
        const auto n = fmt::format_to_n(digits, sizeof digits, "{}", static_cast<unsigned char>(bytes[i]));
        out.append(digits, n.size);
    }
    out.push_back(']');
}

// Reads the request straight from the parser's events: a request may hold megabytes of byte
// arrays, which a document tree would multiply many times over.
class RequestReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Filled while events arrive, so after a failure it may hold half a request; take it only once
    // complete() has returned true.
    Request request;
    std::optional<std::string> error;

    // Call it after a successful parse, because the events show wrong values but not absent keys.
    // The fields are tested in this order, so {} reports `program`.
    bool complete() {
        if (error) return false;
        for (const char* name : {"program", "arguments", "environment", "directory"})
            if (!seen(name)) return fail(fmt::format("missing field `{}`", name));
        return true;
    }

    bool null() override { return primitive("null"); }
    bool boolean(bool) override { return primitive("boolean"); }
    bool number_integer(number_integer_t) override { return primitive("negative integer"); }
    bool number_float(number_float_t, const string_t&) override { return primitive("floating point"); }
    bool string(string_t&) override { return primitive("string"); }
    bool binary(binary_t&) override { return primitive("binary"); }

    // The parser reports non-negative integers here and negative ones through number_integer, so
    // the upper bound is the one range test needed. Outside a byte array target_ is null, which
    // makes "program":5 a type error.
    bool number_unsigned(number_unsigned_t value) override {
        if (skipping()) return primitive("");
        if (!target_) return fail("invalid type: integer, expected a sequence");
        if (value > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8", value));
        target_->push_back(static_cast<char>(value));
        return true;
    }

    // Outside a skipped value the one object allowed is the request itself, at depth 1.
    bool start_object(std::size_t) override {
        ++depth_;
        if (skipping()) return true;
        if (depth_ == 1) return true;
        return fail("invalid type: map, expected a sequence");
    }

    bool key(string_t& name) override {
        if (skipping() || depth_ != 1) return true;
        field_ = Field::None;
        if (name == "program") field_ = Field::Program;
        else if (name == "arguments") field_ = Field::Arguments;
        else if (name == "environment") field_ = Field::Environment;
        else if (name == "directory") field_ = Field::Directory;
        if (field_ == Field::None) {
            skip_from_ = depth_;  // the value of an unknown key is skipped whole
            return true;
        }
        // Unknown keys have already returned above, so they may repeat; a repeated known key would
        // append to bytes already stored.
        if (seen(name)) return fail(fmt::format("duplicate field `{}`", name));
        seen_.push_back(name);
        return true;
    }

    bool end_object() override {
        --depth_;
        if (skip_from_ >= 0 && depth_ == skip_from_) skip_from_ = -1;
        return true;
    }

    bool start_array(std::size_t) override {
        ++depth_;
        if (skipping()) return true;
        if (depth_ == 1) return fail("invalid type: sequence, expected struct Request");
        // Depth 1 is the request object. A program's bytes therefore lie at depth 2, an argument's
        // at 3 inside the list, and an environment name or value at 4, inside a pair inside the
        // list.
        const bool bytes_array = ((field_ == Field::Program || field_ == Field::Directory) && depth_ == 2) ||
                                 (field_ == Field::Arguments && depth_ == 3) ||
                                 (field_ == Field::Environment && depth_ == 4);
        if (bytes_array) {
            if (field_ == Field::Program) target_ = &request.program;
            else if (field_ == Field::Directory) target_ = &request.directory;
            else if (field_ == Field::Arguments) target_ = &request.arguments.emplace_back();
            else {
                // The pair's own opening bracket appended the entry that back() returns and reset
                // the counter. For [[65],[66]] the first array fills the name with "A", the second
                // the value with "B", and a third is refused here.
                if (pair_items_ >= 2) return fail("invalid length, expected a tuple of size 2");
                auto& pair = request.environment.back();
                target_ = pair_items_++ == 0 ? &pair.first : &pair.second;
            }
            return true;
        }
        if ((field_ == Field::Arguments || field_ == Field::Environment) && depth_ == 2) return true;
        if (field_ == Field::Environment && depth_ == 3) {
            request.environment.emplace_back();
            pair_items_ = 0;
            return true;
        }
        return fail("invalid type: sequence, expected u8");
    }

    bool end_array() override {
        // The depth drops first, so the tests below see the level that encloses the array just
        // closed.
        --depth_;
        if (skip_from_ >= 0) {
            if (depth_ == skip_from_) skip_from_ = -1;
            return true;
        }
        // Clearing the target makes a stray number between two byte arrays fail instead of joining
        // the previous one.
        target_ = nullptr;
        // Depth 2 here means that a pair has just closed, not one of its byte arrays (3) or the
        // whole list (1).
        if (field_ == Field::Environment && depth_ == 2 && pair_items_ != 2)
            return fail("invalid length, expected a tuple of size 2");
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

private:
    enum class Field { None, Program, Arguments, Environment, Directory };

    bool skipping() const { return skip_from_ >= 0; }
    bool seen(std::string_view name) const {
        for (const auto& s : seen_)
            if (s == name) return true;
        return false;
    }
    // Keeps the first message, and its false return makes the parser stop.
    bool fail(std::string message) {
        if (!error) error = std::move(message);
        return false;
    }
    // A scalar is only ever valid as the skipped value of an unknown key.
    bool primitive(std::string_view what) {
        if (skipping()) {
            if (depth_ == skip_from_) skip_from_ = -1;
            return true;
        }
        return fail(fmt::format("invalid type: {}", what));
    }

    int depth_ = 0;
    // Depth of the key whose value is being skipped, or -1. For an unknown top-level key it is 1:
    // a scalar ends the skip at once in primitive(), while [1,[2]] climbs to depth 3 and ends it
    // when the outer bracket brings depth_ back to 1.
    int skip_from_ = -1;
    Field field_ = Field::None;
    // Points into request while a byte array is open. It is null again before another emplace_back
    // can move the strings it pointed to.
    std::string* target_ = nullptr;
    int pair_items_ = 0;
    std::vector<std::string> seen_;
};

}  // namespace

std::string serialize_request(const Request& request) {
    std::string out;
    // A byte takes at most three digits and a comma, hence the factor 4; the small additions cover
    // brackets and separators. This is only a reservation, so a low estimate costs a reallocation,
    // not correctness.
    std::size_t estimate = 64 + request.program.size() * 4 + request.directory.size() * 4;
    for (const auto& a : request.arguments) estimate += a.size() * 4 + 3;
    for (const auto& [n, v] : request.environment) estimate += (n.size() + v.size()) * 4 + 6;
    out.reserve(estimate);
    out += "{\"program\":";
    append_bytes(out, request.program);
    out += ",\"arguments\":[";
    for (std::size_t i = 0; i < request.arguments.size(); ++i) {
        if (i) out.push_back(',');
        append_bytes(out, request.arguments[i]);
    }
    out += "],\"environment\":[";
    for (std::size_t i = 0; i < request.environment.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        append_bytes(out, request.environment[i].first);
        out.push_back(',');
        append_bytes(out, request.environment[i].second);
        out.push_back(']');
    }
    out += "],\"directory\":";
    append_bytes(out, request.directory);
    out.push_back('}');
    return out;
}

// Text after the closing brace is an error too, since sax_parse is strict by default.
std::expected<Request, std::string> parse_request(std::string_view text) {
    RequestReader reader;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (!parsed || !reader.complete()) return std::unexpected(reader.error.value_or("invalid request"));
    return std::move(reader.request);
}

// The variant's name is the single outer key: {"Started":{"pid":42,"started_at_micros":1000}} or
// {"Failed":"text"}. The ordered type keeps pid first.
std::string serialize_reply(const Reply& reply) {
    nlohmann::ordered_json out;
    if (const auto* started = std::get_if<Started>(&reply)) {
        out["Started"]["pid"] = started->pid;
        out["Started"]["started_at_micros"] = started->started_at_micros;
    } else {
        out["Failed"] = std::get<Failed>(reply).message;
    }
    return json::write_compact(out);
}

std::expected<Reply, std::string> parse_reply(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json::Value& root = *parsed;
    // A bare string can name a variant but carries no data, so even "Started" is refused, with a
    // message of its own.
    if (root.type == json::Type::String) {
        if (root.text == "Started" || root.text == "Failed")
            return std::unexpected(json::at("invalid type: unit variant, expected newtype variant", root.end));
        return std::unexpected(json::at(
            fmt::format("unknown variant `{}`, expected `Started` or `Failed`", root.text), root.end));
    }
    if (root.type != json::Type::Object)
        return std::unexpected(json::at(fmt::format("invalid type: {}, expected enum Reply", root.describe()), root.end));
    if (root.members.size() != 1)
        return std::unexpected(json::at("invalid type: map, expected map with a single key", root.end));
    const json::Member& member = root.members.front();
    if (member.key == "Failed") {
        auto message = json::as_string(member.value);
        if (!message) return std::unexpected(std::move(message.error()));
        return Reply{Failed{std::move(*message)}};
    }
    if (member.key != "Started")
        return std::unexpected(json::at(
            fmt::format("unknown variant `{}`, expected `Started` or `Failed`", member.key), member.key_end));
    // The two values count only once finish() has reported no error.
    json::Record record(member.value, "struct variant Reply::Started");
    Started started;
    started.pid = record.required<std::uint32_t>("pid");
    started.started_at_micros = record.required<std::uint64_t>("started_at_micros");
    if (auto error = record.finish()) return std::unexpected(std::move(*error));
    return Reply{started};
}

std::expected<void, PlatformError> write_frame(int connection, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Most significant byte first, whatever the machine's byte order: a payload of 258 bytes gets
    // the header 0, 0, 1, 2.
    const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    if (auto r = fd_io::send_all(connection, std::string_view(header, sizeof header)); !r)
        return std::unexpected(PlatformError::io(r.error()));
    if (auto r = fd_io::send_all(connection, payload); !r)
        return std::unexpected(PlatformError::io(r.error()));
    return {};
}

std::expected<std::string, PlatformError> read_frame(int connection, std::size_t limit) {
    unsigned char header[4];
    if (auto r = fd_io::read_exact(connection, header, sizeof header); !r)
        return std::unexpected(PlatformError::io(r.error()));
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // The length comes from the other side, so it is checked before memory is reserved for it; a
    // frame of exactly `limit` bytes passes.
    if (length > limit) return std::unexpected(PlatformError::invalid("desktop launch frame is too large"));
    std::string payload(length, '\0');
    if (auto r = fd_io::read_exact(connection, payload.data(), payload.size()); !r)
        return std::unexpected(PlatformError::io(r.error()));
    return payload;
}

// Cuts by code points, not bytes, so a multi-byte character stays whole: two characters of "héllo"
// are three bytes. Shorter text is returned complete.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

}  // namespace velloro::platform::macos_aqua_process
