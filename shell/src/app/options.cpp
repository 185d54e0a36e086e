/*
 * Turns the arguments and two environment variables into Options, and prepares the data directory
 * on disk. from_env only fetches the variables; parse gets them as values and reads no environment
 * itself. parse goes through the arguments first, then refuses options that exclude each other,
 * and last chooses the data directory; the first problem found ends it. prepare_data_dir is a
 * separate step, so parsing alone creates no directory.
 */
#include "app/options.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/stat.h>

#include <velloro/platform/error.hpp>
#include <velloro/platform/paths.hpp>
#include <velloro/platform/utf8.hpp>

#include "web/navigation.hpp"

namespace velloro::shell::app {

namespace {

// Keeps unset apart from set but empty: the latter gives an empty string, which absolute() then
// turns down. The text is copied because a later change to the environment may overwrite what
// getenv points to.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::expected<Options, std::string> Options::from_env(std::span<const std::string> args) {
    return parse(args, variable("VELLORO_DATA_DIR"), variable("HOME"));
}

std::expected<Options, std::string> Options::parse(std::span<const std::string> args,
                                                   const std::optional<std::string>& velloro_data_dir,
                                                   const std::optional<std::string>& home) {
    const auto usage = [] { return std::unexpected(std::string(usage_text)); };
    Options options;
    std::optional<std::string> data_dir;
    // Counts by index because two of the options also consume the argument after them.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The option's own field doubles as the "already seen" mark, so giving it twice is a usage
        // error.
        if (arg == "--onboarding") {
            if (options.onboarding) return usage();
            options.onboarding = true;
        } else if (arg == "--tray") {
            if (options.tray) return usage();
            options.tray = true;
        } else if (arg == "--data-dir") {
            if (data_dir) return usage();
            // The value is taken whatever it looks like, so "--data-dir --tray" is a path error.
            if (i + 1 >= args.size() || !absolute(args[i + 1]))
                return std::unexpected(std::string("--data-dir requires an absolute path"));
            // Stepping over the value keeps it from being read as an option. With "--data-dir /d
            // --tray", i goes from 0 to 1 here and the loop goes on at 2 with "--tray".
            data_dir = args[++i];
        } else if (arg == "--route") {
            if (options.route) return usage();
            // The bounds test must come first, as the others read args[i + 1]. Arguments are raw
            // bytes, so the encoding is checked before the route rules are applied.
            if (i + 1 >= args.size() || !platform::is_valid_utf8(args[i + 1]) ||
                !web::navigation::valid_host_route(args[i + 1]))
                return std::unexpected(std::string("--route requires a root-relative route"));
            options.route = args[++i];
        } else {
            return usage();
        }
    }
    // These checks wait until all arguments are read, so the order in which the options were given
    // does not matter.
    if (options.tray && options.onboarding)
        return std::unexpected(std::string("--tray cannot be combined with --onboarding"));
    if (options.onboarding && options.route)
        return std::unexpected(std::string("--route cannot be combined with --onboarding"));
    if (options.tray && options.route) return std::unexpected(std::string("--route cannot be combined with --tray"));

    // The option wins over VELLORO_DATA_DIR, and that over HOME. A relative or empty variable is
    // passed over, unlike a relative --data-dir, which is an error. HOME=/home/u gives
    // /home/u/.velloro and leaves data_dir_explicit false.
    if (data_dir) {
        options.data_dir = *data_dir;
        options.data_dir_explicit = true;
    } else if (velloro_data_dir && absolute(*velloro_data_dir)) {
        options.data_dir = *velloro_data_dir;
        options.data_dir_explicit = true;
    } else if (home && absolute(*home)) {
        options.data_dir = std::filesystem::path(*home) / ".velloro";
    } else {
        return std::unexpected(std::string("Cannot locate the Velloro data directory"));
    }
    return options;
}

std::expected<std::filesystem::path, std::string> prepare_data_dir(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // A directory that already exists is no error here, so later starts pass through as well.
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        return std::unexpected(fmt::format("Cannot create Velloro data directory {}: {}",
                                           platform::display_path(data_dir), platform::os_error_text(ec.value())));
    // realpath resolves symbolic links and needs the path to exist, which is why creation comes
    // first. It writes at most PATH_MAX bytes, the closing zero included.
    char buffer[PATH_MAX];
    if (::realpath(data_dir.c_str(), buffer) == nullptr)
        return std::unexpected(fmt::format("Cannot normalize Velloro data directory {}: {}",
                                           platform::display_path(data_dir), platform::os_error_text(errno)));
    return std::filesystem::path(buffer);
}

}  // namespace velloro::shell::app
