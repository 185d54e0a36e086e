// diagnostics.hpp — where the desktop program reports what went wrong when it carries on anyway: one
// line on standard error, "Velloro: " and the message, written whole so that lines from several threads
// never mix.
#pragma once
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velloro::shell::app::diagnostics {

// Writes `line` as it is, in one write (the startup log's records carry their own line feed).
void write_line(std::string_view line) noexcept;

template <class... A> void report(fmt::format_string<A...> format, A&&... args) noexcept {
    try {
        write_line("Velloro: " + fmt::format(format, std::forward<A>(args)...) + "\n");
    } catch (...) {
        // Out of memory while reporting: nothing left to tell it with.
    }
}

}  // namespace velloro::shell::app::diagnostics
