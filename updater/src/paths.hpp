// paths.hpp — how the updater takes paths apart and compares them: by their components, as the
// paths of the request and of npm's answers are written, not by their bytes.
#pragma once
#include <filesystem>
#include <optional>

namespace velloro::updater::paths {

// The path without its last component; nothing for a root or an empty path ("/a/b/" gives "/a").
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
// The last component, ignoring a trailing "/"; empty for a root.
std::filesystem::path file_name_of(const std::filesystem::path& path);
// Equal component by component: repeated and trailing separators and "." components do not count.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// The canonical form, or the path unchanged when it cannot be resolved.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

}  // namespace velloro::updater::paths
