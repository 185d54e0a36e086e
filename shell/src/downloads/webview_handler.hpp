// webview_handler.hpp — the download handler of window "main"'s webview: the program's side of the
// downloads in webview.hpp, reading the page state and the download manager of the `Shell`.
#pragma once
#include <velloro/framework/app.hpp>
#include <velloro/framework/webview.hpp>

namespace velloro::shell::downloads {

framework::DownloadHandlers handler(const framework::App& app);

}  // namespace velloro::shell::downloads
