// spawn.hpp — the posix_spawn seam under Command.
#pragma once
#include <expected>
#include <string>
#include <vector>
#include <sys/types.h>

#include "velloro/platform/command.hpp"

namespace velloro::platform::linux_spawn {

struct SpawnPlan {
    std::string path;                      // resolved program path
    std::vector<std::string> argv;         // argv[0] included
    std::vector<std::string> environment;  // "NAME=value"
    const std::filesystem::path* directory = nullptr;
    ProcessGroupMode group = ProcessGroupMode::Inherit;
    Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
    std::vector<std::pair<int, int>> fds;  // parent fd -> child fd
};

struct Spawned {
    pid_t pid;
    UniqueFd in, out, err;  // parent ends of the pipes that were asked for
};

std::expected<Spawned, IoError> spawn(const SpawnPlan& plan);

// The program as the child's PATH finds it; a name with "/" is taken as it is.
std::expected<std::string, IoError> resolve_program(const std::string& program,
                                                    const std::vector<std::string>& environment);

}  // namespace velloro::platform::linux_spawn
