/*
 * Builds each message as one string and flushes it, so a line goes out whole and at once.
 */
#include "console.hpp"

#include <cstdio>
#include <string>

namespace velloro::updater::console {

void line(std::string_view text) {
    std::string bytes = "velloro updater: ";
    bytes.append(text);
    bytes.push_back('\n');
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velloro::updater::console
