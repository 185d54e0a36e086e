/*
 * Decides whether this shim may run the local Host Runtime, and stops a previous owner where
 * takeover is allowed. Admission::run first declines an external caller if a live runtime holds
 * the Mapping Store, then takes the mutation lock and tries to create the owner directory. Success
 * leads to claim, which returns the lease; an existing directory sends its record to
 * handle_current or handle_version_one, after which creation is tried again. The free functions do
 * the stopping and waiting. Start times accompany process ids where known, because ids are reused.
 */
#include "lease_admission.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>

#include "velloro/platform/utf8.hpp"

namespace velloro::shim {
namespace {

using Clock = std::chrono::steady_clock;

std::string optional_pid(const std::optional<std::uint32_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

std::string lossy_file_name(const std::filesystem::path& p) { return platform::utf8_lossy(p.filename().native()); }

// Where one pass of admission goes next: back to the claim, or out with the lease.
enum class Pass { Retry };

// Keeps references to the process services and timings, so both must outlive it. self_ holds no
// real identity until run() fills it in.
class Admission {
public:
    Admission(std::filesystem::path data_dir, DesktopCaller caller, const LeaseProcesses& processes,
              const AdmissionTimings& timings)
        : data_dir_(std::move(data_dir)),
          owner_dir_(data_dir_ / owner_directory_name),
          caller_(caller),
          processes_(processes),
          timings_(timings) {}

    Result<LocalRuntimeAdmission> run();

private:
    // A failed lookup is written to `error` and also returns nullopt, so the caller must look at
    // both.
    std::optional<Declined> mapping_store_check(Result<void>& error);
    Result<LocalRuntimeAdmission> claim(OwnerMutationLock lock);
    Result<Pass> handle_current(const OwnerRecord& record);
    Result<Pass> handle_version_one(VersionOneOwner owner);
    std::optional<StoredOwner> wait_for_record();

    std::filesystem::path data_dir_;
    std::filesystem::path owner_dir_;
    DesktopCaller caller_;
    const LeaseProcesses& processes_;
    const AdmissionTimings& timings_;
    ProcessSnapshot self_;
};

// A lock file can outlast its process. Declining therefore takes a live process, a start time
// close to the recorded one if there is one, and a Node.js executable name; a miss lets admission
// go on.
std::optional<Declined> Admission::mapping_store_check(Result<void>& error) {
    auto text = read_mapping_store_lock(data_dir_);
    if (!text) return std::nullopt;
    auto pid = mapping_store_lock_process_id(*text);
    if (!pid || *pid == self_.pid) return std::nullopt;
    auto live = processes_.mapping_store(*pid);
    if (!live) {
        error = std::unexpected(live.error());
        return std::nullopt;
    }
    if (!*live) return std::nullopt;
    if (auto started = mapping_store_lock_started_at_micros(*text)) {
        const auto actual = (*live)->started_at_micros;
        const auto difference = actual > *started ? actual - *started : *started - actual;
        if (difference > mapping_store_start_tolerance_micros) return std::nullopt;  // the id was reused
    }
    if (!is_node_executable_name(lossy_file_name((*live)->executable))) return std::nullopt;
    return Declined{fmt::format("Host Runtime PID {} already owns the Mapping Store", *pid)};
}

// The directory and its record appear in separate steps, so a missing record may just not be
// written yet.
std::optional<StoredOwner> Admission::wait_for_record() {
    const auto deadline = Clock::now() + timings_.record_wait;
    for (;;) {
        if (auto stored = read_stored_owner(owner_dir_)) return stored;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(timings_.poll);
    }
}

Result<LocalRuntimeAdmission> Admission::run() {
    auto self = processes_.current();
    if (caller_ == DesktopCaller::External) {
        // The mapping-store check needs this process's id; a failed snapshot is reported in step 4.
        if (self) self_ = *self;
        Result<void> error;
        if (auto declined = mapping_store_check(error)) return LocalRuntimeAdmission{std::move(*declined)};
        if (!error) return std::unexpected(error.error());
    }

    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    // Held through the retries below and moved into claim, so the checks, the takeover and the new
    // record stay under one lock.
    auto lock = OwnerMutationLock::acquire(data_dir_);
    if (!lock) return std::unexpected(lock.error());

    if (!self) return fail(self.error());
    self_ = *self;
    if (self_.parent_pid == 0) return fail("velloro Shim parent process identity is unavailable");

    for (;;) {
        // mkdir tests and creates in a single call. A pass that clears an old owner returns here
        // instead of assuming that the directory is now free.
        if (::mkdir(owner_dir_.c_str(), 0777) == 0) return claim(std::move(*lock));
        if (errno != EEXIST) return std::unexpected(Error::last_os_error());

        auto stored = wait_for_record();
        Result<Pass> pass = Pass::Retry;
        if (!stored) {
            std::filesystem::remove_all(owner_dir_, ec);
            if (ec) return std::unexpected(Error::from_errno(ec.value()));
        } else if (auto* v1 = std::get_if<VersionOneOwner>(&*stored)) {
            // The record names this process itself and no child, so there is nobody to stop and no
            // child id to wait for.
            if (!v1->child_process_id && v1->process_id == self_.pid) {
                auto removed = remove_stored_owner_if_matches(owner_dir_, *stored);
                if (!removed) return std::unexpected(removed.error());
            } else {
                pass = handle_version_one(*v1);
            }
        } else {
            pass = handle_current(std::get<OwnerRecord>(*stored));
        }
        if (!pass) return std::unexpected(pass.error());
    }
}

// Clears a current-format record out of the way: it ends a child left by a dead shim, or stops a
// live shim unless another Desktop holds it. Success asks for a retry and does not claim.
Result<Pass> Admission::handle_current(const OwnerRecord& r) {
    if (r.process_id == self_.pid) return fail("current velloro Shim already owns the local Host Runtime");
    auto owner = processes_.shim(r.process_id, r.process_started_at_micros);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) {
        // The child can outlive its shim, so it is ended and awaited before the record, which
        // holds the ids needed to find it, is removed.
        if (auto t = terminate_recorded_child(r, processes_); !t) return std::unexpected(t.error());
        auto gone = wait_for_owner_exit(r, processes_, timings_.orphan_exit, timings_.poll);
        if (!gone) return std::unexpected(gone.error());
        if (!*gone)
            return fail(fmt::format("orphaned local Host Runtime child did not exit (former Shim PID {}, child PID {})",
                                    r.process_id, optional_pid(r.child_process_id)));
    } else if (!executable_file_name_matches((*owner)->executable, processes_.shim_executable)) {
        // The id now belongs to another program: nothing to stop.
    } else {
        // Process 1 as parent marks an orphaned shim. If this shim's parent is 700, a recorded 700
        // or 1 allows takeover, while 500 is refused as long as process 500 exists.
        const auto desktop = r.desktop_process_id;
        if (desktop != 1 && desktop != self_.parent_pid && processes_.exists(desktop))
            return std::unexpected(Error::other_desktop_owns_runtime(
                fmt::format("another Codex Desktop process owns the local Host Runtime (Shim PID {}, Desktop PID {})",
                            r.process_id, desktop)));
        if (auto stopped = stop_owner(r, processes_, timings_); !stopped) return std::unexpected(stopped.error());
    }
    if (auto removed = remove_owner_if_matches(owner_dir_, r); !removed) return std::unexpected(removed.error());
    return Pass::Retry;
}

// A version-one record has no start times, so its ids alone do not prove whom they name. They are
// checked against live processes, and the result is upgraded and passed to handle_current. The
// copy `v` is replaced once the child id appears.
Result<Pass> Admission::handle_version_one(VersionOneOwner v) {
    const std::uint32_t p = v.process_id;
    const std::uint32_t dv = v.desktop_process_id;
    auto unsafe_parent = [&] {
        return fail(fmt::format(
            "live version-one local Host Runtime owner PID {} no longer belongs to its recorded Desktop PID {}; refusing "
            "unsafe takeover",
            p, dv));
    };
    // Drops the record without stopping anything, and therefore fails while the recorded child is
    // alive.
    auto discard = [&](std::optional<std::uint32_t> child) -> Result<Pass> {
        if (auto e = ensure_no_live_version_one_child(child, processes_); !e) return std::unexpected(e.error());
        if (auto r = remove_stored_owner_if_matches(owner_dir_, v); !r) return std::unexpected(r.error());
        return Pass::Retry;
    };

    auto looked = processes_.shim(p, std::nullopt);
    if (!looked) return std::unexpected(looked.error());
    if (!*looked || !processes_.is_shim(**looked)) return discard(v.child_process_id);
    ProcessSnapshot owner = **looked;
    // With a recorded Desktop of 400, parents 400 and 1 (orphaned) pass. A parent of 650 suggests
    // a reused id, so nothing is stopped.
    if (owner.parent_pid != 1 && owner.parent_pid != dv) return unsafe_parent();

    if (!v.child_process_id) {
        const auto deadline = Clock::now() + timings_.version_one_publish;
        for (;;) {
            // The record is read again on each round because its owner may publish the child id,
            // be replaced or vanish. A different owner or Desktop restarts the pass.
            auto stored = read_stored_owner(owner_dir_);
            const auto* now_v1 = stored ? std::get_if<VersionOneOwner>(&*stored) : nullptr;
            if (!now_v1 || now_v1->process_id != p || now_v1->desktop_process_id != dv) {
                if (auto r = remove_stored_owner_if_matches(owner_dir_, v); !r) return std::unexpected(r.error());
                return Pass::Retry;
            }
            auto again = processes_.shim(p, owner.started_at_micros);
            if (!again) return std::unexpected(again.error());
            if (!*again || !processes_.is_shim(**again)) return discard(now_v1->child_process_id);
            if ((*again)->parent_pid != 1 && (*again)->parent_pid != dv) return unsafe_parent();
            if (now_v1->child_process_id) {
                v = *now_v1;
                owner = **again;
                break;
            }
            if (Clock::now() >= deadline)
                return fail(fmt::format(
                    "live version-one local Host Runtime owner PID {} did not publish its child process identity; "
                    "refusing unsafe takeover",
                    p));
            std::this_thread::sleep_for(timings_.poll);
        }
    }

    const std::uint32_t c = *v.child_process_id;
    auto child = processes_.child(c, std::nullopt);
    if (!child) return std::unexpected(child.error());
    // A child under another parent may be an unrelated process with a reused id, so it is not
    // signalled. An absent child is simply left out of the upgraded record.
    if (*child && (*child)->parent_pid != p)
        return fail(fmt::format(
            "live version-one local Host Runtime child PID {} no longer belongs to Shim PID {}; refusing unsafe takeover",
            c, p));

    // Takes the live parent, not the recorded Desktop: if Desktop 400 has died, the parent is 1
    // and handle_current allows the takeover without asking about 400.
    OwnerRecord upgraded{p, owner.started_at_micros, owner.parent_pid, std::nullopt, std::nullopt};
    if (*child) {
        upgraded.child_process_id = c;
        upgraded.child_process_started_at_micros = (*child)->started_at_micros;
    }
    // The lookups took time, so the record is compared once more; overwriting a changed one would
    // hide its new owner.
    auto stored = read_stored_owner(owner_dir_);
    if (!stored || !(*stored == StoredOwner{v})) {
        if (auto r = remove_stored_owner_if_matches(owner_dir_, v); !r) return std::unexpected(r.error());
        return Pass::Retry;
    }
    if (auto written = write_owner_record(owner_dir_, upgraded); !written) {
        // ENOENT means that the directory vanished after the read, so the pass starts over instead
        // of failing.
        if (written.error().os_error() != ENOENT) return std::unexpected(written.error());
        if (auto r = remove_stored_owner_if_matches(owner_dir_, v); !r) return std::unexpected(r.error());
        return Pass::Retry;
    }
    return handle_current(upgraded);
}

// Publishes this shim as owner, then retires a legacy runtime. Both failure paths clean up by hand
// while the lock is still held, so the lease's own removal is switched off and the lock is
// released last.
Result<LocalRuntimeAdmission> Admission::claim(OwnerMutationLock lock) {
    OwnerRecord record{self_.pid, self_.started_at_micros, self_.parent_pid, std::nullopt, std::nullopt};
    LocalRuntimeLease lease(record, data_dir_, std::move(lock), processes_);
    if (auto written = lease.write_record(); !written) {
        lease.set_remove_on_drop(false);
        std::error_code ec;
        std::filesystem::remove_all(owner_dir_, ec);
        lease.release_lock();
        return std::unexpected(written.error());
    }
    // A runtime without an owner record can still hold the Mapping Store, so winning the directory
    // is not enough.
    if (auto retired = retire_legacy_mapping_store_owner(data_dir_, self_.parent_pid, processes_, timings_); !retired) {
        (void)remove_owner_if_matches(owner_dir_, record);
        lease.set_remove_on_drop(false);
        lease.release_lock();
        return std::unexpected(retired.error());
    }
    return LocalRuntimeAdmission{std::move(lease)};
}

}  // namespace


Result<LocalRuntimeAdmission> admit_local_runtime_with(const std::filesystem::path& data_dir, DesktopCaller caller,
                                                       const LeaseProcesses& processes,
                                                       const AdmissionTimings& timings) {
    Admission admission(data_dir, caller, processes, timings);
    auto result = admission.run();
    // For an external caller, another Desktop's ownership is a normal answer and becomes a
    // Declined with the same text; other callers get the error.
    if (!result && caller == DesktopCaller::External && result.error().is_other_desktop())
        return LocalRuntimeAdmission{Declined{result.error().display()}};
    return result;
}

// True once the shim and the recorded child are both gone; a child counts just if its id and start
// time are both recorded. The first look precedes the deadline test, so a limit of 0 still gives a
// real answer. False means that time ran out.
Result<bool> wait_for_owner_exit(const OwnerRecord& record, const LeaseProcesses& processes,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto owner = processes.shim(record.process_id, record.process_started_at_micros);
        if (!owner) return std::unexpected(owner.error());
        bool gone = !*owner;
        if (record.child_process_id && record.child_process_started_at_micros) {
            auto child = processes.child(*record.child_process_id, record.child_process_started_at_micros);
            if (!child) return std::unexpected(child.error());
            gone = gone && !*child;
        }
        if (gone) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

// A child that is gone or not fully recorded counts as success. Termination targets the process
// group, so helpers that the child started in that group are reached too.
Result<void> terminate_recorded_child(const OwnerRecord& record, const LeaseProcesses& processes) {
    if (!record.child_process_id || !record.child_process_started_at_micros) return {};
    auto child = processes.child(*record.child_process_id, record.child_process_started_at_micros);
    if (!child) return std::unexpected(child.error());
    if (!*child) return {};
    if (auto t = processes.terminate_group(**child, true); !t) return fail(t.error());
    return {};
}

// Asks the shim to end first, which gives it time to stop its own child, and turns to force after
// owner_exit_after_term. Processes are looked up again before force is used, since they may have
// exited during the wait.
Result<void> stop_owner(const OwnerRecord& record, const LeaseProcesses& processes, const AdmissionTimings& timings) {
    auto owner = processes.shim(record.process_id, record.process_started_at_micros);
    if (!owner) return std::unexpected(owner.error());
    if (*owner)
        if (auto t = processes.terminate(**owner, false); !t) return fail(t.error());
    auto gone = wait_for_owner_exit(record, processes, timings.owner_exit_after_term, timings.poll);
    if (!gone) return std::unexpected(gone.error());
    if (*gone) return {};
    if (auto t = terminate_recorded_child(record, processes); !t) return t;
    owner = processes.shim(record.process_id, record.process_started_at_micros);
    if (!owner) return std::unexpected(owner.error());
    if (*owner)
        if (auto t = processes.terminate(**owner, true); !t) return fail(t.error());
    gone = wait_for_owner_exit(record, processes, timings.owner_exit_after_kill, timings.poll);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone)
        return fail(fmt::format("previous local Host Runtime did not exit (Shim PID {}, child PID {})", record.process_id,
                                optional_pid(record.child_process_id)));
    return {};
}

// Without a verified shim as parent, a live process under this id cannot be confirmed as the
// runtime, so it is reported rather than stopped.
Result<void> ensure_no_live_version_one_child(std::optional<std::uint32_t> child, const LeaseProcesses& processes) {
    if (!child) return {};
    auto live = processes.child(*child, std::nullopt);
    if (!live) return std::unexpected(live.error());
    if (*live)
        return fail(fmt::format(
            "version-one local Host Runtime child PID {} remains live without a verified Shim process instance; refusing "
            "unsafe takeover",
            *child));
    return {};
}

// Climbs from the lock's process id to the runtime, its parent shim and that shim's parent, the
// Desktop. A broken link, such as a runtime whose parent is not a shim, means success with nothing
// stopped.
Result<void> retire_legacy_mapping_store_owner(const std::filesystem::path& data_dir, std::uint32_t desktop_process_id,
                                               const LeaseProcesses& processes, const AdmissionTimings& timings) {
    auto text = read_mapping_store_lock(data_dir);
    if (!text) return {};
    auto pid = mapping_store_lock_process_id(*text);
    if (!pid) return {};
    auto runtime = processes.mapping_store(*pid);
    if (!runtime) return std::unexpected(runtime.error());
    if (!*runtime || !is_node_executable_name(lossy_file_name((*runtime)->executable))) return {};
    auto owner = processes.shim((*runtime)->parent_pid, std::nullopt);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner || !executable_file_name_matches((*owner)->executable, processes.shim_executable)) return {};
    const auto desktop = (*owner)->parent_pid;
    if (desktop != 1 && desktop != desktop_process_id && processes.exists(desktop))
        return std::unexpected(Error::other_desktop_owns_runtime(fmt::format(
            "another Codex Desktop process owns the legacy local Host Runtime (Shim PID {}, Desktop PID {})",
            (*owner)->pid, desktop)));
    std::fprintf(stderr, "velloro shim: retiring legacy local Host Runtime owned by Shim PID %u\n", (*owner)->pid);
    // Built from live snapshots and not written to disk, this record lets stop_owner treat the
    // legacy runtime like a recorded one.
    const OwnerRecord legacy{(*owner)->pid, (*owner)->started_at_micros, desktop, (*runtime)->pid,
                             (*runtime)->started_at_micros};
    return stop_owner(legacy, processes, timings);
}

}  // namespace velloro::shim
