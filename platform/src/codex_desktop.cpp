/*
 * Finds the one installed Codex desktop app bundle and describes it: versions, code identity, main
 * executable and bundled command line tool. Discovery takes either a single root named by an
 * environment variable or a list of candidate paths, and both routes end in the same bundle
 * inspection. The inspection resolves the root first, then reads Info.plist, then checks the files
 * the plist leads to, and it stops at the first failure with an error naming the path concerned.
 * The parsed plist is owned by one smart pointer, and the helpers hand out borrowed nodes or
 * copied strings from it. Nothing is cached, so each call looks at the disk again.
 */
#include "velloro/platform/codex_desktop.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>

#include "plist_nesting.hpp"
#include "velloro/platform/digest.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view desktop_executable_label = "Desktop executable";
constexpr std::string_view codex_cli_label = "Codex CLI";
// The archive is hashed in pieces of this size (1 MiB), through the value passed to
// sha256_file_hex.
constexpr std::size_t asar_chunk_bytes = 1024 * 1024;

// plist_t is itself a void pointer, so the owner is a unique_ptr<void> with this deleter. Freeing
// the root frees the whole tree, so nodes looked up in it must not be freed separately or used
// after the owner is gone.
struct PlistFree {
    void operator()(plist_t p) const noexcept { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Resolves links and dot components through realpath, which needs the path to exist. The result is
// what makes the later component comparison in lies_inside meaningful.
std::expected<fs::path, IoError> canonical_path(const fs::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(IoError::last_os_error());
    return fs::path(buffer);
}

// Info.plist belongs to whoever installed the bundle: it is read only as a regular file of at most
// 1 MiB, and measured before libplist parses it.
constexpr std::size_t max_info_plist_bytes = 1024 * 1024;
// One value per permitted input byte, 1048576 in all. A binary plist can refer to the same object
// many times, so its expanded size has to be limited apart from its file size.
constexpr plist_nesting::Limits info_plist_limits{.depth = 128, .values = max_info_plist_bytes};
constexpr std::string_view not_well_formed = "not a well-formed XML or binary property list";

// Reads and parses the plist in three steps: bounded read, measurement of nesting and size, then
// libplist. The error is a bare phrase without the path, because inspect_bundle puts the path in
// front of it.
std::expected<PlistPtr, std::string> read_info_plist(const fs::path& path) {
    auto bytes = fd_io::read_file_bounded(path, max_info_plist_bytes);
    if (!bytes) {
        // EINVAL: a FIFO, a device or a directory; ELOOP: a symbolic link, which is not followed.
        const auto error = bytes.error().raw_os_error();
        if (error == EINVAL || error == ELOOP) return std::unexpected("not a regular file");
        if (error == EFBIG)
            return std::unexpected(fmt::format("larger than {} bytes", max_info_plist_bytes));
        return std::unexpected(bytes.error().display());
    }
    // The format is settled once here, and the same answer picks the libplist parser below.
    const bool binary = plist_nesting::is_binary(*bytes);
    // Must come before the parse: libplist would otherwise build the tree for a deeply nested or
    // hugely expanding document before anything could refuse it.
    switch (plist_nesting::measure(*bytes, info_plist_limits)) {
        case plist_nesting::Verdict::Within: break;
        case plist_nesting::Verdict::TooDeep:
            return std::unexpected(fmt::format("nested deeper than {} levels", info_plist_limits.depth));
        case plist_nesting::Verdict::TooLarge:
            return std::unexpected(fmt::format("expands to more than {} values", info_plist_limits.values));
        case plist_nesting::Verdict::Malformed: return std::unexpected(std::string(not_well_formed));
    }
    plist_t raw = nullptr;
    // The narrowing to 32 bits loses nothing, since the read above was bounded to 1048576 bytes.
    const auto length = static_cast<uint32_t>(bytes->size());
    if (length > 0) {
        if (binary)
            plist_from_bin(bytes->data(), length, &raw);
        else
            plist_from_xml(bytes->data(), length, &raw);
    }
    // libplist reports a parse failure by leaving raw null, and a zero length skips the parse with
    // the same result, so the one null test below covers both.
    PlistPtr info(raw);
    if (!info) return std::unexpected(std::string(not_well_formed));
    return info;
}

// The string value of `key` in `dict`, when it is a string.
std::optional<std::string> string_value(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    // A value of another type, such as an integer, is treated exactly like a missing key, so
    // callers have a single absent case to handle.
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return std::nullopt;
    // The text pointer belongs to the node. Copying it with its explicit length gives a string
    // that outlives the plist.
    return std::string(text, static_cast<std::size_t>(length));
}

// Returns a node borrowed from dict, or null when the key is missing or holds something other than
// a dictionary.
plist_t dict_value(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    return node && plist_get_node_type(node) == PLIST_DICT ? node : nullptr;
}

// An empty string is refused along with a missing or non-string value, so callers can rely on at
// least one character.
std::expected<std::string, PlatformError> required_string(plist_t info, const fs::path& root, const char* key) {
    auto value = string_value(info, key);
    if (!value || value->empty())
        return std::unexpected(
            PlatformError::invalid(fmt::format("Codex App '{}' has no string {}", display_path(root), key)));
    return *value;
}

// Accepts exactly 64 hex digits in either case, the length of a SHA-256 digest of 32 bytes written
// out.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Yields "sha256:" followed by 64 hex digits. A well-formed digest declared in the plist is
// preferred and returned without opening the archive; if a dictionary, the algorithm or the hash
// is missing or malformed, the code falls through to hashing the archive itself.
std::expected<std::string, PlatformError> macos_asar_integrity(plist_t info, const fs::path& root) {
    if (plist_t integrity = dict_value(info, "ElectronAsarIntegrity")) {
        if (plist_t asar = dict_value(integrity, "Resources/app.asar")) {
            auto algorithm = string_value(asar, "algorithm");
            auto hash = string_value(asar, "hash");
            // Comparing an empty optional with a string is simply false, so a missing algorithm
            // needs no test of its own.
            if (algorithm == "SHA256" && hash && is_hex_digest(*hash)) {
                // Lowercased so that the same digest gives the same identity however the plist
                // spells it: 'C' is 67, and 67 - 65 + 97 = 99, which is 'c'.
                for (char& c : *hash)
                    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
                return "sha256:" + *hash;
            }
        }
    }
    const fs::path archive = root / "Contents/Resources/app.asar";
    // stat follows links, so a linked archive is judged by its target. A missing archive becomes a
    // not-found error, while a directory or device is reported as invalid before any hashing
    // starts.
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0)
        return std::unexpected(PlatformError::not_found(fmt::format(
            "Codex Desktop resource '{}' is unavailable: {}", display_path(archive), IoError::last_os_error().display())));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(PlatformError::invalid(
            fmt::format("Codex Desktop resource '{}' is not a regular file", display_path(archive))));
    auto digest = sha256_file_hex(archive, asar_chunk_bytes);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return "sha256:" + *digest;
}

// Mach-O and universal-binary magic numbers in either byte order, and ELF, which is what runs here.
bool is_native_executable_magic(std::uint32_t magic) {
    // These values match header bytes put together with the first byte lowest. An ELF file begins
    // 7F 45 4C 46, which becomes 0x464C457F.
    static constexpr std::array<std::uint32_t, 9> magics = {0xFEEDFACE, 0xFEEDFACF, 0xCEFAEDFE,
                                                            0xCFFAEDFE, 0xCAFEBABE, 0xCAFEBABF,
                                                            0xBEBAFECA, 0xBFBAFECA, 0x464C457F};
    for (auto m : magics)
        if (m == magic) return true;
    return false;
}

// Checks the file under its given name, resolves it, opens the resolved path and looks at the
// first four bytes. The label and the unresolved path go into the errors; the canonical path is
// what is returned, ready for the containment test in inspect_bundle.
std::expected<fs::path, PlatformError> canonical_macho_executable(const fs::path& path, std::string_view label) {
    const std::string shown = display_path(path);
    struct stat st {};
    // lstat does not follow a link in the last component, so an executable that is itself a
    // symbolic link fails the regular-file test below. Linked parent directories still pass here
    // and are dealt with by lies_inside.
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(PlatformError::not_found(
            fmt::format("{} '{}' is unavailable: {}", label, shown, IoError::last_os_error().display())));
    // One execute bit for owner, group or others is enough; this does not ask whether the current
    // user may run the file.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return std::unexpected(
            PlatformError::invalid(fmt::format("{} '{}' is not an executable regular file", label, shown)));
    auto resolved = canonical_path(path);
    if (!resolved) return std::unexpected(PlatformError::io(std::move(resolved.error())));
    // The file was checked under its own name; what is opened now must still be a regular file.
    auto file = fd_io::open_regular_file(*resolved, fd_io::Links::Follow);
    if (!file) return std::unexpected(PlatformError::io(std::move(file.error())));
    unsigned char header[4];
    // A file shorter than four bytes fails here, so the magic number is never built from a partly
    // filled header.
    if (auto r = fd_io::read_exact(file->fd.get(), header, sizeof header); !r)
        return std::unexpected(PlatformError::invalid(
            fmt::format("{} '{}' has no complete Mach-O header: {}", label, shown, r.error().display())));
    // The bytes are combined by shifts, so the result does not depend on the host's byte order.
    // The top byte is widened to unsigned first because shifting a value of 128 or more left by 24
    // does not fit a signed int.
    const std::uint32_t magic = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t{header[3]} << 24);
    if (!is_native_executable_magic(magic))
        return std::unexpected(PlatformError::invalid(fmt::format("{} '{}' is not a Mach-O executable", label, shown)));
    return *resolved;
}

