// records.hpp — what the remote helper and its caller exchange beside the request: the status file
// the helper keeps (one compact record, replaced whole by a rename) and the cancel marker the
// caller may leave next to it. A marker naming the requested version, or a "failed" record for it
// already in the status file, stops the update at its next phase record.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_request.hpp"
#include "result.hpp"

namespace velloro::updater::remote {

inline constexpr std::string_view cancelled_text = "Remote update was cancelled before the helper started";

// `statusPath` with its extension replaced by "cancel" (added when it has none).
std::filesystem::path cancel_marker_path(const Request& request);

// The record's exact bytes: error, phase, targetVersion, updaterPid.
std::string encode_status(const Request& request, std::string_view phase, std::optional<std::string_view> error);

// Publishes one record; unless it is "failed", a cancellation seen before or after writing it
// returns cancelled_text (before the rename nothing is published).
Result<void> status(const Request& request, std::string_view phase, std::optional<std::string_view> error);

bool cancel_requested(const Request& request);
bool status_already_failed(const Request& request);

}  // namespace velloro::updater::remote
