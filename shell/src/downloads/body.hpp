// body.hpp — the lower layer of a workspace-file transfer: the failure value, the line reader for the
// response head and the chunk framing, the two body readers (identity and chunked) and the throttled
// progress events. Every wait is bounded, so a cancel request or a silent server is noticed.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "downloads/connection.hpp"
#include "downloads/events.hpp"

namespace velloro::shell::downloads {

struct DownloadFailure {
    enum class Kind { Cancelled, Http, Failed };
    Kind kind = Kind::Failed;
    std::string message;
    std::uint16_t status = 0;  // Http only

    static DownloadFailure cancelled() { return {Kind::Cancelled, {}, 0}; }
    static DownloadFailure http(std::string message, std::uint16_t status) { return {Kind::Http, std::move(message), status}; }
    static DownloadFailure failed(std::string message) { return {Kind::Failed, std::move(message), 0}; }
    bool operator==(const DownloadFailure&) const = default;
};

template <class T> using Transfer = std::expected<T, DownloadFailure>;

// The waits of a transfer; tests shorten them.
struct TransferLimits {
    std::chrono::milliseconds connect_timeout{10'000};   // per address
    std::chrono::milliseconds write_timeout{10'000};
    std::chrono::milliseconds read_timeout{500};         // how often a blocked read looks at the cancel flag
    std::chrono::milliseconds head_deadline{35'000};     // the whole response head
    std::chrono::milliseconds stall_limit{35'000};       // without a body byte
    std::chrono::milliseconds line_deadline{35'000};     // each chunk framing line
    std::chrono::milliseconds progress_interval{100};
};

inline constexpr std::size_t body_buffer_size = 65'536;
inline constexpr std::uint64_t progress_bytes = 262'144;

using CancelFlag = std::atomic<bool>;
using Clock = std::chrono::steady_clock;

// One line, its line end included, within `limit` bytes and before `deadline`.
Transfer<std::string> read_line_with_cancel(BufferedReader& reader, const CancelFlag& cancel, Clock::time_point deadline,
                                            std::size_t limit);

class ProgressReporter {
public:
    ProgressReporter(std::optional<std::uint64_t> total_bytes, Clock::time_point now, std::string id, std::string file_name,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    // Counts `n` written bytes; sends a "downloading" event once 100 ms or 256 KiB have passed since the last one.
    void record(std::uint64_t n, const EventSender& send);
    std::uint64_t downloaded_bytes() const noexcept { return downloaded_bytes_; }

private:
    std::optional<std::uint64_t> total_bytes_;
    Clock::time_point last_emit_;
    std::string id_;
    std::string file_name_;
    std::uint64_t downloaded_bytes_ = 0;
    std::uint64_t last_emitted_bytes_ = 0;
    std::chrono::milliseconds interval_;
};

// Identity coding: up to the content length, or to the end of the stream without one. The byte count
// written; a shortfall is the caller's to report.
Transfer<std::uint64_t> stream_plain_body(BufferedReader& reader, int file, std::optional<std::uint64_t> content_length,
                                          const CancelFlag& cancel, ProgressReporter& progress, const EventSender& send,
                                          const TransferLimits& limits = {});
// Chunked transfer coding; extensions and trailers are read and ignored.
Transfer<std::uint64_t> stream_chunked_body(BufferedReader& reader, int file, const CancelFlag& cancel,
                                            ProgressReporter& progress, const EventSender& send,
                                            const TransferLimits& limits = {});

}  // namespace velloro::shell::downloads