// Compares whole components, not characters, so /Applications/Codex.app does not contain
// /Applications/Codex.app2/x. A path equal to root is not inside it. Both arguments come in
// canonical form from inspect_bundle.
bool lies_inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *r != *p) return false;
    }
    return p != path.end();
}

// Builds the full description of one bundle or returns the first problem found. Every later path
// is derived from the canonical root, not from the root as given, so that containment can be
// judged by comparing components.
std::expected<DesktopInstallation, PlatformError> inspect_bundle(const fs::path& given_root) {
    auto root = canonical_path(given_root);
    if (!root)
        return std::unexpected(PlatformError::not_found(fmt::format(
            "Codex App bundle '{}' is unavailable: {}", display_path(given_root), root.error().display())));

    const fs::path info_path = *root / "Contents/Info.plist";
    auto info = read_info_plist(info_path);
    if (!info)
        return std::unexpected(PlatformError::invalid(
            fmt::format("Codex App Info.plist '{}' is invalid: {}", display_path(info_path), info.error())));
    // A plist may have an array or a plain value at its top, and the key lookups that follow need
    // a dictionary.
    if (plist_get_node_type(info->get()) != PLIST_DICT)
        return std::unexpected(PlatformError::invalid(
            fmt::format("Codex App Info.plist '{}' is not a dictionary", display_path(info_path))));

    auto identifier = required_string(info->get(), *root, "CFBundleIdentifier");
    if (!identifier) return std::unexpected(std::move(identifier.error()));
    // The identifier is checked before the rest, so another app under an expected name is reported
    // as such and not as a bundle with missing parts.
    if (*identifier != codex_bundle_identifier)
        return std::unexpected(PlatformError::invalid(
            fmt::format("App bundle '{}' has unexpected identifier '{}'", display_path(*root), *identifier)));

    auto executable_name = required_string(info->get(), *root, "CFBundleExecutable");
    if (!executable_name) return std::unexpected(std::move(executable_name.error()));
    // The name must be a single component. Joining an absolute path with operator/ would discard
    // the left side, and a name such as "../x" would leave Contents/MacOS.
    if (executable_name->find('/') != std::string::npos)
        return std::unexpected(PlatformError::invalid(fmt::format(
            "App bundle '{}' has unsafe CFBundleExecutable '{}'", display_path(*root), *executable_name)));

    auto short_version = required_string(info->get(), *root, "CFBundleShortVersionString");
    if (!short_version) return std::unexpected(std::move(short_version.error()));
    auto bundle_version = required_string(info->get(), *root, "CFBundleVersion");
    if (!bundle_version) return std::unexpected(std::move(bundle_version.error()));

    auto code_identity = macos_asar_integrity(info->get(), *root);
    if (!code_identity) return std::unexpected(std::move(code_identity.error()));

    auto main_executable =
        canonical_macho_executable(*root / "Contents/MacOS" / *executable_name, desktop_executable_label);
    if (!main_executable) return std::unexpected(std::move(main_executable.error()));

    fs::path cli = *root / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";
    struct stat st {};
    // Falls back to the flat location when the nested app is absent. Any other lstat error keeps
    // the first path, so the check below reports that failure instead of hiding it behind the
    // second location.
    if (::lstat(cli.c_str(), &st) != 0 && errno == ENOENT) cli = *root / "Contents/Resources/codex";
    auto managed_cli = canonical_macho_executable(cli, codex_cli_label);
    if (!managed_cli) return std::unexpected(std::move(managed_cli.error()));

    // A linked directory inside the bundle can lead elsewhere: if Contents/MacOS pointed to
    // /usr/bin, the resolved executable would lie under /usr/bin and the bundle is refused.
    if (!lies_inside(*root, *main_executable) || !lies_inside(*root, *managed_cli))
        return std::unexpected(PlatformError::invalid(
            fmt::format("App bundle '{}' resolves an executable outside the bundle", display_path(*root))));

    return DesktopInstallation{
        .bundle_root = *root,
        .short_version = std::move(*short_version),
        .bundle_version = std::move(*bundle_version),
        .code_identity = std::move(*code_identity),
        .main_executable = std::move(*main_executable),
        .managed_codex_cli = std::move(*managed_cli),
        .identity = MacosBundle{std::move(*identifier)},
    };
}

