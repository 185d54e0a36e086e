// macos_dmg.hpp — a release as a disk image holding velloro.app: the checks while the launcher still
// runs, and the installation after the services were stopped. The image's SHA-256 is verified, the
// image mounted read-only at a private mount point, the bundle copied beside the installed one,
// checked and optionally re-signed, swapped in with the previous bundle kept as a backup, checked
// again, and the backup removed; any failure after the swap puts the previous bundle back.
#pragma once
#include <filesystem>
#include <string>

#include "request.hpp"
#include "result.hpp"

namespace velloro::updater::install {

Result<void> preflight_macos(const std::filesystem::path& app_path);
Result<void> install_macos_dmg(const request::UpdateRequest& request);

// Creates and removes ".velloro-update-probe-{pid}-{n}.tmp" in the directory.
Result<void> probe_directory_writable(const std::filesystem::path& directory);
// Copies the mounted bundle to the staging path and checks (and maybe re-signs) the copy.
Result<void> install_macos(const std::filesystem::path& mount_point, const std::filesystem::path& staging,
                           const request::UpdateRequest& request);
void detach_macos_dmg_best_effort(const std::filesystem::path& mount_point);
void finalize_macos_app_best_effort(const std::filesystem::path& app_path);
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace velloro::updater::install
