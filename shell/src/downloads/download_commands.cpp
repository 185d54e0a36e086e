/*
 * Binds three page commands to the download code and turns their results into answers for the
 * page. Starting and revealing are passed to blocking tasks, which take copies of what they need
 * because the call may be gone when they run. Cancelling is answered directly on the calling
 * thread. The route table at the end ties a command name to its handler, its guard and the
 * arguments it takes.
 */
#include "downloads/download_commands.hpp"

#include <velloro/platform/desktop/desktop_launch.hpp>

#include "app/shell.hpp"
#include "downloads/events.hpp"
#include "downloads/workspace.hpp"

namespace velloro::shell::downloads::download_commands {
namespace {

namespace table = web::command_table;
using table::Guard;

void answer_null(const framework::Responder& responder, const std::expected<void, std::string>& result) {
    if (result) responder.resolve(nullptr);
    else responder.reject(result.error());
}

// The folders are looked up and may be created: file-system work, kept off the main thread.
void download_start(table::Call& call, std::string id, std::string session_id, std::string path,
                    std::optional<std::string> suggested_name) {
    // Dereferencing login_url relies on the LiveWebLoginUrl guard in the route table; under
    // another guard there may be no URL to read.
    auto start = [downloads = WorkspaceDownloads{call.shell->downloads, page_event_sender(call.app)},
                  login = *call.login_url,
                  request = WorkspaceRequest{std::move(id), std::move(session_id), std::move(path), std::move(suggested_name)},
                  responder = call.responder] { answer_null(responder, start_workspace_download(downloads, login, request)); };
    // The task is passed as a copy, so it is still intact if no thread can be had. It then runs
    // right here, and the page gets its answer either way.
    if (!call.app.spawn_blocking(start)) start();
}

void download_cancel(table::Call& call, std::string id) { call.responder.resolve(call.shell->downloads->cancel(id)); }

void download_reveal(table::Call& call, std::string id) {
    auto spawned = call.app.spawn_blocking([manager = call.shell->downloads, id = std::move(id), responder = call.responder] {
        answer_null(responder, reveal_completed_download(*manager, id, platform::desktop::desktop_launch::reveal_file));
    });
    // Unlike a start, a reveal is not run inline when spawning fails. The responder was copied
    // into the task, so this one can still reject.
    if (!spawned) call.responder.reject("Reveal download task failed: " + spawned.error().message);
}

constexpr table::Route rows[] = {
    // The body builds its loopback request from the login URL that this guard hands over.
    table::row<&download_start>("download_start", Guard::LiveWebLoginUrl, table::text("id"), table::text("sessionId"),
                                table::text("path"), table::optional_text("suggestedName")),
    table::row<&download_cancel>("download_cancel", Guard::LiveWebWindow, table::text("id")),
    table::row<&download_reveal>("download_reveal", Guard::LiveWebWindow, table::text("id")),
};

}  // namespace

web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::downloads::download_commands
