// command.hpp — a child process described before it starts, started with posix_spawn.
//
// Nothing runs between fork and exec: the child gets an empty signal mask, default signal
// dispositions, only the descriptors named here, and its group or session from spawn flags.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform {

// How a child ended. Displays as "exit status: N" or "signal: N (SIGNAME)".
class ExitStatus {
public:
    static ExitStatus from_wait_status(int status) noexcept { return ExitStatus(status); }
    bool success() const noexcept;
    std::optional<int> code() const noexcept;    // exit code when it exited normally
    std::optional<int> signal() const noexcept;  // terminating signal
    int raw() const noexcept { return status_; }
    std::string display() const;
    bool operator==(const ExitStatus&) const = default;

private:
    explicit ExitStatus(int status) : status_(status) {}
    int status_;
};

enum class Stdio { Inherit, Null, Piped };
enum class ProcessGroupMode { Inherit, NewGroup, NewSession };

class Child;

class Command {
public:
    explicit Command(std::string program);

    Command& arg(std::string a);
    Command& args(const std::vector<std::string>& a);
    // Environment changes apply in call order to the inherited (or cleared) environment:
    // a later set wins, a removal also takes back earlier sets.
    Command& env(std::string name, std::string value);  // set (ordered: later sets win, order kept)
    Command& env_remove(std::string name);
    Command& env_remove_prefix(std::string prefix);     // every variable whose name begins with it
    Command& env_clear();
    Command& current_dir(std::filesystem::path dir);
    Command& stdin_mode(Stdio s);
    Command& stdout_mode(Stdio s);
    Command& stderr_mode(Stdio s);
    Command& process_group(ProcessGroupMode m);
    // Passes `fd` to the child as `child_fd`; every other descriptor stays closed in the child.
    Command& pass_fd(int fd, int child_fd);

    const std::string& program() const noexcept { return program_; }
    const std::vector<std::string>& arguments() const noexcept { return args_; }  // without argv[0]
    const std::optional<std::filesystem::path>& directory() const noexcept { return dir_; }
    ProcessGroupMode group_mode() const noexcept { return group_; }
    // The environment the child will get, "NAME=value" in order.
    std::vector<std::string> resolved_environment() const;
    // The variables set explicitly (removals applied, nothing inherited), sorted by name bytes.
    std::vector<std::pair<std::string, std::string>> explicit_environment() const;

    // Starts the child. A program without "/" is looked up on the child's PATH.
    std::expected<Child, PlatformError> spawn() const;
    // Starts it, reads stdout and stderr together (neither pipe can block the other) and waits.
    struct Output;
    std::expected<Output, PlatformError> output() const;

private:
    std::string program_;
    std::vector<std::string> args_;
    bool clear_env_ = false;
    enum class EnvOp { Set, Remove, RemovePrefix };
    struct EnvChange {
        EnvOp op;
        std::string name;  // the prefix for RemovePrefix
        std::string value;
    };
    std::vector<EnvChange> env_ops_;
    std::optional<std::filesystem::path> dir_;
    Stdio in_ = Stdio::Inherit, out_ = Stdio::Inherit, err_ = Stdio::Inherit;
    ProcessGroupMode group_ = ProcessGroupMode::Inherit;
    std::vector<std::pair<int, int>> fds_;
};

struct Command::Output {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// A started child. Waiting caches the status, so a second wait (or a wait after another
// reaper) answers the same. Destroying it closes the pipes; it neither waits nor kills.
class Child {
public:
    Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err) noexcept;
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;

    pid_t id() const noexcept { return pid_; }
    UniqueFd& stdin_pipe() noexcept { return in_; }
    UniqueFd& stdout_pipe() noexcept { return out_; }
    UniqueFd& stderr_pipe() noexcept { return err_; }

    std::expected<ExitStatus, IoError> wait();
    std::expected<std::optional<ExitStatus>, IoError> try_wait();
    // Waits up to `limit`; nothing when it still runs then.
    std::expected<std::optional<ExitStatus>, IoError> wait_for(std::chrono::milliseconds limit);
    // SIGKILL to this child alone, unless it was already reaped.
    std::expected<void, IoError> kill();

private:
    pid_t pid_;
    UniqueFd in_, out_, err_;
    std::optional<ExitStatus> status_;
};

}  // namespace velloro::platform
