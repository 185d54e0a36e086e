// workspace.hpp — a workspace-file download from its request to its final event: the request is checked,
// the endpoint taken from the live login URL, the target folder and first name chosen and the download
// registered, then one detached thread per download does the network and file work.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/body.hpp"
#include "downloads/events.hpp"
#include "downloads/folders.hpp"
#include "downloads/manager.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::downloads {

struct WorkspaceRequest {
    std::string id;
    std::string session_id;
    std::string path;
    std::optional<std::string> suggested_name;
};

// What every workspace download shares with the program.
struct WorkspaceDownloads {
    std::shared_ptr<DownloadManager> manager;
    EventSender send;
    std::function<std::expected<UserFolders, std::string>()> folders = user_folders;
    TransferLimits limits{};
};

inline constexpr std::size_t max_id_bytes = 128;

// Returns once the download runs on its own thread; never waits on the network.
std::expected<void, std::string> start_workspace_download(const WorkspaceDownloads& downloads, const web::web_url::Url& login_url,
                                                          const WorkspaceRequest& request);

// The suggested name, else the path's last segment ("\" counts as "/"), sanitised; else "download".
std::string first_file_name(const std::optional<std::string>& suggested_name, std::string_view path);
// "velloro-dl-<id>" within the 15 bytes that Linux gives a thread name, cut at a character boundary.
std::string worker_thread_name(std::string_view id);

}  // namespace velloro::shell::downloads
