#include "chrome/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/error.hpp>
#include <velloro/platform/unique_fd.hpp>

namespace velloro::shell::chrome::settings_file {

std::optional<std::string> read(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO put in the file's place is neither waited for nor read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > max_bytes)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // A file that grows while it is read is refused too.
        if (text.size() > max_bytes) return std::nullopt;
    }
}

std::expected<void, std::string> write(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()).display());
    auto written = platform::write_file_atomically(dir / name, bytes, 0600);
    if (!written) return std::unexpected(written.error().display());
    return {};
}

}  // namespace velloro::shell::chrome::settings_file
