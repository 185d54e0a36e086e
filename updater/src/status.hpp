// status.hpp — the update status file through which the launcher follows an update: one compact JSON
// record and a line feed, replaced whole on every report so that a reader never sees a partial one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"
#include "result.hpp"

namespace velloro::updater::status {

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds();

// The record's exact bytes.
std::string encode(const request::UpdateRequest& request, std::string_view phase, std::uint64_t updated_at,
                   std::optional<std::string_view> error, std::optional<std::string_view> service_stop_output);

// Writes the record through ".update-status-{pid}-{seconds}.tmp" in the status file's directory,
// created when missing, synced and renamed over the status file.
Result<void> write_status(const request::UpdateRequest& request, std::string_view phase,
                          std::optional<std::string_view> error, std::optional<std::string_view> service_stop_output);

}  // namespace velloro::updater::status
