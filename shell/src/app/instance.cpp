#include "app/instance.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/loopback.hpp"
#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/desktop/process_identity.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/utf8.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::app::instance {
namespace fs = std::filesystem;
using platform::IoError;
using platform::PlatformError;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

struct PrimaryInstance::State {
    fs::path record_path;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::uint64_t started_at_micros = 0;
    std::uint32_t pid = 0;
    std::chrono::nanoseconds wake_timeout{};
    UniqueFd lock_file;
    std::mutex thread_mutex;
    std::optional<std::thread> listener_thread;
};

namespace {

std::string os_text(int code) { return IoError::from_errno(code).display(); }

std::expected<std::string, std::string> read_small_file(const fs::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_text(errno));
    std::string text;
    char buffer[4096];
    while (text.size() <= limit) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::expected<std::string, std::string> new_nonce() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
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
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t k = 0; k < a.size(); ++k) difference |= static_cast<unsigned char>(a[k] ^ b[k]);
    return difference == 0;
}

enum class ReadEnd { Line, Oversized };

// The request bytes (through the first line feed), or nothing when the client was too slow, the stop
// flag was set or the connection failed.
std::optional<std::pair<std::string, ReadEnd>> read_request(int socket, const std::atomic<bool>& stop,
                                                            std::chrono::nanoseconds deadline_after) {
    using namespace std::chrono_literals;
    const auto deadline = Clock::now() + deadline_after;
    std::string bytes;
    char buffer[1024];
    for (;;) {
        if (stop.load()) return std::nullopt;
        const auto left = deadline - Clock::now();
        if (left <= 0ns) return std::nullopt;
        // Short read time-outs so that the deadline and the stop flag are seen while a client dawdles.
        if (!loopback::set_read_timeout(socket, std::clamp<std::chrono::nanoseconds>(left, 1ms, 50ms)))
            return std::nullopt;
        const std::size_t want = std::min(sizeof buffer, max_request_bytes + 1 - bytes.size());
        const ssize_t n = ::recv(socket, buffer, want, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        if (const auto feed = got.find('\n'); feed != std::string_view::npos) {
            bytes.append(got.substr(0, feed + 1));
            break;
        }
        bytes.append(got);
        if (bytes.size() > max_request_bytes) return std::pair{std::move(bytes), ReadEnd::Oversized};
    }
    const ReadEnd end = bytes.size() > max_request_bytes ? ReadEnd::Oversized : ReadEnd::Line;
    return std::pair{std::move(bytes), end};
}

void answer_one(UniqueFd connection, const std::string& nonce, const channel::Sender<Activation>& activations,
                const std::atomic<bool>& stop, std::chrono::nanoseconds io_timeout) {
    if (!loopback::set_write_timeout(connection.get(), io_timeout)) return;
    auto request = read_request(connection.get(), stop, io_timeout);
    if (!request) return;
    const auto& [bytes, end] = *request;
    if (!platform::is_valid_utf8(bytes)) return;
    bool accepted = false;
    if (end == ReadEnd::Line) {
        auto parsed = parse_request(bytes);
        if (parsed && same_nonce(parsed->nonce, nonce) &&
            (parsed->action.kind != Activation::Kind::Route || web::navigation::valid_host_route(parsed->action.route)))
            accepted = activations.send(std::move(parsed->action));
    }
    (void)loopback::write_all(connection.get(), accepted ? "ok\n" : "denied\n");
}

}  // namespace

// ---- the primary's handle ----

PrimaryInstance::PrimaryInstance(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PrimaryInstance::PrimaryInstance(PrimaryInstance&&) noexcept = default;

PrimaryInstance& PrimaryInstance::operator=(PrimaryInstance&& o) noexcept {
    if (this != &o) {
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
        std::lock_guard lock(state_->thread_mutex);
        thread.swap(state_->listener_thread);
    }
    if (!thread) return;
    state_->stop->store(true);
    // The listener sits in accept: one connection of our own wakes it to see the flag.
    (void)loopback::connect(state_->port, state_->wake_timeout);
    if (thread->joinable()) thread->join();
    remove_record_if_owned(state_->record_path, state_->started_at_micros, state_->pid);
}

// ---- the record ----

std::expected<void, std::string> write_record(const fs::path& record_path, const InstanceRecord& record) {
    const fs::path directory = record_path.parent_path();
    if (directory.empty()) return std::unexpected(std::string("Desktop shell instance record has no parent directory"));
    auto file = platform::TemporaryFile::create_in(directory, 0600);
    if (!file) return std::unexpected("Cannot create the desktop shell instance record: " + file.error().display());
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
        auto text = read_small_file(record_path, max_record_bytes);
        if (!text) return;
        auto record = parse_record(*text);
        if (!record || record->pid != pid || record->started_at_micros != started_at_micros) return;
        ::unlink(record_path.c_str());
    } catch (...) {
        // Only allocation can throw here; the record then stays, as after a crash.
    }
}

