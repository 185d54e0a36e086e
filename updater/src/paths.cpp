/*
 * Splits paths into lists of components and answers from those lists, so that differently written
 * separators give the same result. Only canonical_or_same asks the file system; elsewhere ".." is
 * kept as written and links are not resolved.
 */
#include "paths.hpp"

#include <vector>

namespace velloro::updater::paths {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    bool first = true;
    // A trailing separator shows up as an empty part and is dropped: "/a//b/./c/" gives "/", "a",
    // "b", "c", while "./a" keeps its ".".
    for (const auto& part : path) {
        // "." counts only as the leading component of a relative path.
        if (part.empty() || (part == "." && !first)) continue;
        out.push_back(part);
        first = false;
    }
    return out;
}

fs::path join(const std::vector<fs::path>& parts, std::size_t count) {
    fs::path out;
    for (std::size_t i = 0; i < count; ++i) out /= parts[i];
    return out;
}

}  // namespace

std::optional<fs::path> parent_of(const fs::path& path) {
    auto parts = components(path);
    // A lone root has a root directory but no file name, which tells "/" from a single name such
    // as "a".
    if (parts.empty() || (parts.size() == 1 && parts[0].has_root_directory() && !parts[0].has_filename()))
        return std::nullopt;
    // A single relative name has the empty path as parent, which is distinct from having none.
    if (parts.size() == 1) return fs::path();
    return join(parts, parts.size() - 1);
}

fs::path file_name_of(const fs::path& path) {
    auto parts = components(path);
    if (parts.empty() || (parts.back().has_root_directory() && !parts.back().has_filename())) return {};
    return parts.back();
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

}  // namespace velloro::updater::paths
