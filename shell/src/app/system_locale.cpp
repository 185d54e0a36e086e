/*
 * Picks a language tag from four environment variables in fixed priority, where a value that is
 * empty after trimming falls through to the next one.
 */
#include "app/system_locale.hpp"

#include <cstdlib>

namespace velloro::shell::app {

std::string preferred_locale(const Lookup& lookup) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = lookup(name);
        if (!value) continue;
        // "zh_CN.UTF-8:en" is cut to "zh_CN.UTF-8", then "zh_CN", and returned as "zh-CN".
        std::string tag = value->substr(0, value->find(':'));
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty()) continue;
        if (tag == "C" || tag == "POSIX") return "en";
        for (char& c : tag)
            if (c == '_') c = '-';
        return tag;
    }
    return "en";
}

std::string preferred_locale() {
    return preferred_locale([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    });
}

}  // namespace velloro::shell::app
