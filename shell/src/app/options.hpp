// options.hpp — the desktop program's command line and its data directory.
//
// The program is configured only by its options and by VELLORO_DATA_DIR and HOME.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace velloro::shell::app {

inline constexpr std::string_view usage_text =
    "Usage: velloro-shell [--onboarding | --tray] [--data-dir <absolute path>] [--route <relative route>]";

struct Options {
    std::filesystem::path data_dir;  // always absolute
    bool data_dir_explicit = false;  // from --data-dir or VELLORO_DATA_DIR, not derived from HOME
    bool onboarding = false;
    bool tray = false;
    std::optional<std::string> route;  // a valid host route

    // `args` are the process arguments after the program name, as raw bytes.
    static std::expected<Options, std::string> from_env(std::span<const std::string> args);
    // The same with the two variables given (nothing = unset).
    static std::expected<Options, std::string> parse(std::span<const std::string> args,
                                                     const std::optional<std::string>& velloro_data_dir,
                                                     const std::optional<std::string>& home);
};

// Creates the data directory with its parents and returns its canonical form, which only the
// single-instance gate uses; everything else addresses the directory as configured.
std::expected<std::filesystem::path, std::string> prepare_data_dir(const std::filesystem::path& data_dir);

}  // namespace velloro::shell::app
