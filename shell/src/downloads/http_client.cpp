/*
 * Fetches one workspace file over HTTP/1.x from the local server and saves it in a folder.
 * run_streaming_download leads: it connects, publishes a copy of the socket for cancellation,
 * sends the request, parses the response head, streams the body into a part file and finally gives
 * that file its real name. One BufferedReader serves head and body, since body bytes may arrive
 * together with the head. The cancel flag is looked at between steps, and failures come back as
 * DownloadFailure values.
 */
#include "downloads/http_client.hpp"

#include <fmt/format.h>

#include "downloads/ascii.hpp"
#include "downloads/naming.hpp"
#include "app/text.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shell::downloads {
namespace fs = std::filesystem;
namespace {

struct ResponseHead {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::optional<std::string> content_disposition;
};

// Decimal digits with an optional leading "+", within `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so the value cannot overflow. With max 65535, "65536" reaches
        // 6553 with digit 6, and 6553 > (65535 - 6) / 10 = 6552 refuses it, while "65535" passes.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Splits at Unicode white space; runs of it give no empty words. The results are views into
// `line`, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    const auto cps = app::text::code_points(line);
    std::size_t start = std::string_view::npos;
    for (const auto& cp : cps) {
        if (app::text::is_white_space(cp.value)) {
            if (start != std::string_view::npos) out.push_back(line.substr(start, cp.offset - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = cp.offset;
        }
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

// One deadline covers the whole head, so a server that sends it line by line gains no extra time.
// On return the reader stands at the first body byte.
Transfer<ResponseHead> read_head(BufferedReader& reader, const CancelFlag& cancel, Clock::time_point deadline) {
    ResponseHead head;
    auto status_line = read_line_with_cancel(reader, cancel, deadline, response_head_limit);
    if (!status_line) return std::unexpected(std::move(status_line.error()));
    const auto parts = words(*status_line);
    // "HTTP/1.1 200 OK" splits into three words, of which the second is the status; the reason
    // phrase is optional and ignored.
    const auto status = parts.size() >= 2 ? parse_decimal(parts[1], 65'535) : std::nullopt;
    if (parts.size() < 2 || parts[0].size() < 7 || !parts[0].starts_with("HTTP/1.") || !status)
        return std::unexpected(DownloadFailure::failed("Invalid HTTP response status"));
    head.status = static_cast<std::uint16_t>(*status);

    // The status line counts towards the limit too, and a header line may only use what is left of
    // it.
    std::size_t size = status_line->size();
    if (size >= response_head_limit) return std::unexpected(DownloadFailure::failed("HTTP response headers too large"));
    for (;;) {
        if (size == response_head_limit) return std::unexpected(DownloadFailure::failed("HTTP response headers too large"));
        auto line = read_line_with_cancel(reader, cancel, deadline, response_head_limit - size);
        if (!line) return std::unexpected(std::move(line.error()));
        size += line->size();
        std::string_view header = *line;
        while (header.ends_with('\r') || header.ends_with('\n')) header.remove_suffix(1);
        if (header.empty()) return head;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = header.substr(0, colon);
        const std::string_view value = app::text::trim(header.substr(colon + 1));
        if (ascii::equals_ignoring_case(name, "content-length")) {
            // An unreadable length is ignored rather than fatal, and of several readable ones the
            // last counts.
            if (auto length = parse_decimal(value, UINT64_MAX)) head.content_length = length;
        } else if (ascii::equals_ignoring_case(name, "transfer-encoding")) {
            if (ascii::lowered(value).find("chunked") != std::string::npos) head.chunked = true;
        } else if (ascii::equals_ignoring_case(name, "content-disposition")) {
            head.content_disposition = std::string(value);
        }
    }
}

// An address gets the full connect time-out to itself, so two silent ones can take twice as long.
// Only the last error is reported.
Transfer<Connection> connect_any(const LoopbackEndpoint& endpoint, const TransferLimits& limits) {
    std::string last_error = "no loopback address";
    for (const auto& address : endpoint.addresses) {
        auto connection = Connection::connect(address, limits.connect_timeout);
        if (connection) return std::move(*connection);
        last_error = connection.error().display();
    }
    return std::unexpected(DownloadFailure::failed("Could not connect to local server: " + last_error));
}

}  // namespace

// The session and path are form-encoded, so spaces, "&" or line breaks in them cannot alter the
// request line. Identity encoding asks for the file's own bytes, which the declared length then
// counts. Closing the connection lets a body without a length end with the stream.
std::string download_request(const LoopbackEndpoint& endpoint, const std::string& session_id, const std::string& path) {
    const std::string query = "sessionId=" + web::web_url::form_encode(session_id) + "&path=" + web::web_url::form_encode(path);
    return fmt::format(
        "GET /api/workspace-file/download?{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
        "Accept-Encoding: identity\r\nConnection: close\r\nUser-Agent: VelloroDesktop\r\n\r\n",
        query, endpoint.host_header, endpoint.token);
}

std::string read_error_snippet(BufferedReader& reader, const CancelFlag& cancel) {
    if (cancel.load()) return {};
    char bytes[error_snippet_limit];
    // A single read, so the snippet may be just the start of the message. The cut can fall inside
    // a character, hence the lossy conversion.
    auto n = reader.read({bytes, sizeof bytes});
    if (!n || *n == 0) return {};
    return std::string(app::text::trim(platform::utf8_lossy({bytes, *n})));
}

Transfer<DownloadCompleted> run_streaming_download(const LoopbackEndpoint& endpoint, const fs::path& folder,
                                                   const WorkspaceFile& file, DownloadManager& manager,
                                                   const CancelFlag& cancel, StreamSlot& stream, const EventSender& send,
                                                   const TransferLimits& limits) {
    if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
    auto connected = connect_any(endpoint, limits);
    if (!connected) return std::unexpected(std::move(connected.error()));
    const Connection& connection = *connected;
    (void)connection.set_read_timeout(limits.read_timeout);
    (void)connection.set_write_timeout(limits.write_timeout);
    // If copying the descriptor fails, the download goes on, and cancelling then depends on the
    // flag alone.
    if (auto clone = connection.try_clone()) *stream.lock() = std::move(*clone);
    // A cancel that came during the connect found no socket in the slot to shut down. Checking the
    // flag after filling the slot catches it.
    if (cancel.load()) {
        shutdown_both(connection.fd());
        return std::unexpected(DownloadFailure::cancelled());
    }

    if (auto sent = connection.write_all(download_request(endpoint, file.session_id, file.path)); !sent) {
        // Shutting the socket down on cancel also makes the send fail, so the flag decides whether
        // this is reported as a cancellation or an error.
        if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
        return std::unexpected(DownloadFailure::failed("Could not send download request: " + sent.error().display()));
    }

    BufferedReader reader(connection);
    auto head = read_head(reader, cancel, Clock::now() + limits.head_deadline);
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->status != 200) {
        std::string message = read_error_snippet(reader, cancel);
        // An empty or unreadable error body still gives the page a message, such as "HTTP 404".
        if (message.empty()) message = fmt::format("HTTP {}", head->status);
        return std::unexpected(DownloadFailure::http(std::move(message), head->status));
    }

    std::optional<std::string> named;
    if (head->content_disposition) named = parse_content_disposition_filename(*head->content_disposition);
    // The server's file name takes precedence over the one chosen when the download was requested.
    std::string name = named ? *named : file.first_name;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(DownloadFailure::failed("Could not access download folder: " + IoError::from_errno(ec.value()).display()));
    // A name the file system cannot take would only fail once the whole body is in.
    name = fit_name_length(name, name_max_of(folder));

    // Created only after a 200 response and a usable folder, so earlier failures leave no part
    // file behind.
    auto part = create_part_file(folder, file.id);
    if (!part) return std::unexpected(DownloadFailure::failed("Could not create download file: " + part.error().display()));
    // The guard stays armed across the failure returns below and is disarmed only once the file
    // has its final name.
    PartFileGuard guard(part->path);

    send(NativeDownloadEvent{.id = file.id, .phase = std::string(phase::downloading), .file_name = name,
                             .downloaded_bytes = 0, .total_bytes = head->content_length});
    ProgressReporter progress(head->content_length, Clock::now(), file.id, name, limits.progress_interval);
    auto written = head->chunked
                       ? stream_chunked_body(reader, part->file.get(), cancel, progress, send, limits)
                       : stream_plain_body(reader, part->file.get(), head->content_length, cancel, progress, send, limits);
    if (!written) return std::unexpected(std::move(written.error()));
    // A stream that ends without an error can still be short: 900 of 1000 declared bytes is a
    // failure, and the file never gets its final name.
    if (head->content_length && *written != *head->content_length)
        return std::unexpected(DownloadFailure::failed(fmt::format("Download ended early ({} of {} bytes)", *written, *head->content_length)));
    // Closes the file before it is finalised under its real name.
    part->file.reset();

    auto final_path = manager.finalize_part_file(folder, part->path, name);
    if (!final_path) return std::unexpected(DownloadFailure::failed("Could not save downloaded file: " + final_path.error().display()));
    guard.disarm();
    // Taken from the resulting path, which may differ from the requested name. If it is not valid
    // UTF-8, the requested name is reported instead.
    const std::string final_name = final_path->filename().string();
    return DownloadCompleted{.total_bytes = head->content_length.value_or(*written),
                             .file_name = platform::is_valid_utf8(final_name) ? final_name : name,
                             .path = *final_path,
                             .downloaded_bytes = *written};
}

}  // namespace velloro::shell::downloads
