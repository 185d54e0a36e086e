/*
 * Turns the request file into a Request in separate steps: read_request bounds the size and checks
 * the encoding, parse_request takes the fields from the JSON, and validate judges their values. A
 * caller must run validate itself before using the versions or paths, as reading alone accepts a
 * relative path.
 */
#include "remote/remote_request.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "request.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::remote {
namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr std::string_view too_large = "remote update request is too large";

}  // namespace

Result<Request> parse_request(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    json::Record r(*value, "struct Request");
    Request request;
    request.version = r.required<std::string>("version");
    request.installed_version = r.required<std::string>("installedVersion");
    request.restart_only = r.required<bool>("restartOnly");
    request.node = r.required<std::string>("node");
    request.npm = r.required<std::string>("npm");
    request.launcher = r.required<std::string>("launcher");
    request.package_root = r.required<std::string>("packageRoot");
    request.status_path = r.required<std::string>("statusPath");
    request.lock_directory = r.required<std::string>("lockDirectory");
    // The required calls give back plain values and the record's error is asked for here, so the
    // request is returned only after finish has reported none.
    if (auto e = r.finish(true)) return fail(*e);
    return request;
}

Result<Request> read_request(const fs::path& path) {
    struct stat st {};
    // stat follows links, as the read below does, so both look at the same target. A file of 16384
    // bytes passes and one of 16385 is refused.
    if (::stat(path.c_str(), &st) != 0) return fail(platform::IoError::last_os_error());
    if (static_cast<std::uintmax_t>(st.st_size) > max_request_bytes) return fail(std::string(too_large));
    auto bytes = platform::fd_io::read_file_bounded(path, max_request_bytes, platform::fd_io::Links::Follow);
    if (!bytes) {
        // The size is bounded again while reading, because the file can grow after stat; EFBIG
        // then gets the same text as the check above.
        if (bytes.error().raw_os_error() == EFBIG) return fail(std::string(too_large));
        return fail(bytes.error());
    }
    if (auto text = platform::require_utf8(*bytes); !text) return fail(text.error());
    return parse_request(*bytes);
}

Result<void> validate(const Request& request) {
    // The installed version is checked even for a restart without installation, since it is
    // compared with the release found on disk in that case too.
    if (auto v = request::validate_version(request.version); !v) return v;
    if (auto v = request::validate_version(request.installed_version); !v) return v;
    // A relative path would depend on the directory the helper was started in. The text does not
    // say which of the paths failed.
    for (const fs::path* p : {&request.node, &request.npm, &request.launcher, &request.package_root,
                              &request.status_path, &request.lock_directory})
        if (!p->is_absolute()) return fail("remote updater paths must be absolute");
    return {};
}

}  // namespace velloro::updater::remote
