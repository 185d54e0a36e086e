/*
 * Tracks running, completed and webview downloads in maps behind separate locks, and moves
 * finished part files to names nobody else holds. A workspace download is registered, may be
 * cancelled from another thread through the flag and stream it shares with its entry, and is
 * removed by id. A webview download reserves its final name and hidden destination up front, and
 * taking it ends that reservation. Finalizing first collects the reserved names, then tries
 * numbered candidates until the file system accepts one exclusively. Recorded paths are what a
 * later reveal looks up.
 */
#include "downloads/manager.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "velloro/platform/fd_io.hpp"

#include "downloads/connection.hpp"
#include "downloads/naming.hpp"

namespace velloro::shell::downloads {
namespace fs = std::filesystem;
namespace {

// Uses lstat so that a dangling symbolic link still counts as an entry. Errors other than ENOENT
// also count as existing, so a name that cannot be examined is treated as taken.
bool entry_exists(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// These codes mean that hard links cannot be made here, for example across file systems, and not
// that the candidate name is bad, so copying can still succeed.
bool link_refused(int code) { return code == EPERM || code == EXDEV || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS; }

std::expected<void, IoError> copy_all(int from, int to) {
    bool plain = false;
    std::vector<char> buffer;
    for (;;) {
        if (!plain) {
            // Null offsets make the kernel advance both descriptors' own positions. If a later
            // call fails and the plain loop takes over, it continues exactly where the kernel copy
            // stopped.
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // These codes say the kernel copy does not work for this pair of files, which reading
            // and writing may still manage. Anything else, such as a full disk, is a real failure
            // and is returned.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return std::unexpected(IoError::last_os_error());
            plain = true;
            buffer.resize(65'536);
        }
        auto n = platform::fd_io::read_some(from, buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (auto w = platform::fd_io::write_all(to, std::string_view(buffer.data(), *n)); !w) return w;
    }
}

// An exclusively created copy of `part` at `candidate`; nothing is left at `candidate` on failure.
std::expected<void, IoError> copy_to_new(const fs::path& part, const fs::path& candidate, int out_fd) {
    // Takes ownership of the descriptor, so it is closed on every path out of here.
    UniqueFd out(out_fd);
    // The caller created the candidate, so a failed copy has to remove it, or a truncated file
    // would keep the final name.
    auto fail = [&](IoError e) -> std::expected<void, IoError> {
        out.reset();
        ::unlink(candidate.c_str());
        return std::unexpected(std::move(e));
    };
    UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(IoError::last_os_error());
    if (auto copied = copy_all(in.get(), out.get()); !copied) return fail(copied.error());
    // Closes explicitly because some file systems report a delayed write error only here. The
    // caller deletes the part file after success, so an error missed now would lose the data.
    if (::close(out.release()) != 0) return fail(IoError::last_os_error());
    return {};
}

}  // namespace

std::expected<ActiveDownload, std::string> DownloadManager::register_active(const std::string& id) {
    // The lookup and the insertion share one lock, so two simultaneous calls with the same id
    // cannot both succeed.
    auto active = active_.lock();
    if (active->contains(id)) return std::unexpected("A download with this ID is already in progress");
    ActiveDownload entry{std::make_shared<std::atomic<bool>>(false), std::make_shared<StreamSlot>()};
    active->emplace(id, entry);
    return entry;
}

void DownloadManager::remove_active(const std::string& id) { active_.lock()->erase(id); }

bool DownloadManager::cancel(const std::string& id) {
    // The copied entry shares ownership of the flag and the slot, so both stay valid after the map
    // lock is released, even if the download is removed meanwhile.
    ActiveDownload entry;
    {
        auto active = active_.lock();
        auto it = active->find(id);
        if (it == active->end()) return false;
        entry = it->second;
    }
    // The flag goes up before the shutdown, so a thread woken by the broken connection already
    // finds the cancel request. An empty slot leaves the flag as the only signal.
    entry.cancel_requested->store(true);
    auto stream = entry.stream->lock();
    if (*stream) shutdown_both((*stream)->get());
    return true;
}

void DownloadManager::record_completed(const std::string& id, const fs::path& path) {
    auto completed = completed_.lock();
    // An id is queued only once, which keeps the queue and the map in step. Recording it again
    // replaces the path but does not renew its age: the 201st distinct id evicts the one first
    // recorded, however recently that was updated.
    if (!completed->paths.contains(id)) completed->order.push_back(id);
    completed->paths[id] = path;
    while (completed->order.size() > completed_limit) {
        completed->paths.erase(completed->order.front());
        completed->order.pop_front();
    }
}

std::optional<fs::path> DownloadManager::completed_path(const std::string& id) {
    auto completed = completed_.lock();
    auto it = completed->paths.find(id);
    if (it == completed->paths.end()) return std::nullopt;
    return it->second;
}

std::expected<fs::path, IoError> DownloadManager::finalize_part_file(const fs::path& folder, const fs::path& part,
                                                                     const std::string& name, std::uint32_t first) {
    // Names that running webview downloads hold are not free, though nothing is on disk under them yet.
    std::set<fs::path> reserved;
    {
        auto webview = webview_downloads_.lock();
        // The part's own reservation is left out, since otherwise a webview download could not
        // take the very name it reserved.
        for (const auto& [key, download] : *webview)
            if (download.destination != part) reserved.insert(download.final_path);
    }
    std::lock_guard lock(finalize_lock_);
    const std::size_t name_max = name_max_of(folder);
    bool copy_mode = false;
    // Counting in 64 bits keeps the bound from wrapping when first is near the 32-bit maximum.
    // From 0 the candidates run to 9999 before the search gives up.
    for (std::uint64_t i = first; i < std::uint64_t(first) + 10'000 && i <= UINT32_MAX; ++i) {
        const auto candidate = candidate_path(folder, name, static_cast<std::uint32_t>(i), name_max);
        if (!candidate) return std::unexpected(IoError::other("invalid download path"));
        if (reserved.contains(*candidate)) continue;
        if (!copy_mode) {
            // link fails with EEXIST instead of replacing a file, so testing and claiming the name
            // are one step. A separate existence check would leave a gap for another process to
            // fill.
            if (::link(part.c_str(), candidate->c_str()) == 0) {
                ::unlink(part.c_str());
                return *candidate;
            }
            if (errno == EEXIST) continue;
            if (!link_refused(errno)) return std::unexpected(IoError::last_os_error());
        }
        // O_EXCL gives the copy the same guarantee that link gives: the name is claimed only if
        // nothing is there.
        const int out = ::open(candidate->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0) {
            if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
            // Links are already known to be refused, so later candidates go straight to the
            // exclusive open.
            copy_mode = true;
            continue;
        }
        if (auto copied = copy_to_new(part, *candidate, out); !copied) return std::unexpected(copied.error());
        ::unlink(part.c_str());
        return *candidate;
    }
    return std::unexpected(IoError::other("could not allocate non-conflicting download filename"));
}

std::optional<WebviewDownload> DownloadManager::reserve_webview_download(std::uint64_t key, const fs::path& folder,
                                                                         const std::string& name) {
    const std::size_t name_max = name_max_of(folder);
    // Held until the entry is stored, so concurrent reservations cannot choose the same name.
    auto webview = webview_downloads_.lock();
    // A path is taken if it is on disk or belongs to another reservation. With "a.txt" on disk and
    // "a (1).txt" reserved, the loop below settles on "a (2).txt" with index 2.
    auto taken = [&](const fs::path& path) {
        if (entry_exists(path)) return true;
        return std::ranges::any_of(*webview, [&](const auto& entry) {
            return entry.second.final_path == path || entry.second.destination == path;
        });
    };
    WebviewDownload download{folder, name, 0, {}, {}};
    for (std::uint64_t n = 0;; ++n) {
        if (n > UINT32_MAX) return std::nullopt;
        auto candidate = candidate_path(folder, name, static_cast<std::uint32_t>(n), name_max);
        if (!candidate) return std::nullopt;
        if (taken(*candidate)) continue;
        download.index = static_cast<std::uint32_t>(n);
        download.final_path = std::move(*candidate);
        break;
    }
    const std::string token = fmt::format("webview-{}", key);
    // The key makes the hidden name distinct among running downloads, and the number steps past
    // leftovers on disk. If all 1000 are taken, nothing is reserved.
    for (std::uint32_t n = 0; n < 1'000 && download.destination.empty(); ++n)
        if (auto path = folder / part_file_name(token, n); !taken(path)) download.destination = std::move(path);
    if (download.destination.empty()) return std::nullopt;
    (*webview)[key] = download;
    return download;
}

std::optional<WebviewDownload> DownloadManager::take_webview_download(std::uint64_t key) {
    auto webview = webview_downloads_.lock();
    auto it = webview->find(key);
    if (it == webview->end()) return std::nullopt;
    // Moves the entry out before erasing it, so a second take for the same key finds nothing.
    WebviewDownload download = std::move(it->second);
    webview->erase(it);
    return download;
}

std::expected<void, std::string> reveal_completed_download(DownloadManager& manager, const std::string& id,
                                                           const Revealer& reveal) {
    // Works on a copy of the path, so no manager lock is held while the opener runs.
    const auto path = manager.completed_path(id);
    if (!path) return std::unexpected("Download path is not available");
    struct stat st;
    // stat follows links, so a link whose target is gone is reported as a missing file.
    if (!path->is_absolute() || ::stat(path->c_str(), &st) != 0) return std::unexpected("Downloaded file no longer exists");
    if (auto revealed = reveal(*path); !revealed) return std::unexpected(revealed.error().display());
    return {};
}

}  // namespace velloro::shell::downloads
