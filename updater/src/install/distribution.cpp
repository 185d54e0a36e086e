/*
 * Reads the JSON record that an installed release carries and checks it in one strict pass. The
 * other two functions build on distribution_metadata: verify_distribution compares both version
 * and kind with what the caller expects, while installed_version compares only the kind and hands
 * the version back. An unreadable or invalid record is therefore reported as such before a
 * mismatch can be.
 */
#include "install/distribution.hpp"

#include <fmt/format.h>

#include "request.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::install {
namespace json = platform::json;

namespace {

// The release build writes a record of four short members.
constexpr std::size_t max_metadata_bytes = 1024 * 1024;

}  // namespace

Result<DistributionMetadata> distribution_metadata(const std::filesystem::path& file) {
    auto bytes = platform::fd_io::read_file_bounded(file, max_metadata_bytes);
    if (!bytes) return fail(bytes.error());
    if (auto text = platform::require_utf8(*bytes); !text) return fail(text.error());
    auto value = json::parse(*bytes);
    if (!value) return fail(value.error());
    json::Record r(*value, "struct DistributionMetadata");
    DistributionMetadata m;
    m.schema_version = r.required<std::uint8_t>("schemaVersion");
    m.version = r.required<std::string>("version");
    m.distribution = r.required<std::string>("distribution");
    m.target = r.required<std::string>("target");
    // The fields above are read without a check of their own; m counts as filled only once finish
    // has returned no error.
    if (auto e = r.finish(true)) return fail(*e);
    // Only schema 1 is accepted, so a record with schemaVersion 2 is refused even if its members
    // parse. The target must be present but is not compared with anything.
    if (m.schema_version != 1 || m.target.empty()) return fail("installed distribution metadata is invalid");
    if (auto v = request::validate_version(m.version); !v) return std::unexpected(v.error());
    return m;
}

Result<void> verify_distribution(const std::filesystem::path& file, std::string_view version, std::string_view kind) {
    auto m = distribution_metadata(file);
    if (!m) return std::unexpected(m.error());
    if (m->version == version && m->distribution == kind) return {};
    return fail(fmt::format("installed distribution metadata does not match {} {}", kind, version));
}

Result<std::string> installed_version(const std::filesystem::path& root, std::string_view kind) {
    auto m = distribution_metadata(root / "app" / "velloro-distribution.json");
    if (!m) return std::unexpected(m.error());
    if (m->distribution != kind) return fail(fmt::format("installed distribution is not {}", kind));
    return std::move(m->version);
}

}  // namespace velloro::updater::install
