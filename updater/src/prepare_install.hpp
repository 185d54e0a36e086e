// prepare_install.hpp — `prepare-install` readies a Windows installation for its installer by finding
// the product's executables inside it. Here the argument is checked and the executables collected as
// there, and the command then fails: stopping the installer's processes exists on Windows only.
#pragma once
#include <filesystem>

#include "result.hpp"

namespace velloro::updater::prepare_install {

// Always an error on this platform.
Result<void> prepare(const std::filesystem::path& install_root);

}  // namespace velloro::updater::prepare_install
