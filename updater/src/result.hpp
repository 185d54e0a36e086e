// result.hpp — the updater's errors are values holding one English sentence, which reaches the
// status file and standard error unchanged.
#pragma once
#include <expected>
#include <string>

#include "velloro/platform/error.hpp"

namespace velloro::updater {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
inline std::unexpected<std::string> fail(const platform::PlatformError& e) { return std::unexpected(e.display()); }
inline std::unexpected<std::string> fail(const platform::IoError& e) { return std::unexpected(e.display()); }

}  // namespace velloro::updater
