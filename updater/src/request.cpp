/*
 * Turns the launcher's JSON request file into a typed UpdateRequest and refuses it at the first
 * stage that fails. parse runs the stages in order: file check, bounded read, UTF-8 test,
 * read_json for the shape, validate for the meaning. The field readers share one json::Record and
 * do not stop at a bad field: they note the failure there and return a placeholder, and finish
 * later turns the failure into the error. The functions that derive paths from an installation
 * only build names and do not look at the disk.
 */
#include "request.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "paths.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::request {
namespace fs = std::filesystem;
namespace json = platform::json;
using platform::display_path;

namespace {

// A request is a small record the launcher writes; this bound only keeps a huge file out of memory.
constexpr std::size_t max_request_bytes = 1024 * 1024;

std::string invalid_type(const json::Value& v, std::string_view expected) {
    return json::at(fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.end);
}

// A field with a default: absent gives the default, any present value must convert.
template <class T> T defaulted(json::Record& r, std::string_view key, T fallback) {
    const json::Value* v = r.field(key, false);
    if (!v) return fallback;
    auto converted = json::convert<T>(*v);
    if (!converted) {
        // The failure goes into r instead of being returned; the fallback merely keeps the reading
        // going until finish reports it.
        r.fail(converted.error(), v->end);
        return fallback;
    }
    return *converted;
}

fs::path required_path(json::Record& r, std::string_view key) { return fs::path(r.required<std::string>(key)); }

std::optional<fs::path> optional_path(json::Record& r, std::string_view key) {
    auto text = r.optional<std::string>(key);
    if (!text) return std::nullopt;
    return fs::path(*text);
}

// An absent key means Desktop, and the two names match in exact lower case. A wrong value also
// returns Desktop, but only after r.fail, so the request is refused and that result goes unused.
RestartTarget read_restart_target(json::Record& r) {
    const json::Value* v = r.field("restart_target", false);
    if (!v) return RestartTarget::Desktop;
    auto text = json::as_string(*v);
    if (!text) {
        r.fail(text.error(), v->end);
    } else if (*text == "desktop") {
        return RestartTarget::Desktop;
    } else if (*text == "web") {
        return RestartTarget::Web;
    } else {
        r.fail(json::at(fmt::format("unknown variant `{}`, expected one of `desktop`, `web`", *text), v->end), v->end);
    }
    return RestartTarget::Desktop;
}

// Lets read_variant take the field reader of one installation kind. Such a reader only reads
// fields and leaves the call of finish to read_variant.
template <class T> using Reader = T (*)(json::Record&);

NpmInstallation read_npm(json::Record& r) {
    NpmInstallation i;
    i.node_path = required_path(r, "node_path");
    i.npm_cli_path = required_path(r, "npm_cli_path");
    i.npm_launcher_path = required_path(r, "npm_launcher_path");
    i.npm_package_root = required_path(r, "npm_package_root");
    // The one key of this kind that may be absent; the form of a present digest is checked in
    // validate.
    i.npm_config_sha256 = r.optional<std::string>("npm_config_sha256");
    return i;
}

WindowsInstallation read_windows(json::Record& r) {
    WindowsInstallation i;
    i.installer_path = required_path(r, "installer_path");
    i.artifact_sha256 = r.required<std::string>("artifact_sha256");
    i.install_root = required_path(r, "install_root");
    return i;
}

MacOsInstallation read_macos(json::Record& r) {
    MacOsInstallation i;
    i.dmg_path = required_path(r, "dmg_path");
    i.artifact_sha256 = r.required<std::string>("artifact_sha256");
    i.app_path = required_path(r, "app_path");
    return i;
}

LinuxArchiveInstallation read_linux(json::Record& r) {
    LinuxArchiveInstallation i;
    i.archive_path = required_path(r, "archive_path");
    i.artifact_sha256 = r.required<std::string>("artifact_sha256");
    i.install_root = required_path(r, "install_root");
    return i;
}

template <class T> Installation read_variant(json::Record& outer, const json::Value& object, std::string_view name,
                                             Reader<T> reader) {
    // The tag is the enum's, not the variant's: the variant sees the other keys only.
    json::Value fields = object;
    std::erase_if(fields.members, [](const json::Member& m) { return m.key == "kind"; });
    json::Record r(fields, name);
    T variant = reader(r);
    // finish(true) refuses unknown keys, which is why the tag had to be erased first. The nested
    // record keeps its own errors, so a failure is handed to outer; otherwise read_json would
    // accept a damaged installation.
    if (auto e = r.finish(true)) outer.fail(*e, object.end);
    return variant;
}

// Picks the variant by its kind string, after testing in turn that the value is an object, that it
// has the tag and that the tag is a string. Failures recorded in r come with an empty
// NpmInstallation, which serves only as a placeholder.
Installation read_installation(json::Record& r) {
    const json::Value* v = r.field("installation", true);
    if (!v) return NpmInstallation{};
    if (v->type != json::Type::Object) {
        r.fail(invalid_type(*v, "internally tagged enum Installation"), v->end);
        return NpmInstallation{};
    }
    const json::Value* kind = v->find("kind");
    if (!kind) {
        r.fail(json::at("missing field `kind`", v->end), v->end);
        return NpmInstallation{};
    }
    if (kind->type != json::Type::String) {
        r.fail(invalid_type(*kind, "variant identifier"), kind->end);
        return NpmInstallation{};
    }
    if (kind->text == "npm") return read_variant<NpmInstallation>(r, *v, "struct NpmInstallation", read_npm);
    if (kind->text == "windows-installer")
        return read_variant<WindowsInstallation>(r, *v, "struct WindowsInstallation", read_windows);
    if (kind->text == "macos-dmg") return read_variant<MacOsInstallation>(r, *v, "struct MacOsInstallation", read_macos);
    if (kind->text == "linux-archive")
        return read_variant<LinuxArchiveInstallation>(r, *v, "struct LinuxArchiveInstallation", read_linux);
    r.fail(json::at(fmt::format("unknown variant `{}`, expected one of `npm`, `windows-installer`, `macos-dmg`, "
                                "`linux-archive`",
                                kind->text),
                    kind->end),
           kind->end);
    return NpmInstallation{};
}

// One identifier of a prerelease or of build metadata: at least one ASCII letter, digit or hyphen.
// The explicit ranges keep the answer independent of the locale.
bool is_identifier_part(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// Applies valid to each piece between dots, empty ones included. For rc..1 the pieces are rc, an
// empty one and 1, and both predicates in use refuse the empty piece.
bool dot_separated(std::string_view text, bool (*valid)(std::string_view)) {
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        if (!valid(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        // After a trailing dot start equals text.size(), where substr still gives an empty piece
        // instead of throwing, so 1.2. is refused as well.
        start = dot + 1;
    }
}

// 0 passes and 01 does not, since a leading zero is allowed only as the single digit. The digits
// are not converted to a number, so a long part cannot overflow.
bool is_numeric_part(std::string_view part) {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

// Uses stat, not lstat, so a link to a regular file passes. A directory, a dangling link or a path
// that cannot be examined gives false.
bool is_regular_file_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Judges the meaning of a request whose field types read_json has already settled. Digests are
// tested for their form here, not compared with the contents of the files.
Result<void> validate(const UpdateRequest& r) {
    if (r.schema_version != 1) return fail(fmt::format("unsupported update request schema version {}", r.schema_version));
    if (auto v = validate_version(r.version); !v) return v;
    // 0 names no single process, and this process cannot wait for its own end, so neither can be
    // the launcher's id.
    if (r.wait_pid == 0 || r.wait_pid == static_cast<std::uint32_t>(::getpid()))
        return fail("wait PID must identify the live Launcher");
    if (auto v = require_absolute_file(r.wait_executable, "Launcher executable"); !v) return v;
    // The descriptor and status paths need only be absolute; unlike the launcher executable, they
    // do not have to exist at this point.
    if (!r.runtime_descriptor_path.is_absolute()) return fail("runtime descriptor path must be an absolute path");
    if (auto v = require_absolute_path(r.status_path, "update status path"); !v) return v;
    // The directory may be left out only for a Desktop target with neither a shell restart nor a
    // managed service.
    if (r.data_directory) {
        if (auto v = require_absolute_path(*r.data_directory, "service data directory"); !v) return v;
    } else if (r.restart_target == RestartTarget::Web || r.restart_desktop_shell || r.service_managed) {
        return fail("service updates require an explicit data directory");
    }
    // std::visit needs an overload for each alternative, so a new installation kind does not
    // compile until it has a rule here. The Windows and Linux kinds can be read from JSON but are
    // refused at this step.
    struct Check {
        Result<void> operator()(const NpmInstallation& i) const {
            if (auto v = require_absolute_file(i.node_path, "npm Node.js executable"); !v) return v;
            if (auto v = require_absolute_file(i.npm_cli_path, "npm CLI"); !v) return v;
            if (auto v = require_absolute_file(i.npm_launcher_path, "npm velloro launcher"); !v) return v;
            if (auto v = require_absolute_path(i.npm_package_root, "npm platform package root"); !v) return v;
            if (i.npm_config_sha256 && !valid_sha256(*i.npm_config_sha256))
                return fail("npm configuration digest must be lowercase SHA-256");
            return {};
        }
        Result<void> operator()(const WindowsInstallation&) const { return fail("Windows installer updates require Windows"); }
        Result<void> operator()(const LinuxArchiveInstallation&) const { return fail("Linux archive updates require Linux"); }
        Result<void> operator()(const MacOsInstallation& i) const {
            if (auto v = require_absolute_file(i.dmg_path, "macOS DMG"); !v) return v;
            if (auto v = require_absolute_path(i.app_path, "macOS application path"); !v) return v;
            // The comparison is case-sensitive: Tool.app passes, Tool.APP does not.
            if (paths::file_name_of(i.app_path).extension() != ".app")
                return fail("macOS application path must end in .app");
            if (!valid_sha256(i.artifact_sha256)) return fail("macOS DMG SHA-256 must be lowercase hexadecimal");
            return {};
        }
    };
    return std::visit(Check{}, r.installation);
}

}  // namespace

std::string_view display(RestartTarget target) { return target == RestartTarget::Web ? "Web" : "Desktop"; }

// index() selects the entry, so the array must keep the order of the alternatives in Installation;
// reordering one without the other would give wrong names.
std::string_view kind_name(const Installation& installation) {
    static constexpr std::string_view names[] = {"npm", "windows-installer", "macos-dmg", "linux-archive"};
    return names[installation.index()];
}

// For an app_path of /Applications/Tool.app the result is
// /Applications/Tool.app/Contents/MacOS/velloro; the other kinds use bin below their root. Nothing
// here tests that the file exists.
fs::path launcher_path(const Installation& installation) {
    struct Path {
        fs::path operator()(const NpmInstallation& i) const { return i.npm_package_root / "bin" / "velloro"; }
        fs::path operator()(const WindowsInstallation& i) const { return i.install_root / "bin" / "velloro"; }
        fs::path operator()(const MacOsInstallation& i) const { return i.app_path / "Contents/MacOS" / "velloro"; }
        fs::path operator()(const LinuxArchiveInstallation& i) const { return i.install_root / "bin" / "velloro"; }
    };
    return std::visit(Path{}, installation);
}

// For macOS this is a directory inside the bundle, not the bundle itself. The restart code builds
// the desktop program's candidate paths from it, so a change here moves those too.
fs::path resources_root(const Installation& installation) {
    struct Path {
        fs::path operator()(const NpmInstallation& i) const { return i.npm_package_root; }
        fs::path operator()(const WindowsInstallation& i) const { return i.install_root; }
        fs::path operator()(const MacOsInstallation& i) const { return i.app_path / "Contents/Resources"; }
        fs::path operator()(const LinuxArchiveInstallation& i) const { return i.install_root; }
    };
    return std::visit(Path{}, installation);
}

// An npm installation names its Node.js in the request, while the other kinds derive a bundled one
// below their own root.
fs::path node_path(const Installation& installation) {
    struct Path {
        fs::path operator()(const NpmInstallation& i) const { return i.node_path; }
        fs::path operator()(const WindowsInstallation& i) const { return i.install_root / "runtime/node.exe"; }
        fs::path operator()(const MacOsInstallation& i) const { return i.app_path / "Contents/Resources/runtime/node"; }
        fs::path operator()(const LinuxArchiveInstallation& i) const { return i.install_root / "runtime/node"; }
    };
    return std::visit(Path{}, installation);
}

Result<UpdateRequest> read_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    json::Record r(*value, "struct UpdateRequest");
    UpdateRequest out;
    out.schema_version = r.required<std::uint8_t>("schema_version");
    out.version = r.required<std::string>("version");
    out.wait_pid = r.required<std::uint32_t>("wait_pid");
    out.wait_executable = required_path(r, "wait_executable");
    out.runtime_descriptor_path = required_path(r, "runtime_descriptor_path");
    out.restart_target = read_restart_target(r);
    out.restart_desktop_shell = defaulted<bool>(r, "restart_desktop_shell", false);
    out.data_directory = optional_path(r, "data_directory");
    out.service_managed = defaulted<bool>(r, "service_managed", false);
    out.status_path = required_path(r, "status_path");
    out.installation = read_installation(r);
    // Has to follow the last field read, because a failure noted after it would be lost and out
    // would leave with a placeholder in it.
    if (auto e = r.finish(true)) return fail(*e);
    return out;
}

Result<UpdateRequest> parse(const fs::path& request_path) {
    if (auto v = require_absolute_file(request_path, "update request"); !v) return std::unexpected(v.error());
    // Following links agrees with the check above, which also accepts a link to a regular file.
    auto bytes = platform::fd_io::read_file_bounded(request_path, max_request_bytes, platform::fd_io::Links::Follow);
    if (!bytes) return fail(bytes.error());
    // text carries only the verdict; the parser below works on the original bytes.
    if (auto text = platform::require_utf8(*bytes); !text) return fail(text.error());
    auto request = read_json(*bytes);
    if (!request) return request;
    if (auto v = validate(*request); !v) return std::unexpected(v.error());
    return request;
}

// Peels the text from the right: build metadata after the first plus, then the prerelease after
// the first hyphen, then the three numbers. 1.4.0-rc.1+b-7 splits into b-7, rc.1 and 1.4.0.
Result<void> validate_version(std::string_view version) {
    // 1.4.0- and 1.4.0+ are refused here, because the branches below skip an empty part.
    if (!version.empty() && (version.back() == '-' || version.back() == '+'))
        return fail("update version has an empty semantic version identifier");
    std::string_view rest = version;
    // The plus is handled first, since build metadata may contain hyphens that would otherwise be
    // taken for the start of a prerelease.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        if (!build.empty() && !dot_separated(build, is_identifier_part)) return fail("update version has invalid build metadata");
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        const std::string_view prerelease = rest.substr(dash + 1);
        if (!prerelease.empty() && !dot_separated(prerelease, is_identifier_part))
            return fail("update version has an invalid prerelease");
        rest = rest.substr(0, dash);
    }
    // The count is needed besides the test of the parts, which alone would accept 1.2 or 1.2.3.4.
    const bool three_parts = std::count(rest.begin(), rest.end(), '.') == 2;
    if (!three_parts || !dot_separated(rest, is_numeric_part))
        return fail("update version must be semantic version major.minor.patch");
    return {};
}

// SHA-256 has 32 bytes, hence 64 hexadecimal digits. Refusing upper case leaves one spelling for
// each digest, so plain text comparison is enough.
bool valid_sha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<void> require_absolute_path(const fs::path& path, std::string_view label) {
    if (!path.is_absolute()) return fail(fmt::format("{} must be an absolute path", label));
    return {};
}

Result<void> require_absolute_file(const fs::path& path, std::string_view label) {
    // Tested first so that a relative path does not reach stat, which would resolve it against the
    // current directory.
    if (auto v = require_absolute_path(path, label); !v) return v;
    if (!is_regular_file_following_links(path)) return fail(fmt::format("{} '{}' is not a file", label, display_path(path)));
    return {};
}

// Turns each slash into a backslash in both texts before comparing, so C:/app/node equals
// C:\app\node. Two different links to one file still compare as different, hence the need for
// canonical paths.
bool same_executable(const fs::path& a, const fs::path& b) {
    auto text = [](const fs::path& p) {
        std::string t = display_path(p);
        for (char& c : t)
            if (c == '/') c = '\\';
        return t;
    };
    return text(a) == text(b);
}

}  // namespace velloro::updater::request
