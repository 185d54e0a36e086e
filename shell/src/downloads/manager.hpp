// manager.hpp — the download state that page commands, worker threads and the webview download handler
// share: running workspace downloads (one per id, cancellable), the last 200 completed downloads (for
// reveal), the webview downloads in flight with the names they reserved, and the one lock under which a
// finished part file receives its final name. Its locks are never held together.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/locked.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shell::downloads {

using platform::IoError;
using platform::PlatformError;
using platform::UniqueFd;

// A clone of the running download's connection, so that a cancel can shut it down.
using StreamSlot = app::Locked<std::optional<UniqueFd>>;

struct ActiveDownload {
    std::shared_ptr<std::atomic<bool>> cancel_requested;
    std::shared_ptr<StreamSlot> stream;
};

inline constexpr std::size_t completed_limit = 200;

struct CompletedRegistry {
    std::map<std::string, std::filesystem::path> paths;
    std::deque<std::string> order;  // first-recorded order
};

// A webview download from its start to its end: the engine writes into `destination`, a hidden file
// beside the final name; `final_path` is reserved for it while it runs.
struct WebviewDownload {
    std::filesystem::path folder;
    std::string name;         // the name the final candidates are formed from
    std::uint32_t index = 0;  // of the reserved candidate
    std::filesystem::path final_path;
    std::filesystem::path destination;
};

class DownloadManager {
public:
    DownloadManager() = default;
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // The new download's cancel flag and stream slot, or "A download with this ID is already in progress".
    std::expected<ActiveDownload, std::string> register_active(const std::string& id);
    void remove_active(const std::string& id);
    // Raises the flag and shuts the connection down; false when no download with this id runs.
    bool cancel(const std::string& id);

    void record_completed(const std::string& id, const std::filesystem::path& path);
    std::optional<std::filesystem::path> completed_path(const std::string& id);

    // Gives the part file the first free candidate of `name` from candidate `first` on, by a hard link
    // (or, where links are refused, an exclusively created copy), and removes the part file. Never
    // replaces a file. The final path.
    std::expected<std::filesystem::path, IoError> finalize_part_file(const std::filesystem::path& folder,
                                                                     const std::filesystem::path& part,
                                                                     const std::string& name, std::uint32_t first = 0);

    // Reserves, for the webview download `key`, the first candidate of `name` in `folder` that neither
    // exists nor is reserved, with a hidden destination beside it that does not exist. Nothing when no
    // candidate can be formed.
    std::optional<WebviewDownload> reserve_webview_download(std::uint64_t key, const std::filesystem::path& folder,
                                                            const std::string& name);
    // Ends the reservation; the download as it was reserved.
    std::optional<WebviewDownload> take_webview_download(std::uint64_t key);
    // 1, 2, 3, ... in the order of the calls.
    std::uint64_t next_webview_download_number() noexcept { return webview_download_counter_.fetch_add(1); }

private:
    app::Locked<std::map<std::string, ActiveDownload>> active_;
    app::Locked<CompletedRegistry> completed_;
    app::Locked<std::map<std::uint64_t, WebviewDownload>> webview_downloads_;
    std::mutex finalize_lock_;
    std::atomic<std::uint64_t> webview_download_counter_{1};
};

using Revealer = std::function<std::expected<void, PlatformError>(const std::filesystem::path&)>;

// Shows the completed download `id` in the file manager; blocks until the opener is done.
std::expected<void, std::string> reveal_completed_download(DownloadManager& manager, const std::string& id,
                                                           const Revealer& reveal);

}  // namespace velloro::shell::downloads
