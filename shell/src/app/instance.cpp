/*
 * Decides by a file lock which start becomes the primary, and carries a later start's activation
 * to it over loopback. `acquire` takes the lock and calls `start_primary`, which publishes port
 * and nonce in the record and starts a thread running `serve`. A start that finds the lock held
 * reads that record in `try_activation` and sends one request line. `serve` passes accepted
 * requests into a channel whose receiver `start_primary` returns. Lock, listener and thread live
 * in `PrimaryInstance::State`; the thread must end before the listener closes, and the lock goes
 * last, with the state.
 */
#include "app/instance.hpp"

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "app/loopback.hpp"
#include "app/termination.hpp"
#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/desktop/process_identity.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/utf8.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::app::instance {
namespace fs = std::filesystem;
using platform::IoError;
using platform::PlatformError;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// The thread gets the listener's descriptor number and its own reference to `stop`, but no pointer
// to this state, so the handle can be moved while it runs. `thread_mutex` guards `listener_thread`
// alone.
struct PrimaryInstance::State {
    fs::path record_path;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    // Start time and pid together name the process: a pid can be used again after its process
    // ends, and the start time tells the two apart.
    std::uint64_t started_at_micros = 0;
    std::uint32_t pid = 0;
    // Keeps the flock as long as this state exists, even after `shutdown`; closing it lets another
    // start become the primary.
    UniqueFd lock_file;
    // Owned here, not by the thread, so that shutdown can wake the thread on this very socket without
    // opening a descriptor of its own: at the descriptor limit a wake-up connection would fail.
    UniqueFd listener;
    std::mutex thread_mutex;
    std::optional<std::thread> listener_thread;
};

namespace {

std::string os_text(int code) { return IoError::from_errno(code).display(); }

std::expected<std::string, std::string> new_nonce() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // `getrandom` may be interrupted or fill just part of the buffer, so the loop goes on from
        // `filled` until all 32 bytes are random.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return hex(bytes);
}

// Exact comparison in constant time: how much of a guess matched must not show in the reply's timing.
bool same_nonce(std::string_view a, std::string_view b) noexcept {
    // Only the length may show early. After that each differing byte leaves a bit in `difference`
    // that later matches cannot clear: 'a' against 'c' gives 0x61 ^ 0x63 = 0x02, and the loop
    // still runs to the end.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t k = 0; k < a.size(); ++k) difference |= static_cast<unsigned char>(a[k] ^ b[k]);
    return difference == 0;
}

// One request being read: its bytes so far and its own deadline.
struct Pending {
    UniqueFd connection;
    // Set once at accept and not extended when bytes arrive, so a peer that trickles its request
    // gets no longer than a silent one.
    Clock::time_point deadline;
    std::string bytes;
};

// `Waiting` keeps the connection for a later poll; the other three end it. `Complete` is parsed,
// `Oversized` is refused unparsed, and `Dropped` is closed without a reply.
enum class Progress { Waiting, Complete, Oversized, Dropped };

// Takes what has arrived on a readable (non-blocking) connection, as far as the first line feed.
Progress read_more(Pending& p) {
    char buffer[1024];
    for (;;) {
        // Asks for at most one byte over the limit, enough to notice an oversized request. With
        // 4096 bytes held and no line feed, `want` is 1, and one more byte makes 4097 and
        // `Oversized`. It is never 0, which would make the read look like end of input.
        const std::size_t want = std::min(sizeof buffer, max_request_bytes + 1 - p.bytes.size());
        const auto n = platform::fd_io::read_some(p.connection.get(), buffer, want);
        if (!n) {
            const int code = n.error().raw_os_error().value_or(0);
            return code == EAGAIN || code == EWOULDBLOCK ? Progress::Waiting : Progress::Dropped;
        }
        // End of input counts as complete, so a request without its closing line feed is still
        // parsed.
        if (*n == 0) return Progress::Complete;
        const std::string_view got(buffer, *n);
        if (const auto feed = got.find('\n'); feed != std::string_view::npos) {
            p.bytes.append(got.substr(0, feed + 1));
            return p.bytes.size() > max_request_bytes ? Progress::Oversized : Progress::Complete;
        }
        p.bytes.append(got);
        if (p.bytes.size() > max_request_bytes) return Progress::Oversized;
    }
}

