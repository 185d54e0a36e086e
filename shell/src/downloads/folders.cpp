/*
 * Finds the user's home folder and, from it, the Downloads folder. user_folders() drives the rest:
 * it resolves the home, picks the settings file, parses it and falls back to a fixed name. Only a
 * missing home is an error; an absent, unreadable or unhelpful settings file just leads to the
 * fallback.
 */
#include "downloads/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "velloro/platform/error.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shell::downloads {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t user_dirs_limit = 64 * 1024;

// The user's own settings file; a link is followed (dotfile set-ups keep it elsewhere), anything but a
// regular file is ignored, and only its first `limit` bytes are read.
std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
    auto file = platform::fd_io::open_regular_file(path, platform::fd_io::Links::Follow);
    if (!file) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t size = 0;
    // A read may return fewer bytes than asked for, so it repeats until the end of the file or the
    // limit. An error drops what was read so far.
    while (size < limit) {
        auto n = platform::fd_io::read_some(file->fd.get(), text.data() + size, limit - size);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        size += *n;
    }
    text.resize(size);
    return text;
}

std::string_view skip_blanks(std::string_view s) {
    while (s.starts_with(' ') || s.starts_with('\t')) s.remove_prefix(1);
    return s;
}

}  // namespace

std::expected<fs::path, std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // pw_dir points into the local buffer, so it is copied into the path before returning. A user
    // without an entry gives a null result with error 0, which leads to the last message.
    if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    if (error != 0) return std::unexpected(platform::IoError::from_errno(error).display());
    return std::unexpected(std::string("the user has no home directory"));
}

// A line that does not fit is skipped, and a later valid line replaces an earlier one. With home
// /home/u, "$HOME/Downloads/" becomes "/Downloads/", then "/Downloads", then "Downloads", and
// yields /home/u/Downloads.
std::optional<fs::path> parse_user_dirs_download(std::string_view text, const fs::path& home) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    std::optional<fs::path> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = skip_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(key)) continue;
        line = skip_blanks(line.substr(key.size()));
        // Also rejects longer names that merely begin with the key.
        if (!line.starts_with('=')) continue;
        line = skip_blanks(line.substr(1));
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);
        // What follows the last quote is ignored; a value without a closing quote is skipped.
        // Escapes are not decoded.
        const std::size_t quote = line.rfind('"');
        if (quote == std::string_view::npos) continue;
        std::string_view value = line.substr(0, quote);
        const bool relative = value.starts_with("$HOME");
        if (relative) value.remove_prefix(5);
        else if (!value.starts_with('/')) continue;
        while (value.size() > 1 && value.ends_with('/')) value.remove_suffix(1);
        if (relative) {
            while (value.starts_with('/')) value.remove_prefix(1);
            // The leading slashes had to go, because joining a path with an absolute one discards
            // the left side. "$HOME/" leaves nothing and means the home folder itself.
            found = value.empty() ? home : home / value;
        } else {
            found = fs::path(value);
        }
    }
    return found;
}

fs::path user_dirs_file(const fs::path& home) {
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "user-dirs.dirs";
    return home / ".config" / "user-dirs.dirs";
}

std::optional<fs::path> read_user_dirs_download(const fs::path& file, const fs::path& home) {
    const auto text = read_regular_file(file, user_dirs_limit);
    return text ? parse_user_dirs_download(*text, home) : std::nullopt;
}

std::expected<UserFolders, std::string> user_folders() {
    auto home = home_folder();
    if (!home) return std::unexpected("Could not resolve home directory: " + home.error());
    auto downloads = read_user_dirs_download(user_dirs_file(*home), *home);
    if (!downloads) downloads = *home / "Downloads";
    return UserFolders{*home, downloads};
}

}  // namespace velloro::shell::downloads
