// process_table.hpp — the cheap listing behind tree observation: identities from `stat` alone,
// executables resolved afterwards for the few processes that matter.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>
#include <sys/types.h>

#include "velloro/platform/error.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::platform::process_table {

struct ProcessIdentity {
    std::uint64_t started_at_micros = 0;
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::uint32_t process_group = 0;
};

// Every readable process, or only those whose effective user is `only_uid`; listing order.
std::expected<std::vector<ProcessIdentity>, PlatformError> identities(std::optional<uid_t> only_uid);

// One process as membership and liveness need it: its executable is left empty when the process
// does not let it be read (another user's, or a non-dumpable one), instead of counting as gone.
std::expected<ProcessSnapshot, PlatformError> snapshot(std::uint32_t pid);

// The snapshot of an identity (its executable empty where hidden, as above), when the id still
// names the same process.
std::optional<ProcessSnapshot> resolve(const ProcessIdentity& identity);

}  // namespace velloro::platform::process_table
