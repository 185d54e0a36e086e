// install.hpp — the two operations of an installation: `preflight` while the launcher still runs
// refuses an update that cannot succeed, `install` after the services were stopped puts the release
// in place. An npm release is installed with the real npm into the global installation; a disk image
// as in macos_dmg.hpp; the other kinds are refused on this platform.
#pragma once
#include <optional>

#include "npm.hpp"
#include "request.hpp"
#include "result.hpp"

namespace velloro::updater::install {

// The npm layout for an npm installation (with its configuration when the request has a digest);
// nothing for the other kinds.
Result<std::optional<npm::GlobalInstallation>> preflight(const request::UpdateRequest& request);
// After a successful npm installation the request's npm_package_root is the resolved platform root.
Result<void> install(request::UpdateRequest& request, const std::optional<npm::GlobalInstallation>& layout);

}  // namespace velloro::updater::install
