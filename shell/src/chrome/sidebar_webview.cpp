#include "chrome/sidebar_webview.hpp"

namespace velloro::shell::chrome::sidebar_webview {

std::shared_ptr<SidebarBrowserManager> SidebarBrowserManager::create() {
    return std::make_shared<SidebarBrowserManager>();
}

void SidebarBrowserManager::close_all() {
    std::lock_guard lock(mutex_);
    labels_.clear();
}

std::size_t SidebarBrowserManager::count() {
    std::lock_guard lock(mutex_);
    return labels_.size();
}

}  // namespace velloro::shell::chrome::sidebar_webview
