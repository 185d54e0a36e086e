// web_url.cpp — a browser's URL parsing (the parts that change what a URL names), written out as an RFC 3986
// string that Boost.URL then holds. Boost.URL alone is stricter than a browser (it refuses "|" or a raw
// space in a query) and normalises less (no IDNA, no IPv4 numbers), so the browser's steps come first.
#include "web/web_url.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <idn2.h>

namespace velloro::shell::web::web_url {
namespace {

// These helpers compare ASCII ranges directly, so the result does not depend on the locale, and a
// byte from 0x80 up belongs to no class. That is why every byte of a UTF-8 sequence ends up
// escaped in `encode`.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a digit for which `is_hex` holds and checks nothing itself; callers test first. 'F' is
// lowered to 'f' and gives 5 + 10 = 15.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    return lower(static_cast<char>(c)) - 'a' + 10;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Lower case outside percent-escapes. An escape keeps its hex digits as written, as the encoder
// writes its own upper-case: lowering them would change a normal form when it is read again.
std::string lowered_outside_escapes(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Steps over the two hex digits; the loop's own increment passes the "%". "AB%C3" becomes
        // "ab%C3".
        if (out[i] == '%' && i + 2 < out.size() && is_hex(out[i + 1]) && is_hex(out[i + 2]))
            i += 2;
        else
            out[i] = lower(out[i]);
    }
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Nothing for "file" and for schemes outside the list. The comparison in `authority_text` then
// finds every port different from the default and keeps it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Browsers drop leading and trailing C0 controls and spaces, and every tab and line break.
std::string clean(std::string_view text) {
    // The casts matter where char is signed: bytes of UTF-8 text would otherwise be negative,
    // count as below 0x20 and be trimmed away.
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    // Tabs and line breaks go from the middle too, so this has to run before anything looks for
    // delimiters: "/", tab, "/" must already read as "//" when `resolve_absolute_path` tests for
    // it.
    for (char c : text.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// The position a piece of text will take in the finished URL, which decides what `encode` may
// leave bare. SpecialQuery is the query of a scheme accepted by `is_special`; it differs from
// Query only in escaping the apostrophe.
enum class Part { Path, Query, SpecialQuery, Fragment, User, Password, Host };

// "%" is in no set, because only `encode` can tell whether it starts an escape. "@" is missing
// from User and Password, so "a@b" in front of the last "@" is written "a%40b" and cannot be
// mistaken for the separator.
bool allowed(unsigned char c, Part part) {
    const bool unreserved = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    const bool sub_delim = c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                           c == '+' || c == ',' || c == ';' || c == '=';
    switch (part) {
    case Part::Host:
    case Part::User: return unreserved || sub_delim;
    case Part::Password: return unreserved || sub_delim || c == ':';
    case Part::Path: return unreserved || sub_delim || c == ':' || c == '@' || c == '/';
    case Part::Query:
    case Part::Fragment: return unreserved || sub_delim || c == ':' || c == '@' || c == '/' || c == '?';
    case Part::SpecialQuery: return c != '\'' && allowed(c, Part::Query);
    }
    return false;
}

// Escapes what the part cannot carry. Existing escapes stay as written; a "%" that starts none is escaped
// itself, which decodes to the same text a browser's lenient decoder gives.
std::string encode(std::string_view in, Part part) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Escapes already present pass through, so encoding a normal form again leaves it
        // unchanged: "%41" stays "%41", while "%zz" becomes "%25zz".
        if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.append(in.substr(i, 3));
            i += 2;
        } else if (c != '%' && allowed(c, part)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view in) {
    // Decodes in a single pass, so "%2541" gives "%41" and not "A". Malformed escapes stay as
    // text. The result can hold any byte, including NUL and delimiters, so a caller must check it
    // after decoding, as `special_host` does.
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// `encode` keeps existing escapes, so a dot segment can still arrive here as "%2e" or "%2E" and
// has to count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    const std::string l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// `path` is encoded and starts with "/".
std::string remove_dot_segments(std::string_view path) {
    // The segments are views into `path`, which must stay alive until the result is joined.
    std::vector<std::string_view> segments;
    std::string_view body = path.substr(1);
    for (;;) {
        const std::size_t slash = body.find('/');
        const std::string_view segment = body.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove, so extra ".." segments vanish: "/../a" gives
            // "/a".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end names a directory, so an empty segment keeps the closing
            // slash: "/a/b/.." gives "/a/", not "/a".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            // Empty segments are kept as well; "/a//b" stays as it is.
            segments.push_back(segment);
        }
        if (last) break;
        body.remove_prefix(slash + 1);
    }
    std::string out;
    for (std::string_view s : segments) {
        out.push_back('/');
        out.append(s);
    }
    return out.empty() ? "/" : out;
}

// Reads one IPv4 part by its prefix: "0x7f" is 127, "010" is octal 8, and a lone "0" is decimal.
// "0x" without digits counts as 0, while "08" is refused because 8 is no octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (unsigned char c : s) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) digit = c - '0';
        else return std::nullopt;
        // Anything past 2^32 is refused later; stop growing before the value could wrap.
        value = value > (1ULL << 40) ? value : value * radix + digit;
    }
    return value;
}

// Returns at least one part, even for an empty host, so callers may use back() unchecked. The
// parts are views into `host`.
std::vector<std::string_view> dotted_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    // Drops one trailing dot only: "127.0.0.1." has four parts, but "a.." still ends in an empty
    // one.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

bool ends_in_number(std::string_view host) {
    const auto parts = dotted_parts(host);
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    return digits || ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_text(std::string_view host) {
    const auto parts = dotted_parts(host);
    // Must come before the shift below: more than five numbers would make its width wrap to a huge
    // value.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// "[...]" in the compressed form: lower-case hex, the first longest run of two or more zero pieces as "::".
std::optional<std::string> ipv6_text(std::string_view bracketed) {
    if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
    auto parsed = boost::urls::parse_ipv6_address(bracketed.substr(1, bracketed.size() - 2));
    if (!parsed) return std::nullopt;
    const auto bytes = parsed->to_bytes();
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
    // best = 8 means no run was found, as no index reaches it. Starting the length at 1 with a
    // strict comparison skips single zero pieces and lets the first of two equally long runs win.
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::": pieces 1,0,0,0,0,0,0,1 give "1:" + ":" + "1". Only a run at the start needs
            // both.
            out += i == 0 ? "::" : ":";
            // Lands on the last piece of the run; the loop's increment then steps past it.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Stricter than the host test because it runs on decoded text: a "%" found here is no longer part
// of an escape. `opaque_host` never decodes, so there "%" has to be let through.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f; }

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    // A label starting with "xn--" is ASCII but still holds encoded Unicode, so it goes through
    // libidn2 as well. Other ASCII names are only lowered and do not meet the library's rules.
    bool a_label = false;
    for (std::string_view label : dotted_parts(domain)) a_label = a_label || lowered(label.substr(0, 4)) == "xn--";
    if (ascii && !a_label) return lowered(domain);
    // The C interface below would stop at the first NUL and convert only the text before it, so
    // such a name is refused.
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    char* out = nullptr;
    // libidn2 allocates `out`; it is copied into `result` before idn2_free releases it.
    if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
    std::string result = lowered(out);
    idn2_free(out);
    return result;
}

// The order matters: decode, convert to ASCII, check characters, then look for numbers. An escaped
// delimiter is thus caught, as "a%2Fb" decodes to "a/b" and is refused, and an address written
// with escapes still reaches `ipv4_text`.
std::optional<std::string> special_host(std::string_view input) {
    if (input.starts_with('[')) return ipv6_text(input);
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return ipv4_text(*ascii);
    // Boost.URL cannot hold the few ASCII signs that a domain may still contain; they go escaped.
    return encode(*ascii, Part::Host);
}

// Hosts of other schemes are neither decoded nor read as IPv4 numbers, so "127.1" stays "127.1".
// An empty host gives empty text; `authority_text` has already decided whether that is acceptable.
std::optional<std::string> opaque_host(std::string_view input) {
    if (input.starts_with('[')) return ipv6_text(input);
    for (unsigned char c : input)
        if (forbidden_host_char(c)) return std::nullopt;
    return encode(lowered_outside_escapes(input), Part::Host);
}

// "//[userinfo@]host[:port]"; nothing when a browser refuses it.
std::optional<std::string> authority_text(std::string_view authority, std::string_view scheme) {
    const bool special = is_special(scheme);
    // The last "@" ends the user information; any earlier one belongs to it and is escaped later.
    const std::size_t at = authority.rfind('@');
    std::optional<std::string_view> userinfo;
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string_view host = hostport, port;
    bool has_port = false;
    // Bracketed hosts are handled first because the colons inside an IPv6 address would otherwise
    // be taken for the port separator.
    if (hostport.starts_with('[')) {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = hostport.substr(0, close + 1);
        const std::string_view rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1), has_port = true;
        }
    } else if (const std::size_t colon = hostport.find(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1), has_port = true;
    }

    std::string out = "//";
    if (scheme == "file") {
        if (userinfo || has_port) return std::nullopt;
        if (host.empty()) return out;
        auto h = special_host(host);
        if (!h) return std::nullopt;
        return *h == "localhost" ? out : out + *h;
    }
    if (host.empty() && (special || userinfo || has_port)) return std::nullopt;

    if (userinfo) {
        // The first colon divides user and password; later colons stay in the password.
        const std::size_t colon = userinfo->find(':');
        const std::string user = encode(userinfo->substr(0, colon), Part::User);
        const std::string password =
            colon == std::string_view::npos ? std::string() : encode(userinfo->substr(colon + 1), Part::Password);
        // Empty parts leave no separators behind: "@host" becomes "host" and "user:@host" becomes
        // "user@host".
        if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":" + password) + "@";
    }
    auto h = special ? special_host(host) : opaque_host(host);
    if (!h) return std::nullopt;
    out += *h;
    // A colon without digits is dropped, so "host:" equals "host".
    if (has_port && !port.empty()) {
        std::uint32_t value = 0;
        for (unsigned char c : port) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
            // Checked after every digit, so `value` stays far below overflow however long the port
            // is. Leading zeros do no harm: "0080" is 80 and disappears for http.
            if (value > 65535) return std::nullopt;
        }
        if (value != default_port(scheme)) out += fmt::format(":{}", value);
    }
    return out;
}