void answer(const Pending& p, Progress end, const std::string& nonce, const channel::Sender<Activation>& activations) {
    if (!platform::is_valid_utf8(p.bytes)) return;
    bool accepted = false;
    if (end == Progress::Complete) {
        auto parsed = parse_request(p.bytes);
        // The nonce is compared before the route is looked at, and the action is sent on only when
        // both pass. `send` returns false once the receiver is gone, so the peer then gets
        // "denied" rather than "ok" for an activation nobody will handle.
        if (parsed && same_nonce(parsed->nonce, nonce) &&
            (parsed->action.kind != Activation::Kind::Route || web::navigation::valid_host_route(parsed->action.route)))
            accepted = activations.send(std::move(parsed->action));
    }
    // A reply this short fits the socket's empty send buffer; a peer that cannot take it gets none.
    (void)platform::fd_io::send_all(p.connection.get(), accepted ? "ok\n" : "denied\n");
}

// Accepting fails for want of resources: a crowd of connections holds the descriptors.
bool transient_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// ---- the primary's handle ----

PrimaryInstance::PrimaryInstance(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PrimaryInstance::PrimaryInstance(PrimaryInstance&&) noexcept = default;

PrimaryInstance& PrimaryInstance::operator=(PrimaryInstance&& o) noexcept {
    if (this != &o) {
        // Without this the old state would be destroyed with its thread still joinable, which ends
        // the program through `std::terminate`.
        shutdown();
        state_ = std::move(o.state_);
    }
    return *this;
}

PrimaryInstance::~PrimaryInstance() { shutdown(); }  // the lock goes with the state

const fs::path& PrimaryInstance::record_path() const noexcept { return state_->record_path; }
std::uint16_t PrimaryInstance::port() const noexcept { return state_->port; }
std::uint32_t PrimaryInstance::pid() const noexcept { return state_->pid; }
std::uint64_t PrimaryInstance::started_at_micros() const noexcept { return state_->started_at_micros; }

void PrimaryInstance::shutdown() noexcept {
    if (!state_) return;
    std::optional<std::thread> thread;
    {
        // Taking the thread out under the mutex gives it to exactly one caller; others find
        // nothing and return. The join happens after the mutex is released.
        std::lock_guard lock(state_->thread_mutex);
        thread.swap(state_->listener_thread);
    }
    if (!thread) return;
    // Set before the socket is shut down, so that the woken thread finds `stop` true and returns
    // instead of going on to accept.
    state_->stop->store(true);
    // Shutting the listening socket down wakes the thread's poll; the socket stays ours until joined.
    ::shutdown(state_->listener.get(), SHUT_RDWR);
    if (thread->joinable()) thread->join();
    // Closed after the join, so the descriptor number cannot be reused while the thread still
    // polls it. The record is removed with the lock still held, so no new primary can have put its
    // own there.
    state_->listener.reset();
    remove_record_if_owned(state_->record_path, state_->started_at_micros, state_->pid);
}

// ---- the record ----

std::expected<void, std::string> write_record(const fs::path& record_path, const InstanceRecord& record) {
    const fs::path directory = record_path.parent_path();
    if (directory.empty()) return std::unexpected(std::string("Desktop shell instance record has no parent directory"));
    auto file = platform::TemporaryFile::create_in(directory, 0600);
    if (!file) return std::unexpected("Cannot create the desktop shell instance record: " + file.error().display());
    // The umask can take bits from the mode given at creation, while `fchmod` sets exactly 0600.
    // The record carries the nonce, so it is for the owner alone.
    if (::fchmod(file->fd(), 0600) != 0)
        return std::unexpected("Cannot restrict the desktop shell instance record: " + os_text(errno));
    if (auto w = file->write_all(encode_record(record)); !w)
        return std::unexpected("Cannot write the desktop shell instance record: " + w.error().display());
    if (auto s = file->sync(); !s)
        return std::unexpected("Cannot sync the desktop shell instance record: " + s.error().display());
    if (auto c = file->commit(record_path); !c)
        return std::unexpected("Cannot publish the desktop shell instance record: " + c.error().display());
    return {};
}

void remove_record_if_owned(const fs::path& record_path, std::uint64_t started_at_micros, std::uint32_t pid) noexcept {
    try {
        auto text = platform::fd_io::read_file_bounded(record_path, max_record_bytes);
        if (!text) return;
        auto record = parse_record(*text);
        if (!record || !platform::same_process(*record, platform::ProcessInstance{started_at_micros, pid, 0})) return;
        ::unlink(record_path.c_str());
    } catch (...) {
        // Only allocation can throw here; the record then stays, as after a crash.
    }
}

// ---- a later start ----

std::expected<bool, std::string> try_activation(const fs::path& record_path, const Activation& activation,
                                                const Timings& timings) {
    const std::string shown = record_path.string();
    // Anyone who can write the data directory can put something else there: a link, a FIFO, a huge
    // file. Only a regular file of at most 16 KiB is read, and opening it never waits.
    auto file = platform::fd_io::open_regular_file(record_path);
    if (!file) {
        // Having no record is not a failure: the primary may hold the lock without having
        // published yet, and `acquire` tries again.
        if (file.error().raw_os_error() == ENOENT) return false;
        return std::unexpected(fmt::format("Cannot inspect {}: {}", shown, file.error().display()));
    }
    if (static_cast<std::uint64_t>(file->status.st_size) > max_record_bytes)
        return std::unexpected(fmt::format("{} is too large", shown));
    auto text = platform::fd_io::read_all(file->fd.get(), max_record_bytes);
    if (!text) {
        if (text.error().raw_os_error() == EFBIG) return std::unexpected(fmt::format("{} is too large", shown));
        return std::unexpected(fmt::format("Cannot read {}: {}", shown, text.error().display()));
    }
    auto record = parse_record(*text);
    if (!record) return std::unexpected(fmt::format("Cannot parse {}: {}", shown, record.error()));
    if (record->pid == 0 || record->started_at_micros == 0 || record->port == 0 || !is_nonce_text(record->nonce))
        return std::unexpected(fmt::format("{} has an invalid identity", shown));
    // A record can outlive a crashed primary, and its port may since belong to another program.
    // Checking pid and start time first keeps the nonce and the activation from being sent there.
    if (!platform::desktop::process_identity::process_instance(record->pid, record->started_at_micros))
        return std::unexpected(fmt::format("Desktop shell PID {} is no longer the recorded process", record->pid));

    auto connection = loopback::connect(record->port, timings.io_timeout);
    if (!connection)
        return std::unexpected("Cannot contact the existing desktop shell: " + connection.error().display());
    if (auto r = loopback::set_read_timeout(connection->get(), timings.io_timeout); !r)
        return std::unexpected("Cannot configure the desktop shell activation request: " + r.error().display());
    if (auto w = loopback::set_write_timeout(connection->get(), timings.io_timeout); !w)
        return std::unexpected("Cannot configure the desktop shell activation request: " + w.error().display());
    const std::string line = encode_request(ActivationRequest{record->nonce, activation});
    if (auto w = loopback::write_all(connection->get(), line); !w)
        return std::unexpected("Cannot send the desktop shell activation request: " + w.error().display());
    auto reply = loopback::read_line(connection->get(), max_request_bytes);
    if (!reply) return std::unexpected("Cannot read the desktop shell activation response: " + reply.error().display());
    std::string_view answer = *reply;
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) answer.remove_prefix(1);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.remove_suffix(1);
    if (answer != "ok") return std::unexpected(std::string("The existing desktop shell rejected the activation request"));
    return true;
}

