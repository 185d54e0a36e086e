// webview.hpp — downloads that the main webview starts itself (a download link, a blob or data URL the
// page made, a response the engine saves). Only the live Web page may start them, from its own origin;
// each reserves a free name in the download folder while the engine writes into a hidden file beside
// it, and takes that name only once it has ended whole. Its end reaches the page as a download event
// "webview-download-N".
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <velloro/framework/webview.hpp>

#include "downloads/events.hpp"
#include "downloads/folders.hpp"
#include "downloads/manager.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::downloads {

inline constexpr std::string_view rejected_download = "Velloro: rejected download request";
inline constexpr std::string_view failed_download = "Velloro: download failed";

// What the handler needs of the program at a download's request and end.
struct WebviewDownloads {
    std::shared_ptr<DownloadManager> manager;
    EventSender send;
    std::function<std::expected<UserFolders, std::string>()> folders = user_folders;
    std::function<void(std::string_view line)> report;  // a diagnostic line for standard error
};

// The page shown and the download asked for pass the test of the live Web origin. `live_login_url` is
// the login URL when the page is the Web UI, else nothing.
bool admits_webview_download(std::string_view page_url, const std::optional<web::web_url::Url>& live_login_url,
                             std::string_view download_url);
// The engine's proposed name when it is one plain component, else the URL's decoded last path segment.
std::optional<std::string> webview_download_name(std::string_view proposed_name, std::string_view download_url);

// A destination for an admitted download, or nothing (refused, with the line reported).
std::optional<std::filesystem::path> webview_download_requested(const WebviewDownloads& downloads, bool admitted,
                                                                const framework::DownloadRequest& request);
// Gives a whole download its reserved name (or the next free one), records it, and sends its event.
void webview_download_finished(const WebviewDownloads& downloads, const framework::DownloadFinished& finished);

}  // namespace velloro::shell::downloads
