// framework.hpp — the webview-window application framework, all of it.
#pragma once
#include "velloro/framework/admission.hpp"
#include "velloro/framework/app.hpp"
#include "velloro/framework/application.hpp"
#include "velloro/framework/assets.hpp"
#include "velloro/framework/dialog.hpp"
#include "velloro/framework/error.hpp"
#include "velloro/framework/geometry.hpp"
#include "velloro/framework/invoke.hpp"
#include "velloro/framework/menu.hpp"
#include "velloro/framework/tray.hpp"
#include "velloro/framework/webview.hpp"
#include "velloro/framework/window.hpp"
