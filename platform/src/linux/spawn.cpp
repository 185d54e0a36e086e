/*
 * Starts child processes with posix_spawn. spawn turns a plan into attributes and an ordered list
 * of file actions, which the child performs one after another before it runs the program, so each
 * action sees the descriptors the previous ones left. It uses the plan's path as given;
 * resolve_program is the separate step that searches PATH. Descriptors opened on the way are held
 * in UniqueFd and close on every return, except the parent's pipe ends, which move into the
 * result.
 */
#include "linux/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velloro::platform::linux_spawn {
namespace {

// Frees what posix_spawn's init functions allocate, on every path.
struct Attributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // Set only after the matching init succeeded, because destroying an uninitialised object is
    // undefined.
    bool attr_ok = false, actions_ok = false;
    ~Attributes() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
};

// Directories can carry execute permission too, hence the test for a regular file.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers borrow from strings, which must stay alive and unchanged while they are used. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::expected<std::string, IoError> resolve_program(const std::string& program,
                                                    const std::vector<std::string>& environment) {
    if (program.empty()) return std::unexpected(IoError::from_errno(ENOENT));
    if (program.find('/') != std::string::npos) return program;
    std::string search = "/bin:/usr/bin";  // what execvp assumes without PATH
    // The loop does not stop at a match, so the last PATH entry wins.
    for (const auto& entry : environment)
        if (entry.starts_with("PATH=")) search = entry.substr(5);
    int first_error = ENOENT;
    std::size_t start = 0;
    // The test is <= so that an empty last entry is still visited: "/bin:" yields "/bin" and then
    // "", which stands for the current directory.
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        // Permission denied is kept over a later "not found", so the caller learns that a
        // candidate was there but could not be used.
        if (errno == EACCES) first_error = EACCES;
        start = end + 1;
    }
    return std::unexpected(IoError::from_errno(first_error));
}

std::expected<Spawned, IoError> spawn(const SpawnPlan& plan) {
    Attributes a;
    if (int e = posix_spawnattr_init(&a.attr)) return std::unexpected(IoError::from_errno(e));
    a.attr_ok = true;
    if (int e = posix_spawn_file_actions_init(&a.actions)) return std::unexpected(IoError::from_errno(e));
    a.actions_ok = true;

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.group == ProcessGroupMode::NewGroup) flags |= POSIX_SPAWN_SETPGROUP;
    if (plan.group == ProcessGroupMode::NewSession) flags |= POSIX_SPAWN_SETSID;
    sigset_t empty, all;
    sigemptyset(&empty);
    // sigfillset leaves out glibc's two internal signals, which posix_spawn would then set to
    // SIG_IGN in a child of a threaded parent; every bit set resets those as well.
    std::memset(&all, 0xff, sizeof all);
    posix_spawnattr_setsigmask(&a.attr, &empty);
    posix_spawnattr_setsigdefault(&a.attr, &all);
    // Group 0 makes the child the leader of a group numbered by its own pid. It has an effect only
    // when POSIX_SPAWN_SETPGROUP is among the flags.
    posix_spawnattr_setpgroup(&a.attr, 0);
    posix_spawnattr_setflags(&a.attr, flags);

    // Parent ends stay with the caller, child ends are closed here after the spawn; both are O_CLOEXEC.
    UniqueFd child_ends[3], parent_ends[3], null_fd;
    const Stdio modes[3] = {plan.in, plan.out, plan.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Piped) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
            UniqueFd read_end(p[0]), write_end(p[1]);
            // Stdin runs the other way from the two outputs: the child reads and the parent
            // writes.
            child_ends[i] = std::move(i == 0 ? read_end : write_end);
            parent_ends[i] = std::move(i == 0 ? write_end : read_end);
        } else if (modes[i] == Stdio::Null) {
            if (!null_fd) {
                null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!null_fd) return std::unexpected(IoError::last_os_error());
            }
            continue;
        }
    }
    for (int i = 0; i < 3; ++i) {
        // An inherited stream gets -1 and no action, so the child keeps the parent's descriptor.
        // For the others, dup2 makes a duplicate without close-on-exec, which is what survives
        // into the program.
        int source = modes[i] == Stdio::Piped ? child_ends[i].get() : modes[i] == Stdio::Null ? null_fd.get() : -1;
        if (source >= 0) posix_spawn_file_actions_adddup2(&a.actions, source, i);
    }

    // Passed fds go through private copies above every number in play, so one target cannot
    // overwrite another's source before it was duplicated.
    int highest = 2;
    // For the swap 5 to 6 and 6 to 5, highest is 6 and the copies land at 7 or above. Duplicating
    // 5 onto 6 directly would destroy the source of the second pair.
    for (auto [from, to] : plan.fds) highest = std::max({highest, from, to});
    std::vector<UniqueFd> copies;
    for (auto [from, to] : plan.fds) {
        int copy = ::fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
        if (copy < 0) return std::unexpected(IoError::last_os_error());
        copies.emplace_back(copy);
        posix_spawn_file_actions_adddup2(&a.actions, copy, to);
    }
    // Everything else closes, even descriptors someone opened without O_CLOEXEC.
    int max_target = 2;
    for (auto [from, to] : plan.fds) max_target = std::max(max_target, to);
    // With 5 as the only target, 3 and 4 are closed one by one and closefrom starts at 6. These
    // actions follow every dup2, as they also close the private copies.
    for (int fd = 3; fd <= max_target; ++fd)
        if (std::none_of(plan.fds.begin(), plan.fds.end(), [fd](auto p) { return p.second == fd; }))
            posix_spawn_file_actions_addclose(&a.actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&a.actions, max_target + 1);
    if (plan.directory) posix_spawn_file_actions_addchdir_np(&a.actions, plan.directory->c_str());

    auto argv = pointers(plan.argv);
    auto envp = pointers(plan.environment);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (int e = ::posix_spawn(&pid, plan.path.c_str(), &a.actions, &a.attr, argv.data(), envp.data()))
        return std::unexpected(IoError::from_errno(e));
    // The child's pipe ends close in the parent on return. If it kept a write end, reading the
    // child's output would never reach end of file.
    return Spawned{pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2])};
}

}  // namespace velloro::platform::linux_spawn