// ---- a later start ----

std::expected<bool, std::string> try_activation(const fs::path& record_path, const Activation& activation,
                                                const Timings& timings) {
    const std::string shown = record_path.string();
    struct stat info{};
    if (::stat(record_path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(fmt::format("Cannot inspect {}: {}", shown, os_text(errno)));
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_record_bytes)
        return std::unexpected(fmt::format("{} is too large", shown));
    auto text = read_small_file(record_path, max_record_bytes);
    if (!text) return std::unexpected(fmt::format("Cannot read {}: {}", shown, text.error()));
    if (text->size() > max_record_bytes) return std::unexpected(fmt::format("{} is too large", shown));
    auto record = parse_record(*text);
    if (!record) return std::unexpected(fmt::format("Cannot parse {}: {}", shown, record.error()));
    if (record->pid == 0 || record->started_at_micros == 0 || record->port == 0 || !is_nonce_text(record->nonce))
        return std::unexpected(fmt::format("{} has an invalid identity", shown));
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

std::expected<GateResult, std::string> acquire(const fs::path& canonical_data_dir, const Activation& activation,
                                               const Timings& timings) {
    const fs::path lock_path = canonical_data_dir / lock_file_name;
    const fs::path record_path = canonical_data_dir / record_file_name;
    // Close-on-exec: a detached service that inherited this fd would hold the lock after we exit.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock) return std::unexpected(fmt::format("Cannot open {}: {}", lock_path.string(), os_text(errno)));

    const auto now = Clock::now();
    if (timings.retry_deadline > Clock::time_point::max() - now)
        return std::unexpected(std::string("Desktop shell retry deadline overflowed"));
    const auto deadline = now + timings.retry_deadline;

    std::optional<std::string> last_error;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto primary = start_primary(canonical_data_dir, std::move(lock), timings);
            if (!primary) return std::unexpected(std::move(primary.error()));
            return GateResult(std::move(*primary));
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return std::unexpected("Cannot lock the desktop shell instance: " + os_text(errno));

        auto attempt = try_activation(record_path, activation, timings);
        if (attempt && *attempt) return GateResult(Delivered{});
        if (attempt)
            last_error.reset();
        else
            last_error = std::move(attempt.error());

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
    state->wake_timeout = timings.wake_timeout;
    state->lock_file = std::move(lock_file);
    try {
        state->listener_thread.emplace([listener = std::move(*listener), nonce = std::move(*nonce),
                                        sender = std::move(sender), stop, timings]() mutable {
            ::pthread_setname_np(::pthread_self(), "shell-instance");
            serve(std::move(listener), std::move(nonce), std::move(sender), std::move(stop), timings);
        });
    } catch (const std::system_error& e) {
        remove_record_if_owned(record_path, self->started_at_micros, self->pid);
        return std::unexpected(fmt::format("Cannot start the desktop shell activation thread: {}",
                                           os_text(e.code().value())));
    }
    return Primary{PrimaryInstance(std::move(state)), std::move(receiver)};
}

// ---- the listener ----

void serve(UniqueFd listener, std::string nonce, channel::Sender<Activation> activations,
           std::shared_ptr<std::atomic<bool>> stop, Timings timings) {
    while (!stop->load()) {
        auto connection = loopback::accept(listener.get());
        if (!connection) return;
        if (stop->load()) return;
        answer_one(std::move(*connection), nonce, activations, *stop, timings.io_timeout);
    }
}

}  // namespace velloro::shell::app::instance
