// shim_test_support.hpp — temporary directories, files and a scripted process table.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "process_identity.hpp"
#include "temp_files.hpp"

// Shim tests name their folders apart from the other programs' tests.
class TempDir : public velloro::testing::TempDir {
public:
    TempDir() : velloro::testing::TempDir("velloro-shim-test") {}
};
using velloro::testing::read_text;
using velloro::testing::write_text;

// The mode is set by chmod after the write because, unlike a mode given at creation, it is not cut
// down by the umask.
inline std::filesystem::path make_executable(const std::filesystem::path& p, const std::string& text = "x") {
    std::filesystem::create_directories(p.parent_path());
    write_text(p, text);
    ::chmod(p.c_str(), 0755);
    return p;
}

// A process table that a test scripts: processes come and go as the test (or a signal) says.
struct ScriptedProcesses {
    using Snapshot = velloro::platform::ProcessSnapshot;
    std::map<std::uint32_t, Snapshot> table;
    std::vector<std::string> signals;       // "TERM 7", "KILL 7", "GROUP-KILL 9"
    std::set<std::uint32_t> ignores_term;   // stay alive on SIGTERM
    std::set<std::uint32_t> ignores_kill;   // stay alive on everything
    std::uint32_t self = 100;
    std::filesystem::path shim_executable = "/opt/velloro/bin/velloro-shim";

    // Replaces any entry already under this PID, which lets a test script PID reuse: after add(7,
    // 1, exe, 2000) over a start time of 1000, observe(7, 1000) finds nothing.
    void add(std::uint32_t pid, std::uint32_t parent, std::filesystem::path exe, std::uint64_t started = 1000) {
        table[pid] = Snapshot{std::move(exe), started, pid, parent, pid};
    }
    void add_shim(std::uint32_t pid, std::uint32_t parent, std::uint64_t started = 1000) {
        add(pid, parent, shim_executable, started);
    }

    // A stopped shim takes its children down with it.
    void end_tree(std::uint32_t pid) {
        // Erased before the search, so a loop of parents in the table cannot recurse forever.
        table.erase(pid);
        // Collected first because the recursive calls erase from the table being walked, which
        // could invalidate the iterator.
        std::vector<std::uint32_t> children;
        for (const auto& [id, p] : table)
            if (p.parent_pid == pid) children.push_back(id);
        for (auto c : children) end_tree(c);
    }

    // The callbacks capture this, so the object must outlive the result and stay at its address.
    // They see later table changes, but shim_executable is copied here once.
    velloro::shim::LeaseProcesses processes() {
        using velloro::platform::PlatformError;
        velloro::shim::LeaseProcesses p;
        p.shim_executable = shim_executable;
        p.observe = [this](std::uint32_t pid, std::optional<std::uint64_t> started)
            -> std::expected<velloro::shim::ObservedProcess, PlatformError> {
            auto it = table.find(pid);
            if (it == table.end()) return velloro::shim::ObservedProcess{};
            if (started && it->second.started_at_micros != *started) return velloro::shim::ObservedProcess{};
            return velloro::shim::ObservedProcess{it->second};
        };
        p.terminate = [this](const Snapshot& s, bool forced) -> std::expected<void, PlatformError> {
            signals.push_back((forced ? "KILL " : "TERM ") + std::to_string(s.pid));
            // An ignored signal is logged and still reports success, so a caller must look at the
            // process again to learn the outcome. ignores_kill blocks both forms, ignores_term
            // just the unforced one.
            if (ignores_kill.count(s.pid) || (!forced && ignores_term.count(s.pid))) return {};
            end_tree(s.pid);
            return {};
        };
        p.terminate_group = [this](const Snapshot& s, bool forced) -> std::expected<void, PlatformError> {
            signals.push_back((forced ? "GROUP-KILL " : "GROUP-TERM ") + std::to_string(s.pid));
            // Just this entry goes; its children stay in the table, unlike with terminate.
            if (!ignores_kill.count(s.pid)) table.erase(s.pid);
            return {};
        };
        p.exists = [this](std::uint32_t pid) { return table.count(pid) > 0; };
        p.snapshot = [this](std::uint32_t pid) -> std::expected<Snapshot, PlatformError> {
            auto it = table.find(pid);
            // A missing process is an error here, whereas observe reports it as a successful empty
            // result.
            if (it == table.end()) return std::unexpected(PlatformError::not_found("cannot inspect PID"));
            return it->second;
        };
        // at() throws unless the test has added an entry for self, 100 by default.
        p.current = [this]() -> std::expected<Snapshot, PlatformError> { return table.at(self); };
        return p;
    }
};
