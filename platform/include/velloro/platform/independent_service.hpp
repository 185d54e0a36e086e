// independent_service.hpp — processes that registered themselves as independent of the tree
// that started them (the updater during a service-managed update), one record file each in
// $HOME/.velloro/independent-processes, named "{pid}-{started_at_micros}.json". The updater's
// writer is in velloro/platform/updater/independent_service.hpp.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velloro/platform/error.hpp"

namespace velloro::platform::independent_service {

struct Record {
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
    std::string executable;
    bool operator==(const Record&) const = default;
};

// The record directory under HOME; nothing when HOME is unset or empty. Neither created nor checked.
std::optional<std::filesystem::path> directory();

std::string file_name(std::uint32_t pid, std::uint64_t started_at_micros);
// Compact JSON, keys pid, started_at_micros, executable in this order, no final line feed.
std::string encode(const Record& record);
// Requires the three keys, refuses a repeated key, ignores unknown keys.
std::expected<Record, std::string> decode(std::string_view text);

}  // namespace velloro::platform::independent_service
