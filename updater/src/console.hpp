// console.hpp — every line the updater writes to standard error begins "velloro updater: ".
#pragma once
#include <string_view>

namespace velloro::updater::console {

// "velloro updater: {text}" and a line feed, in one write.
void line(std::string_view text);

}  // namespace velloro::updater::console
