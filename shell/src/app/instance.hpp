// instance.hpp — one desktop program per data directory. The first start holds desktop-shell-instance.lock,
// listens on a loopback port and publishes port and nonce in desktop-shell-instance.json; a later start
// hands its activation to that primary over the port and exits. The lock, the record and the listener
// live in the canonical data directory, so two names of one directory meet.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/channel.hpp"
#include "app/instance_protocol.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shell::app::instance {

inline constexpr std::string_view lock_file_name = "desktop-shell-instance.lock";
inline constexpr std::string_view record_file_name = "desktop-shell-instance.json";
inline constexpr std::size_t max_record_bytes = 16 * 1024;
inline constexpr std::size_t max_request_bytes = 4096;
// Requests the listener reads at once; a further connection pushes out the oldest.
inline constexpr std::size_t max_open_requests = 64;

// The waits of the gate and of the listener; tests pass short ones.
struct Timings {
    std::chrono::nanoseconds retry_deadline = std::chrono::seconds(3);  // a later start gives up after it
    std::chrono::nanoseconds retry_interval = std::chrono::milliseconds(25);
    std::chrono::nanoseconds io_timeout = std::chrono::milliseconds(500);  // each side of one request
};

// The primary's handle: it holds the lock until destroyed, and shuts the listener down and withdraws the
// record (if it still names this process) at `shutdown` or destruction.
class PrimaryInstance {
public:
    PrimaryInstance(PrimaryInstance&&) noexcept;
    PrimaryInstance& operator=(PrimaryInstance&&) noexcept;
    ~PrimaryInstance();

    // Idempotent; safe from any thread.
    void shutdown() noexcept;

    const std::filesystem::path& record_path() const noexcept;
    std::uint16_t port() const noexcept;
    std::uint32_t pid() const noexcept;
    std::uint64_t started_at_micros() const noexcept;

    struct State;
    explicit PrimaryInstance(std::unique_ptr<State> state) noexcept;

private:
    std::unique_ptr<State> state_;
};

struct Primary {
    PrimaryInstance instance;
    channel::Receiver<Activation> activations;
};
// The running primary accepted this start's activation: the process exits with success.
struct Delivered {};
// Another instance runs and this start ends with success without asking it anything: it had nothing
// to ask (no activation), or the system asked it to quit while it waited.
struct Ended {};

using GateResult = std::variant<Primary, Delivered, Ended>;

// The gate: become the primary, or hand `activation` to the running one; without an activation a
// running primary is left alone. The error is fatal.
std::expected<GateResult, std::string> acquire(const std::filesystem::path& canonical_data_dir,
                                               const std::optional<Activation>& activation, const Timings& timings = {});

// The primary's set-up, once the lock is held: listener, record, thread "shell-instance".
std::expected<Primary, std::string> start_primary(const std::filesystem::path& canonical_data_dir,
                                                  platform::UniqueFd lock_file, const Timings& timings = {});

std::expected<void, std::string> write_record(const std::filesystem::path& record_path, const InstanceRecord& record);

// Deletes the record only while it names this process.
void remove_record_if_owned(const std::filesystem::path& record_path, std::uint64_t started_at_micros,
                            std::uint32_t pid) noexcept;

// One activation attempt of a later start: success, no record yet (false), or an error text.
std::expected<bool, std::string> try_activation(const std::filesystem::path& record_path, const Activation& activation,
                                                const Timings& timings = {});

// The body of thread "shell-instance": answers requests on `listener` until `stop` is set, the socket
// is shut down or accepting fails. Accepted activations go into `activations`.
void serve(int listener, std::string nonce, channel::Sender<Activation> activations,
           std::shared_ptr<std::atomic<bool>> stop, Timings timings);

}  // namespace velloro::shell::app::instance
