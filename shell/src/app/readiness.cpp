/*
 * Publishes a JSON file that identifies the running process and takes it away again when its owner
 * is destroyed. publish describes the process, writes the record and returns a ShellReady that
 * keeps both the path and the record. The destructor compares the file with that record and
 * deletes it only when they still match, so a record written since by another process stays in
 * place.
 */
#include "app/readiness.hpp"

#include <unistd.h>

#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/fd_io.hpp>
#include <velloro/platform/json.hpp>
#include <velloro/platform/paths.hpp>
#include <velloro/platform/process.hpp>
#include <velloro/version.hpp>

namespace velloro::shell::app::readiness {

namespace json = platform::json;

std::string ShellRecord::to_json() const {
    nlohmann::ordered_json object;
    object["pid"] = pid;
    object["started_at_micros"] = started_at_micros;
    object["executable"] = platform::display_path(executable);
    object["version"] = version;
    return json::write_compact(object) + "\n";
}

// Reads back the four keys that to_json writes. Field errors are gathered by the json::Record and
// come out at finish().
std::expected<ShellRecord, std::string> ShellRecord::from_json(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    json::Record fields(*document, "struct ShellRecord");
    ShellRecord record;
    record.pid = fields.required<std::uint32_t>("pid");
    record.started_at_micros = fields.required<std::uint64_t>("started_at_micros");
    record.executable = fields.required<std::string>("executable");
    record.version = fields.required<std::string>("version");
    if (auto error = fields.finish()) return std::unexpected(std::move(*error));
    return record;
}

std::expected<ShellReady, std::string> ShellReady::publish(const std::filesystem::path& data_dir) {
    // The start time goes into the record beside the pid because the system reuses pids; together
    // they tell this process from a later one with the same number.
    auto snapshot = platform::process_snapshot(static_cast<std::uint32_t>(::getpid()));
    if (!snapshot) return std::unexpected(snapshot.error().display());
    ShellRecord record{snapshot->pid, snapshot->started_at_micros, snapshot->executable, std::string(velloro::version)};

    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec.value()));
    auto path = data_dir / shell_ready_file;
    // The temporary file is 0600 before anything is written and is removed on every failure.
    auto written = platform::write_file_atomically(path, record.to_json(), 0600);
    if (!written) return std::unexpected(written.error().display());
    // The owner is created only after a successful write, so a failed publish has no destructor
    // that could touch the file.
    return ShellReady(std::move(path), std::move(record));
}

// Whenever ownership is in doubt, because the file is gone, unreadable, malformed or different, it
// is left alone. Reading and parsing may throw, and an exception leaving this noexcept function
// would end the program, so it is swallowed.
void ShellReady::remove_if_owned() noexcept {
    // An empty path marks an object that was moved from; its successor now has the duty to remove
    // the file.
    if (path_.empty()) return;
    try {
        // Our own record is far below the readers' bound; anything else is not ours to read whole.
        auto text = platform::fd_io::read_file_bounded(path_, max_record_bytes);
        if (!text) return;
        const auto found = ShellRecord::from_json(*text);
        if (!found) return;
        // Paths compare component by component, so "/a//b" names the same executable as "/a/b".
        if (!platform::same_process(*found, record_) || found->executable.compare(record_.executable) != 0 ||
            found->version != record_.version)
            return;
        ::unlink(path_.c_str());
    } catch (...) {
    }
}

// exchange is needed because a moved-from path is not guaranteed to be empty, and an empty path is
// what stops the old object from deleting the file.
ShellReady::ShellReady(ShellReady&& other) noexcept
    : path_(std::exchange(other.path_, {})), record_(std::move(other.record_)) {}

ShellReady::~ShellReady() { remove_if_owned(); }

}  // namespace velloro::shell::app::readiness