// ---- the gate ----

std::expected<GateResult, std::string> acquire(const fs::path& canonical_data_dir,
                                               const std::optional<Activation>& activation, const Timings& timings) {
    const fs::path lock_path = canonical_data_dir / lock_file_name;
    const fs::path record_path = canonical_data_dir / record_file_name;
    // Close-on-exec (a detached service that inherited this fd would hold the lock after we exit), and
    // never through a link planted at the lock's name.
    auto lock_file = platform::fd_io::open_regular_file_for_writing(lock_path, platform::fd_io::Access::ReadWrite, 0666);
    if (!lock_file)
        return std::unexpected(fmt::format("Cannot open {}: {}", lock_path.string(), lock_file.error().display()));
    UniqueFd lock = std::move(lock_file->fd);

    const auto now = Clock::now();
    // Tested by subtraction, because adding first could overflow the signed count, which is
    // undefined behaviour.
    if (timings.retry_deadline > Clock::time_point::max() - now)
        return std::unexpected(std::string("Desktop shell retry deadline overflowed"));
    const auto deadline = now + timings.retry_deadline;

    std::optional<std::string> last_error;
    for (;;) {
        if (termination::requested()) return GateResult(Ended{});
        // Non-blocking, so that a held lock leads to asking its holder. It is tried anew each
        // round: if the holder exits meanwhile, this start becomes the primary itself.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto primary = start_primary(canonical_data_dir, std::move(lock), timings);
            if (!primary) return std::unexpected(std::move(primary.error()));
            return GateResult(std::move(*primary));
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return std::unexpected("Cannot lock the desktop shell instance: " + os_text(errno));
        if (!activation) return GateResult(Ended{});

        auto attempt = try_activation(record_path, *activation, timings);
        if (attempt && *attempt) return GateResult(Delivered{});
        // No record clears an older error, so the final message does not quote it. An error is
        // kept but does not end the loop, since a stale record can still be replaced by the new
        // primary's.
        if (attempt)
            last_error.reset();
        else
            last_error = std::move(attempt.error());

        // Checked after the attempt, so even a zero `retry_deadline` gets one try. The sleep is
        // cut to what is left: with 10 ms to go and an interval of 25 ms it lasts about 10, and
        // one last round follows.
        const auto left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            std::string message = "Another Velloro window is starting for this data directory but did not become ready.";
            if (last_error) message += " Last error: " + *last_error;
            return std::unexpected(std::move(message));
        }
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, timings.retry_interval));
    }
}