// A variable set to the empty string counts as unset.
std::optional<fs::path> install_root_override() {
    const char* value = std::getenv("VELLORO_INSTALL_ROOT");
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

}  // namespace

// Gives two system-wide paths, and two more under the home directory when home is not empty. The
// paths are not checked for existence here.
std::vector<fs::path> codex_desktop_candidates(const std::string& home) {
    std::vector<fs::path> candidates = {"/Applications/Codex.app", "/Applications/ChatGPT.app"};
    if (!home.empty()) {
        candidates.push_back(fs::path(home) / "Applications" / "Codex.app");
        candidates.push_back(fs::path(home) / "Applications" / "ChatGPT.app");
    }
    return candidates;
}

// Inspects every candidate that can be reached and demands exactly one valid result. With one
// valid and one rejected bundle the valid one is returned and the rejection is dropped; with two
// valid ones the call fails and lists both roots, as it has no rule for choosing.
std::expected<DesktopInstallation, PlatformError> discover_from_candidates(const std::vector<fs::path>& candidates) {
    std::vector<DesktopInstallation> valid;
    std::vector<std::string> rejections;
    for (const auto& candidate : candidates) {
        struct stat st {};
        // A path that cannot be reached is skipped without a record, so an empty rejection list
        // later means that no candidate was there to inspect.
        if (::stat(candidate.c_str(), &st) != 0) continue;
        auto installation = inspect_bundle(candidate);
        if (installation)
            valid.push_back(std::move(*installation));
        else
            rejections.push_back(fmt::format("{}: {}", display_path(candidate), installation.error().display()));
    }
    if (valid.size() == 1) return std::move(valid.front());
    if (valid.size() > 1) {
        std::vector<std::string> roots;
        for (const auto& v : valid) roots.push_back(display_path(v.bundle_root));
        return std::unexpected(PlatformError::invalid(fmt::format(
            "multiple valid official Codex App installations were found: {}", fmt::join(roots, ", "))));
    }
    if (rejections.empty())
        return std::unexpected(
            PlatformError::not_found("official Codex App was not found in /Applications or ~/Applications"));
    return std::unexpected(PlatformError::invalid(
        fmt::format("no valid official Codex App candidate: {}", fmt::join(rejections, "; "))));
}

std::expected<DesktopInstallation, PlatformError> discover_codex_desktop_from_root(const fs::path& root) {
    return inspect_bundle(root);
}

std::expected<DesktopInstallation, PlatformError> discover_codex_desktop() {
    // A set override is final: if that bundle is invalid, its error is returned and the usual
    // locations are not tried.
    if (auto root = install_root_override()) return inspect_bundle(*root);
    const char* home = std::getenv("HOME");
    return discover_from_candidates(codex_desktop_candidates(home ? home : ""));
}

std::expected<fs::path, PlatformError> discover_desktop_managed_codex_cli() {
    auto installation = discover_codex_desktop();
    if (!installation) return std::unexpected(std::move(installation.error()));
    return std::move(installation->managed_codex_cli);
}

}  // namespace velloro::platform
