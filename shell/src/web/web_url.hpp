// web_url.hpp — URLs in the normal form that browsers use (the WHATWG URL standard), held as Boost.URL
// values: lower-case scheme and host, hosts of Web schemes in their IDNA ASCII form, IPv4 numbers in
// dotted form, default ports dropped, an empty Web path as "/", dot segments resolved, and characters
// that a URL cannot carry percent-encoded. Every rule about URLs compares these forms.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

namespace velloro::shell::web::web_url {

using Url = boost::urls::url;

// Parses an absolute URL; nothing when it has no scheme or a browser would refuse it.
std::optional<Url> parse(std::string_view text);

// Resolves a reference that starts with a single "/" (an absolute path, with optional query and
// fragment) against `base`; nothing for any other form of reference or when it does not parse.
std::optional<Url> resolve_absolute_path(const Url& base, std::string_view reference);

// The query's name/value pairs as a form decoder reads them ("+" is a space, bad escapes stay).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view encoded_query);

// One name or value, form-encoded (space as "+", everything but [A-Za-z0-9*-._] escaped).
std::string form_encode(std::string_view text);

// scheme://host[:port] for a URL with an authority.
std::string origin_text(const Url& url);

bool is_web_scheme(std::string_view scheme) noexcept;  // "http" or "https"

}  // namespace velloro::shell::web::web_url
