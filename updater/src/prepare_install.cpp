/*
 * Checks an installation directory and the listed executables in it, then ends in an error even
 * when all checks pass. The checks run first so that a bad argument gets its own message instead
 * of the general one about the platform.
 */
#include "prepare_install.hpp"

#include <array>
#include <fmt/format.h>
#include <string_view>
#include <vector>

#include "velloro/platform/paths.hpp"

namespace velloro::updater::prepare_install {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> executables = {
    "bin/velloro.exe",          "bin/velloro-start.exe",          "runtime/node.exe",
    "libexec/velloro-shim.exe", "libexec/velloro-shell.exe",      "libexec/velloro-node-repl.exe",
    "libexec/velloro-screenshot.exe", "libexec/velloro-updater.exe",
};

// Compares whole components, so "/opt/app2/x" is not inside "/opt/app" although the text begins
// alike. A directory counts as inside itself. Both paths must be canonical, since ".." is not
// resolved here.
bool inside(const fs::path& path, const fs::path& directory) {
    auto p = path.begin();
    for (auto d = directory.begin(); d != directory.end(); ++d, ++p)
        if (p == path.end() || *p != *d) return false;
    return true;
}

}  // namespace

Result<void> prepare(const fs::path& install_root) {
    if (!install_root.is_absolute()) return fail("installation directory must be absolute");
    std::error_code ec;
    const fs::path root = fs::canonical(install_root, ec);
    std::vector<fs::path> found;
    // A directory that does not exist is no error of its own: the checks are skipped and the final
    // message is returned.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(platform::IoError::from_errno(ec.value()));
    if (!ec) {
        if (!fs::is_directory(root, ec)) return fail("installation path is not a directory");
        for (std::string_view relative : executables) {
            const fs::path joined = root / relative;
            const fs::path resolved = fs::canonical(joined, ec);
            // An executable may be absent; another failure to resolve it stops the command.
            if (ec == std::errc::no_such_file_or_directory) continue;
            if (ec) return fail(platform::IoError::from_errno(ec.value()));
            // The resolved path is tested, so a link under the root that leads to a file elsewhere
            // is refused.
            if (!inside(resolved, root) || !fs::is_regular_file(resolved, ec))
                return fail(fmt::format("installer executable is not a file inside the installation: {}",
                                        platform::display_path(joined)));
            found.push_back(resolved);
        }
    }
    return fail("installer process shutdown is supported on Windows only");
}

}  // namespace velloro::updater::prepare_install
