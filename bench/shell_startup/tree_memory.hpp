// tree_memory.hpp — the memory of a process and everything below it: PSS summed over the processes, and
// unique memory, every resident page counted once however many processes of the tree map it. PSS moves
// with whatever else on the machine shares a library; unique memory does not.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace shell_startup {

struct TreeMemory {
    double pss_mib = 0;
    std::optional<double> unique_mib;  // absent when page frames cannot be read (they need CAP_SYS_ADMIN)
    std::size_t processes = 0;
};

// `root` and its descendants by parent links.
std::vector<std::uint32_t> process_tree(std::uint32_t root);

TreeMemory tree_memory(const std::vector<std::uint32_t>& pids);

}  // namespace shell_startup
