/*
 * Re-signs a staged macOS app bundle with a certificate named in the user's settings file.
 * resign_staged_macos_app_if_enabled leads: it reads the settings, checks that the certificate can
 * be found, and then has sign_macos_app_bundle sign the nested code, sign the bundle and verify
 * the result. It returns true after signing, false when the package signature is kept, and an
 * error otherwise. Signing works in place without rollback, so after an error some parts may
 * already carry the new signature.
 */
#include "velloro/platform/updater/macos_local_signing.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/stat.h>

#include "velloro/platform/json.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/updater/macos_tools.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::platform::updater::macos_local_signing {
namespace fs = std::filesystem;

namespace {

// The settings are the user's own small file; anything larger is not a settings file.
constexpr std::size_t max_settings_bytes = 1024 * 1024;

// Inside out: nested code first, the bundle itself last.
constexpr std::string_view signing_targets[] = {
    "Contents/Resources/runtime/node",
    "Contents/Resources/libexec/velloro-shim",
    "Contents/Resources/libexec/velloro-updater",
    "Contents/Helpers/Velloro.app/Contents/MacOS/Velloro",
    "Contents/Helpers/Velloro.app",
    "Contents/Resources/libexec/velloro-shell",
    "Contents/MacOS/velloro",
};

// A SHA-1 hash has 160 bits, which makes 40 hex digits. Either case is accepted, but separators
// such as colons or spaces are not.
bool is_sha1_hex(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// stat follows symbolic links, so a link to a regular file counts. Any failure, such as a missing
// path, gives false.
bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A tool that cannot be run returns its own error. One that runs and fails gives the failure text
// followed by its trimmed error output, which is often the only hint of the cause.
std::expected<void, PlatformError> run_codesign(const std::vector<std::string>& args, std::string failure) {
    auto out = macos_tool_command(MacOsTool::Codesign).args(args).output();
    if (!out) return std::unexpected(std::move(out.error()));
    if (!out->status.success())
        return std::unexpected(
            PlatformError::invalid(fmt::format("{}: {}", failure, trimmed(utf8_lossy(out->stderr_bytes)))));
    return {};
}

}  // namespace

std::expected<fs::path, PlatformError> login_keychain_path() {
    const char* home = std::getenv("HOME");
    if (!home) return std::unexpected(PlatformError::invalid("HOME directory is unavailable"));
    return fs::path(home) / "Library/Keychains/login.keychain-db";
}

// An empty optional means there are no settings to apply: the file does not exist or its version
// is not 1. Other read failures, invalid UTF-8, malformed JSON and a bad fingerprint are errors,
// so a damaged file is not mistaken for a missing one.
std::expected<std::optional<MacOsLocalSigningConfig>, PlatformError> read_macos_local_signing_config(
    const fs::path& data_directory) {
    auto bytes = fd_io::read_file_bounded(data_directory / settings_file_name, max_settings_bytes);
    if (!bytes) {
        if (bytes.error().raw_os_error() == ENOENT) return std::nullopt;
        return std::unexpected(PlatformError::io(std::move(bytes.error())));
    }
    auto invalid = [](std::string message) {
        return std::unexpected(PlatformError::invalid(fmt::format("invalid {}: {}", settings_file_name, message)));
    };
    if (auto text = require_utf8(*bytes); !text) return invalid(text.error().display());
    auto value = json::parse(*bytes);
    if (!value) return invalid(value.error());
    json::Record r(*value, "struct MacOsLocalSigningConfig");
    MacOsLocalSigningConfig config;
    config.version = r.required<std::uint8_t>("version");
    config.enabled = r.required<bool>("enabled");
    config.certificate_name = r.required<std::string>("certificateName");
    config.certificate_sha1 = r.required<std::string>("certificateSha1");
    // The fields above are read before any problem with them is reported, so config must not be
    // relied on until this check has passed.
    if (auto e = r.finish(false)) return invalid(*e);
    // Tested before the fingerprint, so a file of another version is ignored even if its
    // certificateSha1 has a different form. It must still contain all four fields.
    if (config.version != 1) return std::nullopt;
    if (!is_sha1_hex(config.certificate_sha1))
        return std::unexpected(PlatformError::invalid(
            fmt::format("invalid certificateSha1 in {}: {}", settings_file_name, config.certificate_sha1)));
    return config;
}

bool identity_exists_in_keychain(std::string_view certificate_sha1) {
    Command security = macos_tool_command(MacOsTool::Security);
    security.args({"find-identity", "-v", "-p", "codesigning"});
    // If the login keychain file exists, the search is limited to it; otherwise the tool falls
    // back to its default search list. HOME is tested only to choose between the two, so a missing
    // one is no error here.
    if (std::getenv("HOME")) {
        if (auto keychain = login_keychain_path(); keychain && regular_file_at(*keychain)) security.arg(keychain->string());
    }
    auto out = security.output();
    // A tool that cannot run or fails counts as certificate not found, which makes the caller keep
    // the package signature.
    if (!out || !out->status.success()) return false;
    // Hex digits may come in either case on both sides, so both are folded: ab12 in the settings
    // matches AB12 in the output.
    return ascii_upper(utf8_lossy(out->stdout_bytes)).find(ascii_upper(std::string(certificate_sha1))) !=
           std::string::npos;
}

std::expected<void, PlatformError> sign_macos_app_bundle(const fs::path& bundle, std::string_view identity) {
    std::error_code ec;
    if (!fs::is_directory(bundle, ec) || !regular_file_at(bundle / "Contents/MacOS/velloro"))
        return std::unexpected(
            PlatformError::invalid(fmt::format("expected a velloro macOS app bundle at {}", display_path(bundle))));
    auto sign = [&](const fs::path& target) {
        // Without --force, codesign refuses code that already carries a signature.
        return run_codesign({"--force", "--sign", std::string(identity), target.string()},
                            fmt::format("codesign failed for {}", display_path(target)));
    };
    // Targets the bundle lacks are skipped, while the first failure to sign ends the run.
    for (std::string_view relative : signing_targets) {
        const fs::path target = bundle / relative;
        if (!fs::exists(target, ec)) continue;
        if (auto signed_ = sign(target); !signed_) return signed_;
    }
    // The bundle's signature seals its contents, so signing a nested part after this point would
    // invalidate it.
    if (auto signed_ = sign(bundle); !signed_) return signed_;
    // Successful signing calls do not prove that the parts fit together, so the finished bundle is
    // checked as a whole, nested code included.
    return run_codesign({"--verify", "--deep", "--strict", bundle.string()},
                        fmt::format("codesign verification failed for {}", display_path(bundle)));
}

std::expected<bool, PlatformError> resign_staged_macos_app_if_enabled(const fs::path& data_directory,
                                                                     const fs::path& bundle) {
    auto config = read_macos_local_signing_config(data_directory);
    if (!config) return std::unexpected(std::move(config.error()));
    // The first test must come first, since enabled can be read only when settings are present.
    // Missing and disabled settings have the same result.
    if (!*config || !(*config)->enabled) return false;
    const auto& settings = **config;
    // A missing certificate is not an error: the bundle has not been touched yet, so it can go on
    // with the signature it came with.
    if (!identity_exists_in_keychain(settings.certificate_sha1)) {
        std::fputs(fmt::format("velloro updater: local signing certificate '{}' ({}) is not available in login "
                               "keychain; keeping package signature\n",
                               settings.certificate_name, settings.certificate_sha1)
                       .c_str(),
                   stderr);
        return false;
    }
    // The fingerprint is passed, not the name, because several certificates may share a name. The
    // name serves only the message above.
    if (auto signed_ = sign_macos_app_bundle(bundle, settings.certificate_sha1); !signed_)
        return std::unexpected(std::move(signed_.error()));
    return true;
}

}  // namespace velloro::platform::updater::macos_local_signing
