// request.hpp — the update request that the launcher writes and names after `apply --request`: read
// strictly (unknown keys refused, also as an array of its 11 fields) and validated before anything
// else happens; with the version rule, the digest rule and the paths each installation kind derives.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

namespace velloro::updater::request {

enum class RestartTarget { Desktop, Web };

// "Desktop" or "Web", as progress lines print it.
std::string_view display(RestartTarget target);

struct NpmInstallation {
    std::filesystem::path node_path;
    std::filesystem::path npm_cli_path;
    std::filesystem::path npm_launcher_path;
    std::filesystem::path npm_package_root;
    std::optional<std::string> npm_config_sha256;
};

struct WindowsInstallation {
    std::filesystem::path installer_path;
    std::string artifact_sha256;
    std::filesystem::path install_root;
};

struct MacOsInstallation {
    std::filesystem::path dmg_path;
    std::string artifact_sha256;
    std::filesystem::path app_path;
};

struct LinuxArchiveInstallation {
    std::filesystem::path archive_path;
    std::string artifact_sha256;
    std::filesystem::path install_root;
};

using Installation = std::variant<NpmInstallation, WindowsInstallation, MacOsInstallation, LinuxArchiveInstallation>;

// "npm", "windows-installer", "macos-dmg", "linux-archive".
std::string_view kind_name(const Installation& installation);
// The launcher executable "velloro" of the installation.
std::filesystem::path launcher_path(const Installation& installation);
// The directory that holds the installed application files.
std::filesystem::path resources_root(const Installation& installation);
// The Node.js executable the launcher runs with.
std::filesystem::path node_path(const Installation& installation);

struct UpdateRequest {
    std::uint8_t schema_version = 0;
    std::string version;
    std::uint32_t wait_pid = 0;
    std::filesystem::path wait_executable;
    std::filesystem::path runtime_descriptor_path;
    RestartTarget restart_target = RestartTarget::Desktop;
    bool restart_desktop_shell = false;
    std::optional<std::filesystem::path> data_directory;
    bool service_managed = false;
    std::filesystem::path status_path;
    Installation installation;
};

// Reads and validates the request file; the error is the first failed check's text.
Result<UpdateRequest> parse(const std::filesystem::path& request_path);
// The JSON reading alone, without the validation.
Result<UpdateRequest> read_json(std::string_view text);

Result<void> validate_version(std::string_view version);
bool valid_sha256(std::string_view text);
Result<void> require_absolute_file(const std::filesystem::path& path, std::string_view label);
Result<void> require_absolute_path(const std::filesystem::path& path, std::string_view label);
// The same file by text: "/" and "\" alike, letter case significant; callers pass canonical paths.
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velloro::updater::request