// An absent query differs from an empty one: "/a?" keeps its "?", "/a" gets none. The views point
// into the text given to `split_tail`.
struct Tail {
    std::string_view path;
    std::optional<std::string_view> query, fragment;
};

Tail split_tail(std::string_view rest) {
    Tail t;
    // The fragment is cut off first, since a "?" after "#" belongs to it: "/a#b?c" has the
    // fragment "b?c" and no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        t.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        t.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    t.path = rest;
    return t;
}

std::string backslashes_as_slashes(std::string rest) {
    // Backslashes in the query and fragment are data and stay, to be escaped later by `encode`.
    const std::size_t end = rest.find_first_of("?#");
    for (std::size_t i = 0; i < rest.size() && i < end; ++i)
        if (rest[i] == '\\') rest[i] = '/';
    return rest;
}

std::string query_and_fragment(const Tail& t, bool special) {
    std::string out;
    if (t.query) out += "?" + encode(*t.query, special ? Part::SpecialQuery : Part::Query);
    if (t.fragment) out += "#" + encode(*t.fragment, Part::Fragment);
    return out;
}

std::optional<Url> hold(const std::string& text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    // The parse result only refers to `text`; building a Url copies the characters, so the value
    // outlives the string.
    return Url(*parsed);
}

}  // namespace

