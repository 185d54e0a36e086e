// The response to a workspace-file download: the bytes are what the Web service answers (head and
// body) on a loopback connection, read by the whole download into a temporary folder.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "downloads/http_client.hpp"

namespace fs = std::filesystem;
using namespace velloro::shell::downloads;
using namespace std::chrono_literals;

namespace {

// One instance serves the whole process: the listener and folder are made at the first input and
// reused, and the folder goes when the process ends.
struct Server {
    int listener = -1;
    std::uint16_t port = 0;
    fs::path folder;
    Server() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The zeroed address asks for port 0, so the kernel picks a free port; getsockname then
        // writes the real one back into addr.
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        port = ntohs(addr.sin_port);
        // mkdtemp replaces the six X characters in place, so it needs this writable string.
        std::string tmpl = (fs::temp_directory_path() / "velloro-fuzz-downloads.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        folder = tmpl;
    }
    ~Server() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// Accepts one connection, reads the request head, answers `response` and closes.
void answer_once(int listener, std::string response) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buffer[4096];
    // The blank line may arrive split over two reads, so the search covers everything received so
    // far, not just the last buffer.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // send may take only part of the bytes. MSG_NOSIGNAL turns an early hang-up by the downloader
    // into an error here instead of a fatal SIGPIPE.
    for (std::size_t done = 0; done < response.size();) {
        const ssize_t n = ::send(c, response.data() + done, response.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    // The socket already listens, so the download can connect before this thread reaches accept4.
    // The thread gets its own copy of the input.
    std::thread peer(answer_once, server.listener, std::string(reinterpret_cast<const char*>(data), size));
    DownloadManager manager;
    CancelFlag cancel{false};
    StreamSlot stream;
    const LoopbackEndpoint endpoint{{SocketAddress::v4_loopback(server.port)}, "127.0.0.1:" + std::to_string(server.port), "t"};
    const TransferLimits limits{.read_timeout = 20ms, .head_deadline = 1s, .stall_limit = 1s, .line_deadline = 1s};
    (void)run_streaming_download(endpoint, server.folder, {"dl", "s", "p", "first.txt"}, manager, cancel, stream,
                                 [](const NativeDownloadEvent&) {}, limits);
    // accept4 has no timeout, so this returns only after a connection was made.
    peer.join();
    std::error_code ec;
    // Emptied but kept, so files left by one input cannot affect the next.
    for (const auto& entry : fs::directory_iterator(server.folder, ec)) fs::remove_all(entry.path(), ec);
    return 0;
}
