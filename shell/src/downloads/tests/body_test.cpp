/*
 * Drives the line reader, both body decoders and the progress reporter over a real loopback TCP
 * connection, with the test playing the server. A case builds a fresh Fixture, has the peer send
 * its bytes, runs the code, then compares the returned count or failure and, for bodies, the bytes
 * that reached the file. Closing the peer turns missing bytes into end of stream; leaving it open
 * turns them into a wait, which is how deadlines, stalls and cancellation are reached.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <thread>

#include "downloads/body.hpp"
#include "loopback_server.hpp"
#include "temp_files.hpp"

namespace velloro::shell::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pause_for;
using testing::send_text;
using velloro::testing::read_text;
using velloro::testing::TempDir;

// A blocked read comes back after 20 ms, so about fifteen empty slices pass before the 300 ms
// stall limit is reached.
constexpr TransferLimits quick{.read_timeout = 20ms, .head_deadline = 2s, .stall_limit = 300ms, .line_deadline = 2s};

// A connection whose peer the test drives, and a file to stream into.
struct Fixture {
    // Members are built in declaration order and later ones use earlier ones: connection takes the
    // client end from pair, reader works on connection, and file opens inside dir.
    testing::SocketPair pair;
    Connection connection{UniqueFd(pair.take_client())};
    BufferedReader reader{connection};
    CancelFlag cancel{false};
    TempDir dir;
    UniqueFd file{::open((dir.path() / "body").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    std::vector<NativeDownloadEvent> events;
    EventSender send = [this](const NativeDownloadEvent& e) { events.push_back(e); };
    // With an hour between timed events, only the byte threshold can raise one in these tests.
    ProgressReporter progress{std::nullopt, Clock::now(), "d", "f.txt", std::chrono::hours(1)};

    Fixture() { (void)connection.set_read_timeout(quick.read_timeout); }
    // The bytes go out before the code under test reads, which works because they are few enough
    // for the socket buffers to hold.
    void peer(std::string_view bytes, bool close = true) {
        send_text(pair.server, bytes);
        if (close) pair.close_server();
    }
    std::string written() { return read_text(dir.path() / "body"); }
    Transfer<std::uint64_t> chunked() { return stream_chunked_body(reader, file.get(), cancel, progress, send, quick); }
    Transfer<std::uint64_t> plain(std::optional<std::uint64_t> length) {
        return stream_plain_body(reader, file.get(), length, cancel, progress, send, quick);
    }
};

Transfer<std::uint64_t> failed(std::string message) { return std::unexpected(DownloadFailure::failed(std::move(message))); }

TEST(ReadLine, LimitsEndsAndEncoding) {
    // The limit includes the line ending: "abc\n" is 4 bytes and passes at 4, "abcd\n" is 5 and
    // fails. End of stream after some bytes returns them as an unfinished line; before any byte it
    // is an error. 0xFF never occurs in UTF-8, so that line is malformed.
    const struct { std::string peer; std::size_t limit; Transfer<std::string> out; } cases[] = {
        {"HTTP/1.1 200 OK\r\nrest", 64, "HTTP/1.1 200 OK\r\n"},
        {"abc\n", 4, "abc\n"},
        {"abcd\n", 4, std::unexpected(DownloadFailure::failed("HTTP header line too long"))},
        {"partial", 64, "partial"},
        {"", 64, std::unexpected(DownloadFailure::failed("Connection closed unexpectedly"))},
        {"bad \xFF\r\n", 64, std::unexpected(DownloadFailure::failed("Malformed HTTP header"))},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.peer(c.peer);
        EXPECT_EQ(read_line_with_cancel(f.reader, f.cancel, Clock::now() + 2s, c.limit), c.out) << c.peer;
    }
}

TEST(ReadLine, EndsAtTheDeadlineOrOnCancel) {
    Fixture f;
    f.peer("no line end yet", false);
    const auto start = Clock::now();
    EXPECT_EQ(read_line_with_cancel(f.reader, f.cancel, start + 200ms, 64).error().message, "Download timed out");
    EXPECT_LT(Clock::now() - start, 1s);

    // The new deadline is 2 s away, so this error can only come from the flag.
    f.cancel = true;
    EXPECT_EQ(read_line_with_cancel(f.reader, f.cancel, Clock::now() + 2s, 64).error(), DownloadFailure::cancelled());
}

TEST(ChunkedBody, DecodesFramingExtensionsAndTrailers) {
    // 1,019 zeros and the 5 bytes "5;x\r\n" make 1,024, the longest size line accepted; it still
    // means 5. One more zero in the next row makes it too long.
    const std::string size_line_1024 = std::string(1'019, '0') + "5;x\r\n";
    ASSERT_EQ(size_line_1024.size(), 1'024u);
    // Sizes are hexadecimal: "+A" means 10, and 1 followed by sixteen zeros is 2^64, one more than
    // 64 bits hold. Bytes decoded before a failure stay in the file: "a" announces 10, four
    // arrive, and those four are expected. A chunk's terminator is read as a very short line, so
    // "XY\r\n" fails on length before its content is judged.
    const struct { std::string peer; Transfer<std::uint64_t> out; std::string body; } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 5, "hello"},
        {"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11, "hello world"},
        {"+A\r\n0123456789\r\n0\r\nX-Checksum: abc\r\n\r\n", 10, "0123456789"},
        {size_line_1024 + "hello\r\n0\r\n\r\n", 5, "hello"},
        {"0" + size_line_1024 + "hello\r\n0\r\n\r\n", failed("HTTP header line too long"), ""},
        {"5\nhello\r\n0\r\n\r\n", failed("Malformed chunked download stream: missing chunk size CRLF"), ""},
        {"zz\r\n", failed("Malformed chunked download stream"), ""},
        {"-5\r\n", failed("Malformed chunked download stream"), ""},
        {"10000000000000000\r\n", failed("Malformed chunked download stream"), ""},
        {"a\r\n0123", failed("Download stream truncated"), "0123"},
        {"5\r\nhello\n0\r\n\r\n", failed("Malformed chunked download stream: missing chunk terminator CRLF"), "hello"},
        {"5\r\nhelloXY\r\n", failed("HTTP header line too long"), "hello"},
        {"0\r\nX: y\n", failed("Malformed chunked download stream: invalid trailer terminator"), ""},
        {"5\r\nhello\r\n", failed("Connection closed unexpectedly"), "hello"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.peer(c.peer);
        // Two rows begin with a size line of over 1,000 bytes, hence the cut.
        EXPECT_EQ(f.chunked(), c.out) << c.peer.substr(0, 40);
        EXPECT_EQ(f.written(), c.body) << c.peer.substr(0, 40);
    }
}

TEST(PlainBody, ReadsToTheLengthOrTheEndOfTheStream) {
    // A known length caps the body, so 10 of the first row's 15 bytes are written. Without one,
    // only the peer's close ends it.
    const struct { std::string peer; std::optional<std::uint64_t> length; std::uint64_t out; std::string body; } cases[] = {
        {"0123456789extra", 10, 10, "0123456789"},
        {"012345", 10, 6, "012345"},  // the shortfall is the caller's to report
        {"until close", std::nullopt, 11, "until close"},
        {"", 0, 0, ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.peer(c.peer);
        EXPECT_EQ(f.plain(c.length), c.out) << c.peer;
        EXPECT_EQ(f.written(), c.body);
    }
}

TEST(PlainBody, StallsOnlyAfterTheLimitWithoutAByte) {
    {
        Fixture f;
        f.peer("some", false);
        EXPECT_EQ(f.plain(100), failed("Download stalled and timed out"));
    }
    Fixture f;
    // Five bytes 200 ms apart take about a second, over three times the stall limit, yet succeed
    // because each byte restarts the wait.
    std::thread slow([&] {
        for (int i = 0; i < 5; ++i) {
            pause_for(200ms);  // below the 300 ms limit
            send_text(f.pair.server, "x");
        }
        f.pair.close_server();
    });
    EXPECT_EQ(f.plain(std::nullopt), 5u);
    slow.join();
}

TEST(PlainBody, CancelEndsTheReadAfterTheCurrentAttempt) {
    Fixture f;
    f.peer("some", false);
    std::thread canceller([&] {
        pause_for(100ms);
        f.cancel = true;
    });
    const auto start = Clock::now();
    EXPECT_EQ(f.plain(100), std::unexpected(DownloadFailure::cancelled()));
    // The flag goes up at 100 ms and the stall limit would act only near 300 ms, so ending before
    // 250 ms shows that the flag was noticed between read slices. Nothing shuts the socket down
    // here.
    EXPECT_LT(Clock::now() - start, 250ms);
    canceller.join();
}

TEST(Progress, AtMostOneEventPer256KiBOrPerInterval) {
    std::vector<NativeDownloadEvent> events;
    const EventSender send = [&](const NativeDownloadEvent& e) { events.push_back(e); };

    ProgressReporter burst(1'048'576, Clock::now(), "d", "f.bin", std::chrono::hours(1));
    // Four records of 65,536 bytes make 256 KiB, so sixteen give events at 262,144, 524,288,
    // 786,432 and 1,048,576.
    for (int i = 0; i < 16; ++i) burst.record(65'536, send);
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].downloaded_bytes, 262'144 * (i + 1));
        EXPECT_EQ(events[i].total_bytes, 1'048'576u);
        EXPECT_EQ(events[i].file_name, "f.bin");
        EXPECT_EQ(events[i].phase, "downloading");
        EXPECT_TRUE(events[i].speed_bytes_per_sec);
    }

    events.clear();
    const auto start = Clock::now();
    // All twenty records add up to 2,000 bytes, far below 256 KiB, so here only the 100 ms
    // interval can raise events.
    ProgressReporter trickle(std::nullopt, start, "d", "f.bin", 100ms);
    for (int i = 0; i < 20; ++i) {
        pause_for(50ms);
        trickle.record(100, send);
    }
    const auto elapsed = Clock::now() - start;
    ASSERT_GE(events.size(), 3u);
    // Sleeps may overrun, so the bound uses the measured time: 1,050 ms would allow 10 events.
    EXPECT_LE(events.size(), static_cast<std::size_t>(elapsed / 100ms));
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(*events[i].downloaded_bytes, *events[i - 1].downloaded_bytes);
    EXPECT_FALSE(events.front().total_bytes);
}

}  // namespace
}  // namespace velloro::shell::downloads
