/*
 * Follows a process tree across repeated observations. Each observe() call lists processes
 * cheaply, widens the set by group and parent links, resolves only those candidates, and merges
 * them into members_. That list carries over between calls, so a process seen once stays tracked
 * after its parent exits and it is reparented. The caller gets the live part, without registered
 * independent services.
 */
#include "velloro/platform/process_tree.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>
#include <unordered_set>

#include "independent_records.hpp"
#include "process_table.hpp"

namespace velloro::platform {
namespace {

using process_table::ProcessIdentity;

const ProcessSnapshot* find_same(const std::vector<ProcessSnapshot>& list, const ProcessSnapshot& s) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return same_reading(c, s); });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

// Fields initialise in declaration order, so root_ has to be declared before members_, which
// copies it.
ObservedProcessTree::ObservedProcessTree(ProcessSnapshot root, std::optional<std::uint32_t> group,
                                         std::uint64_t minimum)
    : root_(std::move(root)), members_{root_}, process_group_(group), minimum_started_at_micros_(minimum) {}

ObservedProcessTree ObservedProcessTree::new_with_process_group(ProcessSnapshot root,
                                                                std::optional<std::uint32_t> process_group,
                                                                std::optional<std::uint64_t> minimum_started_at_micros) {
    // Taken before root is moved from. Without an explicit minimum, group processes older than the
    // root are not picked up through the group.
    std::uint64_t minimum = minimum_started_at_micros.value_or(root.started_at_micros);
    return ObservedProcessTree(std::move(root), process_group, minimum);
}

// Both error returns come before members_ is written, so a failed call keeps the previous
// membership.
std::expected<std::vector<ProcessSnapshot>, PlatformError> ObservedProcessTree::observe() {
    // Only the caller's own processes, unless it is the superuser.
    uid_t euid = ::geteuid();
    auto listed = process_table::identities(euid == 0 ? std::nullopt : std::optional<uid_t>(euid));
    if (!listed) return std::unexpected(std::move(listed.error()));

    auto in_group = [&](std::uint32_t group, std::uint64_t started) {
        return process_group_ && group == *process_group_ && started >= minimum_started_at_micros_;
    };

    // Candidates: members, group processes and everything below them by parent links.
    std::unordered_set<std::uint32_t> known;
    for (const auto& m : members_) known.insert(m.pid);
    known.insert(root_.pid);
    for (const auto& id : *listed)
        if (in_group(id.process_group, id.started_at_micros)) known.insert(id.pid);
    // Repeats until a pass adds nothing, because a child may be listed before its parent. With 10
    // known and the listing 30 (parent 20), 20 (parent 10), the first pass adds 20, the second 30,
    // and the third ends the loop.
    for (bool added = true; added;) {
        added = false;
        for (const auto& id : *listed)
            if (!known.contains(id.pid) && known.contains(id.parent_pid)) {
                known.insert(id.pid);
                added = true;
            }
    }
    // resolve() yields nothing for a process that exited or whose id changed hands since the
    // listing, so candidates can be fewer than known.
    std::vector<ProcessSnapshot> candidates;
    for (const auto& id : *listed)
        if (known.contains(id.pid))
            if (auto s = process_table::resolve(id)) candidates.push_back(std::move(*s));

    auto root_now = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.pid == root_.pid; });
    // The same id with the same start time is the same process, whatever it runs now: a root that
    // execs another program (a "#!/usr/bin/env" script, a wrapper ending in exec) stays the root.
    if (root_now != candidates.end() && !same_reading(*root_now, root_))
        return std::unexpected(
            PlatformError::invalid(fmt::format("PID {} was reused while observing the process tree", root_.pid)));

    // From here on nothing fails.
    std::vector<ProcessSnapshot> retained;
    // The root is kept even after it exits, so its remaining children can still be found through
    // its id. Other members stay only while the same process is still there.
    for (const auto& m : members_) {
        if (m.pid == root_.pid) {
            retained.push_back(root_now != candidates.end() ? *root_now : m);
        } else if (const auto* now = find_same(candidates, m)) {
            retained.push_back(*now);
        }
    }
    std::vector<std::uint32_t> retained_ids;
    for (const auto& m : retained) retained_ids.push_back(m.pid);
    auto descendants = descendant_snapshots(retained_ids, candidates);
    std::unordered_set<std::uint32_t> member_ids(retained_ids.begin(), retained_ids.end());
    auto append = [&](const ProcessSnapshot& s) {
        // A process that is both in the group and a descendant is added once, since insert reports
        // whether the id was new.
        if (member_ids.insert(s.pid).second) retained.push_back(s);
    };
    for (const auto& c : candidates)
        if (in_group(c.process_group, c.started_at_micros)) append(c);
    for (const auto& d : descendants) append(d);
    members_ = std::move(retained);

    // An exited root has no candidate, so it stays in members_ but is left out of the result.
    std::vector<ProcessSnapshot> live;
    for (const auto& m : members_)
        if (const auto* now = find_same(candidates, m)) live.push_back(*now);

    // Registered independent processes that lead their own group leave the tree, with everything below them.
    std::unordered_set<std::uint32_t> excluded;
    // With pid 40 registered, it leaves if its group is 40 but stays if its group is 12. The root
    // never leaves by its own registration.
    for (const auto& r : independent_service::live_registrations()) {
        if (r.pid == root_.pid) continue;
        for (const auto& m : live)
            if (same_reading(m, r) && m.process_group == m.pid)
                excluded.insert(m.pid);
    }
    if (!excluded.empty()) {
        for (bool added = true; added;) {
            added = false;
            for (const auto& m : live)
                if (!excluded.contains(m.pid) && excluded.contains(m.parent_pid)) {
                    excluded.insert(m.pid);
                    added = true;
                }
        }
        auto forget = [&](std::vector<ProcessSnapshot>& list) {
            std::erase_if(list, [&](const auto& s) { return excluded.contains(s.pid); });
        };
        // Dropping them from members_ too keeps them from seeding the next call's search.
        forget(live);
        forget(members_);
    }
    return live;
}

}  // namespace velloro::platform
