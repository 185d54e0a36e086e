/*
 * Copies the process environment into an ordered list and looks names up in it.
 */
#include "environment.hpp"

extern char** environ;

namespace velloro::shim {

Environment Environment::from_process() {
    Entries entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        // The first = ends the name: A=b=c gives A and b=c.
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        entries.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return Environment(std::move(entries));
}

// The view points into entries_ and must not outlive it.
std::optional<std::string_view> Environment::get(std::string_view name) const noexcept {
    for (const auto& [k, v] : entries_)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

}  // namespace velloro::shim
