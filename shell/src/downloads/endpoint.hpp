// endpoint.hpp — where and how a workspace download reaches the Web service: only the loopback hosts of
// the live login URL, over plain HTTP, with the login URL's token as the bearer token.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "downloads/connection.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::downloads {

struct LoopbackEndpoint {
    std::vector<SocketAddress> addresses;  // tried in this order
    std::string host_header;               // host and port
    std::string token;

    static std::expected<LoopbackEndpoint, std::string> from_login_url(const web::web_url::Url& login_url);
};

}  // namespace velloro::shell::downloads
