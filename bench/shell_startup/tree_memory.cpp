/*
 * Measures a group of processes through Linux's /proc, with process_tree choosing the pids and
 * tree_memory reading them. For each pid, smaps gives the PSS and the address ranges worth looking
 * at, and pagemap then gives the page frame behind each page of those ranges. Frames of all the
 * processes go into one list that is sorted and stripped of duplicates at the end, which is how a
 * shared page comes to count once.
 */
#include "tree_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <velloro/platform/process.hpp>
#include <velloro/platform/unique_fd.hpp>

namespace shell_startup {
namespace {

namespace vp = velloro::platform;

// Layout of a 64-bit pagemap entry: bit 63 marks a page in RAM, bit 62 one in swap, and bits 0 to
// 54 hold the frame number or the swap location.
constexpr std::uint64_t present_bit = 1ULL << 63;
constexpr std::uint64_t swapped_bit = 1ULL << 62;
constexpr std::uint64_t pfn_mask = (1ULL << 55) - 1;

struct Range {
    std::uint64_t begin = 0, end = 0;
};

// The mappings that have resident pages, from smaps ("Rss: 0 kB" ones are skipped: WebKit reserves
// many gigabytes it never touches).
std::vector<Range> resident_ranges(std::uint32_t pid, long* pss_kib) {
    std::vector<Range> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    // Kept across lines, because a mapping's address line comes before its Rss line.
    Range current;
    for (std::string line; std::getline(in, line);) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        // An address line such as "7f00-7f10 rw-p" has nothing but hex digits before its dash; a
        // field line such as "Rss:" fails at its first letter.
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            current.begin = std::strtoull(line.substr(0, dash).c_str(), nullptr, 16);
            current.end = std::strtoull(line.substr(dash + 1, space - dash - 1).c_str(), nullptr, 16);
        } else if (line.rfind("Rss:", 0) == 0) {
            if (std::strtol(line.c_str() + 4, nullptr, 10) > 0) out.push_back(current);
        } else if (line.rfind("Pss:", 0) == 0) {
            *pss_kib += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return out;
}

}  // namespace

// Breadth-first: the list grows while the loop walks it, so grandchildren are found through
// children. The search for known pids prevents duplicates and endless loops. If the snapshot
// fails, the root alone is returned.
std::vector<std::uint32_t> process_tree(std::uint32_t root) {
    std::vector<std::uint32_t> members{root};
    auto all = vp::process_snapshots();
    if (!all) return members;
    for (std::size_t i = 0; i < members.size(); ++i)
        for (const auto& s : *all)
            if (s.parent_pid == members[i] && s.pid != members[i] &&
                std::find(members.begin(), members.end(), s.pid) == members.end())
                members.push_back(s.pid);
    return members;
}

TreeMemory tree_memory(const std::vector<std::uint32_t>& pids) {
    TreeMemory memory;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::uint64_t> frames;  // swapped pages carry the swapped bit, so they never equal a frame
    bool frames_visible = false;
    long pss_kib = 0;
    for (auto pid : pids) {
        // PSS is added before pagemap is opened, so a process whose pagemap cannot be opened still
        // adds to the PSS but not to the process count.
        const auto ranges = resident_ranges(pid, &pss_kib);
        vp::UniqueFd pagemap(::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
        if (!pagemap) continue;
        ++memory.processes;
        std::vector<std::uint64_t> entries(65536);
        for (const auto& r : ranges) {
            for (std::uint64_t at = r.begin; at < r.end;) {
                const std::uint64_t count = std::min<std::uint64_t>((r.end - at) / page, entries.size());
                // One 8-byte entry per page: with 4 KiB pages, address 0x400000 is page 1024, at
                // offset 8192.
                const auto got = ::pread(pagemap.get(), entries.data(), count * 8, static_cast<off_t>(at / page * 8));
                if (got <= 0) break;
                for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
                    const std::uint64_t e = entries[i];
                    if (e & present_bit) {
                        frames_visible = frames_visible || (e & pfn_mask) != 0;
                        frames.push_back(e & pfn_mask);
                    } else if (e & swapped_bit) {
                        frames.push_back(swapped_bit | (e & pfn_mask));
                    }
                }
                // Advances by the entries actually received, so a short read resumes where it
                // stopped.
                at += static_cast<std::uint64_t>(got) / 8 * page;
            }
        }
    }
    memory.pss_mib = static_cast<double>(pss_kib) / 1024.0;
    // Without the privilege the kernel reports each frame as 0, and all resident pages would
    // collapse into one.
    if (frames_visible) {
        std::sort(frames.begin(), frames.end());
        const auto unique = static_cast<std::size_t>(std::unique(frames.begin(), frames.end()) - frames.begin());
        memory.unique_mib = static_cast<double>(unique * page) / (1024.0 * 1024.0);
    }
    return memory;
}

}  // namespace shell_startup
