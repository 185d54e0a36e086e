/*
 * Waits until the active update lock names this process as its owner. `wait_for_ownership` finds
 * the lock from the status path and calls `check_lock` in a loop until it reports ownership, fails
 * or the limit runs out. A lock that is absent or still has another owner leads to another round,
 * whereas a malformed one or one for a different update ends the wait at once.
 */
#include "handoff.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "paths.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::handoff {
namespace fs = std::filesystem;
namespace json = platform::json;
using platform::IoError;

namespace {

constexpr std::size_t max_lock_bytes = 4096;
constexpr auto poll_interval = std::chrono::milliseconds(20);
constexpr std::string_view not_bounded = "active update lock is not a bounded regular file";

enum class Pass { Owned, Again };

Result<Pass> check_lock(const fs::path& lock_path, const fs::path& canonical_status) {
    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) != 0) {
        // A missing lock is taken as a passing state of the transfer, not as an error; only the
        // time limit ends this case.
        if (errno == ENOENT) return Pass::Again;
        return fail(IoError::last_os_error());
    }
    // lstat looks at the path itself, so a symbolic link is refused here even if it leads to a
    // regular file.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_lock_bytes)) return fail(std::string(not_bounded));
    // Read without following a link or waiting on a FIFO, in case the lock was replaced since the look.
    auto bytes = platform::fd_io::read_file_bounded(lock_path, max_lock_bytes);
    if (!bytes) {
        if (bytes.error().raw_os_error() == EINVAL) return fail(std::string(not_bounded));
        if (bytes.error().raw_os_error() == EFBIG) return fail("active update lock exceeds its size limit");
        return fail(bytes.error());
    }
    if (auto text = platform::require_utf8(*bytes); !text) return fail(text.error());
    auto lock = read_lock_json(*bytes);
    if (!lock) return std::unexpected(lock.error());
    if (lock->owner_pid == 0 || !lock->status_path.is_absolute()) return fail("active update lock identity is invalid");
    std::error_code ec;
    const auto named = fs::canonical(lock->status_path, ec);
    // Both paths are canonical before they are compared, so links in either spelling do not
    // matter. This comes before the owner check: a lock for another update fails even if it names
    // this pid.
    if (ec || !paths::same_components(named, canonical_status))
        return fail("active update lock belongs to a different update operation");
    if (lock->owner_pid == static_cast<std::uint32_t>(::getpid())) return Pass::Owned;
    return Pass::Again;
}

}  // namespace

Result<ActiveUpdateLock> read_lock_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    json::Record r(*value, "struct ActiveUpdateLock");
    ActiveUpdateLock lock;
    lock.owner_pid = r.required<std::uint32_t>("ownerPid");
    lock.status_path = r.required<std::string>("statusPath");
    if (auto e = r.finish(true)) return fail(*e);
    return lock;
}

Result<void> wait_for_ownership(const fs::path& status_path, std::chrono::nanoseconds limit) {
    // The lock lies one level above the status file's directory: for /state/run/status.json it is
    // /state/active-update-v1.lock.
    auto status_dir = paths::parent_of(status_path);
    auto state_dir = status_dir ? paths::parent_of(*status_dir) : std::nullopt;
    if (!state_dir) return fail("update status path has no state directory");
    const fs::path lock_path = *state_dir / "active-update-v1.lock";
    std::error_code ec;
    // The status file must already exist for this to succeed; `Update::steps` writes its
    // "waiting-for-exit" record before it waits.
    const auto canonical_status = fs::canonical(status_path, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto pass = check_lock(lock_path, canonical_status);
        if (!pass) return std::unexpected(pass.error());
        if (*pass == Pass::Owned) return {};
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= limit) return fail("active update lock was not transferred to the Updater before timeout");
        // The last sleep is cut to the time left, so one more check follows at the limit: with 10
        // s allowed and 9.995 s gone, it sleeps 5 ms instead of 20. A limit of zero still gives
        // one check.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(poll_interval, limit - elapsed));
    }
}

}  // namespace velloro::updater::handoff
