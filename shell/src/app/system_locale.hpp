// system_locale.hpp — the user's first preferred language as a tag ("zh-CN", "en").
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace velloro::shell::app {

using Lookup = std::function<std::optional<std::string>(const char* name)>;

// The first set one of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG, without codeset and
// modifier and with "_" as "-"; "en" for C, POSIX or when none is set.
std::string preferred_locale(const Lookup& lookup);
std::string preferred_locale();  // from the environment

}  // namespace velloro::shell::app