std::expected<Primary, std::string> start_primary(const fs::path& canonical_data_dir, UniqueFd lock_file,
                                                  const Timings& timings) {
    // The listener comes before the record, so the published port already takes connections; those
    // made before the thread runs wait in the socket's queue. This function owns the lock from the
    // start, so an error return releases it for another start.
    auto listener = loopback::listen_any_port();
    if (!listener)
        return std::unexpected("Cannot start the desktop shell activation listener: " + listener.error().display());
    auto port = loopback::local_port(listener->get());
    if (!port) return std::unexpected("Cannot read the desktop shell activation address: " + port.error().display());

    auto self = platform::unix_process_snapshot(static_cast<std::uint32_t>(::getpid()));
    if (!self) return std::unexpected("Cannot identify the desktop shell process: " + self.error().display());
    if (self->started_at_micros == 0) return std::unexpected(std::string("Desktop shell process start time is unavailable"));

    auto nonce = new_nonce();
    if (!nonce) return std::unexpected("Cannot generate the desktop shell activation nonce: " + nonce.error());

    const InstanceRecord record{self->pid, self->started_at_micros, *port, *nonce};
    const fs::path record_path = canonical_data_dir / record_file_name;
    if (auto written = write_record(record_path, record); !written) return std::unexpected(std::move(written.error()));

    auto [sender, receiver] = channel::make<Activation>();
    auto stop = std::make_shared<std::atomic<bool>>(false);

    auto state = std::make_unique<PrimaryInstance::State>();
    state->record_path = record_path;
    state->port = *port;
    state->stop = stop;
    state->started_at_micros = self->started_at_micros;
    state->pid = self->pid;
    state->lock_file = std::move(lock_file);
    state->listener = std::move(*listener);
    try {
        state->listener_thread.emplace([listener = state->listener.get(), nonce = std::move(*nonce),
                                        sender = std::move(sender), stop, timings]() mutable {
            ::pthread_setname_np(::pthread_self(), "shell-instance");
            serve(listener, std::move(nonce), std::move(sender), std::move(stop), timings);
        });
    } catch (const std::system_error& e) {
        // `state` still holds the lock here, so the record is withdrawn before another start can
        // become the primary.
        remove_record_if_owned(record_path, self->started_at_micros, self->pid);
        return std::unexpected(fmt::format("Cannot start the desktop shell activation thread: {}",
                                           os_text(e.code().value())));
    }
    return Primary{PrimaryInstance(std::move(state)), std::move(receiver)};
}

