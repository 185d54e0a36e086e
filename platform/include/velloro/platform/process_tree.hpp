// process_tree.hpp — every process that ever belonged to one root, kept while the same process
// (same id and start time) lives: descendants by parent links and, with a process group, the
// user's processes of that group started at or after the bound. Processes registered as
// independent (see independent_service.hpp) and leading their own group are forgotten, with
// their descendants.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "velloro/platform/error.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::platform {

class ObservedProcessTree {
public:
    // The bound defaults to the root's own start time.
    static ObservedProcessTree new_with_process_group(ProcessSnapshot root, std::optional<std::uint32_t> process_group,
                                                      std::optional<std::uint64_t> minimum_started_at_micros);

    // Refreshes the tree from the process table and returns its live members as seen now, in
    // member order. Fails, leaving the tree as it was, when the root's id was reused or the root
    // changed its executable.
    std::expected<std::vector<ProcessSnapshot>, PlatformError> observe();

    const ProcessSnapshot& root() const noexcept { return root_; }
    const std::vector<ProcessSnapshot>& members() const noexcept { return members_; }
    std::optional<std::uint32_t> process_group() const noexcept { return process_group_; }
    std::uint64_t minimum_started_at_micros() const noexcept { return minimum_started_at_micros_; }

private:
    ObservedProcessTree(ProcessSnapshot root, std::optional<std::uint32_t> group, std::uint64_t minimum);
    ProcessSnapshot root_;
    std::vector<ProcessSnapshot> members_;
    std::optional<std::uint32_t> process_group_;
    std::uint64_t minimum_started_at_micros_;
};

}  // namespace velloro::platform
