/*
 * Formats the boot id: pid 42 at 1700 ns gives "42-1700", at -5 ns "42-0".
 */
#include "app/shell.hpp"

#include <fmt/format.h>

namespace velloro::shell::app {

std::string make_boot_id(std::uint32_t pid, std::int64_t nanoseconds_since_epoch) {
    return fmt::format("{}-{}", pid, nanoseconds_since_epoch < 0 ? 0 : nanoseconds_since_epoch);
}

}  // namespace velloro::shell::app
