/*
 * Opens files without passing through symbolic links, copies a file by sharing its storage, and
 * converts TIFF data to PNG under a pixel limit. Opening asks the kernel to refuse links in one
 * call and walks the path component by component when that call is not available. Failures are
 * returned as errno-style errors, and opened descriptors are owned by the result.
 */
#include "velloro/platform/desktop/drop_files.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "desktop/gobject.hpp"

namespace velloro::platform::desktop::drop_files {
namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The file type is not
// checked in the open functions, so a caller that needs a regular file must test the descriptor.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

}  // namespace

// Each component is opened relative to the directory already held open, so renaming a parent
// during the walk cannot redirect it. For /a/b/c it steps through a and b, then opens c for
// reading. Relative paths are refused with EINVAL.
std::expected<UniqueFd, IoError> open_no_symlinks_by_components(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::unexpected(IoError::from_errno(EINVAL));
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return last_error();
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    // The root has no parts, and a trailing slash as in "/a/b/" yields an empty last part; both
    // name a directory and not a file.
    if (parts.empty() || parts.back().empty()) return std::unexpected(IoError::from_errno(EISDIR));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_PATH with O_NOFOLLOW opens a link itself, which the check below then refuses.
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return last_error();
        struct stat st{};
        if (::fstat(next.get(), &st) != 0) return last_error();
        if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ELOOP));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
        dir = std::move(next);
    }
    // Here O_NOFOLLOW without O_PATH makes the kernel itself fail with ELOOP if the last component
    // is a link.
    UniqueFd file(::openat(dir.get(), parts.back().c_str(), read_flags | O_NOFOLLOW));
    if (file.get() < 0) return last_error();
    return file;
}

std::expected<UniqueFd, IoError> open_no_symlinks(const std::filesystem::path& path) {
    // Zeroed first because the kernel rejects unexpected values in the fields not set here, such
    // as a mode without O_CREAT.
    open_how how{};
    how.flags = read_flags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A kernel without openat2, or a filter that forbids it.
    if (errno == ENOSYS || errno == EPERM) return open_no_symlinks_by_components(path);
    return last_error();
}

// Creates name in dir and lets it share the source's data blocks, which works only where the file
// system supports it. There is no byte copy as a fallback, so the caller receives the error and
// decides. O_EXCL makes an existing name fail before anything is changed, which is why the removal
// below cannot hit an earlier file.
std::expected<void, IoError> clone_file(int source, int dir, const std::string& name, mode_t mode) {
    UniqueFd target(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (target.get() < 0) return last_error();
    if (::ioctl(target.get(), FICLONE, source) == 0) return {};
    // Saved at once, since closing and unlinking may overwrite errno.
    const int error = errno;
    target.reset();
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(IoError::from_errno(error));
}

// Undecodable or oversized input gives EINVAL, and a failure to encode the PNG gives EIO. The
// loader is fixed to TIFF, so other image formats are not detected and decoded.
std::expected<std::string, IoError> tiff_to_png(std::string_view tiff, std::uint64_t max_pixels) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("tiff", nullptr));
    if (!loader) return std::unexpected(IoError::from_errno(EINVAL));
    struct Limit {
        std::uint64_t max_pixels;
        bool refused = false;
    } limit{max_pixels};
    // Reported before the loader decodes anything; a size of 0 makes it stop there.
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer data) {
                         auto* limit = static_cast<Limit*>(data);
                         const auto width = static_cast<std::uint64_t>(w > 0 ? w : 0);
                         const auto height = static_cast<std::uint64_t>(h > 0 ? h : 0);
                         // Compares by division: with a limit of 100 and height 5 the widest image
                         // allowed is 100 / 5 = 20, so 20 x 5 passes and 21 x 5 is refused.
                         if (width == 0 || height == 0 || height > limit->max_pixels || width > limit->max_pixels / height) {
                             limit->refused = true;
                             gdk_pixbuf_loader_set_size(l, 0, 0);
                         }
                     }),
                     &limit);
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(tiff.data()), tiff.size(),
                                                 nullptr);
    // Closing finishes the decoding and is required before the loader is released, so it runs even
    // when the write failed.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    // The image belongs to the loader and is borrowed here, so it must be encoded while the loader
    // is alive.
    GdkPixbuf* image = limit.refused ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!written || !closed || !image) return std::unexpected(IoError::from_errno(EINVAL));
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(image, &bytes, &size, "png", nullptr, nullptr))
        return std::unexpected(IoError::from_errno(EIO));
    // The encoded buffer is allocated by GLib, so it is copied into the string and then released
    // with g_free.
    std::string png(bytes, size);
    g_free(bytes);
    return png;
}

}  // namespace velloro::platform::desktop::drop_files
