// local_runtime_lease.hpp — the files through which the shims of one data directory share the
// Host Runtime: the lock file, the owner directory with its key=value owner record, and the
// Host Runtime's own mapping-store lock; and the lease that an admitted shim holds.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "process_identity.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shim {

inline constexpr std::string_view owner_lock_file_name = "local-host-runtime-owner.lock";
inline constexpr std::string_view owner_directory_name = "local-host-runtime-owner-v1";
inline constexpr std::string_view owner_record_name = "owner";

struct OwnerRecord {
    std::uint32_t process_id = 0;
    std::uint64_t process_started_at_micros = 0;
    std::uint32_t desktop_process_id = 0;
    std::optional<std::uint32_t> child_process_id;
    std::optional<std::uint64_t> child_process_started_at_micros;
    bool operator==(const OwnerRecord&) const = default;

    std::string encode() const;
    // Written as version 1, read as 1 or 2.
    static constexpr std::string_view version = "1";
};

// A version 1 record from before start times were recorded.
struct VersionOneOwner {
    std::uint32_t process_id = 0;
    std::uint32_t desktop_process_id = 0;
    std::optional<std::uint32_t> child_process_id;
    bool operator==(const VersionOneOwner&) const = default;
};

using StoredOwner = std::variant<OwnerRecord, VersionOneOwner>;

// Nothing when the text is malformed.
std::optional<StoredOwner> decode_owner_record(std::string_view text);
std::optional<StoredOwner> read_stored_owner(const std::filesystem::path& owner_dir);
Result<void> write_owner_record(const std::filesystem::path& owner_dir, const OwnerRecord& record);
Result<void> remove_owner_if_matches(const std::filesystem::path& owner_dir, const OwnerRecord& record);
Result<void> remove_stored_owner_if_matches(const std::filesystem::path& owner_dir, const StoredOwner& owner);

std::filesystem::path mapping_store_lock_path(const std::filesystem::path& data_dir);
std::optional<std::uint32_t> mapping_store_lock_process_id(std::string_view lock_text);
std::optional<std::uint64_t> mapping_store_lock_started_at_micros(std::string_view lock_text);
std::optional<std::string> read_mapping_store_lock(const std::filesystem::path& data_dir);

bool is_node_executable_name(std::string_view file_name);
bool executable_file_name_matches(const std::filesystem::path& a, const std::filesystem::path& b);

// The lock file, exclusively locked while this value lives.
class OwnerMutationLock {
public:
    // Opens (creating, never truncating) and locks, waiting as long as it takes.
    static Result<OwnerMutationLock> acquire(const std::filesystem::path& data_dir);
    // Nothing when another process holds the lock or the file cannot be opened.
    static std::optional<OwnerMutationLock> try_acquire(const std::filesystem::path& data_dir);
    OwnerMutationLock(OwnerMutationLock&&) noexcept = default;
    OwnerMutationLock& operator=(OwnerMutationLock&&) noexcept;
    ~OwnerMutationLock() { release(); }
    void release() noexcept;

private:
    explicit OwnerMutationLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// An admitted shim's hold on the Host Runtime. Dropping it removes the owner directory while the
// stored record is still this lease's and the lock can be had.
class LocalRuntimeLease {
public:
    LocalRuntimeLease(OwnerRecord record, std::filesystem::path data_dir, OwnerMutationLock lock,
                      LeaseProcesses processes);
    LocalRuntimeLease(LocalRuntimeLease&&) noexcept;
    LocalRuntimeLease& operator=(LocalRuntimeLease&&) = delete;
    ~LocalRuntimeLease();

    const OwnerRecord& record() const noexcept { return record_; }
    const std::filesystem::path& owner_dir() const noexcept { return owner_dir_; }
    bool holds_lock() const noexcept { return lock_.has_value(); }

    Result<void> write_record() const;
    // Publishes the Host Runtime child's identity and releases the lock; once only.
    Result<void> set_child_process_id(std::uint32_t child_pid);
    void release_lock() noexcept { lock_.reset(); }
    void set_remove_on_drop(bool v) noexcept { remove_on_drop_ = v; }

private:
    OwnerRecord record_;
    std::filesystem::path data_dir_;
    std::filesystem::path owner_dir_;
    std::optional<OwnerMutationLock> lock_;
    bool remove_on_drop_ = true;
    LeaseProcesses processes_;
};

}  // namespace velloro::shim
