#include "drop/drop_staging.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <velloro/platform/atomic_write.hpp>

namespace velloro::shell::drop {

std::optional<DropStagingDir> DropStagingDir::create_in(const std::filesystem::path& parent) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = parent / ("velloro-drop-" + platform::random_alphanumeric(6));
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The umask may only narrow the mode; make it exactly private.
            ::chmod(path.c_str(), 0700);
            return DropStagingDir(std::move(path));
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<DropStagingDir> DropStagingDir::create() {
    std::error_code ec;
    auto parent = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;
    return create_in(parent);
}

DropStagingDir::DropStagingDir(DropStagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

DropStagingDir::~DropStagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velloro::shell::drop
