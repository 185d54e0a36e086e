// request.hpp — the request of a remote update, which the launcher on the remote computer writes
// and names after `remote --request`: one JSON object of nine keys, read strictly.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velloro::updater::remote {

inline constexpr std::size_t max_request_bytes = 16384;

struct Request {
    std::string version;
    std::string installed_version;
    bool restart_only = false;
    std::filesystem::path node;
    std::filesystem::path npm;
    std::filesystem::path launcher;
    std::filesystem::path package_root;
    std::filesystem::path status_path;
    std::filesystem::path lock_directory;
};

// The file read (at most 16 KiB) and parsed; its values are not checked here.
Result<Request> read_request(const std::filesystem::path& path);
Result<Request> parse_request(std::string_view text);
// Both versions valid and the six paths absolute; the first failure's text.
Result<void> validate(const Request& request);

}  // namespace velloro::updater::remote