// ---- the listener ----

void serve(int listener, std::string nonce, channel::Sender<Activation> activations,
           std::shared_ptr<std::atomic<bool>> stop, Timings timings) {
    using namespace std::chrono_literals;
    // Requests are read side by side, each against its own deadline, so connections that say nothing
    // delay nobody; beyond the cap the oldest one gives way.
    std::deque<Pending> open;
    std::vector<pollfd> polled;
    bool backing_off = false;
    while (!stop->load()) {
        auto now = Clock::now();
        while (!open.empty() && open.front().deadline <= now) open.pop_front();

        polled.clear();
        // Slot 0 is the listener and slot k + 1 the request `open[k]`. `poll` ignores a descriptor
        // of -1 and reports no events for it, so a backing-off round accepts nothing.
        polled.push_back(pollfd{backing_off ? -1 : listener, POLLIN, 0});
        for (const auto& p : open) polled.push_back(pollfd{p.connection.get(), POLLIN, 0});
        // Without open requests the wait has no limit, and shutting the listener down ends it.
        // Otherwise the front deadline decides, being the earliest because all get the same
        // `io_timeout` in accept order. Rounding up makes 0.4 ms into 1; rounding down would give
        // 0 and a busy loop.
        int wait_ms = -1;
        if (!open.empty())
            wait_ms = static_cast<int>(std::max<long long>(
                1, std::chrono::ceil<std::chrono::milliseconds>(open.front().deadline - now).count()));
        // While backing off the listener is not polled, so its shutdown cannot wake the thread;
        // the 50 ms limit bounds how long `stop` goes unnoticed.
        if (backing_off) wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
        backing_off = false;
        if (::poll(polled.data(), polled.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop->load()) return;

        // Finished requests are answered and closed; `open` keeps its accept order.
        std::size_t slot = 1;
        // `slot` moves on even when a request is erased: with A, B and C in slots 1 to 3, erasing
        // A leaves `it` on B while `slot` becomes 2. Accepting waits until after this loop, as new
        // connections have no slot yet.
        for (auto it = open.begin(); it != open.end(); ++slot) {
            if (polled[slot].revents == 0) {
                ++it;
                continue;
            }
            const Progress progress = read_more(*it);
            if (progress == Progress::Waiting) {
                ++it;
                continue;
            }
            if (progress != Progress::Dropped) answer(*it, progress, nonce, activations);
            it = open.erase(it);
        }

        if (polled[0].revents == 0) continue;
        for (;;) {
            UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (transient_accept_error(errno)) {
                    // Closing the oldest open request frees a descriptor for the retry. With none
                    // to close, retrying at once would spin, since the waiting connection keeps
                    // the listener readable; hence the pause.
                    if (open.empty()) {
                        backing_off = true;
                        break;
                    }
                    open.pop_front();
                    continue;
                }
                return;  // the listener was shut down, or is broken
            }
            if (open.size() >= max_open_requests) open.pop_front();
            open.push_back(Pending{std::move(connection), Clock::now() + timings.io_timeout, {}});
        }
    }
}

}  // namespace velloro::shell::app::instance
