/*
 * Hands the bytes to stderr and flushes them, ignoring failures so callers carry on.
 */
#include "app/diagnostics.hpp"

#include <cstdio>

namespace velloro::shell::app::diagnostics {

void write_line(std::string_view line) noexcept {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velloro::shell::app::diagnostics
