// drop_staging.hpp — the private directory where dropped files are staged; removed with its contents
// when its owner goes.
#pragma once
#include <filesystem>
#include <optional>

namespace velloro::shell::drop {

class DropStagingDir {
public:
    // "velloro-drop-" and six random letters and digits in the user's temporary directory, mode 0700.
    // Nothing when it cannot be created.
    static std::optional<DropStagingDir> create();
    static std::optional<DropStagingDir> create_in(const std::filesystem::path& parent);

    DropStagingDir(DropStagingDir&& other) noexcept;
    DropStagingDir& operator=(DropStagingDir&&) = delete;
    ~DropStagingDir();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    explicit DropStagingDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace velloro::shell::drop
