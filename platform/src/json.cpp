/*
 * Parses JSON text by recursive descent into a tree of Value nodes and turns those nodes into
 * typed values or error messages with a position. Parsing stops at the first error, and a parsed
 * node stores the position just after its last character, so a type or range error found later can
 * still point into the text. Numbers stay as source text until an as_ function converts them.
 * Record reads an object by key or an array by order, keeps the error that lies earliest in the
 * text, and hands it out from finish. to_document rebuilds the tree as an nlohmann document, and
 * write_compact prints such a document.
 */
#include "velloro/platform/json.hpp"
#include "velloro/platform/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <fmt/format.h>

namespace velloro::platform::json {

std::string at(std::string message, Position p) {
    return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

const Value* Value::find(std::string_view key) const {
    // The result points into this Value's members, so it dies with them. A Value that is not an
    // object has no members after parsing and yields null.
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

std::string Value::describe() const {
    switch (type) {
        case Type::Null: return "null";
        case Type::Boolean: return fmt::format("boolean `{}`", boolean ? "true" : "false");
        case Type::Number:
            // The kind comes from the spelling, not the amount: `1e3` is described as floating
            // point and `1000` as an integer.
            if (text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", text);
            return fmt::format("integer `{}`", text);
        case Type::String: return fmt::format("string \"{}\"", text);
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    return "value";
}

namespace {

// Bounds the recursion of value, array and object. The outermost value has depth 0, so 129 nested
// arrays still parse and a value inside the innermost one, at depth 129, is refused.
constexpr std::size_t max_depth = 128;

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::expected<Value, std::string> run() {
        skip_ws();
        Value v;
        // An empty Err means success; a filled one holds the finished message and ends the parse.
        if (auto e = value(v, 0)) return std::unexpected(*e);
        skip_ws();
        if (i_ < s_.size()) return std::unexpected(error_here("trailing characters"));
        return v;
    }

private:
    using Err = std::optional<std::string>;

    Position pos() const { return {line_, col_}; }
    std::string error_here(std::string_view what) { return at(std::string(what), pos()); }

    bool eof() const { return i_ >= s_.size(); }
    // Needs a preceding eof check, as it indexes without one.
    char peek() const { return s_[i_]; }
    // The only place that moves i_, which keeps line and column in step with it. The column is the
    // number of bytes consumed on the current line, so a two-byte UTF-8 character adds 2 and a
    // newline sets it back to 0.
    void bump() {
        if (s_[i_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++i_;
    }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
    }

    // The first byte decides the kind of value. v must be a fresh Value, because strings, items
    // and members are appended to it rather than replacing what is there.
    Err value(Value& v, std::size_t depth) {
        if (eof()) return error_here("EOF while parsing a value");
        if (depth > max_depth) return error_here("recursion limit exceeded");
        const char c = peek();
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.type = Type::String;
            return string(v.text, v.end);
        }
        if (c == 't') return literal(v, "true", Type::Boolean, true);
        if (c == 'f') return literal(v, "false", Type::Boolean, false);
        if (c == 'n') return literal(v, "null", Type::Null, false);
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        // Consuming the bad character first makes the reported column include it: a text of just
        // `x` fails at column 1, not 0.
        bump();
        return error_here("expected value");
    }

    // Matches word byte by byte and does not look at what follows it. `truex` therefore succeeds
    // here and fails in the caller, as trailing characters or as a missing `,` or closing bracket.
    Err literal(Value& v, std::string_view word, Type t, bool b) {
        for (char w : word) {
            if (eof()) return error_here("EOF while parsing a value");
            if (peek() != w) {
                bump();
                return error_here("expected ident");
            }
            bump();
        }
        v.type = t;
        v.boolean = b;
        v.end = pos();
        return {};
    }

    // Checks the JSON number grammar without computing anything; the conversion and its range
    // checks happen in the as_ functions.
    Err number(Value& v) {
        const std::size_t start = i_;
        auto digits = [&] {
            std::size_t n = 0;
            while (!eof() && peek() >= '0' && peek() <= '9') {
                bump();
                ++n;
            }
            return n;
        };
        if (peek() == '-') bump();
        if (eof()) return error_here("EOF while parsing a value");
        // A leading zero must stand alone before the fraction or exponent: `0.5` passes and `01`
        // is refused.
        if (peek() == '0') {
            bump();
            if (!eof() && peek() >= '0' && peek() <= '9') return error_here("invalid number");
        } else if (digits() == 0) {
            return error_here("invalid number");
        }
        if (!eof() && peek() == '.') {
            bump();
            if (digits() == 0) return error_here("invalid number");
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            bump();
            if (!eof() && (peek() == '+' || peek() == '-')) bump();
            if (digits() == 0) return error_here("invalid number");
        }
        v.type = Type::Number;
        // Keeping the exact spelling lets an integer such as 18446744073709551615 reach as_u64
        // without being rounded through a double, and lets messages quote the number as written.
        v.text = std::string(s_.substr(start, i_ - start));
        v.end = pos();
        return {};
    }

    // Splits a code point into six-bit groups behind a length-marking lead byte. For 0x20AC the
    // three-byte branch gives E2, 82, AC. The caller has already combined or refused surrogates,
    // so none is encoded here.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four hex digits and leaves the cursor after them. Each digit shifts the
    // earlier ones up by four bits: `20AC` grows as 0x2, 0x20, 0x20A, 0x20AC.
    Err hex4(std::uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return error_here("EOF while parsing a string");
            const char c = peek();
            bump();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return error_here("invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(d);
        }
        return {};
    }

    // Used for string values and object keys alike. The cursor must be on the opening quote; on
    // success it is past the closing one, and end holds that position. Decoded bytes are appended
    // to out.
    Err string(std::string& out, Position& end) {
        bump();  // opening quote
        while (true) {
            if (eof()) return error_here("EOF while parsing a string");
            // Plain char may be signed, in which case bytes from 0x80 up would be negative and
            // fall into the control character test below.
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                bump();
                end = pos();
                return {};
            }
            if (c < 0x20) {
                bump();
                return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                bump();
                if (eof()) return error_here("EOF while parsing a string");
                const char e = peek();
                bump();
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        std::uint32_t cp;
                        if (auto err = hex4(cp)) return err;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                                return error_here("unexpected end of hex escape");
                            bump();
                            bump();
                            std::uint32_t lo;
                            if (auto err = hex4(lo)) return err;
                            if (lo < 0xDC00 || lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return error_here("lone leading surrogate in hex escape");
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: return error_here("invalid escape");
                }
                continue;
            }
            if (c >= 0x80) {
                // JSON text is UTF-8: the raw bytes up to the next quote, escape or control
                // character must be, or a writer would not give them back.
                std::size_t end = i_;
                // This end is a byte index and hides the Position parameter of the same name. The
                // run stops only at ASCII bytes, which never occur inside a multi-byte UTF-8
                // sequence, so no valid character is cut in two.
                while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
                       static_cast<unsigned char>(s_[end]) >= 0x20)
                    ++end;
                const std::string_view run = s_.substr(i_, end - i_);
                // Nothing of the run has been consumed yet, so the error carries the position
                // where the run starts, not that of the bad byte.
                if (!is_valid_utf8(run)) return error_here("invalid unicode code point");
                out.append(run);
                while (i_ < end) bump();
                continue;
            }
            out += static_cast<char>(c);
            bump();
        }
    }

    Err array(Value& v, std::size_t depth) {
        v.type = Type::Array;
        bump();
        skip_ws();
        // The empty array is accepted only here. After a comma the loop requires another value, so
        // `[1,]` fails with "expected value" at the bracket.
        if (!eof() && peek() == ']') {
            bump();
            v.end = pos();
            return {};
        }
        while (true) {
            Value item;
            // The depth grows by one per container, which is what makes the limit in value take
            // effect.
            if (auto e = value(item, depth + 1)) return e;
            v.items.push_back(std::move(item));
            skip_ws();
            if (eof()) return error_here("EOF while parsing a list");
            if (peek() == ',') {
                bump();
                skip_ws();
                continue;
            }
            if (peek() == ']') {
                bump();
                v.end = pos();
                return {};
            }
            bump();
            return error_here("expected `,` or `]`");
        }
    }

    // Whether `key` is already among `members`. A small object is scanned; a larger one keeps its
    // keys in a set, so an object of n keys costs n look-ups rather than n * n comparisons.
    static bool repeated(const std::vector<Member>& members, std::unordered_set<std::string>& keys,
                         const std::string& key) {
        // Keys 1 to 16 are compared with the members directly. The 17th finds 16 members and an
        // empty set, so it first copies those 16 keys and then inserts itself.
        constexpr std::size_t scanned = 16;
        if (members.size() < scanned)
            return std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
        if (keys.empty())
            for (const auto& m : members) keys.insert(m.key);
        // The insertion both tests the key and records it, which keeps the set level with members
        // from then on. That holds because object calls this once per key, before the member is
        // added.
        return !keys.insert(key).second;
    }

    Err object(Value& v, std::size_t depth) {
        std::unordered_set<std::string> keys;
        v.type = Type::Object;
        bump();
        skip_ws();
        if (!eof() && peek() == '}') {
            bump();
            v.end = pos();
            return {};
        }
        while (true) {
            if (eof()) return error_here("EOF while parsing an object");
            // This also catches a trailing comma: in `{"a":1,}` the closing brace stands where the
            // next key should start.
            if (peek() != '"') {
                bump();
                return error_here("key must be a string");
            }
            Member m;
            if (auto e = string(m.key, m.key_end)) return e;
            // Checked before the value is read, so a duplicate is reported at the end of its key
            // even when its value is malformed too.
            if (repeated(v.members, keys, m.key)) return at(fmt::format("duplicate field `{}`", m.key), m.key_end);
            skip_ws();
            if (eof()) return error_here("EOF while parsing an object");
            if (peek() != ':') {
                bump();
                return error_here("expected `:`");
            }
            bump();
            skip_ws();
            if (auto e = value(m.value, depth + 1)) return e;
            v.members.push_back(std::move(m));
            skip_ws();
            if (eof()) return error_here("EOF while parsing an object");
            if (peek() == ',') {
                bump();
                skip_ws();
                continue;
            }
            if (peek() == '}') {
                bump();
                v.end = pos();
                return {};
            }
            bump();
            return error_here("expected `,` or `}`");
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 0;
};

std::string invalid_type(const Value& v, std::string_view expected) {
    return at(fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.end);
}

// Enough as a test because the parser has already checked the grammar. `1.0` and `1e2` do not
// count as integers although their amounts are whole.
bool is_integer_text(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).run(); }

std::expected<bool, std::string> as_bool(const Value& v) {
    if (v.type != Type::Boolean) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
}

std::expected<std::string, std::string> as_string(const Value& v) {
    if (v.type != Type::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
}

// Keeps two failures apart: a non-number or `1.5` is an invalid type, while `-3` or
// 18446744073709551616 is an invalid value. The what text only names the expected type in the
// message.
std::expected<std::uint64_t, std::string> as_u64(const Value& v, std::string_view what) {
    if (v.type != Type::Number || !is_integer_text(v.text)) return std::unexpected(invalid_type(v, what));
    std::uint64_t out = 0;
    const auto* first = v.text.data();
    const auto* last = first + v.text.size();
    auto [p, ec] = std::from_chars(first, last, out);
    if (v.text.starts_with('-') || ec != std::errc{} || p != last)
        return std::unexpected(at(fmt::format("invalid value: integer `{}`, expected {}", v.text, what), v.end));
    return out;
}

namespace {

template <class T> std::expected<T, std::string> as_narrow_unsigned(const Value& v, std::string_view what) {
    auto n = as_u64(v, what);
    if (!n) return std::unexpected(n.error());
    // Must come before the cast, which would wrap: 300 read as a std::uint8_t would become 44.
    if (*n > std::numeric_limits<T>::max())
        return std::unexpected(at(fmt::format("invalid value: integer `{}`, expected {}", v.text, what), v.end));
    return static_cast<T>(*n);
}

}  // namespace

std::expected<std::uint32_t, std::string> as_u32(const Value& v) { return as_narrow_unsigned<std::uint32_t>(v, "u32"); }
std::expected<std::uint16_t, std::string> as_u16(const Value& v) { return as_narrow_unsigned<std::uint16_t>(v, "u16"); }
std::expected<std::uint8_t, std::string> as_u8(const Value& v) { return as_narrow_unsigned<std::uint8_t>(v, "u8"); }

// Works like as_u64, except that from_chars accepts the minus sign for a signed type, so only the
// range limits the value.
std::expected<std::int64_t, std::string> as_i64(const Value& v, std::string_view what) {
    if (v.type != Type::Number || !is_integer_text(v.text)) return std::unexpected(invalid_type(v, what));
    std::int64_t out = 0;
    const auto* first = v.text.data();
    const auto* last = first + v.text.size();
    auto [p, ec] = std::from_chars(first, last, out);
    if (ec != std::errc{} || p != last)
        return std::unexpected(at(fmt::format("invalid value: integer `{}`, expected {}", v.text, what), v.end));
    return out;
}

std::expected<std::int32_t, std::string> as_i32(const Value& v) {
    auto n = as_i64(v, "i32");
    if (!n) return std::unexpected(n.error());
    if (*n < INT32_MIN || *n > INT32_MAX)
        return std::unexpected(at(fmt::format("invalid value: integer `{}`, expected i32", v.text), v.end));
    return static_cast<std::int32_t>(*n);
}

// Integer spellings are accepted as well, and those beyond 2^53 may be rounded. A number too large
// for a double, such as `1e400`, gets its own range message.
std::expected<double, std::string> as_f64(const Value& v) {
    if (v.type != Type::Number) return std::unexpected(invalid_type(v, "f64"));
    double out = 0;
    const auto* first = v.text.data();
    auto [p, ec] = std::from_chars(first, first + v.text.size(), out);
    if (ec == std::errc::result_out_of_range) return std::unexpected(at("number out of range", v.end));
    if (ec != std::errc{}) return std::unexpected(invalid_type(v, "f64"));
    return out;
}

// A value that is neither object nor array does not stop construction. The error is recorded,
// later take calls return null, and finish reports it.
Record::Record(const Value& value, std::string_view expected) : value_(value), expected_(expected) {
    last_position_ = value.end;
    if (value.type != Type::Object && value.type != Type::Array) fail(invalid_type(value, expected_), value.end);
}

const Value* Record::take(std::string_view key, bool required) {
    // Recorded even if the key turns out to be absent, because finish treats the asked keys as the
    // full list of known fields.
    asked_.emplace_back(key);
    if (value_.type == Type::Array) {
        // Array elements are handed out in call order and the key is ignored: for `[7,true]` the
        // first call gets 7 and the second gets true. Reordering the field calls changes which
        // element each one receives.
        if (next_item_ < value_.items.size()) {
            const Value* v = &value_.items[next_item_++];
            last_position_ = v->end;
            return v;
        }
        if (required)
            fail(at(fmt::format("invalid length {}, expected {} with more elements", value_.items.size(), expected_),
                    value_.end),
                 value_.end);
        return nullptr;
    }
    // The constructor has already recorded the wrong type, so no missing field error is added.
    if (value_.type != Type::Object) return nullptr;
    for (const auto& m : value_.members) {
        if (m.key == key) {
            last_position_ = m.value.end;
            return &m.value;
        }
    }
    if (required) fail(at(fmt::format("missing field `{}`", key), value_.end), value_.end);
    return nullptr;
}

const Value* Record::field(std::string_view key, bool required) { return take(key, required); }

void Record::fail(std::string message, Position p) {
    auto before = [](Position a, Position b) { return a.line < b.line || (a.line == b.line && a.column < b.column); };
    if (!first_error_ || before(p, first_error_->where)) first_error_ = Error{p, std::move(message)};
}

// Call it after all fields have been asked for, since elements not yet taken count as trailing and
// keys not yet asked for count as unknown.
std::optional<std::string> Record::finish(bool deny_unknown) {
    if (value_.type == Type::Array && value_.items.size() > next_item_ && ok())
        fail(at(fmt::format("trailing elements in {}", expected_), value_.end), value_.end);
    if (deny_unknown && value_.type == Type::Object) {
        for (const auto& m : value_.members) {
            if (std::find(asked_.begin(), asked_.end(), m.key) != asked_.end()) continue;
            std::string names;
            for (std::size_t k = 0; k < asked_.size(); ++k) {
                if (k > 0) names += ", ";
                names += fmt::format("`{}`", asked_[k]);
            }
            std::string text = asked_.empty()
                                   ? fmt::format("unknown field `{}`, there are no fields", m.key)
                                   : fmt::format("unknown field `{}`, expected {}{}", m.key,
                                                 asked_.size() == 1 ? "" : "one of ", names);
            // Going through fail means the unknown key is reported only if no recorded error lies
            // at or before it.
            fail(at(std::move(text), m.key_end), m.key_end);
            break;  // members come in document order: a later unknown one cannot be the first error
        }
    }
    if (!first_error_) return std::nullopt;
    return first_error_->text;
}

// The indent of -1 puts everything on one line, and non-ASCII text is written unescaped. The
// replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
std::string write_compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json to_document(const Value& value) {
    switch (value.type) {
        case Type::Null: return nullptr;
        case Type::Boolean: return value.boolean;
        case Type::Number: {
            if (is_integer_text(value.text)) {
                // Unsigned is tried first, so 5 is stored as unsigned and -5 falls through to
                // signed. An integer outside both ranges, such as 18446744073709551616, ends up as
                // a double below.
                if (auto u = as_u64(value)) return *u;
                if (auto i = as_i64(value)) return *i;
            }
            // A number that does not fit a double either becomes null instead of failing the whole
            // conversion.
            if (auto d = as_f64(value)) return *d;
            return nullptr;
        }
        case Type::String: return value.text;
        case Type::Array: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& item : value.items) out.push_back(to_document(item));
            return out;
        }
        case Type::Object: {
            auto out = nlohmann::ordered_json::object();
            // ordered_json keeps insertion order, so the members come out in document order.
            for (const auto& m : value.members) out[m.key] = to_document(m.value);
            return out;
        }
    }
    return nullptr;
}

}  // namespace velloro::platform::json
