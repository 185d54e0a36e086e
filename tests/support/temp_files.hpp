// temp_files.hpp — what every test folder needs: a temporary directory that removes itself, and
// whole-file reads and writes.
#pragma once
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "velloro/platform/fd_io.hpp"

namespace velloro::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "velloro-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        path_ = ::mkdtemp(tmpl.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Nothing is written when the file cannot be opened.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
    platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd) (void)platform::fd_io::write_all(fd.get(), text);
}

// "" when the file cannot be read; a test's own files are read whole, through links.
inline std::string read_text(const std::filesystem::path& p) {
    namespace fd_io = platform::fd_io;
    return fd_io::read_file_bounded(p, fd_io::unlimited, fd_io::Links::Follow).value_or("");
}

}  // namespace velloro::testing
