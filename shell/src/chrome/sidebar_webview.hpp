// sidebar_webview.hpp — the in-window sidebar browsers of window "main", one child webview per tab.
//
// For now the manager holds no browsers; closing them all is the step the exit order needs.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velloro::shell::chrome::sidebar_webview {

class SidebarBrowserManager {
public:
    static std::shared_ptr<SidebarBrowserManager> create();
    // Closes every sidebar browser. Main thread.
    void close_all();
    std::size_t count();

private:
    std::mutex mutex_;
    std::vector<std::string> labels_;
};

}  // namespace velloro::shell::chrome::sidebar_webview
