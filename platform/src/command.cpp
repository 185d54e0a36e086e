/*
 * Builds child processes from a recorded description, starts them, collects their output and reaps
 * them. A Command gathers arguments, environment changes and stream modes; nothing runs until
 * spawn turns them into a plan for the Linux layer and wraps the result in a Child. A Child
 * remembers its wait status once it has been reaped, and its wait and kill methods consult that
 * first, because a process id must not be used after reaping. ExitStatus decodes the raw wait
 * status.
 */
#include "velloro/platform/command.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linux/spawn.hpp"
#include "linux/wait.hpp"
#include "velloro/platform/fd_io.hpp"

extern char** environ;

namespace velloro::platform {

bool ExitStatus::success() const noexcept { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

// Empty when the child was ended by a signal, so a caller must not read a missing code as zero.
std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(status_)) return WTERMSIG(status_);
    return std::nullopt;
}

// A raw status of 768 (3 shifted left by 8) reads "exit status: 3", and a raw status of 9 reads
// "signal: 9 (SIGKILL)". The number stands alone when the C library has no abbreviation for the
// signal.
std::string ExitStatus::display() const {
    if (auto c = code()) return fmt::format("exit status: {}", *c);
    if (auto s = signal()) {
        if (const char* name = ::sigabbrev_np(*s)) return fmt::format("signal: {} (SIG{})", *s, name);
        return fmt::format("signal: {}", *s);
    }
    return fmt::format("unrecognized wait status: {} {:#x}", status_, status_);
}

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
}

Command& Command::args(const std::vector<std::string>& a) {
    args_.insert(args_.end(), a.begin(), a.end());
    return *this;
}

// Environment changes are kept as an ordered list and replayed at spawn, so a later change wins
// over an earlier one for the same name.
Command& Command::env(std::string name, std::string value) {
    env_ops_.push_back({EnvOp::Set, std::move(name), std::move(value)});
    return *this;
}

Command& Command::env_remove(std::string name) {
    env_ops_.push_back({EnvOp::Remove, std::move(name), {}});
    return *this;
}

Command& Command::env_remove_prefix(std::string prefix) {
    env_ops_.push_back({EnvOp::RemovePrefix, std::move(prefix), {}});
    return *this;
}

// Drops the inherited environment and the changes recorded so far; changes made afterwards still
// apply. Setting A, clearing, then setting B leaves B alone.
Command& Command::env_clear() {
    clear_env_ = true;
    env_ops_.clear();
    return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
    dir_ = std::move(dir);
    return *this;
}

Command& Command::stdin_mode(Stdio s) {
    in_ = s;
    return *this;
}

Command& Command::stdout_mode(Stdio s) {
    out_ = s;
    return *this;
}

Command& Command::stderr_mode(Stdio s) {
    err_ = s;
    return *this;
}

Command& Command::process_group(ProcessGroupMode m) {
    group_ = m;
    return *this;
}

// Stores just the two numbers and takes no ownership, so the caller must keep fd open until spawn
// has run.
Command& Command::pass_fd(int fd, int child_fd) {
    fds_.emplace_back(fd, child_fd);
    return *this;
}

