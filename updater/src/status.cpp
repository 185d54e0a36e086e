/*
 * Records the state of an update as one line of JSON that replaces the status file in a single
 * step. write_status creates the parent directory, writes and syncs a temporary file beside the
 * target, gives it a name if it has none, and moves it over the target. A reader therefore finds
 * the previous record or the new one, not a partial one.
 */
#include "status.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "paths.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::updater::status {
namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

namespace {

// The record is written into a file without a name, which takes the temporary name only when it is
// complete: an updater killed while writing leaves no temporary file behind. Where the file system
// has no unnamed files, the temporary file is created under its name at once.
struct Temporary {
    UniqueFd fd;
    bool named = false;
};

Result<Temporary> open_temporary(const fs::path& directory, const fs::path& name) {
    // O_EXCL is left out on purpose: with O_TMPFILE it would forbid linking the file to a name
    // later.
    UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd) return Temporary{std::move(fd), false};
    // EISDIR is what a kernel without O_TMPFILE reports. Other errors, such as a lack of
    // permission, are returned, since a named file would not help there.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(IoError::last_os_error());
    fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail(IoError::last_os_error());
    return Temporary{std::move(fd), true};
}

Result<void> give_name(Temporary& file, const fs::path& name) {
    if (file.named) return {};
    const std::string self = fmt::format("/proc/self/fd/{}", file.fd.get());
    // Following the /proc link gives the open file itself a name. linkat fails if the name exists,
    // and `named` then stays false, so the caller does not delete a file it did not create.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return fail(IoError::last_os_error());
    file.named = true;
    return {};
}

}  // namespace

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string encode(const request::UpdateRequest& request, std::string_view phase, std::uint64_t updated_at,
                   std::optional<std::string_view> error, std::optional<std::string_view> service_stop_output) {
    // The ordered type keeps the keys in the order they are added; an absent error or stop output
    // leaves its key out.
    nlohmann::ordered_json record;
    record["schemaVersion"] = 1;
    record["version"] = request.version;
    record["installation"] = std::string(request::kind_name(request.installation));
    record["phase"] = std::string(phase);
    record["updatedAt"] = updated_at;
    if (error) record["error"] = std::string(*error);
    if (service_stop_output) record["serviceStopOutput"] = std::string(*service_stop_output);
    return platform::json::write_compact(record) + "\n";
}

Result<void> write_status(const request::UpdateRequest& request, std::string_view phase,
                          std::optional<std::string_view> error, std::optional<std::string_view> service_stop_output) {
    auto directory = paths::parent_of(request.status_path);
    if (!directory) return fail("update status path has no parent directory");
    std::error_code ec;
    if (!directory->empty()) fs::create_directories(*directory, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));

    const std::uint64_t now = unix_seconds();
    // The temporary file shares the target's directory because a rename cannot cross file systems.
    // A bare `status.json` has an empty parent, which becomes `.`.
    const fs::path temporary =
        (directory->empty() ? fs::path(".") : *directory) / fmt::format(".update-status-{}-{}.tmp", ::getpid(), now);
    auto file = open_temporary(directory->empty() ? fs::path(".") : *directory, temporary);
    if (!file) return std::unexpected(file.error());
    // An unnamed file vanishes when its descriptor closes, so only a named one is unlinked.
    auto give_up = [&](std::string error_text) -> Result<void> {
        if (file->named) ::unlink(temporary.c_str());
        return fail(std::move(error_text));
    };
    if (auto w = platform::fd_io::write_all(file->fd.get(), encode(request, phase, now, error, service_stop_output)); !w)
        return give_up(w.error().display());
    // The data is synced before the replacement, so that a crash cannot leave the status path
    // pointing at a file whose contents never reached the disk.
    if (::fdatasync(file->fd.get()) != 0) return give_up(IoError::last_os_error().display());
    if (auto named = give_name(*file, temporary); !named) return give_up(named.error());
    if (auto renamed = platform::atomic_replace_file(temporary, request.status_path); !renamed)
        return give_up(renamed.error().display());
    file->fd.reset();
    return {};
}

}  // namespace velloro::updater::status
