/*
 * Carries one invocation from the choice of program to its exit code. run_proxy resolves the
 * official CLI, classifies the caller, may take the lease, and then either replaces this process
 * or spawns a supervised child. In the second case three threads move the streams through
 * copy_stream while wait_for_child polls the child, the signals and a shared stdin flag on the
 * calling thread. The output pumps are joined before the exit code is worked out, so that the
 * child's last output is delivered first.
 */
#include "proxy_run.hpp"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <variant>

#include "child_command.hpp"
#include "desktop_invocation.hpp"
#include "lease_admission.hpp"
#include "velloro/platform/fd_io.hpp"

namespace velloro::shim {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// This buffer sits on the pumping thread's stack, so it is far smaller than a splice chunk: 16,384
// bytes against 1,048,576.
constexpr std::size_t pump_buffer = 16 * 1024;
// Pipe to pipe the pumps move whole pipe buffers without a copy; a larger buffer means fewer
// wake-ups on each hop. The kernel caps what an unprivileged process may ask for (pipe-max-size).
constexpr int pipe_capacity = 1024 * 1024;
// Equal to the pipe capacity, so that one call can empty a full enlarged pipe.
constexpr std::size_t splice_chunk = pipe_capacity;

// Grows a pipe to `pipe_capacity`, never shrinks one. Best effort: anything that is not a pipe, or
// a size the kernel refuses, stays as it is.
void enlarge_pipe(int fd) noexcept {
    // The query gives -1 for a descriptor that is not a pipe, which the range test filters out. A
    // 65,536-byte pipe is grown, one of 1 MiB or more is left alone.
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < pipe_capacity) (void)::fcntl(fd, F_SETPIPE_SZ, pipe_capacity);
}

// The line is assembled first and written in one go, and a failed write is ignored so that a lost
// message does not change the invocation's result.
void notice(const std::string& line) {
    (void)platform::fd_io::write_all(2, "velloro shim: " + line + "\n");
}

// Replaces this process with the official CLI. Returns only on failure.
Error exec_official_cli(const ChildCommand& command, const Environment& env, const InheritedSignals& inherited,
                        ShutdownSignals& signals) {
    // The argument strings must all be in place before their addresses are taken: a later
    // insertion could reallocate the vector and leave `argv` pointing at freed memory. The same
    // holds for the environment below.
    std::vector<std::string> argv_text{command.program};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = command.environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Signal masks and ignored dispositions survive execve, so the inherited ones are handed over
    // just before it.
    inherited.hand_over(signals);
    ::execve(command.program.c_str(), argv.data(), envp.data());
    // Saved before `resume`, whose own calls could overwrite errno.
    const int e = errno;
    inherited.resume();
    return Error::from_errno(e);
}

// Written by one pump thread and read by run_proxy after joining it; the join provides the
// ordering, so no lock is needed.
struct PumpResult {
    bool panicked = false;
    std::optional<Error> error;
};

// Runs one pump; an exception inside it counts as a panic.
void run_pump(int from, int to, PumpResult& result) {
    // An exception that left the thread function would end the whole process through
    // std::terminate.
    try {
        auto copied = copy_stream(from, to);
        if (!copied) result.error = copied.error();
    } catch (...) {
        result.panicked = true;
    }
}

}  // namespace

// Starts with splice and changes to a buffered loop if the descriptors do not support it. `total`
// runs through both phases, so the returned count covers the whole stream.
Result<std::uint64_t> copy_stream(int from, int to) {
    std::uint64_t total = 0;
    // With a pipe on either side the kernel moves the pages itself; anything else (a terminal, a
    // socket pair, a file opened for appending) is copied through the buffer.
    for (bool spliced = true; spliced;) {
        ssize_t n = ::splice(from, nullptr, to, nullptr, splice_chunk, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // The descriptors or the kernel do not support splicing. The refused call consumed no
        // input, so the buffered loop picks up at the same byte.
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
            spliced = false;
            break;
        }
        if (n < 0) return std::unexpected(Error::last_os_error());
        if (n == 0) return total;
        total += static_cast<std::uint64_t>(n);
    }
    char buffer[pump_buffer];
    for (;;) {
        auto n = platform::fd_io::read_some(from, buffer, sizeof buffer);
        if (!n) return std::unexpected(Error::from_io(n.error()));
        if (*n == 0) return total;
        if (auto w = platform::fd_io::write_all(to, std::string_view(buffer, *n)); !w)
            return std::unexpected(Error::from_io(w.error()));
        total += *n;
    }
}

