// paths.hpp — checks of programs about to be started, and the one-step file replacement.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "velloro/platform/error.hpp"

namespace velloro::platform {

// Canonical form of an existing regular file as text with every "/" turned into "\"; only compared.
std::expected<std::string, PlatformError> comparable_path(const std::filesystem::path& path);
// Canonical absolute path of an existing regular file.
std::expected<std::filesystem::path, PlatformError> canonical_existing_file(const std::filesystem::path& path);
// Refuses a target that is the running program itself; else the target's canonical path.
std::expected<std::filesystem::path, PlatformError> validate_proxy_target(const std::filesystem::path& running,
                                                                          const std::filesystem::path& target);
// The path handed to Node.js as its entry script for a Host Runtime script.
std::filesystem::path node_entrypoint_path(const std::filesystem::path& script);
// Renames a finished temporary file over its destination in one step.
std::expected<void, PlatformError> atomic_replace_file(const std::filesystem::path& temporary,
                                                       const std::filesystem::path& destination);

// A path rendered as text, invalid UTF-8 replaced with U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace velloro::platform
