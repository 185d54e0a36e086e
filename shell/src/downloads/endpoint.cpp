/*
 * Turns the login URL of the Web UI into the addresses, Host header and token for a download
 * request. The checks run in order: scheme and credentials, port, host, then token, and the first
 * that fails decides the error text. The addresses are built from constants rather than resolved
 * by name, so no DNS lookup is involved.
 */
#include "downloads/endpoint.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/ipv6_address.hpp>

namespace velloro::shell::downloads {
namespace {

// The token goes into a header line: a control character in it would change the request.
bool usable_token(std::string_view token) {
    // Read as unsigned char, so that UTF-8 bytes from 0x80 up are not taken for negative values
    // below 0x20.
    return !token.empty() && std::ranges::none_of(token, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::expected<LoopbackEndpoint, std::string> LoopbackEndpoint::from_login_url(const web::web_url::Url& url) {
    if (url.scheme() != "http" || !url.encoded_user().empty() || url.has_password())
        return std::unexpected("Downloads require a local loopback HTTP Web server");

    std::uint32_t port = 80;
    if (url.has_port()) {
        const auto text = url.port();
        // Zero doubles as the mark for a bad port. An empty port, trailing characters, an explicit
        // 0 and 70000 all end up there and are refused below.
        port = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port > 65'535) port = 0;
    }
    if (port == 0) return std::unexpected("Invalid local Web server port");
    const auto p = static_cast<std::uint16_t>(port);

    LoopbackEndpoint endpoint;
    const auto host = url.host_type();
    if (host == boost::urls::host_type::name && url.encoded_host() == "localhost") {
        // localhost may be served on either family, so both are listed, IPv4 first; the literal
        // addresses get just their own.
        endpoint.addresses = {SocketAddress::v4_loopback(p), SocketAddress::v6_loopback(p)};
        endpoint.host_header = "localhost:" + std::to_string(p);
    } else if (host == boost::urls::host_type::ipv4 && url.encoded_host() == "127.0.0.1") {
        endpoint.addresses = {SocketAddress::v4_loopback(p)};
        endpoint.host_header = "127.0.0.1:" + std::to_string(p);
    } else if (host == boost::urls::host_type::ipv6 && url.host_ipv6_address() == boost::urls::ipv6_address::loopback()) {
        endpoint.addresses = {SocketAddress::v6_loopback(p)};
        endpoint.host_header = "[::1]:" + std::to_string(p);
    } else {
        return std::unexpected("Downloads are restricted to the local loopback Web server");
    }

    // A token parameter that is empty or has control characters is passed over, and the first
    // usable one wins.
    for (auto& [name, value] : web::web_url::form_pairs(url.encoded_query()))
        if (name == "token" && usable_token(value)) {
            endpoint.token = std::move(value);
            return endpoint;
        }
    return std::unexpected("Missing local authentication token");
}

}  // namespace velloro::shell::downloads
