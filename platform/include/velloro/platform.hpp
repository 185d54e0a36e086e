// platform.hpp — every public name of the platform library, in velloro::platform.
#pragma once
#include "velloro/platform/aqua_handoff.hpp"
#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/codex_desktop.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/independent_service.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/macos_aqua_process.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/process_tree.hpp"
#include "velloro/platform/proxy_environment.hpp"
#include "velloro/platform/signal.hpp"
#include "velloro/platform/supervised.hpp"
#include "velloro/platform/system_proxy.hpp"
#include "velloro/platform/unique_fd.hpp"
#include "velloro/platform/unix_socket.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::platform {
using macos_aqua_process::desktop_uid;
using macos_aqua_process::run_aqua_spawn_helper;
using macos_aqua_process::spawn_in_desktop_session;
}  // namespace velloro::platform
