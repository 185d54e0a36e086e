// drop_staging.hpp — staging of dropped files that lie in other applications' containers: each is
// copied, as a read-only snapshot verified not to have changed meanwhile, into a private directory of
// the program, and the drop is performed with the copies. A file still being written is tried again
// for a short while; a file that cannot be read at all is replaced by an image the drag offers for it.
// The private staging directory itself, removed with its contents when its owner goes, is here too.
#pragma once
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velloro/platform/unique_fd.hpp>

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

// Relative to the home directory, in the order they are tried.
inline constexpr std::array<std::string_view, 3> protected_roots = {"Library/Containers", "Library/Group Containers",
                                                                    "Library/Messages/Attachments"};
// The protected root of `file`: for the containers, the container directory below the root when the
// file lies at least two levels below it, else the root; nothing outside the roots.
std::optional<std::string> protected_root(const std::filesystem::path& file, const std::filesystem::path& home);

inline constexpr std::uint64_t image_budget = 52428800;  // pasteboard images of one drop, in bytes
inline constexpr std::uint64_t max_image_pixels = 64000000;
inline constexpr std::size_t copy_chunk = 65536;
inline constexpr std::chrono::milliseconds retry_window{150};
inline constexpr std::chrono::milliseconds retry_step{20};

enum class StageAction { Fail, Retry, Image, Reject };
// EPERM, EACCES: image; ENOENT, EINTR, EAGAIN, ESTALE: retry; ELOOP: reject; anything else: fail.
StageAction action_for_source_error(int error) noexcept;

struct DropStageResult {
    std::string step;
    int error = 0;
    StageAction action = StageAction::Fail;
};

// A copy that has to run off the main thread: it owns the open source.
struct PendingCopy {
    platform::UniqueFd source;
    struct stat status{};
    std::filesystem::path destination;  // in its own item directory
};

struct DropFile {
    std::filesystem::path source{};
    std::optional<std::string> protected_root{};  // none: dropped as it is
    std::optional<std::filesystem::path> staged{};
    std::optional<PendingCopy> pending_copy{};
    bool wants_image = false;  // the first pass ended in retry or image: an image of the drag may serve
    std::optional<std::string> image_data{};
    bool image_is_tiff = false;
    DropStageResult result{};  // of the latest failed step
};

// A fresh directory with a new upper-case UUID for its name, mode 0700; nothing when it fails (errno set).
std::optional<std::filesystem::path> private_directory(const std::filesystem::path& parent);

// One try at staging `file` into `batch`: the staged path, or nothing with `file.result` filled or
// `file.pending_copy` set. `force` stages an empty file as it is.
std::optional<std::filesystem::path> stage_file(DropFile& file, const std::filesystem::path& batch, bool force,
                                                const std::filesystem::path& home);
// Runs and clears the file's pending copy.
std::optional<std::filesystem::path> run_pending_copy(DropFile& file);
// The file's image as "<stem>.png" in a new item directory of `batch`; nothing without an image or
// when it fails (`file.result` filled).
std::optional<std::filesystem::path> write_image_fallback(DropFile& file, const std::filesystem::path& batch);
// In file order: the staged copy of each protected file and the source of the others; nothing while
// a protected file has no copy.
std::optional<std::vector<std::filesystem::path>> staged_paths(const std::vector<DropFile>& files);

// Whether `data` may serve as the drag's image: 8 bytes to the budget, and the type's signature.
bool usable_image(std::string_view data, bool tiff, std::uint64_t budget) noexcept;

struct FirstPass {
    std::optional<std::vector<std::filesystem::path>> staged;
    DropStageResult result;
    bool failed = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};
// On the main thread: opens, clones and inspects only. Without failure and without a result, the rest
// needs the background staging.
FirstPass first_pass(std::vector<DropFile>& files, const std::filesystem::path& batch, const std::filesystem::path& home);

struct StageOutcome {
    std::optional<std::vector<std::filesystem::path>> staged;
    DropStageResult result;
};
// Off the main thread: copies, converts images and tries again in 20 ms steps until about 150 ms after
// the first retry.
StageOutcome background_staging(std::vector<DropFile>& files, const std::filesystem::path& batch,
                                const std::filesystem::path& home,
                                std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace velloro::shell::drop
