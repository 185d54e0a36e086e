// admission.hpp — which pages may call a window's commands, decided from the calling frame's real URL.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velloro/framework/error.hpp"

namespace velloro::framework {

// A capability grants the windows it names the right to invoke commands from the listed origins.
// `local` admits the application origin; `remote_urls` are patterns "scheme://host:port/path" where the
// port may be "*" (any port, the default port included) and the path may end in "*".
struct Capability {
    std::string identifier{};
    std::vector<std::string> windows{};
    bool local = true;
    std::vector<std::string> remote_urls{};
};

class Admission {
public:
    static std::expected<Admission, Error> from(const std::vector<Capability>& capabilities);
    // True when a page at `url` in window `window_label` may reach the command handler.
    bool admits(std::string_view window_label, std::string_view url) const;

private:
    struct Pattern {
        std::string scheme, host;
        int port = -1;  // -1: any
        std::string path;
    };
    struct Grant {
        std::vector<std::string> windows;
        bool local = false;
        std::vector<Pattern> patterns;
    };
    std::vector<Grant> grants_{};
};

}  // namespace velloro::framework
