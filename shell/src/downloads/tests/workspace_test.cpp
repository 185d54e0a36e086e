/*
 * Tests downloads that a worker thread fetches from the local web server, with a LoopbackServer
 * playing the replies. The opening tests cover what is settled up front: which login URLs give an
 * endpoint, and how the first file name and the thread name are formed. The others go through the
 * Downloads fixture. A refused request returns its error from start at once; later results arrive
 * as events from another thread, so the tests wait on Events for the final one before they look at
 * files or at the manager.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "downloads/endpoint.hpp"
#include "downloads/workspace.hpp"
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
using velloro::testing::write_text;

// value() throws on text that does not parse, so a mistyped test URL is not mistaken for a refused
// endpoint.
web::web_url::Url url(std::string_view text) { return web::web_url::parse(text).value(); }

// A row holds either the addresses to expect or the exact error. "localhost" stands for both
// loopback addresses, IPv4 first, and a port left out becomes 80. The token is decoded as form
// data, so "a+b%21" is "a b!"; an empty one is passed over for a later one, and the parameter name
// is case-sensitive.
TEST(LoopbackEndpoint, OnlyLoopbackHttpWithAToken) {
    const struct { std::string url; std::expected<std::vector<std::string>, std::string> addresses; std::string host = {}, token = {}; } cases[] = {
        {"http://localhost:4100/?token=abc", std::vector<std::string>{"127.0.0.1:4100", "[::1]:4100"}, "localhost:4100", "abc"},
        {"http://127.0.0.1/?token=abc", std::vector<std::string>{"127.0.0.1:80"}, "127.0.0.1:80", "abc"},
        {"http://[::1]:9/?token=a+b%21", std::vector<std::string>{"[::1]:9"}, "[::1]:9", "a b!"},
        {"http://127.0.0.1:9/?token=&x=1&token=second", std::vector<std::string>{"127.0.0.1:9"}, "127.0.0.1:9", "second"},
        {"http://127.0.0.2:9/?token=a", std::unexpected("Downloads are restricted to the local loopback Web server")},
        {"http://example.com:9/?token=a", std::unexpected("Downloads are restricted to the local loopback Web server")},
        {"https://127.0.0.1:9/?token=a", std::unexpected("Downloads require a local loopback HTTP Web server")},
        {"http://user:pw@127.0.0.1:9/?token=a", std::unexpected("Downloads require a local loopback HTTP Web server")},
        {"http://127.0.0.1:0/?token=a", std::unexpected("Invalid local Web server port")},
        {"http://127.0.0.1:9/?Token=a", std::unexpected("Missing local authentication token")},
        {"http://127.0.0.1:9/", std::unexpected("Missing local authentication token")},
        // The token goes into a header line: one that would break the line is no token.
        {"http://127.0.0.1:9/?token=a%0D%0AX-Evil:%201", std::unexpected("Missing local authentication token")},
    };
    for (const auto& c : cases) {
        auto endpoint = LoopbackEndpoint::from_login_url(url(c.url));
        if (!c.addresses) {
            // ASSERT and not EXPECT, because the next line may read error() only if there is no
            // value.
            ASSERT_FALSE(endpoint) << c.url;
            EXPECT_EQ(endpoint.error(), c.addresses.error()) << c.url;
            continue;
        }
        ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error();
        std::vector<std::string> texts;
        for (const auto& a : endpoint->addresses) texts.push_back(a.text());
        EXPECT_EQ(texts, *c.addresses) << c.url;
        EXPECT_EQ(endpoint->host_header, c.host) << c.url;
        EXPECT_EQ(endpoint->token, c.token) << c.url;
    }
}

// The shown name is tried first, then the last part of the path, where a backslash separates too,
// and "download" is the last resort.
TEST(WorkspaceDownload, FirstFileNameAndThreadName) {
    EXPECT_EQ(first_file_name("  Report.pdf ", "a/b.txt"), "Report.pdf");
    EXPECT_EQ(first_file_name("..", "a/b.txt"), "b.txt");
    EXPECT_EQ(first_file_name(std::nullopt, "dir\\sub\\notes.md"), "notes.md");
    EXPECT_EQ(first_file_name(std::nullopt, "dir/"), "download");
    // The prefix takes 11 bytes and 4 bytes of the id follow, 15 in all, which is the longest
    // thread name Linux takes. "ab" and one two-byte character fill those 4 exactly, and a zero
    // byte ends the name early.
    EXPECT_EQ(worker_thread_name("abcdef"), "velloro-dl-abcd");
    EXPECT_EQ(worker_thread_name("ab\xC3\xA9\xC3\xA9"), "velloro-dl-ab\xC3\xA9");
    EXPECT_EQ(worker_thread_name(std::string("a\0b", 3)), "velloro-dl-a");
}

// Collects the events of the downloads a test starts, and waits for their final ones.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NativeDownloadEvent> all;

    // The returned function runs on worker threads, hence the lock. It holds this, so an Events
    // object has to outlive the downloads that report to it.
    EventSender sender() {
        return [this](const NativeDownloadEvent& e) {
            std::lock_guard lock(mutex);
            all.push_back(e);
            changed.notify_all();
        };
    }
    // Every phase but "downloading" counts as final. Each wake-up scans all events so far, so one
    // that came before the call is found as well, and the latest wins if an id has several. An
    // empty result means that none came within the limit.
    std::optional<NativeDownloadEvent> final_of(const std::string& id, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        std::optional<NativeDownloadEvent> found;
        changed.wait_for(lock, limit, [&] {
            for (const auto& e : all)
                if (e.id == id && e.phase != "downloading") found = e;
            return found.has_value();
        });
        return found;
    }
};

struct Downloads {
    TempDir home;
    Events events;
    // Has to stay below events: members are built in the order of their declaration, and this
    // initialiser already calls events.sender().
    WorkspaceDownloads downloads{std::make_shared<DownloadManager>(), events.sender(),
                                 [this] { return std::expected<UserFolders, std::string>(UserFolders{home.path(), home.path() / "Downloads"}); },
                                 TransferLimits{.read_timeout = 20ms}};
    std::expected<void, std::string> start(std::uint16_t port, WorkspaceRequest request) {
        return start_workspace_download(downloads, url("http://127.0.0.1:" + std::to_string(port) + "/?token=t"), request);
    }
};

TEST(WorkspaceDownload, RefusesBadRequestsBeforeRegisteringAnything) {
    Downloads s;
    // 128 bytes is the longest id accepted, so the first row is one byte over; the next test
    // starts a download with exactly 128.
    const std::string id128(128, 'i');
    const struct { WorkspaceRequest request; std::string error; } cases[] = {
        {{id128 + "i", "s", "p", {}}, "Invalid download identifier"},
        {{"   ", "s", "p", {}}, "Invalid download identifier"},
        {{"", "s", "p", {}}, "Invalid download identifier"},
        {{"a", " ", "p", {}}, "Invalid workspace file download request"},
        {{"a", "s", "\t", {}}, "Invalid workspace file download request"},
        {{"a", "s", std::string("p\0q", 3), {}}, "Invalid workspace file download request"},
    };
    // Each start must fail here, since error() is read without asking first whether there is one.
    for (const auto& c : cases) EXPECT_EQ(s.start(9, c.request).error(), c.error);
    EXPECT_EQ(start_workspace_download(s.downloads, url("https://127.0.0.1:9/?token=t"), {"a", "s", "p", {}}).error(),
              "Downloads require a local loopback HTTP Web server");
    // Replaces the folder lookup in this fixture only, to show that its error reaches the caller
    // word for word.
    s.downloads.folders = [] { return std::expected<UserFolders, std::string>(std::unexpected("Could not resolve home directory: no HOME")); };
    EXPECT_EQ(s.start(9, {"a", "s", "p", {}}).error(), "Could not resolve home directory: no HOME");
    // Nothing was registered: the ids are all still free.
    EXPECT_TRUE(s.downloads.manager->register_active("a"));
}

TEST(WorkspaceDownload, RunsOnItsOwnThreadAndEndsWithOneFinalEvent) {
    std::mutex gate;
    // Held from before the server starts, so the first download cannot finish and free its id
    // before the second start is tried. The lock and unlock stay on this thread, as std::mutex
    // requires.
    gate.lock();
    LoopbackServer server([&](int fd, const std::string&) {
        std::lock_guard held(gate);  // the body waits until the test lets it go
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    });
    Downloads s;
    // The spaces count towards the length, 1 + 126 + 1, and must come back unchanged in the event,
    // which is looked up by the exact id.
    const std::string id = " " + std::string(126, 'i') + " ";  // 128 bytes, spaces kept
    ASSERT_TRUE(s.start(server.port(), {id, "s", "dir/r\xC3\xA9sum\xC3\xA9.pdf", {}}));
    EXPECT_EQ(s.start(server.port(), {id, "s", "other", {}}).error(), "A download with this ID is already in progress");
    gate.unlock();

    const auto done = s.events.final_of(id);
    ASSERT_TRUE(done);
    const fs::path saved = s.home.path() / "Downloads" / "r\xC3\xA9sum\xC3\xA9.pdf";
    // Members left out of the expected event stand at their defaults, so an unwanted error would
    // show up as a difference.
    EXPECT_EQ(*done, (NativeDownloadEvent{.id = id, .phase = "completed", .file_name = "r\xC3\xA9sum\xC3\xA9.pdf",
                                          .downloaded_bytes = 5, .total_bytes = 5, .saved_path = saved.string()}));
    EXPECT_EQ(read_text(saved), "hello");
    EXPECT_EQ(s.downloads.manager->completed_path(id), saved);

    // The id is free again once the final event is out; the same file a second time gets a new name.
    s.events.all.clear();
    // The list was emptied because the id is used again: otherwise final_of would return the first
    // download's event at once, without waiting for this one.
    ASSERT_TRUE(s.start(server.port(), {id, "s", "dir/r\xC3\xA9sum\xC3\xA9.pdf", {}}));
    const auto again = s.events.final_of(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file_name, "r\xC3\xA9sum\xC3\xA9 (1).pdf");
    EXPECT_EQ(read_text(saved), "hello");
}

TEST(WorkspaceDownload, FailuresAndCancellationEndWithTheFirstName) {
    Downloads s;
    {
        LoopbackServer server(answer("HTTP/1.1 404 Not Found\r\n\r\nNo such file\n"));
        ASSERT_TRUE(s.start(server.port(), {"missing", "s", "a/b.txt", "Shown name.txt"}));
        // The shown name is reported even though the path ends in "b.txt", and the server's text
        // answer becomes the error without its line end.
        EXPECT_EQ(s.events.final_of("missing"),
                  (NativeDownloadEvent{.id = "missing", .phase = "failed", .file_name = "Shown name.txt",
                                       .error = "No such file", .http_status = 404}));
    }
    {
        // The server lives only for the inner block, so the port number outlasts its listener.
        // Connecting then fails before there is any HTTP status to report.
        std::uint16_t port;
        { LoopbackServer closed(answer("")); port = closed.port(); }
        ASSERT_TRUE(s.start(port, {"refused", "s", "a/b.txt", {}}));
        const auto failed = s.events.final_of("refused");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->phase, "failed");
        EXPECT_EQ(failed->file_name, "b.txt");
        EXPECT_TRUE(failed->error && failed->error->starts_with("Could not connect to local server: "));
        EXPECT_FALSE(failed->http_status);
    }
    {
        // Promises 100 bytes, sends 4 and then holds the connection for two seconds, so the
        // download is still unfinished when the test cancels it.
        LoopbackServer server([](int fd, const std::string&) {
            send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
            pause_for(2s);
        });
        ASSERT_TRUE(s.start(server.port(), {"slow", "s", "a/b.txt", {}}));
        // Cancel once the body has begun: the first "downloading" event says so.
        for (int i = 0; i < 250; ++i) {
            {
                // The inner block releases the lock before the pause; if it were held on, the
                // worker could not deliver the event this loop waits for. With 250 rounds of 20
                // ms, the wait ends after about 5 seconds.
                std::lock_guard lock(s.events.mutex);
                if (!s.events.all.empty() && s.events.all.back().id == "slow") break;
            }
            pause_for(20ms);
        }
        EXPECT_TRUE(s.downloads.manager->cancel("slow"));
        EXPECT_EQ(s.events.final_of("slow"), (NativeDownloadEvent{.id = "slow", .phase = "cancelled", .file_name = "b.txt"}));
        // The id stopped being active with its final event, so there is nothing left to cancel.
        EXPECT_FALSE(s.downloads.manager->cancel("slow"));
        // A cancelled download leaves no part file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(s.home.path() / "Downloads"), fs::directory_iterator()), 0);
    }
}

}  // namespace
}  // namespace velloro::shell::downloads
