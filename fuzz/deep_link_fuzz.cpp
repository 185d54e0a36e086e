// Deep links: an opened URL of any form, read by the URL parser and then by the link rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/open_url.hpp"
#include "web/navigation.hpp"
#include "web/web_url.hpp"

using namespace velloro::shell::web;
namespace open_url = velloro::shell::app::open_url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = web_url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!url) return 0;
    auto route = open_url::link_route(*url);
    // A link's route is always one that the Web UI address may take.
    if (route && !navigation::valid_host_route(*route)) std::abort();
    return 0;
}
