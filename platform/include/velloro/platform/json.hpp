// json.hpp — the strict JSON reader every program uses, and the compact writer.
//
// `parse` builds a tree that remembers where each value ends and refuses a key given twice.
// `Record` reads a struct out of an object (or, positionally, out of an array) and reports the
// first problem in document order: "missing field `x`", "unknown field `x`, expected one of `a`, `b`",
// "invalid type: <found>, expected <what>", each followed by " at line L column C".
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloro::platform::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

enum class Type { Null, Boolean, Number, String, Array, Object };

struct Member;

struct Value {
    Type type = Type::Null;
    Position end;              // where the value ends (its last character)
    bool boolean = false;
    std::string text;          // string contents, or a number's source text
    std::vector<Value> items;  // array elements
    std::vector<Member> members;

    const Value* find(std::string_view key) const;
    // How the reader names a value it did not expect: string "x", integer `5`, map, ...
    std::string describe() const;
};

struct Member {
    std::string key;
    Position key_end;
    Value value;
};

// Parses one JSON value; only white space may follow it. Repeated keys are errors.
std::expected<Value, std::string> parse(std::string_view text);

std::string at(std::string message, Position p);

// Conversions of single values; the error text already names the position.
std::expected<bool, std::string> as_bool(const Value& v);
std::expected<std::string, std::string> as_string(const Value& v);
std::expected<std::uint64_t, std::string> as_u64(const Value& v, std::string_view what = "u64");
std::expected<std::uint32_t, std::string> as_u32(const Value& v);
std::expected<std::uint16_t, std::string> as_u16(const Value& v);
std::expected<std::uint8_t, std::string> as_u8(const Value& v);
std::expected<std::int64_t, std::string> as_i64(const Value& v, std::string_view what = "i64");
std::expected<std::int32_t, std::string> as_i32(const Value& v);
std::expected<double, std::string> as_f64(const Value& v);

template <class T> std::expected<T, std::string> convert(const Value& v);
template <> inline std::expected<bool, std::string> convert<bool>(const Value& v) { return as_bool(v); }
template <> inline std::expected<std::string, std::string> convert<std::string>(const Value& v) { return as_string(v); }
template <> inline std::expected<std::uint64_t, std::string> convert<std::uint64_t>(const Value& v) { return as_u64(v); }
template <> inline std::expected<std::uint32_t, std::string> convert<std::uint32_t>(const Value& v) { return as_u32(v); }
template <> inline std::expected<std::uint16_t, std::string> convert<std::uint16_t>(const Value& v) { return as_u16(v); }
template <> inline std::expected<std::uint8_t, std::string> convert<std::uint8_t>(const Value& v) { return as_u8(v); }
template <> inline std::expected<std::int64_t, std::string> convert<std::int64_t>(const Value& v) { return as_i64(v); }
template <> inline std::expected<std::int32_t, std::string> convert<std::int32_t>(const Value& v) { return as_i32(v); }
template <> inline std::expected<double, std::string> convert<double>(const Value& v) { return as_f64(v); }

// Reads the fields of one struct. Each accessor returns a value (a default one after an error);
// `finish` returns the first error in document order, if any.
class Record {
public:
    // `expected` names the struct as the messages do: "struct ShellOwner".
    Record(const Value& value, std::string_view expected);

    template <class T> T required(std::string_view key) {
        const Value* v = take(key, true);
        if (!v) return T{};
        return keep(convert<T>(*v));
    }
    // Absent and null both give nothing.
    template <class T> std::optional<T> optional(std::string_view key) {
        const Value* v = take(key, false);
        if (!v || v->type == Type::Null) return std::nullopt;
        return keep(convert<T>(*v));
    }
    // The raw value of a field, for nested records; null when absent.
    const Value* field(std::string_view key, bool required);
    // Errors found by the caller's own checks take their place in document order too.
    void fail(std::string message_with_position, Position p);

    std::optional<std::string> finish(bool deny_unknown = false);
    bool ok() const noexcept { return !first_error_; }

private:
    const Value* take(std::string_view key, bool required);
    template <class T> T keep(std::expected<T, std::string> r) {
        if (r) return std::move(*r);
        fail(std::move(r.error()), last_position_);
        return T{};
    }
    const Value& value_;
    std::string expected_;
    std::vector<std::string> asked_;
    std::size_t next_item_ = 0;
    Position last_position_;
    struct Error {
        Position where;
        std::string text;
    };
    std::optional<Error> first_error_;
};

// Compact text of a value, keys in the order they were inserted; invalid UTF-8 is replaced.
std::string write_compact(const nlohmann::ordered_json& value);

// The tree as a generic document (for callers that only forward or inspect it).
nlohmann::ordered_json to_document(const Value& value);

}  // namespace velloro::platform::json
