// The URL rules of window "main" and the host routes: any text as a URL to classify, as a host route
// to put on the Web UI address, and as a reference and a query to read.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "web/navigation.hpp"
#include "web/web_url.hpp"

using namespace velloro::shell::web;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::optional<web_url::Url> login = web_url::parse("http://127.0.0.1:4312/?token=abc");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = web_url::parse(text)) {
        (void)navigation::classify(*url, login);
        (void)navigation::classify(*url, std::nullopt);
        (void)navigation::classify_new_window(*url, login);
        (void)navigation::is_same_web_blob(*url, *login);
        (void)navigation::is_preview_media_path(url->encoded_path());
        if (url->has_authority()) (void)web_url::origin_text(*url);
        // The normal form is a fixed point: parsing it again changes nothing.
        auto again = web_url::parse(url->buffer());
        if (!again || again->buffer() != url->buffer()) std::abort();
    }
    web_url::Url routed = *login;
    navigation::apply_host_route(routed, text);
    if (routed.encoded_query().find("token=abc") == std::string_view::npos) std::abort();  // the login token stays
    (void)web_url::resolve_absolute_path(*login, text);
    (void)web_url::form_pairs(text);
    (void)web_url::form_encode(text);
    return 0;
}