// Starts from this process's environment unless it was cleared, replays the recorded changes in
// order, and returns NAME=value strings. Setting A_X and then removing prefix A_ leaves no A_X; in
// the opposite order it stays.
std::vector<std::string> Command::resolved_environment() const {
    std::vector<std::pair<std::string, std::string>> vars;
    if (!clear_env_)
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            // Entries with no '=' or with an empty name are left out. The split is at the first
            // '=', so "A=b=c" gives the name A and the value "b=c".
            if (eq == std::string_view::npos || eq == 0) continue;
            vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    for (const auto& change : env_ops_) {
        switch (change.op) {
            case EnvOp::Set: {
                auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == change.name; });
                if (it != vars.end()) it->second = change.value;
                else vars.emplace_back(change.name, change.value);
                break;
            }
            case EnvOp::Remove:
                std::erase_if(vars, [&](const auto& v) { return v.first == change.name; });
                break;
            case EnvOp::RemovePrefix:
                std::erase_if(vars, [&](const auto& v) { return v.first.starts_with(change.name); });
                break;
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// Reports the variables this Command sets and that survive its later removals, sorted by name.
// Inherited variables, the removals themselves and a clear are not visible in the result.
std::vector<std::pair<std::string, std::string>> Command::explicit_environment() const {
    std::map<std::string, std::string> vars;
    for (const auto& change : env_ops_) {
        switch (change.op) {
            case EnvOp::Set: vars[change.name] = change.value; break;
            case EnvOp::Remove: vars.erase(change.name); break;
            case EnvOp::RemovePrefix:
                std::erase_if(vars, [&](const auto& v) { return v.first.starts_with(change.name); });
                break;
        }
    }
    return {vars.begin(), vars.end()};
}

std::expected<Child, PlatformError> Command::spawn() const {
    linux_spawn::SpawnPlan plan;
    plan.environment = resolved_environment();
    // The program is looked up with the child's environment, after the recorded changes, and not
    // with this process's own.
    auto path = linux_spawn::resolve_program(program_, plan.environment);
    if (!path) return std::unexpected(PlatformError::io(std::move(path.error())));
    plan.path = std::move(*path);
    plan.argv.reserve(args_.size() + 1);
    // The child sees the program name as the caller wrote it in argv[0], while plan.path holds the
    // resolved file that is executed.
    plan.argv.push_back(program_);
    plan.argv.insert(plan.argv.end(), args_.begin(), args_.end());
    // Borrowed from this Command, which outlives the plan.
    plan.directory = dir_ ? &*dir_ : nullptr;
    plan.group = group_;
    plan.in = in_;
    plan.out = out_;
    plan.err = err_;
    plan.fds = fds_;
    auto started = linux_spawn::spawn(plan);
    if (!started) return std::unexpected(PlatformError::io(std::move(started.error())));
    return Child(started->pid, std::move(started->in), std::move(started->out), std::move(started->err));
}

// Runs the command to its end and collects both streams. It works on a copy, so the stream modes
// of the original stay as they were; a mode other than Inherit is kept, and a stream that is not
// piped comes back empty.
std::expected<Command::Output, PlatformError> Command::output() const {
    // Captures both streams; a standard input left at its default reads from the null device.
    Command c = *this;
    if (c.in_ == Stdio::Inherit) c.in_ = Stdio::Null;
    if (c.out_ == Stdio::Inherit) c.out_ = Stdio::Piped;
    if (c.err_ == Stdio::Inherit) c.err_ = Stdio::Piped;
    auto child = c.spawn();
    if (!child) return std::unexpected(std::move(child.error()));
    child->stdin_pipe().reset();  // the child reads end of file

    // The zero status is a placeholder until the child is reaped below.
    Output result{ExitStatus::from_wait_status(0), {}, {}};
    struct Stream {
        UniqueFd* fd;
        std::string* sink;
    } streams[2] = {{&child->stdout_pipe(), &result.stdout_bytes}, {&child->stderr_pipe(), &result.stderr_bytes}};
    char buffer[65536];
    std::optional<IoError> failure;
    // Both pipes are polled together, since reading one to its end first could leave the child
    // blocked on the other once that pipe is full. The loop ends when both streams are closed, not
    // when the child exits, so a grandchild still holding a write end keeps it waiting.
    for (;;) {
        pollfd fds[2];
        Stream* which[2];
        nfds_t n = 0;
        for (auto& s : streams)
            if (*s.fd) {
                fds[n] = {s.fd->get(), POLLIN, 0};
                which[n++] = &s;
            }
        if (n == 0) break;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            failure = IoError::last_os_error();
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Hang-up and error events also lead to a read, which first delivers data still in the
            // pipe. A read that returns nothing or fails closes that stream and takes it out of
            // the next poll.
            if (!fds[i].revents) continue;
            auto got = fd_io::read_some(fds[i].fd, buffer, sizeof buffer);
            if (got && *got > 0) which[i]->sink->append(buffer, *got);
            else which[i]->fd->reset();
        }
    }
    // The child is killed and then reaped before the error is returned, so neither a running
    // process nor a zombie is left behind.
    if (failure) {
        (void)child->kill();
        (void)child->wait();
        return std::unexpected(PlatformError::io(std::move(*failure)));
    }
    // Waiting comes after the pipes are drained; the other way round, a child writing more than a
    // pipe holds would never exit.
    auto status = child->wait();
    if (!status) return std::unexpected(PlatformError::io(std::move(status.error())));
    result.status = *status;
    return result;
}

Child::Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err) noexcept
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

// Blocks until the child ends, then answers from the stored status on later calls. It does not
// read the output pipes, so a caller that piped them must drain them first.
std::expected<ExitStatus, IoError> Child::wait() {
    if (status_) return *status_;
    in_.reset();  // a child waiting for input must see its end
    auto s = linux_wait::wait_blocking(pid_);
    if (!s) return std::unexpected(std::move(s.error()));
    status_ = ExitStatus::from_wait_status(*s);
    return *status_;
}

// An empty optional means the child is still running. Unlike wait, this leaves the standard input
// pipe open.
std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
    if (status_) return status_;
    auto s = linux_wait::wait_nonblocking(pid_);
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s) status_ = ExitStatus::from_wait_status(**s);
    return status_;
}

// Returns an empty optional when no status was obtained within the limit. The child then keeps
// running and can be waited for again.
std::expected<std::optional<ExitStatus>, IoError> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto s = linux_wait::wait_with_limit(pid_, limit);
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s) status_ = ExitStatus::from_wait_status(**s);
    return status_;
}

// Sends SIGKILL to this one process and not to its group. A child killed here is not reaped, so
// wait must still follow.
std::expected<void, IoError> Child::kill() {
    // Only an unreaped child keeps its id; once reaped (here or by another reaper) the id may
    // belong to someone else, so it is never signalled then.
    auto done = try_wait();
    if (!done) {
        // ECHILD means the child was already reaped elsewhere, so there is nothing left to stop
        // and the call succeeds.
        if (done.error().raw_os_error() == ECHILD) return {};
        return std::unexpected(std::move(done.error()));
    }
    if (*done) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace velloro::platform
