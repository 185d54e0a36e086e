/*
 * Starts workspace-file downloads and turns their results into events. The caller's thread does
 * the checks and choices that can fail early, then registers the id; a detached worker streams the
 * file, takes the id out of the active set and sends the one final event. An error returned from
 * the start therefore means that no worker runs and no event will follow.
 */
#include "downloads/workspace.hpp"

#include <pthread.h>
#include <system_error>
#include <thread>

#include "downloads/endpoint.hpp"
#include "downloads/http_client.hpp"
#include "downloads/naming.hpp"
#include "app/text.hpp"
#include "velloro/platform/paths.hpp"

namespace velloro::shell::downloads {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t thread_name_bytes = 15;

// A completed download reports the name and path it really got, which may differ from
// `first_name`. The other outcomes fall back on `first_name`, and only an HTTP failure carries a
// status.
NativeDownloadEvent final_event(const std::string& id, const std::string& first_name,
                                const Transfer<DownloadCompleted>& outcome) {
    if (outcome)
        return {.id = id, .phase = std::string(phase::completed), .file_name = outcome->file_name,
                .downloaded_bytes = outcome->downloaded_bytes, .total_bytes = outcome->total_bytes,
                .saved_path = platform::display_path(outcome->path)};
    const DownloadFailure& failure = outcome.error();
    switch (failure.kind) {
        case DownloadFailure::Kind::Cancelled:
            return {.id = id, .phase = std::string(phase::cancelled), .file_name = first_name};
        case DownloadFailure::Kind::Http:
            return {.id = id, .phase = std::string(phase::failed), .file_name = first_name, .error = failure.message,
                    .http_status = failure.status};
        case DownloadFailure::Kind::Failed: break;
    }
    return {.id = id, .phase = std::string(phase::failed), .file_name = first_name, .error = failure.message};
}

}  // namespace

std::string first_file_name(const std::optional<std::string>& suggested_name, std::string_view path) {
    // A suggested name that the sanitiser refuses falls through to the path, not straight to
    // "download".
    if (suggested_name)
        if (auto name = sanitize_filename(*suggested_name)) return *name;
    std::string slashes(path);
    for (char& c : slashes)
        if (c == '\\') c = '/';
    const std::size_t slash = slashes.rfind('/');
    if (auto name = sanitize_filename(slash == std::string::npos ? slashes : slashes.substr(slash + 1))) return *name;
    return "download";
}

std::string worker_thread_name(std::string_view id) {
    std::string name = "velloro-dl-";
    // The id is cut at a NUL, where the C string would end anyway. The prefix takes 11 bytes and
    // leaves 4, so "abcdef" gives "velloro-dl-abcd"; a character that would pass the limit is
    // dropped whole.
    for (const auto& cp : app::text::code_points(id.substr(0, id.find('\0')))) {
        if (name.size() + cp.length > thread_name_bytes) break;
        name.append(id.substr(cp.offset, cp.length));
    }
    return name;
}

std::expected<void, std::string> start_workspace_download(const WorkspaceDownloads& downloads, const web::web_url::Url& login_url,
                                                          const WorkspaceRequest& request) {
    // Trimming serves the blank test only; the id is used afterwards exactly as it was given.
    if (app::text::trim(request.id).empty() || request.id.size() > max_id_bytes)
        return std::unexpected("Invalid download identifier");
    if (app::text::trim(request.session_id).empty() || app::text::trim(request.path).empty() ||
        request.path.find('\0') != std::string::npos)
        return std::unexpected("Invalid workspace file download request");
    auto endpoint = LoopbackEndpoint::from_login_url(login_url);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto folders = downloads.folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    const fs::path folder = select_download_dir(folders->downloads, folders->home);
    const std::string first_name = first_file_name(request.suggested_name, request.path);

    // Registration follows every other check, so the early returns above have nothing to undo.
    auto active = downloads.manager->register_active(request.id);
    if (!active) return std::unexpected(std::move(active.error()));

    WorkspaceFile file{request.id, request.session_id, request.path, first_name};
    try {
        // The worker owns copies or shared pointers of all it uses, since it is detached and the
        // caller's references may be gone before it ends.
        std::thread([manager = downloads.manager, send = downloads.send, limits = downloads.limits,
                     endpoint = std::move(*endpoint), folder, file = std::move(file), active = *active] {
            // Naming is a courtesy for debuggers; a refusal changes nothing.
            ::pthread_setname_np(::pthread_self(), worker_thread_name(file.id).c_str());
            auto outcome = run_streaming_download(endpoint, folder, file, *manager, *active.cancel_requested,
                                                  *active.stream, send, limits);
            // The id leaves the active set before the final event goes out, so whoever reacts to
            // the event no longer finds it active.
            manager->remove_active(file.id);
            if (outcome) manager->record_completed(file.id, outcome->path);
            send(final_event(file.id, file.first_name, outcome));
        }).detach();
    } catch (const std::system_error& e) {
        // The thread never started, so its own cleanup will not run. The id comes from `request`
        // because `file` may already be moved from.
        downloads.manager->remove_active(request.id);
        return std::unexpected(std::string("Could not start download worker: ") + e.what());
    }
    return {};
}

}  // namespace velloro::shell::downloads
