// macos_local_signing.hpp — re-signing a staged application bundle with the user's own certificate,
// when macos-local-signing-v1.json in the data directory enables it and the login keychain holds
// the certificate; otherwise the bundle keeps the signature it shipped with.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velloro/platform/error.hpp"

namespace velloro::platform::updater::macos_local_signing {

inline constexpr std::string_view settings_file_name = "macos-local-signing-v1.json";

struct MacOsLocalSigningConfig {
    std::uint8_t version = 0;
    bool enabled = false;
    std::string certificate_name;
    std::string certificate_sha1;
};

// Whether it re-signed. Missing or disabled settings, or a certificate the keychain lacks, keep the
// shipped signature (the last with a line on standard error).
std::expected<bool, PlatformError> resign_staged_macos_app_if_enabled(const std::filesystem::path& data_directory,
                                                                     const std::filesystem::path& bundle);
// Absent when the file is missing or of another version.
std::expected<std::optional<MacOsLocalSigningConfig>, PlatformError> read_macos_local_signing_config(
    const std::filesystem::path& data_directory);
bool identity_exists_in_keychain(std::string_view certificate_sha1);
std::expected<void, PlatformError> sign_macos_app_bundle(const std::filesystem::path& bundle, std::string_view identity);
std::expected<std::filesystem::path, PlatformError> login_keychain_path();

}  // namespace velloro::platform::updater::macos_local_signing
