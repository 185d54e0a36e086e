#include "remote/records.hpp"

#include <unistd.h>

#include "paths.hpp"
#include "velloro/platform/atomic_write.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::remote {
namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// Both files are small records; the bound only keeps a huge or endless file out of memory.
constexpr std::size_t max_record_bytes = 1024 * 1024;

// The file as a JSON value; nothing for any failure, a link or a file that is not regular included.
std::optional<json::Value> read_record(const fs::path& path) {
    auto bytes = platform::fd_io::read_file_bounded(path, max_record_bytes, platform::fd_io::Links::NoFollow);
    if (!bytes || !platform::require_utf8(*bytes)) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

bool is_string(const json::Value* v, std::string_view text) {
    return v && v->type == json::Type::String && v->text == text;
}

bool cancelled(const Request& request) { return cancel_requested(request) || status_already_failed(request); }

}  // namespace

fs::path cancel_marker_path(const Request& request) {
    return fs::path(request.status_path).replace_extension("cancel");
}

std::string encode_status(const Request& request, std::string_view phase, std::optional<std::string_view> error) {
    nlohmann::ordered_json record;
    record["error"] = error ? nlohmann::ordered_json(std::string(*error)) : nlohmann::ordered_json(nullptr);
    record["phase"] = std::string(phase);
    record["targetVersion"] = request.version;
    record["updaterPid"] = static_cast<std::uint32_t>(::getpid());
    return json::write_compact(record);
}

bool cancel_requested(const Request& request) {
    auto marker = read_record(cancel_marker_path(request));
    return marker && is_string(marker->find("targetVersion"), request.version);
}

bool status_already_failed(const Request& request) {
    auto record = read_record(request.status_path);
    return record && is_string(record->find("phase"), "failed") &&
           is_string(record->find("targetVersion"), request.version);
}

Result<void> status(const Request& request, std::string_view phase, std::optional<std::string_view> error) {
    const bool failed = phase == "failed";
    if (!failed && cancelled(request)) return fail(std::string(cancelled_text));
    // A name of its own beside the status file: a status path that itself ends in ".tmp" must never
    // be written in place.
    auto directory = paths::parent_of(request.status_path);
    auto file = platform::TemporaryFile::create_in_umasked(directory ? *directory : fs::path("/"), 0666);
    if (!file) return fail(file.error());
    if (auto w = file->write_all(encode_status(request, phase, error)); !w) return fail(w.error());
    if (!failed && cancelled(request)) return fail(std::string(cancelled_text));
    if (auto c = file->commit(request.status_path); !c) return fail(c.error());
    if (!failed && cancel_requested(request)) return fail(std::string(cancelled_text));
    return {};
}

}  // namespace velloro::updater::remote
