/*
 * Connects the main webview's download callbacks to the download logic. A request is judged
 * against the page state held in the `Shell` and answered with a destination or an empty decision;
 * the end of the download is passed on with the same manager and event sender.
 */
#include "downloads/webview_handler.hpp"

#include <variant>

#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "downloads/webview.hpp"

namespace velloro::shell::downloads {
namespace {

void write_line(std::string_view line) { app::diagnostics::write_line(std::string(line) + "\n"); }

WebviewDownloads downloads_of(const framework::App& app, const app::Shell& shell) {
    return WebviewDownloads{shell.downloads, page_event_sender(app), user_folders, write_line};
}

}  // namespace

framework::DownloadHandlers handler(const framework::App& app) {
    framework::DownloadHandlers handlers;
    // `app` is captured by value because the handlers outlive this call.
    handlers.requested = [app](framework::Webview& webview, const framework::DownloadRequest& request) {
        auto shell = app.try_state<app::Shell>();
        const auto page_url = webview.url();
        if (!shell || !page_url) {
            write_line(rejected_download);
            return framework::DownloadDecision{};
        }
        std::optional<web::web_url::Url> live_login_url;
        {
            // The lock covers only the copying of the login URL, so the admission test and the
            // choice of a name run without it.
            auto view = shell->view.lock();
            if (std::holds_alternative<web::page::Web>(view->page)) live_login_url = view->web_login_url;
        }
        const bool admitted = admits_webview_download(*page_url, live_login_url, request.url);
        return framework::DownloadDecision{webview_download_requested(downloads_of(app, *shell), admitted, request)};
    };
    handlers.finished = [app](framework::Webview&, const framework::DownloadFinished& finished) {
        auto shell = app.try_state<app::Shell>();
        if (!shell) {
            // Without the `Shell` there is no manager or sender, so only a failure leaves a trace.
            if (!finished.success) write_line(failed_download);
            return;
        }
        webview_download_finished(downloads_of(app, *shell), finished);
    };
    return handlers;
}

}  // namespace velloro::shell::downloads
