/*
 * Runs whole downloads against a loopback server that plays scripted responses, then checks the
 * request, the outcome, the events and what is left in the folder. TestTransfer keeps the state a
 * run needs; calling it blocks the test's thread while the server answers on its own. The short
 * limits below keep a silent peer to tenths of a second, and the cancellation test lengthens them
 * on purpose. However a run ends, no part file may remain.
 */
#include <gtest/gtest.h>

#include <thread>

#include "downloads/http_client.hpp"
#include "loopback_server.hpp"
#include "temp_files.hpp"

namespace velloro::shell::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer;
using testing::LoopbackServer;
using testing::pause_for;
using testing::send_text;
using velloro::testing::read_text;
using velloro::testing::TempDir;

// The head deadline and stall limit are far below the second for which the silent servers hold a
// connection, so it is the client's limit that ends the wait and not the peer's close.
constexpr TransferLimits quick{.connect_timeout = 2s, .read_timeout = 20ms, .head_deadline = 300ms, .stall_limit = 300ms,
                               .line_deadline = 300ms};

// Holds the addresses to try, the Host header's value and the bearer token, as the request test
// shows.
LoopbackEndpoint endpoint_v4(std::uint16_t port) {
    return {{SocketAddress::v4_loopback(port)}, "127.0.0.1:" + std::to_string(port), "secret"};
}

// Directory order is unspecified, so the names are sorted. Dot files are listed too, which is how
// a leftover part file would show.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct TestTransfer {
    TempDir dir;
    DownloadManager manager;
    CancelFlag cancel{false};
    StreamSlot stream;
    std::vector<NativeDownloadEvent> events;
    // Only named here, not created: the download makes the folder itself, so after an early
    // failure it may be missing.
    fs::path folder = dir.path() / "Downloads";

    Transfer<DownloadCompleted> operator()(const LoopbackEndpoint& endpoint, const std::string& first_name = "first.txt") {
        // The callback holds this local by reference, so it must not run after the download has
        // returned.
        std::mutex m;
        return run_streaming_download(endpoint, folder, {"dl-1", "session 1", "src/r\xC3\xA9sum\xC3\xA9 & co.txt", first_name},
                                      manager, cancel, stream,
                                      [&](const NativeDownloadEvent& e) {
                                          std::lock_guard lock(m);
                                          events.push_back(e);
                                      },
                                      quick);
    }
};

TEST(StreamingDownload, SendsExactlyTheSpecifiedRequest) {
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    TestTransfer run;
    ASSERT_TRUE(run(endpoint_v4(server.port())));
    // The server records a request before answering it, so the list is complete once the download
    // has returned.
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole head is compared, so header order counts as well. In the query a space becomes
    // "+", while the slash, the ampersand and both UTF-8 bytes of each accented letter are
    // percent-encoded: C3 A9 gives %C3%A9.
    EXPECT_EQ(server.requests()[0],
              "GET /api/workspace-file/download?sessionId=session+1&path=src%2Fr%C3%A9sum%C3%A9+%26+co.txt HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
              "Authorization: Bearer secret\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
              "User-Agent: VelloroDesktop\r\n\r\n");
}

