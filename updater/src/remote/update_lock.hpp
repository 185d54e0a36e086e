// update_lock.hpp — active-update-v1.lock in the request's lock directory, the one guard against a
// second remote update or a local one on the same computer: created exclusively, it names this
// helper, and it is removed when the helper is done. A lock left by a remote helper that no longer
// runs is taken over.
#pragma once
#include <filesystem>
#include <utility>

#include "remote/remote_request.hpp"
#include "result.hpp"

namespace velloro::updater::remote {

inline constexpr std::string_view lock_file_name = "active-update-v1.lock";
inline constexpr std::string_view lock_busy_text = "Another velloro update is active; finish it before retrying";

// Owner of the lock file: removes it when destroyed.
class UpdateLock {
public:
    // Creates the lock directory when missing, takes a stale lock over and creates the lock file.
    static Result<UpdateLock> take(const Request& request);
    UpdateLock(UpdateLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    UpdateLock& operator=(UpdateLock&&) = delete;
    ~UpdateLock();

    // Writes this helper's record into the lock file.
    Result<void> write_record();

private:
    explicit UpdateLock(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A lock a remote helper left: `remoteUpdate` true and an `ownerPid` of 1 to 4294967295 that no
// process holds. Any other content, or none, is a live lock.
bool is_stale_lock(std::string_view bytes);

}  // namespace velloro::updater::remote
