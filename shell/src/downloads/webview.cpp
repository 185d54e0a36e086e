/*
 * Decides whether a download the web view asks for may start, which name it gets and where the
 * engine writes it, and settles it at the end. A request reserves a hidden destination under its
 * id; the finish takes that reservation up by the same id and either gives the file its final name
 * or removes it. The admission check stands apart, and its result comes in as a flag.
 */
#include "downloads/webview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "downloads/naming.hpp"
#include "web/navigation.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shell::downloads {
namespace fs = std::filesystem;
namespace {

// "/" would start another component, and a zero byte would cut the path short in C calls such as
// stat and unlink.
bool is_one_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A path on disk can hold any bytes; a name that is not UTF-8 is left out of the event, not
// altered.
std::optional<std::string> utf8_file_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (!platform::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

bool admits_webview_download(std::string_view page_url, const std::optional<web::web_url::Url>& login,
                             std::string_view download_url) {
    if (!login) return false;
    const auto page = web::web_url::parse(page_url);
    // A preview shares the login's origin, so only its path can rule it out.
    if (!page || !web::navigation::is_same_web_origin(*page, *login) || web::navigation::is_preview_media_path(page->encoded_path()))
        return false;
    const auto url = web::web_url::parse(download_url);
    if (!url || !url->encoded_user().empty() || url->has_password()) return false;
    const auto scheme = url->scheme();
    if (scheme == "http" || scheme == "https") return web::navigation::is_same_web_origin(*url, *login);
    if (scheme == "blob") return web::navigation::is_same_web_blob(*url, *login);
    return scheme == "data";
}

std::optional<std::string> webview_download_name(std::string_view proposed, std::string_view download_url) {
    if (!proposed.empty() && platform::is_valid_utf8(proposed)) {
        if (!is_one_plain_component(proposed)) return std::nullopt;
        return std::string(proposed);
    }
    const auto url = web::web_url::parse(download_url);
    if (!url) return std::nullopt;
    const std::string_view path = url->encoded_path();
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which takes the whole path.
    const std::string_view segment = path.substr(path.rfind('/') + 1);
    if (segment.empty()) return std::nullopt;
    auto name = decode_url_basename(segment);
    if (!name || !is_one_plain_component(*name)) return std::nullopt;
    return name;
}

std::optional<fs::path> webview_download_requested(const WebviewDownloads& downloads, bool admitted,
                                                   const framework::DownloadRequest& request) {
    // The one way out for refusals: each is logged and none sends an event.
    auto refuse = [&]() -> std::optional<fs::path> {
        downloads.report(rejected_download);
        return std::nullopt;
    };
    if (!admitted) return refuse();
    const auto folders = downloads.folders();
    if (!folders) return refuse();
    const fs::path folder = select_download_dir(folders->downloads, folders->home);
    const auto name = webview_download_name(request.suggested_filename, request.url);
    if (!name) return refuse();
    // The engine would find a name the file system refuses only at the end of the body.
    const auto reserved = downloads.manager->reserve_webview_download(request.id, folder, fit_name_length(*name, name_max_of(folder)));
    if (!reserved) return refuse();
    // The engine gets only the hidden path; the final name waits in the reservation.
    return reserved->destination;
}

void webview_download_finished(const WebviewDownloads& downloads, const framework::DownloadFinished& finished) {
    const auto reserved = downloads.manager->take_webview_download(finished.id);
    const std::string id = fmt::format("webview-download-{}", downloads.manager->next_webview_download_number());
    // With no expected size, the engine's success flag has to do.
    const bool whole = !finished.expected || finished.received >= *finished.expected;
    std::optional<fs::path> saved;
    if (finished.success && whole && reserved) {
        auto final_path = downloads.manager->finalize_part_file(reserved->folder, reserved->destination, reserved->name, reserved->index);
        // If this fails, saved stays empty and the code below removes the hidden file and reports
        // a failure.
        if (final_path) saved = std::move(*final_path);
    }
    if (saved) {
        NativeDownloadEvent event{.id = id, .phase = std::string(phase::completed), .file_name = utf8_file_name(*saved),
                                  .saved_path = platform::display_path(*saved)};
        struct stat st;
        // Sizes come from the saved file; if stat fails they stay unset and the event still goes
        // out.
        if (::stat(saved->c_str(), &st) == 0) event.downloaded_bytes = event.total_bytes = static_cast<std::uint64_t>(st.st_size);
        // Recorded before the event is sent, so a receiver can look up the path at once.
        downloads.manager->record_completed(id, *saved);
        downloads.send(event);
        return;
    }
    // A success without a reservation: the file's place is not known here, so the event has
    // neither name nor path.
    if (finished.success && whole && !reserved) {
        downloads.send({.id = id, .phase = std::string(phase::completed)});
        return;
    }
    // The engine leaves its (possibly short) file at the hidden destination: nothing keeps a name.
    if (reserved) ::unlink(reserved->destination.c_str());
    downloads.report(failed_download);
    downloads.send({.id = id, .phase = std::string(phase::failed),
                    .file_name = reserved ? utf8_file_name(reserved->final_path) : std::nullopt, .error = "Download failed"});
}

}  // namespace velloro::shell::downloads
