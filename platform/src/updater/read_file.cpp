#include "velloro/platform/updater/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velloro/platform/unique_fd.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::platform::updater {

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                      FinalLink link) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return std::unexpected(IoError::from_errno(EFBIG));
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() > limit) break;
            bytes.resize(std::min(limit + 1, bytes.size() * 2 + 4096));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::last_os_error());
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > limit) return std::unexpected(IoError::from_errno(EFBIG));  // it grew while read
    bytes.resize(have);
    return bytes;
}

std::expected<void, IoError> require_utf8(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    return {};
}

}  // namespace velloro::platform::updater
