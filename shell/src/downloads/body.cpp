/*
 * Moves a response body from a buffered connection into a file descriptor, with cancel, stall and
 * progress handling. Both stream functions drive a BodyReader, which makes one read attempt at a
 * time, writes what arrived and reports it to the ProgressReporter; the chunked one also reads its
 * framing through read_line_with_cancel. All of them draw on the same BufferedReader, so each must
 * take exactly its own bytes and leave the rest for the next.
 */
#include "downloads/body.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

#include "downloads/ascii.hpp"
#include "app/text.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shell::downloads {
namespace {

// One attempt at body bytes. Nothing when the read only waited; 0 at the end of the stream.
struct BodyReader {
    // The references are borrowed and must outlive the reader; the descriptor is not closed here.
    BufferedReader& reader;
    int file;
    const CancelFlag& cancel;
    ProgressReporter& progress;
    const EventSender& send;
    const TransferLimits& limits;
    std::vector<char> buffer = std::vector<char>(body_buffer_size);
    // Starts at construction, so a server that sends no body byte at all also runs into the stall
    // limit.
    Clock::time_point last_byte = Clock::now();
    std::uint64_t total = 0;

    Transfer<std::optional<std::size_t>> attempt(std::uint64_t wanted) {
        // The minimum is taken in 64 bits before the cast, so a huge remainder is not truncated:
        // with 200000 bytes wanted, one attempt asks for 65536.
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, buffer.size()));
        auto n = reader.read({buffer.data(), size});
        if (!n) {
            // A retryable error means that no data came this time. Without a stall, the empty
            // optional hands control back to the caller, which looks at the cancel flag before
            // trying again.
            if (is_retryable(n.error())) {
                if (Clock::now() - last_byte >= limits.stall_limit)
                    return std::unexpected(DownloadFailure::failed("Download stalled and timed out"));
                return std::optional<std::size_t>();
            }
            // Asked first, so that a read that breaks after a cancel request is reported as
            // cancelled and not as interrupted.
            if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
            return std::unexpected(DownloadFailure::failed("Download interrupted: " + n.error().display()));
        }
        // Callers ask only while bytes are still wanted, so 0 can be taken as the end of the
        // stream.
        if (*n == 0) return std::optional<std::size_t>(0);
        last_byte = Clock::now();
        // Written before it is counted: progress and total cover only bytes that reached the file
        // descriptor.
        if (auto w = platform::fd_io::write_all(file, {buffer.data(), *n}); !w)
            return std::unexpected(DownloadFailure::failed("Could not write file: " + w.error().display()));
        progress.record(*n, send);
        total += *n;
        return std::optional<std::size_t>(*n);
    }
};

bool ends_with_crlf(std::string_view line) { return line.size() >= 2 && line.ends_with("\r\n"); }

