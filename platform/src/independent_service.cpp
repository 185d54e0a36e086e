#include "velloro/platform/independent_service.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "independent_records.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::independent_service {
namespace {

constexpr std::size_t max_record_bytes = 4096;

// The bytes of one entry, if it is a record file this user may trust: opened without following
// a link, then checked on the open file itself, so the checked file is the file read.
std::optional<std::string> read_trusted_entry(int dir, const char* name) {
    auto file = fd_io::open_regular_file(dir, name);
    if (!file) return std::nullopt;
    const auto& st = file->status;
    if ((st.st_mode & 077) != 0 || st.st_uid != ::getuid() || st.st_size > static_cast<off_t>(max_record_bytes))
        return std::nullopt;
    auto text = fd_io::read_all(file->fd.get(), max_record_bytes);  // fails if it grew after the check
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::optional<std::filesystem::path> directory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".velloro" / "independent-processes";
}

std::string file_name(std::uint32_t pid, std::uint64_t started_at_micros) {
    return fmt::format("{}-{}.json", pid, started_at_micros);
}

std::string encode(const Record& record) {
    nlohmann::ordered_json j;
    j["pid"] = record.pid;
    j["started_at_micros"] = record.started_at_micros;
    j["executable"] = record.executable;
    return json::write_compact(j);
}

std::expected<Record, std::string> decode(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    json::Record r(*value, "struct Record");
    Record record;
    record.pid = r.required<std::uint32_t>("pid");
    record.started_at_micros = r.required<std::uint64_t>("started_at_micros");
    record.executable = r.required<std::string>("executable");
    if (auto e = r.finish(false)) return std::unexpected(*e);
    return record;
}

std::vector<LiveRegistration> live_registrations() {
    std::vector<LiveRegistration> live;
    auto dir_path = directory();
    if (!dir_path) return live;
    DIR* dir = ::opendir(dir_path->c_str());
    if (!dir) return live;
    int dir_fd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        auto text = read_trusted_entry(dir_fd, e->d_name);
        if (!text) continue;
        auto record = decode(*text);
        if (!record) continue;
        auto now = check_process(record->pid, record->started_at_micros);
        if (!now) continue;
        if (!now->same()) {
            (void)::unlinkat(dir_fd, e->d_name, 0);
            continue;
        }
        // The start time as this process computes it, so that it compares exactly with its readings.
        live.push_back({record->pid, now->now->started_at_micros});
    }
    ::closedir(dir);
    return live;
}

}  // namespace velloro::platform::independent_service
