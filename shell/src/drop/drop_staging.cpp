/*
 * Makes private read-only copies of dropped files that lie in protected folders. `first_pass`
 * tries the quick way, a clone, and leaves what it cannot finish as a queued copy, a retry or a
 * wish for the drag's image. `background_staging` then repeats staging, copying and the image
 * fallback until all files are done, one fails for good or the deadline comes. Each file carries
 * its own state between the steps: the staged path, the queued copy or the last error with its
 * action. Each copy sits in a fresh directory of its own, which lets a failure remove it whole.
 */
#include "drop/drop_staging.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <expected>
#include <thread>

#include <fmt/format.h>
#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/desktop/drop_files.hpp>
#include <velloro/platform/fd_io.hpp>

namespace velloro::shell::drop {

namespace fs = std::filesystem;
namespace drop_files = platform::desktop::drop_files;
using Clock = std::chrono::steady_clock;

std::optional<DropStagingDir> DropStagingDir::create_in(const fs::path& parent) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = parent / ("velloro-drop-" + platform::random_alphanumeric(6));
        // `mkdir` fails on a name that exists, so success proves the directory is new. Only a name
        // already taken is worth another try; other errors would repeat.
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The umask may only narrow the mode; make it exactly private.
            ::chmod(path.c_str(), 0700);
            return DropStagingDir(std::move(path));
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<DropStagingDir> DropStagingDir::create() {
    std::error_code ec;
    auto parent = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    return create_in(parent);
}

// The source is left with an empty path, which its destructor takes as nothing to remove.
// Otherwise the directory would vanish under its new owner.
DropStagingDir::DropStagingDir(DropStagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

DropStagingDir::~DropStagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<std::string> protected_root(const fs::path& file, const fs::path& home) {
    const std::string path = file.string();
    for (std::string_view root : protected_roots) {
        // The closing slash keeps a sibling whose name merely begins like the root from matching.
        const std::string prefix = (home / root).string() + "/";
        if (!path.starts_with(prefix)) continue;
        if (root == "Library/Messages/Attachments") return std::string(root);
        const fs::path below = path.substr(prefix.size());
        // With two or more components below the root, the first one narrows the result: under a
        // root "R", "R/a/b.txt" gives "R/a" while "R/b.txt" gives "R". `open_source` later keeps
        // links inside this narrower folder.
        if (std::distance(below.begin(), below.end()) >= 2) return std::string(root) + "/" + below.begin()->string();
        return std::string(root);
    }
    return std::nullopt;
}

// Sorts source errors by what can still help: an image from the drag when permission is lacking,
// another try when the state may pass, refusal for a symbolic link, and failure for the rest.
StageAction action_for_source_error(int error) noexcept {
    switch (error) {
    case EPERM:
    case EACCES: return StageAction::Image;
    case ENOENT:
    case EINTR:
    case EAGAIN:
    case ESTALE: return StageAction::Retry;
    case ELOOP: return StageAction::Reject;
    default: return StageAction::Fail;
    }
}

namespace {

// Returns `nullopt` so that a caller can record the error and return in one statement, whichever
// optional type it yields.
std::nullopt_t fail(DropFile& file, std::string step, int error, StageAction action) {
    file.result = DropStageResult{std::move(step), error, action};
    return std::nullopt;
}
std::nullopt_t fail_source(DropFile& file, std::string step, int error) {
    return fail(file, std::move(step), error, action_for_source_error(error));
}

// EIO stands in where the error carries no system number.
int error_of(const platform::IoError& e) { return e.raw_os_error().value_or(EIO); }

std::string uuid() {
    unsigned char b[16];
    // `getrandom` may deliver fewer bytes than asked, so the loop goes on from where it stopped.
    for (std::size_t got = 0; got < sizeof b;) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // Sets the version and variant bits of a random UUID: 0xAB becomes 0x4B here, and 0xFF becomes
    // 0xBF in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The resolved path, or the error of resolving it.
std::expected<std::string, int> real_path(const fs::path& p) {
    char buffer[PATH_MAX];
    if (!::realpath(p.c_str(), buffer)) return std::unexpected(errno);
    return std::string(buffer);
}

// Every byte of `data` to `fd`: 0, or the error (EIO for a write that takes none).
int write_all(int fd, std::string_view data) {
    auto written = platform::fd_io::write_all(fd, data);
    return written ? 0 : error_of(written.error());
}

// The copy is the source as it was when the copy began, or nothing.
std::optional<fs::path> finish_snapshot(DropFile& file, int source, const struct stat& first, const fs::path& destination,
                                        int error) {
    // Size and modification time are compared with those taken before the copy. A difference means
    // the source was written meanwhile, and EAGAIN turns that into a retry. Only a matching copy
    // is made read-only and returned.
    if (!error) {
        struct stat now{};
        if (::fstat(source, &now) != 0) error = errno;
        else if (now.st_size != first.st_size || now.st_mtim.tv_sec != first.st_mtim.tv_sec ||
                 now.st_mtim.tv_nsec != first.st_mtim.tv_nsec)
            error = EAGAIN;
        else if (::chmod(destination.c_str(), 0400) != 0)
            error = errno;
    }
    if (!error) return destination;
    // Removes the parent directory too, which is right only because each copy has a directory to
    // itself.
    remove_tree(destination.parent_path());
    return fail_source(file, "snapshot source", error);
}

std::optional<platform::UniqueFd> open_source(DropFile& file, const fs::path& home) {
    auto opened = drop_files::open_no_symlinks(file.source);
    // The first attempt refuses links altogether. This second one is for files in a protected root
    // and resolves just the parent, so a link as the last component is still refused.
    if (!opened && error_of(opened.error()) == ELOOP && file.protected_root) {
        // A link on the way is followed only when it ends inside the file's own protected root.
        const auto real_home = real_path(home);
        const auto real_parent = real_path(file.source.parent_path());
        if (!real_home || !real_parent) return fail_source(file, "open source", !real_home ? real_home.error() : real_parent.error());
        const std::string root = (fs::path(*real_home) / *file.protected_root).string();
        // Both sides are resolved paths, so the prefix test compares real locations; the added
        // slash again keeps out siblings with a similar name.
        if (*real_parent == root || real_parent->starts_with(root + "/"))
            opened = drop_files::open_no_symlinks(fs::path(*real_parent) / file.source.filename());
    }
    if (!opened) return fail_source(file, "open source", error_of(opened.error()));
    return std::move(*opened);
}

}  // namespace

std::optional<fs::path> private_directory(const fs::path& parent) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto path = parent / uuid();
        if (::mkdir(path.c_str(), 0700) == 0) {
            ::chmod(path.c_str(), 0700);
            return path;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Has three results: a path when the file is staged, nothing with `pending_copy` set when the
// bytes must still be copied, and nothing with `result` set on an error. A caller must look at
// `pending_copy` before it trusts `result`.
std::optional<fs::path> stage_file(DropFile& file, const fs::path& batch, bool force, const fs::path& home) {
    // `protected_root` compares text only, so a ".." could pass its prefix test and still lead out
    // of the root.
    for (const auto& part : file.source)
        if (part == "." || part == "..") return fail(file, "validate source path", EINVAL, StageAction::Reject);
    auto source = open_source(file, home);
    if (!source) return std::nullopt;
    struct stat status{};
    // Asks the open descriptor, not the path, so the file checked is the one that gets copied even
    // if the name is replaced.
    if (::fstat(source->get(), &status) != 0) return fail(file, "stat source", errno, StageAction::Fail);
    if (!S_ISREG(status.st_mode)) return fail(file, "validate file type", EINVAL, StageAction::Fail);
    // An empty file may still be waiting for its content, so it is retried. `force` accepts it as
    // it is once waiting is over.
    if (status.st_size == 0 && !force)
        return fail(file, "wait for source bytes", EAGAIN, StageAction::Retry);
    auto item = private_directory(batch);
    if (!item) return fail(file, "create file directory", errno, StageAction::Fail);
    const std::string name = file.source.filename().string();
    platform::UniqueFd dir(::open(item->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A clone needs no byte copy and finishes at once. If it fails, the open source and its first
    // status are queued, so the slow copy still works on the same file.
    if (dir.get() >= 0 && drop_files::clone_file(source->get(), dir.get(), name, 0600))
        return finish_snapshot(file, source->get(), status, *item / name, 0);
    file.pending_copy = PendingCopy{std::move(*source), status, *item / name};
    return std::nullopt;
}

std::optional<fs::path> run_pending_copy(DropFile& file) {
    if (!file.pending_copy) return std::nullopt;
    // Taking the copy out of the file first means it runs only once, and its source descriptor
    // closes on return.
    PendingCopy copy = std::move(*file.pending_copy);
    file.pending_copy.reset();
    int error = 0;
    // O_EXCL makes the open fail rather than write into something that already exists under that
    // name.
    platform::UniqueFd target(::open(copy.destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (target.get() < 0) error = errno;
    std::vector<char> buffer(copy_chunk);
    for (off_t done = 0; !error && done < copy.status.st_size;) {
        // Never reads past the size seen at staging; bytes added since are caught by the
        // comparison in `finish_snapshot`.
        const auto want = static_cast<std::size_t>(std::min<off_t>(copy.status.st_size - done, copy_chunk));
        const ssize_t got = ::pread(copy.source.get(), buffer.data(), want, done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        else if (got == 0) error = EAGAIN;  // shorter than it was
        else if (int w = write_all(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) error = w;
        else done += got;
    }
    // A failed close can be the first sign of a lost write, so it counts, but it does not hide an
    // earlier error. `release` keeps the destructor from closing the descriptor again.
    if (target.get() >= 0 && ::close(target.release()) != 0 && !error) error = errno;
    return finish_snapshot(file, copy.source.get(), copy.status, copy.destination, error);
}

std::optional<fs::path> write_image_fallback(DropFile& file, const fs::path& batch) {
    if (!file.image_data) return std::nullopt;
    std::string stem = file.source.filename().stem().string();
    // "photo.heic" gives "photo.png"; a name such as ".hidden" has its leading dot in the stem and
    // becomes "image.png".
    if (stem.empty() || stem.starts_with('.')) stem = "image";
    const std::string name = stem + ".png";
    auto item = private_directory(batch);
    if (!item) return fail(file, "create image directory", errno, StageAction::Fail);
    const fs::path target = *item / name;
    auto failed = [&](int error) {
        remove_tree(*item);
        return fail(file, "write pasteboard image", error, StageAction::Fail);
    };
    std::string png;
    if (file.image_is_tiff) {
        auto converted = drop_files::tiff_to_png(*file.image_data, max_image_pixels);
        if (!converted) return failed(error_of(converted.error()));
        // The budget was checked on the TIFF data, but the PNG made from it can be larger, so it
        // is checked again.
        if (converted->empty() || converted->size() > image_budget) return failed(EFBIG);
        png = std::move(*converted);
    }
    const std::string_view bytes = file.image_is_tiff ? std::string_view(png) : std::string_view(*file.image_data);
    // A mode of 0400 does not hinder writing through the descriptor that creates the file.
    // Converted images start at 0600 and become read-only at the end.
    platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file.image_is_tiff ? 0600 : 0400));
    if (out.get() < 0) return failed(file.image_is_tiff ? EIO : errno);
    int error = write_all(out.get(), bytes);
    if (::close(out.release()) != 0 && !error) error = errno;
    if (error) return failed(file.image_is_tiff ? EIO : error);
    if (file.image_is_tiff && ::chmod(target.c_str(), 0400) != 0) return failed(errno);
    return target;
}

// All or nothing: one protected file without a copy voids the list. Otherwise the order of the
// drop is kept, with unprotected files under their own paths.
std::optional<std::vector<fs::path>> staged_paths(const std::vector<DropFile>& files) {
    std::vector<fs::path> out;
    for (const auto& f : files) {
        if (!f.protected_root) out.push_back(f.source);
        else if (f.staged) out.push_back(*f.staged);
        else return std::nullopt;
    }
    return out;
}

bool usable_image(std::string_view data, bool tiff, std::uint64_t budget) noexcept {
    if (data.size() < 8 || data.size() > budget) return false;
    // The lengths are written out because the TIFF marks contain a NUL, at which a plain string
    // literal would end one byte or more too early.
    if (!tiff) return data.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8));
    return data.starts_with(std::string_view("II*\0", 4)) || data.starts_with(std::string_view("MM\0*", 4));
}

FirstPass first_pass(std::vector<DropFile>& files, const fs::path& batch, const fs::path& home) {
    FirstPass pass;
    for (auto& file : files) {
        if (!file.protected_root) continue;
        file.staged = stage_file(file, batch, false, home);
        // A queued copy is no failure; it only keeps `pass.staged` empty below, so the drop is
        // held.
        if (file.staged || file.pending_copy) continue;
        pass.result = file.result;
        // The first file beyond help ends the pass, as a drop is staged whole or not at all.
        if (file.result.action != StageAction::Retry && file.result.action != StageAction::Image) {
            pass.failed = true;
            return pass;
        }
        // The first file that must wait starts the clock for the whole drop; later ones do not
        // extend it.
        if (file.result.action == StageAction::Retry && !pass.deadline) pass.deadline = Clock::now() + retry_window;
        file.wants_image = true;
    }
    pass.staged = staged_paths(files);
    return pass;
}

StageOutcome background_staging(std::vector<DropFile>& files, const fs::path& batch, const fs::path& home,
                                std::optional<Clock::time_point> deadline) {
    StageOutcome outcome;
    for (;;) {
        // The round is the last when another step would reach the deadline. Were the step 50 ms, a
        // round begun 40 ms before the deadline would be the last.
        const bool last = deadline && Clock::now() + retry_step >= *deadline;
        bool complete = true;
        for (auto& file : files) {
            // Files staged in an earlier round are kept, so a retry repeats only what is still
            // open.
            if (!file.protected_root || file.staged) continue;
            // An empty source is accepted only in the last round and only without image data; with
            // an image, the fallback below takes its place.
            if (!file.pending_copy) file.staged = stage_file(file, batch, last && !file.image_data, home);
            if (file.pending_copy) file.staged = run_pending_copy(file);
            // The image replaces a source that may not be read at once, but one that is merely not
            // ready only when no retry is left.
            if (!file.staged && (file.result.action == StageAction::Image || (file.result.action == StageAction::Retry && last)))
                file.staged = write_image_fallback(file, batch);
            if (!file.staged) {
                outcome.result = file.result;
                complete = false;
                break;
            }
        }
        if (complete) outcome.staged = staged_paths(files);
        // Ends on success, at the deadline or on an error that waiting cannot cure.
        if (outcome.staged || last || outcome.result.action != StageAction::Retry) break;
        // The first pass sets no deadline when it saw no retry, yet a queued copy can turn into
        // one here if its source changed.
        if (!deadline) deadline = Clock::now() + retry_window;
        if (Clock::now() + retry_step < *deadline) std::this_thread::sleep_for(retry_step);
    }
    // Closes source descriptors still queued for files behind the one that ended the loop.
    for (auto& file : files) file.pending_copy.reset();
    return outcome;
}

}  // namespace velloro::shell::drop