// Trims the line end, cuts at the first semicolon and trims again, so "1A ;name=x" gives 1A, which
// is 26. A leading plus sign is skipped; an empty size or a character that is no hexadecimal digit
// gives nothing.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    std::string_view size = app::text::trim(line);
    size = app::text::trim(size.substr(0, size.find(';')));
    if (size.starts_with('+')) size.remove_prefix(1);
    if (size.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : size) {
        const int digit = ascii::hex_digit(c);
        // The shift would push out the top four bits if they were in use. Sixteen F digits still
        // fit, a seventeenth digit after them is refused, and leading zeros do no harm.
        if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

Transfer<std::string> read_line_with_cancel(BufferedReader& reader, const CancelFlag& cancel, Clock::time_point deadline,
                                            std::size_t limit) {
    std::string line;
    for (;;) {
        // Both tests run on every pass, including those after a retryable error. The deadline
        // covers the whole line, so a server that sends single bytes does not extend it.
        if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
        if (Clock::now() >= deadline) return std::unexpected(DownloadFailure::failed("Download timed out"));
        if (reader.buffered().empty()) {
            auto n = reader.fill();
            if (!n) {
                if (is_retryable(n.error())) continue;
                if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
                return std::unexpected(DownloadFailure::failed("Download read failed: " + n.error().display()));
            }
            if (*n == 0) {
                if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
                // A stream that ends in mid-line still returns the part read, without a line feed;
                // callers that need a complete line have to check its end.
                if (line.empty()) return std::unexpected(DownloadFailure::failed("Connection closed unexpectedly"));
                break;
            }
        }
        const std::string_view buffered = reader.buffered();
        const std::size_t feed = buffered.find('\n');
        const std::size_t take = feed == std::string_view::npos ? buffered.size() : feed + 1;
        // Tested before anything is appended or consumed. A line of exactly the limit passes: with
        // a limit of 2, "\r\n" is accepted.
        if (line.size() + take > limit) return std::unexpected(DownloadFailure::failed("HTTP header line too long"));
        line.append(buffered.substr(0, take));
        // Takes nothing beyond the line feed; what follows it stays buffered for the body or the
        // next line.
        reader.consume(take);
        if (feed != std::string_view::npos) break;
    }
    // Checked on the finished line, because a multi-byte character may be split between two fills.
    if (!platform::is_valid_utf8(line)) return std::unexpected(DownloadFailure::failed("Malformed HTTP header"));
    return line;
}

ProgressReporter::ProgressReporter(std::optional<std::uint64_t> total_bytes, Clock::time_point now, std::string id,
                                   std::string file_name, std::chrono::milliseconds interval)
    : total_bytes_(total_bytes), last_emit_(now), id_(std::move(id)), file_name_(std::move(file_name)), interval_(interval) {}

void ProgressReporter::record(std::uint64_t n, const EventSender& send) {
    downloaded_bytes_ += n;
    const auto now = Clock::now();
    const auto elapsed = now - last_emit_;
    const std::uint64_t delta = downloaded_bytes_ >= last_emitted_bytes_ ? downloaded_bytes_ - last_emitted_bytes_ : 0;
    // An event is held back only while both the time and the byte count are below their
    // thresholds. With 65536 bytes every 20 ms, the fourth call reaches 262144 after 80 ms and
    // sends one, at 3276800 bytes per second. Bytes counted after the last event show up only in
    // downloaded_bytes().
    if (elapsed < interval_ && delta < progress_bytes) return;
    last_emit_ = now;
    last_emitted_bytes_ = downloaded_bytes_;
    NativeDownloadEvent event{.id = id_, .phase = std::string(phase::downloading), .file_name = file_name_,
                              .downloaded_bytes = downloaded_bytes_, .total_bytes = total_bytes_};
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The speed is left unset when no time has passed, which avoids a division by zero.
    if (seconds > 0) event.speed_bytes_per_sec = static_cast<double>(delta) / seconds;
    send(event);
}

Transfer<std::uint64_t> stream_plain_body(BufferedReader& reader, int file, std::optional<std::uint64_t> content_length,
                                          const CancelFlag& cancel, ProgressReporter& progress, const EventSender& send,
                                          const TransferLimits& limits) {
    if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
    BodyReader body{reader, file, cancel, progress, send, limits};
    for (;;) {
        if (content_length && body.total >= *content_length) return body.total;
        // Asks for no more than is missing: of 100000 bytes, the first attempt wants up to 65536,
        // and after a full read the next wants 34464.
        auto got = body.attempt(content_length ? *content_length - body.total : body_buffer_size);
        if (!got) return std::unexpected(std::move(got.error()));
        // An empty optional does not equal 0, so an attempt that only waited goes on to the cancel
        // test below and then round again. A real end returns the count so far, even if it is
        // short of the content length.
        if (*got == 0u) {
            if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
            return body.total;
        }
        if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
    }
}

Transfer<std::uint64_t> stream_chunked_body(BufferedReader& reader, int file, const CancelFlag& cancel,
                                            ProgressReporter& progress, const EventSender& send,
                                            const TransferLimits& limits) {
    // One reader serves all chunks, so total adds up over the whole body.
    BodyReader body{reader, file, cancel, progress, send, limits};
    for (;;) {
        auto size_line = read_line_with_cancel(reader, cancel, Clock::now() + limits.line_deadline, 1'024);
        if (!size_line) return std::unexpected(std::move(size_line.error()));
        if (!ends_with_crlf(*size_line))
            return std::unexpected(DownloadFailure::failed("Malformed chunked download stream: missing chunk size CRLF"));
        const auto size = parse_chunk_size(*size_line);
        if (!size) return std::unexpected(DownloadFailure::failed("Malformed chunked download stream"));

        if (*size == 0) {
            // The zero chunk has no data and leaves this loop only by returning: trailer lines are
            // dropped until the empty line that ends the body.
            for (;;) {
                auto trailer = read_line_with_cancel(reader, cancel, Clock::now() + limits.line_deadline, 4'096);
                if (!trailer) return std::unexpected(std::move(trailer.error()));
                if (!ends_with_crlf(*trailer))
                    return std::unexpected(DownloadFailure::failed("Malformed chunked download stream: invalid trailer terminator"));
                if (*trailer == "\r\n") return body.total;
            }
        }

        // The wait for the size line has its own deadline and must not count towards the stall
        // limit of the chunk data.
        body.last_byte = Clock::now();
        for (std::uint64_t left = *size; left > 0;) {
            if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
            auto got = body.attempt(left);
            if (!got) return std::unexpected(std::move(got.error()));
            // The chunk size promised more bytes, so an end of stream is an error here, unlike in
            // stream_plain_body.
            if (*got == 0u) {
                if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
                return std::unexpected(DownloadFailure::failed("Download stream truncated"));
            }
            if (*got) left -= **got;
        }

        // The limit of 2 leaves room for the line end alone. Surplus chunk data fails either as
        // too long a line or in the comparison below.
        auto end = read_line_with_cancel(reader, cancel, Clock::now() + limits.line_deadline, 2);
        if (!end) return std::unexpected(std::move(end.error()));
        if (*end != "\r\n")
            return std::unexpected(DownloadFailure::failed("Malformed chunked download stream: missing chunk terminator CRLF"));
    }
}

}  // namespace velloro::shell::downloads