bool is_web_scheme(std::string_view scheme) noexcept { return scheme == "http" || scheme == "https"; }

std::optional<Url> parse(std::string_view text) {
    const std::string s = clean(text);
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i == s.size() || s[i] != ':') return std::nullopt;
    const std::string scheme = lowered(std::string_view(s).substr(0, i));
    const bool special = is_special(scheme);
    const std::string rest_text = special ? backslashes_as_slashes(s.substr(i + 1)) : s.substr(i + 1);
    // `rest`, `authority` and later the tail are views into `rest_text`, which must therefore not
    // change or go away before the end.
    std::string_view rest = rest_text;

    std::optional<std::string_view> authority;
    if (special && scheme != "file") {
        // Web schemes always have an authority, whatever number of slashes leads to it.
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }

    std::string out = scheme + ":";
    if (authority) {
        auto a = authority_text(*authority, scheme);
        if (!a) return std::nullopt;
        out += *a;
    } else if (scheme == "file") {
        out += "//";
    }
    const Tail tail = split_tail(rest);
    const std::string path = encode(tail.path, Part::Path);
    if (authority || special) {
        if (path.empty()) out += special ? "/" : "";
        else out += remove_dot_segments(path.starts_with('/') ? path : "/" + path);
    } else if (path.starts_with('/')) {
        // Example: "foo:/.//b" loses its "." segment and leaves "//b", which is written as
        // "/.//b".
        const std::string p = remove_dot_segments(path);
        // Without an authority, "//" would read as one: browsers write "/." before such a path.
        out += p.starts_with("//") ? "/." + p : p;
    } else {
        // A path without a leading slash, as in "mailto:", is opaque: dots in it are ordinary text
        // and are not resolved.
        out += path;
    }
    out += query_and_fragment(tail, special);
    return hold(out);
}

