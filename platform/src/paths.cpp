/*
 * Turns paths to existing regular files into absolute, symlink-free ones, compares two of them,
 * and swaps a finished file into place. The lookups share one resolver, and its PlatformError goes
 * back to the caller unchanged. Comparison works on a text form made after resolution, so
 * different spellings of one path come out equal.
 */
#include "velloro/platform/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fmt/format.h>
#include <sys/stat.h>

#include "velloro/platform/utf8.hpp"

namespace velloro::platform {

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

namespace {

std::expected<std::filesystem::path, PlatformError> resolve_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symlinks, so a link to a regular file passes while a directory does not. Every
    // stat failure, a denied permission included, becomes not-found.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(PlatformError::not_found(
            fmt::format("executable path '{}' does not exist or is not a file", display_path(path))));
    char buffer[PATH_MAX];
    // realpath needs room for PATH_MAX bytes. A file removed since the stat call fails here with
    // the OS error instead.
    if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(PlatformError::last_os_error());
    return std::filesystem::path(buffer);
}

std::string comparable_text(const std::filesystem::path& canonical) {
    std::string text = display_path(canonical);
    // For example, /opt/a/b becomes \opt\a\b.
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

}  // namespace

std::expected<std::string, PlatformError> comparable_path(const std::filesystem::path& path) {
    auto canonical = resolve_regular_file(path);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return comparable_text(*canonical);
}

std::expected<std::filesystem::path, PlatformError> canonical_existing_file(const std::filesystem::path& path) {
    return resolve_regular_file(path);
}

std::expected<std::filesystem::path, PlatformError> validate_proxy_target(const std::filesystem::path& running,
                                                                          const std::filesystem::path& target) {
    auto own = resolve_regular_file(running);
    if (!own) return std::unexpected(std::move(own.error()));
    auto other = resolve_regular_file(target);
    if (!other) return std::unexpected(std::move(other.error()));
    if (comparable_text(*own) == comparable_text(*other))
        return std::unexpected(PlatformError::invalid(
            fmt::format("official Codex CLI resolves to the Shim itself: {}", display_path(target))));
    return *other;
}

std::filesystem::path node_entrypoint_path(const std::filesystem::path& script) { return script; }

std::expected<void, PlatformError> atomic_replace_file(const std::filesystem::path& temporary,
                                                       const std::filesystem::path& destination) {
    // rename replaces an existing destination in one step, but only within one filesystem. On
    // failure the temporary file stays for the caller to handle.
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        return std::unexpected(PlatformError::last_os_error());
    return {};
}

}  // namespace velloro::platform
