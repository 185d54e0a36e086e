/*
 * Keeps update helpers apart with a lock file and clears one that a dead helper left behind. take
 * serialises itself with other helpers through a flock on the directory, judges an existing file
 * with is_stale_lock, then creates its own; the returned object owns the path and unlinks it on
 * destruction. write_record comes after take and writes the keys that is_stale_lock later reads.
 */
#include "remote/update_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <limits>

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::updater::remote {
namespace fs = std::filesystem;
namespace json = platform::json;
using platform::IoError;
using platform::UniqueFd;

namespace {

constexpr std::size_t max_lock_bytes = 4096;

// The lock directory's flock, held from the stale test through the creation: two helpers that
// both found the same stale lock could otherwise each remove it in turn and each create their own.
Result<UniqueFd> hold_directory(const fs::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(IoError::last_os_error());
    // A signal can interrupt the blocking wait with EINTR, which only restarts it.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(IoError::last_os_error());
    return fd;
}

}  // namespace

bool is_stale_lock(std::string_view bytes) {
    auto value = json::parse(bytes);
    // The file is empty between take and write_record. It does not parse then and so counts as
    // live, which protects a helper that has not written its record yet.
    if (!value) return false;
    const json::Value* remote_update = value->find("remoteUpdate");
    if (!remote_update || remote_update->type != json::Type::Boolean || !remote_update->boolean) return false;
    const json::Value* owner = value->find("ownerPid");
    if (!owner) return false;
    auto pid = json::as_u64(*owner);
    // 3000000000 passes here but exceeds 2147483647, so the next test calls it stale without
    // asking the system.
    if (!pid || *pid == 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return false;
    // An id beyond the process table's range names no process.
    if (*pid > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return true;
    return !platform::process_exists(static_cast<std::int32_t>(*pid));
}

Result<UpdateLock> UpdateLock::take(const Request& request) {
    std::error_code ec;
    fs::create_directories(request.lock_directory, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
    auto guard = hold_directory(request.lock_directory);
    if (!guard) return std::unexpected(guard.error());

    const fs::path path = request.lock_directory / lock_file_name;
    if (auto bytes = platform::fd_io::read_file_bounded(path, max_lock_bytes); bytes && is_stale_lock(*bytes))
        (void)::unlink(path.c_str());
    // O_EXCL refuses a file that is still present. The descriptor closes on return, because the
    // file's existence is the lock, not an open handle.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail(std::string(lock_busy_text));
    return UpdateLock(path);
}

Result<void> UpdateLock::write_record() {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(IoError::last_os_error());
    nlohmann::ordered_json record;
    record["ownerPid"] = static_cast<std::uint32_t>(::getpid());
    record["remoteUpdate"] = true;
    record["statusPath"] = nullptr;
    if (auto w = platform::fd_io::write_all(fd.get(), json::write_compact(record)); !w) return fail(w.error());
    return {};
}

UpdateLock::~UpdateLock() {
    // A moved-from lock has an empty path, so only the final holder removes the file.
    if (!path_.empty()) (void)::unlink(path_.c_str());
}

}  // namespace velloro::updater::remote