std::optional<Url> resolve_absolute_path(const Url& base, std::string_view reference) {
    const bool special = is_special(base.scheme());
    std::string ref = clean(reference);
    if (special) ref = backslashes_as_slashes(std::move(ref));
    // A leading "//" would name another host. The test comes after the backslash conversion, so
    // for special schemes "/\host" is refused too.
    if (!ref.starts_with('/') || ref.starts_with("//")) return std::nullopt;
    // A base with an opaque path, such as a "mailto:" URL, has no hierarchy to resolve against.
    if (!base.has_authority() && !base.encoded_path().starts_with('/')) return std::nullopt;
    const Tail tail = split_tail(ref);
    std::string out = std::string(base.scheme()) + ":";
    if (base.has_authority()) out += "//" + std::string(base.encoded_authority());
    const std::string p = remove_dot_segments(encode(tail.path, Part::Path));
    out += !base.has_authority() && p.starts_with("//") ? "/." + p : p;
    out += query_and_fragment(tail, special);
    return hold(out);
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view s) {
        // Plus signs are replaced before decoding, so an escaped one survives as a real plus:
        // "a%2Bb+c" gives "a+b c".
        std::string plus(s);
        for (char& c : plus)
            if (c == '+') c = ' ';
        return percent_decode(plus);
    };
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        // Empty items, as in "a=1&&b=2", give no pair. Only the first "=" divides: "a" gives an
        // empty value and "a=b=c" the value "b=c". Repeated names are all kept, in order.
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            pairs.emplace_back(decode(item.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : decode(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

// Takes raw text and, unlike `encode`, recognises no existing escapes: "%41" becomes "%2541".
// `form_pairs` therefore gives back exactly the text that went in.
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
        else if (c == ' ') out.push_back('+');
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string origin_text(const Url& url) {
    std::string out = std::string(url.scheme()) + "://" + std::string(url.encoded_host());
    if (url.has_port()) out += ":" + std::string(url.port());
    return out;
}

}  // namespace velloro::shell::web::web_url
