// folders.hpp — the user's home and Downloads folders. The Downloads folder is XDG_DOWNLOAD_DIR of the
// user's user-dirs.dirs when it names one, else "Downloads" in the home folder.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velloro::shell::downloads {

struct UserFolders {
    std::filesystem::path home;
    std::optional<std::filesystem::path> downloads;
};

// HOME, else the password database's home of the effective user; the text of the failure.
std::expected<std::filesystem::path, std::string> home_folder();
// The XDG_DOWNLOAD_DIR line of a user-dirs.dirs text: "$HOME/..." or an absolute path, quoted.
std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view text, const std::filesystem::path& home);
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs.
std::filesystem::path user_dirs_file(const std::filesystem::path& home);
// The Downloads folder that the file names; read as a regular file of bounded size.
std::optional<std::filesystem::path> read_user_dirs_download(const std::filesystem::path& file,
                                                             const std::filesystem::path& home);
// The home folder and the Downloads folder, as the environment names them now.
std::expected<UserFolders, std::string> user_folders();

}  // namespace velloro::shell::downloads
