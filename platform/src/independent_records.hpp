// independent_records.hpp — the reader side of the independent-process records, for the tree.
#pragma once
#include <cstdint>
#include <vector>

namespace velloro::platform::independent_service {

struct LiveRegistration {
    std::uint32_t pid;
    std::uint64_t started_at_micros;  // as this process reads it now
};

// Records whose process still runs with the recorded start time. Records of processes that are
// gone or replaced are deleted; files that are not private regular files of this user, larger
// than 4096 bytes, unreadable or malformed are skipped and left alone.
std::vector<LiveRegistration> live_registrations();

}  // namespace velloro::platform::independent_service
