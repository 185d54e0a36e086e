/*
 * Creates the shared download registry and reports its sizes; a count is read under the mutex of
 * its own map, so it may be out of date once returned.
 */
#include "downloads/download.hpp"

namespace velloro::shell::downloads {

std::shared_ptr<DownloadManager> DownloadManager::create() { return std::make_shared<DownloadManager>(); }

std::size_t DownloadManager::active_count() {
    std::lock_guard lock(active_mutex_);
    return active_.size();
}

std::size_t DownloadManager::completed_count() {
    std::lock_guard lock(completed_mutex_);
    return completed_.paths.size();
}

std::size_t DownloadManager::webview_download_count() {
    std::lock_guard lock(webview_mutex_);
    return webview_downloads_.size();
}

}  // namespace velloro::shell::downloads
