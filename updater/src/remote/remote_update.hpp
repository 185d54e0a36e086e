// remote_update.hpp — `velloro-updater remote --request FILE` on a remote computer: updates the
// product's global npm installation to the requested release (or, with restartOnly, installs
// nothing) and restarts the remote service through the launcher's `remote` subcommand, reporting
// each phase in the status file: "installing", "restarting", "succeeded", or "failed" with the error.
#pragma once
#include <filesystem>
#include <string_view>

#include "velloro/platform/json.hpp"
#include "remote/child_run.hpp"
#include "remote/remote_request.hpp"
#include "result.hpp"

namespace velloro::updater::remote {

Result<void> apply(const std::filesystem::path& request_path, const Limits& limits = {});
// From taking the lock to the last phase record.
Result<void> apply_locked(const Request& request, const Limits& limits = {});

// app/velloro-distribution.json under the package root, as a generic JSON value.
Result<platform::json::Value> read_distribution(const std::filesystem::path& package_root);
// Puts one package into npm's cache.
Result<void> prefetch_package(const Request& request, std::string_view package, const Limits& limits = {});
// Runs `launcher remote <subcommand>`.
Result<void> launcher_remote(const Request& request, std::string_view subcommand, const Limits& limits = {});

}  // namespace velloro::updater::remote
