// distribution.hpp — velloro-distribution.json in the "app" folder of every installed form of the
// product names its version, its kind of distribution ("npm", "installer") and its build target.
// The updater only reads it: to learn the installed npm version before an update, and to check that
// what was put in place is the requested release of the expected kind.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velloro::updater::install {

struct DistributionMetadata {
    std::uint8_t schema_version = 0;
    std::string version;
    std::string distribution;
    std::string target;
};

Result<DistributionMetadata> distribution_metadata(const std::filesystem::path& file);
Result<void> verify_distribution(const std::filesystem::path& file, std::string_view version, std::string_view kind);
// The version in app/velloro-distribution.json under `root`, if that installation is of `kind`.
Result<std::string> installed_version(const std::filesystem::path& root, std::string_view kind);

}  // namespace velloro::updater::install