// Polls about every 10 ms for up to 250 ms. run_proxy uses it to tell a child that died at once
// from a real failure to record its id. A failed status query counts as not exited, which leads
// the caller to stop the child.
bool child_exited_during_startup(platform::SupervisedChild& child) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(250);
    for (;;) {
        auto status = child.try_wait();
        if (!status) return false;
        if (*status) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Polls until the root has been reaped and no process of the child is left. A stop request starts
// a grace period, and when that runs out the remaining processes are ended by force, once. With
// the default timings, a request at 0 ms leads to force at about 2000 ms.
Result<WaitOutcome> wait_for_child(platform::SupervisedChild& child, ShutdownSignals& signals,
                                   const StdinChannel* stdin_channel, const SupervisionTimings& timings) {
    WaitOutcome outcome;
    bool root_exited = false;
    bool live = true;
    std::optional<Clock::time_point> last_check;
    std::optional<Clock::time_point> deadline;
    for (;;) {
        // Keeps the pass that sets a deadline from also acting on it, so the processes get at
        // least one tick even with a grace period of zero.
        bool deadline_set_now = false;
        if (!root_exited) {
            auto status = child.try_wait();
            if (!status) return std::unexpected(Error::from_io(status.error()));
            if (*status) {
                outcome.status = **status;
                root_exited = true;
            }
        }
        const auto now = Clock::now();
        // While the root runs, the group is checked every 500 ms, roughly each 25th tick. After
        // the root has exited it is checked on every pass, so that the return is not held up by
        // the longer interval.
        if (!last_check || root_exited || now - *last_check >= timings.liveness) {
            auto alive = child.has_live_processes();
            if (!alive) return fail(alive.error());
            live = *alive;
            last_check = now;
            if (root_exited && !live) return outcome;
        }
        bool skip_signal = false;
        // Applies when the caller passed a channel. The signal step is skipped in this pass, so a
        // pending signal is left for the next one. If a signal had been forwarded at 0 ms and
        // stdin ends at 1500 ms, the deadline moves from 2000 to 3500 ms.
        if (!root_exited && !outcome.stdin_closed && stdin_channel && stdin_channel->finished.load()) {
            if (auto t = child.terminate(); !t) return fail(t.error());
            outcome.stdin_closed = true;
            deadline = Clock::now() + timings.grace;
            deadline_set_now = true;
            skip_signal = true;
        }
        if (!skip_signal) {
            const int sig = signals.take();
            if (sig != 0 && !outcome.forwarded_signal) {
                if (auto f = child.forward_signal(sig); !f) return fail(f.error());
                outcome.forwarded_signal = sig;
                deadline = Clock::now() + timings.grace;
                deadline_set_now = true;
            } else if (root_exited && !deadline && live) {
                // The root has gone while other processes remain and no stop is under way. After a
                // forwarded signal or a stdin close a deadline exists already, so this branch is
                // not taken and the group is not asked twice.
                if (auto t = child.terminate(); !t) return fail(t.error());
                outcome.descendants_terminated = true;
                deadline = Clock::now() + timings.grace;
                deadline_set_now = true;
            }
        }
        if (deadline && !deadline_set_now && !outcome.forced && Clock::now() >= *deadline) {
            if (auto k = child.force_terminate(); !k) return fail(k.error());
            outcome.forced = true;
        }
        std::this_thread::sleep_for(timings.tick);
    }
}

// The order of steps is a chain of dependencies: the official CLI's path is needed to classify the
// caller, the caller's class decides on the lease, and the lease's outcome decides which command
// is built. A successful exec does not return here.
Result<int> run_proxy(const Arguments& args, const Environment& env, const InheritedSignals& inherited) {
    auto shim_executable = platform::current_executable();
    if (!shim_executable) return fail(shim_executable.error());
    const auto services = ChildCommandServices::production();
    auto stock = resolve_stock_codex_path(*shim_executable, args, env, services);
    if (!stock) return std::unexpected(stock.error());

    auto signals = ShutdownSignals::install();
    if (!signals) return std::unexpected(signals.error());

    const DesktopCaller caller = classify_desktop_caller(*stock, args, env);
    // True means that the official CLI is wanted without the Host Runtime. It is set here for a
    // descendant of the desktop app, and below when admission is declined.
    bool plain = caller == DesktopCaller::DesktopDescendant;
    const bool remote_listener =
        env.equals("VELLORO_REMOTE_SSH_MANAGED", "1") && is_default_remote_unix_listener(args);

    // Declared at function scope so that an acquired lease is still held while the child is
    // supervised.
    std::optional<LocalRuntimeLease> lease;
    if (!plain && should_start_host_runtime(args, env) && host_runtime_paths_are_configured(env) && !remote_listener) {
        // An empty value names no directory: the lock and the record would land in whatever
        // working directory the caller had.
        if (env.set_and_non_empty("VELLORO_DATA_DIR")) {
            const char* again = std::getenv("VELLORO_DATA_DIR");
            if (!again || !*again) return fail("VELLORO_DATA_DIR is unavailable");
            auto admission = admit_local_runtime(again, caller, *shim_executable);
            if (!admission) return std::unexpected(admission.error());
            if (auto* declined = std::get_if<Declined>(&*admission)) {
                notice(fmt::format("{}; this app-server was not started by Codex Desktop, so it runs on the official CLI",
                                   declined->reason));
                plain = true;
            } else {
                lease.emplace(std::move(std::get<LocalRuntimeLease>(*admission)));
            }
        }
    }

    auto command = child_command(args, *shim_executable, *stock, plain, env, services);
    if (!command) return std::unexpected(command.error());

    // A command that names another program, such as the Host Runtime, cannot be replaced by exec
    // and needs supervision; so does a remote listener.
    if (command->program == stock->native() && !remote_listener) {
        const bool product_environment_absent =
            !host_runtime_paths_are_configured(env) && !env.is_set("VELLORO_STOCK_CODEX_PATH");
        if (should_replace_shim_with_stock_codex(args, caller, plain, product_environment_absent))
            return std::unexpected(exec_official_cli(*command, env, inherited, *signals));
    }

    auto prepared = command->to_command();
    prepared.stdin_mode(platform::Stdio::Piped).stdout_mode(platform::Stdio::Piped).stderr_mode(platform::Stdio::Piped);
    auto child = platform::spawn_supervised(std::move(prepared));
    if (!child) return fail(child.error());

    if (lease) {
        if (auto published = lease->set_child_process_id(static_cast<std::uint32_t>(child->id())); !published) {
            // If the child has already exited, failing to record its id does not matter:
            // supervision goes on and reports the child's own status. Otherwise the child is
            // killed and reaped, so that it does not run without a record.
            if (!child_exited_during_startup(*child)) {
                (void)child->force_terminate();
                (void)child->wait();
                return std::unexpected(published.error());
            }
        }
    }

    // Ownership of the pipe ends moves out of the child object and then into the pump threads,
    // which close them when they finish.
    UniqueFd child_stdin = std::move(child->child().stdin_pipe());
    UniqueFd child_stdout = std::move(child->child().stdout_pipe());
    UniqueFd child_stderr = std::move(child->child().stderr_pipe());
    if (!child_stdin) return fail("official CLI stdin is unavailable");
    if (!child_stdout) return fail("official CLI stdout is unavailable");
    if (!child_stderr) return fail("official CLI stderr is unavailable");
    // Both hops of each stream: the child's pipes and the caller's, where those are pipes too.
    for (int fd : {child_stdin.get(), child_stdout.get(), child_stderr.get(), 0, 1, 2}) enlarge_pipe(fd);

    // The stdin pump is left to end with the process, so what it shares lives as long.
    static StdinChannel stdin_channel;
    // Shared with the threads because the early returns below detach them, and a detached pump may
    // write its result after this function has returned.
    auto out_result = std::make_shared<PumpResult>();
    auto err_result = std::make_shared<PumpResult>();
    std::thread out_pump, err_pump;
    try {
        // Detached because its read of standard input can block for as long as the caller keeps
        // that open, even after the child has exited; joining it could hang.
        std::thread([fd = std::move(child_stdin)]() mutable {
            try {
                (void)copy_stream(0, fd.get());
            } catch (...) {
            }
            // The child's stdin is closed before the flag is raised, so the child can see end of
            // input before wait_for_child asks it to stop.
            fd.reset();
            stdin_channel.finished.store(true);
        }).detach();
        out_pump = std::thread([fd = std::move(child_stdout), out_result] { run_pump(fd.get(), 1, *out_result); });
        err_pump = std::thread([fd = std::move(child_stderr), err_result] { run_pump(fd.get(), 2, *err_result); });
    } catch (const std::system_error&) {
        // Destroying a joinable thread would call std::terminate. The stderr pump needs no such
        // step: it is started last, so if an exception arrives here it is not running.
        if (out_pump.joinable()) out_pump.detach();
        return fail("failed to spawn thread");
    }

    // Without a lease the end of stdin does not stop the child: a command fed by a short pipe may
    // still have work to do after reading its input.
    auto outcome = wait_for_child(*child, *signals, lease ? &stdin_channel : nullptr);
    // The child may still hold its pipe ends open here, so joining the pumps could block.
    if (!outcome) {
        out_pump.detach();
        err_pump.detach();
        return std::unexpected(outcome.error());
    }
    if (auto* guard = child->guard()) guard->disarm();  // the tree is gone and the root reaped

    out_pump.join();
    err_pump.join();
    if (out_result->panicked) return fail("official CLI stdout pump panicked");
    if (out_result->error) return std::unexpected(*out_result->error);
    if (err_result->panicked) return fail("official CLI stderr pump panicked");
    if (err_result->error) return std::unexpected(*err_result->error);

    const auto code = outcome->status.code();
    const auto killed_by = outcome->status.signal();
    if (outcome->forwarded_signal) notice(fmt::format("forwarded shutdown signal {}", *outcome->forwarded_signal));
    if (outcome->descendants_terminated) {
        // A root that failed by itself, say with exit code 2, speaks through that code, so the
        // cleanup of its descendants goes unmentioned unless force was needed.
        const bool quiet_failure = code && *code != 0 && !outcome->forwarded_signal && !outcome->stdin_closed;
        if (!quiet_failure || outcome->forced) notice("terminated official CLI descendants after root exit");
    }
    if (outcome->stdin_closed) notice("closed the local Host Runtime after Desktop stdin EOF");
    if (outcome->forced) notice("forced official CLI process-group termination after timeout");
    if (killed_by && *killed_by >= 1 && *killed_by <= 126) notice(fmt::format("official CLI terminated by signal {}", *killed_by));

    // A stop caused by stdin closing counts as success however the child ended. A child killed by
    // signal 15 thus gives 0 after a stdin close and 1 otherwise, while a plain exit with 3 gives
    // 3.
    if (outcome->stdin_closed) return 0;
    if (killed_by) return 1;
    return code.value_or(1);
}

}  // namespace velloro::shim
