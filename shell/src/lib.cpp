#include "lib.hpp"

#include "extension_window.hpp"
#include "options.hpp"

namespace velloro::shell {

std::expected<void, std::string> run(std::vector<std::string> args) {
    // A byte comparison: the switch is recognised whatever the later arguments are.
    if (!args.empty() && args.front() == "--extension-window") return extension_window::run(args);

    auto options = launcher::Options::from_env(args);
    if (!options) return std::unexpected(std::move(options.error()));
    auto canonical = launcher::prepare_data_dir(options->data_dir);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // The single-instance gate comes here, before any display is opened.
    return {};
}

}  // namespace velloro::shell
