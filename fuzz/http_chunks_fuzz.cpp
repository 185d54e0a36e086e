// The chunked transfer coding of a workspace-file download: the bytes are what the Web service sends
// after the response head, read from a socket whose peer then closes.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "downloads/body.hpp"

using namespace velloro::shell::downloads;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int pair[2];
    if (sink < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    int sndbuf = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (size && ::send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    ::close(pair[1]);
    Connection connection{UniqueFd(pair[0])};
    BufferedReader reader{connection};
    CancelFlag cancel{false};
    ProgressReporter progress{std::nullopt, Clock::now(), "d", "f.txt", 1h};
    const TransferLimits limits{.read_timeout = 20ms, .stall_limit = 1s, .line_deadline = 1s};
    (void)stream_chunked_body(reader, sink, cancel, progress, [](const NativeDownloadEvent&) {}, limits);
    return 0;
}
