// platform.hpp — every public name of the platform library, in velloro::platform.
#pragma once
#include "velloro/platform/aqua_handoff.hpp"
#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/codex_desktop.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/proxy_environment.hpp"
#include "velloro/platform/system_proxy.hpp"
#include "velloro/platform/unique_fd.hpp"
#include "velloro/platform/utf8.hpp"
