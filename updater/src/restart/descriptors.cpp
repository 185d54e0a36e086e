/*
 * Loads small JSON records into typed structs and tells an absent record from a damaged one.
 * read_descriptor does the shared work: it examines the file, reads it within a bound, tests UTF-8
 * and parses, then uses the read_fields overload and the Shape entry of the record type. It checks
 * types and keys only; DesktopDescriptor::valid is a separate step left to the caller.
 */
#include "restart/descriptors.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

#include "velloro/platform/json.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::restart {
namespace fs = std::filesystem;
namespace json = platform::json;
using platform::IoError;

namespace {

constexpr std::size_t max_record_bytes = 16384;

std::string not_bounded(const fs::path& path) {
    return fmt::format("service descriptor is not a bounded regular file: {}", platform::display_path(path));
}

void read_fields(json::Record& r, DesktopDescriptor& d) {
    d.schema_version = r.required<std::uint8_t>("schema_version");
    d.launcher_pid = r.required<std::uint32_t>("launcher_pid");
    d.control_port = r.required<std::uint16_t>("control_port");
    d.nonce = r.required<std::string>("nonce");
}

void read_fields(json::Record& r, ShellOwner& s) {
    s.pid = r.required<std::uint32_t>("pid");
    s.started_at_micros = r.required<std::uint64_t>("started_at_micros");
    s.executable = r.required<std::string>("executable");
    s.version = r.required<std::string>("version");
}

void read_fields(json::Record& r, ServiceOwner& s) {
    s.pid = r.required<std::uint32_t>("pid");
    s.started_at_micros = r.required<std::uint64_t>("started_at_micros");
    s.executable = r.required<std::string>("executable");
    s.runtime = r.required<std::string>("runtime");
    s.version = r.required<std::string>("version");
}

void read_fields(json::Record& r, WebOwner& w) {
    w.web_pid = r.required<std::uint32_t>("web_pid");
    w.address = r.required<std::string>("address");
    // The owner's fields lie beside web_pid and address in the same object, not under a key of
    // their own, so the nested struct reads from the same record.
    read_fields(r, w.owner);
}

// Has no general definition, so a record type without a specialisation does not compile.
// deny_unknown goes to finish: the desktop descriptor refuses extra keys, while the three owner
// records tolerate them.
template <class T> struct Shape;
template <> struct Shape<DesktopDescriptor> {
    static constexpr std::string_view name = "struct DesktopDescriptor";
    static constexpr bool deny_unknown = true;
};
template <> struct Shape<ShellOwner> {
    static constexpr std::string_view name = "struct ShellOwner";
    static constexpr bool deny_unknown = false;
};
template <> struct Shape<ServiceOwner> {
    static constexpr std::string_view name = "struct ServiceOwner";
    static constexpr bool deny_unknown = false;
};
template <> struct Shape<WebOwner> {
    static constexpr std::string_view name = "struct WebOwner";
    static constexpr bool deny_unknown = false;
};

}  // namespace

// A default-constructed descriptor is invalid, since its numbers are 0 and its nonce is empty.
bool DesktopDescriptor::valid() const {
    if (schema_version != 1 || launcher_pid == 0 || control_port == 0 || nonce.size() != 32) return false;
    for (char c : nonce)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

template <class Record> Result<std::optional<Record>> read_descriptor(const fs::path& path) {
    struct stat st {};
    // lstat examines a link itself, so a link fails the regular-file test below. ENOENT also
    // covers a missing parent directory, which therefore reads as absent.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail(IoError::last_os_error());
    }
    // Exactly 16384 bytes still pass. The size can change after this look, so the read applies the
    // same bound again.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_record_bytes)) return fail(not_bounded(path));
    auto bytes = platform::fd_io::read_file_bounded(path, max_record_bytes);
    if (!bytes) {
        // Replaced by something else between the look and the read.
        const auto code = bytes.error().raw_os_error();
        // These codes give the same error as the first look, so callers see one message whichever
        // step noticed the problem.
        if (code == EINVAL || code == EFBIG || code == ELOOP) return fail(not_bounded(path));
        // A file removed after lstat counts as absent, just as if it had been missing from the
        // start.
        if (code == ENOENT) return std::nullopt;
        return fail(bytes.error());
    }
    if (auto text = platform::require_utf8(*bytes); !text) return fail(text.error());
    auto value = json::parse(*bytes);
    if (!value) return fail(value.error());
    // A WebOwner comes from an object only; the others also from an array of their fields.
    if constexpr (std::is_same_v<Record, WebOwner>) {
        if (value->type != json::Type::Object)
            return fail(json::at(fmt::format("invalid type: {}, expected {}", value->describe(), Shape<Record>::name),
                                 value->end));
    }
    json::Record r(*value, Shape<Record>::name);
    Record record;
    read_fields(r, record);
    if (auto e = r.finish(Shape<Record>::deny_unknown)) return fail(*e);
    return record;
}

// The template's body is visible only in this file, so a record type without an instantiation here
// would fail to link when other files use it.
template Result<std::optional<DesktopDescriptor>> read_descriptor(const fs::path&);
template Result<std::optional<ShellOwner>> read_descriptor(const fs::path&);
template Result<std::optional<ServiceOwner>> read_descriptor(const fs::path&);
template Result<std::optional<WebOwner>> read_descriptor(const fs::path&);

}  // namespace velloro::updater::restart