TEST(StreamingDownload, ServerBehavioursGiveTheirOutcomeAndNoPartFile) {
    // "HTTP/1.1 200 " is 13 bytes and the line ending 2, so 32,753 letters make a line of exactly
    // 32,768. That line is still accepted but uses up the whole head, so the error speaks of the
    // headers and not of the line.
    const std::string status_32768 = "HTTP/1.1 200 " + std::string(32'768 - 15, 'x') + "\r\n";
    ASSERT_EQ(status_32768.size(), 32'768u);
    // Rules worth knowing: of two Content-Disposition headers the last wins, and a name containing
    // a path is dropped for the caller's. Only chunk framing is undone, so the gzip row saves
    // "abc" as received. A declared length is checked against decoded bytes, 3 of 9. Any status
    // but 200 here fails, with the trimmed body as message or "HTTP 500" when it is empty. 65536
    // is one past what 16 bits hold. Two 20,000-byte lines fail because 32,768 covers the head as
    // a whole.
    const struct {
        std::string name;
        std::string response;
        Transfer<std::string> out;  // the saved file's content, or the failure
        // Defaults to the name the caller offers; only a row whose response supplies a usable name
        // overrides it.
        std::string file_name = "first.txt";
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"capital header names", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhelloEXTRA", "hello"},
        {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nhello", "hello"},
        {"no length", "HTTP/1.0 200 OK\r\n\r\nuntil close", "until close"},
        {"bare line feeds in the head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "hi"},
        {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"chunked short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         std::unexpected(DownloadFailure::failed("Download ended early (3 of 9 bytes)"))},
        {"named by the response", "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n"
                                  "Content-Disposition: attachment; filename=\"b.txt\"\r\nContent-Length: 1\r\n\r\nb",
         "b", "b.txt"},
        {"unusable name", "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"../up.txt\"\r\n\r\nx", "x"},
        {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012345",
         std::unexpected(DownloadFailure::failed("Download ended early (6 of 10 bytes)"))},
        {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n\r\n  No such file \n",
         std::unexpected(DownloadFailure::http("No such file", 404))},
        {"500 without a body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         std::unexpected(DownloadFailure::http("HTTP 500", 500))},
        {"302 not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         std::unexpected(DownloadFailure::http("HTTP 302", 302))},
        {"206", "HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n\r\nx", std::unexpected(DownloadFailure::http("x", 206))},
        {"bare line feed chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
         std::unexpected(DownloadFailure::failed("Malformed chunked download stream: missing chunk size CRLF"))},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", std::unexpected(DownloadFailure::failed("Invalid HTTP response status"))},
        {"status not a number", "HTTP/1.1 2OO OK\r\n\r\n", std::unexpected(DownloadFailure::failed("Invalid HTTP response status"))},
        {"status too large", "HTTP/1.1 65536 OK\r\n\r\n", std::unexpected(DownloadFailure::failed("Invalid HTTP response status"))},
        {"status line of 32768 bytes", status_32768 + "\r\n",
         std::unexpected(DownloadFailure::failed("HTTP response headers too large"))},
        {"status line beyond", "HTTP/1.1 200 " + std::string(32'768, 'x') + "\r\n\r\n",
         std::unexpected(DownloadFailure::failed("HTTP header line too long"))},
        {"head beyond the limit", "HTTP/1.1 200 OK\r\n" + std::string(20'000, 'a') + "\r\n" + std::string(20'000, 'b') + "\r\n\r\n",
         std::unexpected(DownloadFailure::failed("HTTP header line too long"))},
        {"nothing at all", "", std::unexpected(DownloadFailure::failed("Connection closed unexpectedly"))},
    };
    for (const auto& c : cases) {
        // Each row gets its own server and folder, so a file saved by one row cannot push a later
        // one to a numbered name.
        LoopbackServer server(answer(c.response));
        TestTransfer run;
        auto outcome = run(endpoint_v4(server.port()));
        if (c.out) {
            ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
            EXPECT_EQ(outcome->file_name, c.file_name) << c.name;
            EXPECT_EQ(outcome->path, run.folder / c.file_name) << c.name;
            EXPECT_EQ(read_text(outcome->path), *c.out) << c.name;
            EXPECT_EQ(outcome->downloaded_bytes, c.out->size()) << c.name;
            // The saved file must be the only entry, which also rules out a remaining part file.
            EXPECT_EQ(folder_entries(run.folder), std::vector<std::string>{c.file_name}) << c.name;
        } else {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error(), c.out.error()) << c.name << ": " << outcome.error().message;
            if (fs::exists(run.folder)) {
                EXPECT_EQ(folder_entries(run.folder), std::vector<std::string>{}) << c.name;
            }
        }
    }
}

TEST(StreamingDownload, EventsFromTheAcceptedHeadOnward) {
    std::string body(600'000, 'z');
    LoopbackServer server([&](int fd, const std::string&) {
        // The percent-encoded form decodes to the UTF-8 name expected below, and it replaces
        // first.txt from the first event on.
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\nContent-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n\r\n");
        for (std::size_t i = 0; i < body.size(); i += 100'000) {
            send_text(fd, std::string_view(body).substr(i, 100'000));
            pause_for(30ms);
        }
    });
    TestTransfer run;
    auto outcome = run(endpoint_v4(server.port()));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->total_bytes, 600'000u);
    EXPECT_EQ(outcome->file_name, "r\xC3\xA9sum\xC3\xA9.pdf");
    // One event comes with the accepted head, and 600,000 bytes pass the 256 KiB mark, so at least
    // one more is due whatever the timing.
    ASSERT_GE(run.events.size(), 2u);
    // The whole event is compared, so it must also carry no speed: nothing has been received yet.
    EXPECT_EQ(run.events[0], (NativeDownloadEvent{.id = "dl-1", .phase = "downloading", .file_name = "r\xC3\xA9sum\xC3\xA9.pdf",
                                                   .downloaded_bytes = 0, .total_bytes = 600'000}));
    for (std::size_t i = 1; i < run.events.size(); ++i) {
        EXPECT_GT(*run.events[i].downloaded_bytes, *run.events[i - 1].downloaded_bytes);
        EXPECT_LE(*run.events[i].downloaded_bytes, 600'000u);
    }
}

TEST(StreamingDownload, WaitsAreBounded) {
    {
        // Accepts and never answers.
        LoopbackServer server([](int, const std::string&) { pause_for(1s); });
        TestTransfer run;
        // The server holds the connection for 1 s, so an answer within 900 ms comes from the 300
        // ms head deadline.
        const auto start = Clock::now();
        EXPECT_EQ(run(endpoint_v4(server.port())).error(), DownloadFailure::failed("Download timed out"));
        EXPECT_LT(Clock::now() - start, 900ms);
    }
    {
        // Stops sending after part of the body.
        LoopbackServer server([](int fd, const std::string&) {
            // The head is complete and 4 of 100 bytes follow, so the stall limit applies here and
            // not the head deadline.
            send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
            pause_for(1s);
        });
        TestTransfer run;
        EXPECT_EQ(run(endpoint_v4(server.port())).error(), DownloadFailure::failed("Download stalled and timed out"));
        // There is no check for the folder's existence this time: the body had begun, so it must
        // be there, and empty.
        EXPECT_EQ(folder_entries(run.folder), std::vector<std::string>{});
    }
    {
        // Nothing listens.
        std::uint16_t port;
        { LoopbackServer closed(answer("")); port = closed.port(); }
        TestTransfer run;
        // The inner scope has destroyed the server and closed its listener, so connecting to that
        // port is refused.
        EXPECT_EQ(run(endpoint_v4(port)).error(),
                  DownloadFailure::failed("Could not connect to local server: Connection refused (os error 111)"));
        EXPECT_EQ(run(LoopbackEndpoint{{}, "x", "t"}).error(),
                  DownloadFailure::failed("Could not connect to local server: no loopback address"));
    }
}

TEST(StreamingDownload, LocalhostFallsBackToIpv6) {
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"), true);
    TestTransfer run;
    // The server listens on ::1 alone. The IPv4 address comes first and is refused, so the
    // download succeeds only by going on to the second address.
    const LoopbackEndpoint endpoint{{SocketAddress::v4_loopback(server.port()), SocketAddress::v6_loopback(server.port())},
                                    "localhost:" + std::to_string(server.port()), "t"};
    auto outcome = run(endpoint);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(read_text(outcome->path), "v6");
}

TEST(StreamingDownload, CancelWakesABlockedReadAndRemovesThePartFile) {
    // False leaves the client waiting for the response head, true leaves it waiting in the middle
    // of the body; cancelling must wake both.
    for (const bool in_body : {false, true}) {
        LoopbackServer server([&](int fd, const std::string&) {
            if (in_body) send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
            pause_for(1500ms);
        });
        TestTransfer run;
        // Flag and slot are shared by both threads: the download puts its connection in the slot,
        // and the canceller reaches it from there.
        ActiveDownload active{std::make_shared<std::atomic<bool>>(false), std::make_shared<StreamSlot>()};
        std::thread canceller([&] {
            pause_for(150ms);
            // As the manager does: raise the flag, shut the clone down.
            active.cancel_requested->store(true);
            // An empty slot means there is no connection to shut down, and then the flag has to do
            // alone. Because the flag is already up, a read woken by the shutdown can be reported
            // as cancelled and not as a closed connection.
            if (auto slot = active.stream->lock(); *slot) shutdown_both((*slot)->get());
        });
        // Long read slices, so only the shutdown can end the wait quickly.
        TransferLimits slow = quick;
        slow.read_timeout = 5s;
        slow.head_deadline = slow.stall_limit = 10s;
        const auto start = Clock::now();
        auto outcome = run_streaming_download(endpoint_v4(server.port()), run.folder, {"dl-1", "s", "p", "first.txt"},
                                              run.manager, *active.cancel_requested, *active.stream,
                                              [](const NativeDownloadEvent&) {}, slow);
        canceller.join();
        EXPECT_EQ(outcome.error(), DownloadFailure::cancelled()) << in_body;
        // The cancel comes at 150 ms, the server closes at 1.5 s and a read slice lasts 5 s, so
        // finishing within a second is the shutdown's doing.
        EXPECT_LT(Clock::now() - start, 1s) << in_body;
        if (fs::exists(run.folder)) {
            EXPECT_EQ(folder_entries(run.folder), std::vector<std::string>{});
        }
    }
}

TEST(StreamingDownload, ANameTooLongForTheFileSystemIsShortenedBeforeTheBody) {
    const std::string stem(300, 'n');
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"" + stem +
                                 ".txt\"\r\nContent-Length: 1\r\n\r\nx"));
    TestTransfer run;
    auto outcome = run(endpoint_v4(server.port()));
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The sent name has 304 bytes, and common Linux file systems allow 255 for one name. The stem
    // is cut to 251 so that ".txt" survives: 251 + 4 = 255.
    EXPECT_EQ(outcome->file_name, std::string(251, 'n') + ".txt");
    // The first event already carries the shortened name, so the page is told the name that ends
    // up on disk.
    EXPECT_EQ(run.events.front().file_name, outcome->file_name);
}

}  // namespace
}  // namespace velloro::shell::downloads
