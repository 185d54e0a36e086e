// The official app's Info.plist, XML or binary, read through the bundle discovery of a bundle
// whose executables exist: the fuzzed bytes are its Info.plist.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "velloro/platform/codex_desktop.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

// A bundle with a native main executable, the managed CLI and the app archive, in a temporary
// directory that the process removes when it ends.
struct Bundle {
    fs::path root;
    ~Bundle() {
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }
};

const fs::path& bundle() {
    static const Bundle made{[] {
        std::string tmpl = (fs::temp_directory_path() / "velloro-fuzz-bundle.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        const fs::path app = fs::path(tmpl) / "Codex.app";
        fs::create_directories(app / "Contents/MacOS");
        fs::create_directories(app / "Contents/Resources");
        const std::string elf("\x7f" "ELF\x02\x01\x01", 7);
        write_file(app / "Contents/MacOS/Codex", elf, 0755);
        write_file(app / "Contents/Resources/codex", elf, 0755);
        write_file(app / "Contents/Resources/app.asar", "asar", 0644);
        return app;
    }()};
    return made.root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_file(bundle() / "Contents/Info.plist", std::string_view(reinterpret_cast<const char*>(data), size), 0644);
    (void)velloro::platform::discover_codex_desktop_from_root(bundle());
    return 0;
}
