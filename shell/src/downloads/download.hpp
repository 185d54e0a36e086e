// download.hpp — the registry of workspace-file and webview downloads, one per process.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velloro::shell::downloads {

struct ActiveDownload {
    std::shared_ptr<std::atomic<bool>> cancel_requested;
    std::shared_ptr<std::mutex> stream;  // guards the worker's connection once it has one
};

struct CompletedRegistry {
    std::map<std::string, std::filesystem::path> paths;
    std::deque<std::string> order;  // first-recorded order, at most 200
};

class DownloadManager {
public:
    // Empty: nothing active, nothing completed, no webview downloads, the webview counter at 1.
    static std::shared_ptr<DownloadManager> create();

    std::size_t active_count();
    std::size_t completed_count();
    std::size_t webview_download_count();
    std::uint64_t next_webview_download_id() const noexcept { return webview_download_counter_.load(); }

private:
    std::mutex active_mutex_;
    std::map<std::string, ActiveDownload> active_;
    std::mutex completed_mutex_;
    CompletedRegistry completed_;
    std::mutex webview_mutex_;
    std::map<std::string, std::filesystem::path> webview_downloads_;
    std::mutex finalize_lock_;
    std::atomic<std::uint64_t> webview_download_counter_{1};
};

}  // namespace velloro::shell::downloads
