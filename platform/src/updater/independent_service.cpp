/*
 * Records the running process in a file of its own and removes that file when the registration
 * ends. register_independent_service writes the record and hands its path to an
 * IndependentServiceRegistration, which from then on owns the file; an empty path means it owns
 * nothing. Looking up the executable of a process by its id is a separate service that shares only
 * the snapshot call.
 */
#include "velloro/platform/updater/independent_service.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::updater {

namespace independent_service {

namespace records = platform::independent_service;

std::expected<IndependentServiceRegistration, PlatformError> register_independent_service() {
    auto self = unix_process_snapshot(static_cast<std::uint32_t>(::getpid()));
    if (!self) return std::unexpected(std::move(self.error()));
    auto dir = records::directory();
    if (!dir) return std::unexpected(PlatformError::invalid("User home is unavailable"));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(PlatformError::from_errno(ec.value()));
    // create_directories leaves an existing directory's mode alone and a new one's subject to the
    // umask, so owner-only access is set explicitly each time.
    if (::chmod(dir->c_str(), 0700) != 0) return std::unexpected(PlatformError::last_os_error());

    const records::Record record{self->pid, self->started_at_micros, display_path(self->executable)};
    auto path = *dir / records::file_name(record.pid, record.started_at_micros);
    // O_EXCL turns an existing file of this name into an error instead of overwriting it. That
    // failure returns before fail exists, so a file this call did not create is never unlinked.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(PlatformError::last_os_error());
    // A half-written record would stay behind unreadable, so a failed write takes it away again.
    auto fail = [&](PlatformError error) -> std::expected<IndependentServiceRegistration, PlatformError> {
        ::unlink(path.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto w = fd_io::write_all(fd.get(), records::encode(record)); !w)
        return fail(PlatformError::io(std::move(w.error())));
    // Some write errors surface only at fsync, so the registration is created after it succeeds.
    if (::fsync(fd.get()) != 0) return fail(PlatformError::last_os_error());
    return IndependentServiceRegistration(std::move(path));
}

// The source path is emptied explicitly because a moved-from path need not be empty, and its
// destructor would then unlink the file now owned here.
IndependentServiceRegistration::IndependentServiceRegistration(IndependentServiceRegistration&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

IndependentServiceRegistration& IndependentServiceRegistration::operator=(
    IndependentServiceRegistration&& other) noexcept {
    if (this != &other) {
        // The file held so far must go before its path is overwritten, or nothing would remove it.
        // The self-assignment test keeps an object from deleting its own record.
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

// Destructors do not run when the process is killed, so a record can outlive its process.
IndependentServiceRegistration::~IndependentServiceRegistration() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace independent_service

namespace process {

std::expected<std::filesystem::path, PlatformError> process_executable_path(std::uint32_t pid) {
    auto snapshot = unix_process_snapshot(pid);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return std::move(snapshot->executable);
}

}  // namespace process

}  // namespace velloro::platform::updater
