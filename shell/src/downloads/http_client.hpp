// http_client.hpp — one workspace-file transfer: a single HTTP/1.1 GET to the Web service on a loopback
// address, the response head checked within fixed limits, the body streamed into a hidden part file and
// moved to a free final name. No redirects, no compression, no keep-alive; every read is bounded so
// that a cancel request or a silent server is noticed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "downloads/body.hpp"
#include "downloads/endpoint.hpp"
#include "downloads/manager.hpp"

namespace velloro::shell::downloads {

struct DownloadCompleted {
    std::uint64_t total_bytes = 0;  // the Content-Length, else the bytes written
    std::string file_name;
    std::filesystem::path path;
    std::uint64_t downloaded_bytes = 0;
};

inline constexpr std::size_t response_head_limit = 32'768;
inline constexpr std::size_t error_snippet_limit = 256;

struct WorkspaceFile {
    std::string id;
    std::string session_id;
    std::string path;        // inside the session's workspace
    std::string first_name;  // unless the response names the file
};

// The request bytes, exactly.
std::string download_request(const LoopbackEndpoint& endpoint, const std::string& session_id, const std::string& path);

// Sends the first "downloading" event and the progress events; the final event is the caller's.
Transfer<DownloadCompleted> run_streaming_download(const LoopbackEndpoint& endpoint, const std::filesystem::path& folder,
                                                   const WorkspaceFile& file, DownloadManager& manager,
                                                   const CancelFlag& cancel, StreamSlot& stream, const EventSender& send,
                                                   const TransferLimits& limits = {});

// At most 256 bytes of an error body, as text, trimmed; empty when there is none or the download was cancelled.
std::string read_error_snippet(BufferedReader& reader, const CancelFlag& cancel);

}  // namespace velloro::shell::downloads
