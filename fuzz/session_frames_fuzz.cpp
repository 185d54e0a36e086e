// The graphical-session hand-off: a frame read from the socket (length prefix, then payload) and the
// request and reply texts. What parses must come back the same through its writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "velloro/platform/aqua_handoff.hpp"

using namespace velloro::platform::macos_aqua_process;

namespace {

void read_frames(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("frame", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    for (std::size_t limit : {reply_frame_limit, request_frame_limit}) {
        if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
        (void)read_frame(fd, limit);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_frames(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = parse_request(text)) {
        auto again = parse_request(serialize_request(*request));
        if (!again || !(*again == *request)) std::abort();
    }
    if (auto reply = parse_reply(text)) {
        auto again = parse_reply(serialize_reply(*reply));
        if (!again || !(*again == *reply)) std::abort();
    }
    (void)first_characters(text, failed_message_characters);
    return 0;
}
