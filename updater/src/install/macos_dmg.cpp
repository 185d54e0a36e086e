/*
 * Replaces an application bundle with the one from a disk image by renaming whole bundles inside
 * one folder. install_macos_dmg drives the sequence and owns the clean-up: install_macos fills the
 * staging bundle, and on failure leaves it for its caller to remove. The installed bundle stays
 * untouched until the first rename; from then on the backup is what an error path renames back.
 * Once the new bundle has passed its last check, problems become warnings and no longer change the
 * result.
 */
#include "install/macos_dmg.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "console.hpp"
#include "install/distribution.hpp"
#include "install/tool_run.hpp"
#include "paths.hpp"
#include "status.hpp"
#include "velloro/platform/digest.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/unique_fd.hpp"
#include "velloro/platform/updater/macos_local_signing.hpp"
#include "velloro/platform/updater/macos_tools.hpp"

namespace velloro::updater::install {
namespace fs = std::filesystem;
using platform::display_path;
using platform::IoError;
using platform::updater::MacOsTool;

namespace {

constexpr std::size_t digest_block_bytes = 131072;
// Attempts 0 to 2 detach plainly, attempts 3 and 4 add -force. A pause precedes each attempt but
// the first, so a detach that keeps failing sleeps 4 x 400 ms = 1.6 s, besides the run time of the
// tool.
constexpr int detach_attempts = 5;
constexpr int plain_detach_attempts = 3;
constexpr auto detach_pause = std::chrono::milliseconds(400);
constexpr std::string_view distribution_file = "Contents/Resources/app/velloro-distribution.json";

// Shared by all probes of this process. With the pid it gives each probe its own file name, even
// when two threads probe the same folder.
std::atomic<std::uint64_t> next_probe{0};

platform::Command tool(MacOsTool t) { return platform::updater::macos_tool_command(t); }
std::string_view shown(MacOsTool t) { return platform::updater::macos_tool_path(t); }

void warn(const std::string& text) { console::line("warning: " + text); }

// Errors are dropped: callers use this for clean-up, when the result they report is already
// settled.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Compares whole components, so a folder named AppTranslocationOld does not match. macOS can run a
// quarantined application from a read-only location under such a folder, where an update would not
// reach the bundle the user keeps.
bool has_translocation_component(const fs::path& path) {
    for (const auto& part : path)
        if (part == "AppTranslocation") return true;
    return false;
}

// A fresh private folder for each mount: a fixed name in a shared temporary folder could be a folder
// or a link that another user prepared.
Result<fs::path> create_mount_point(const std::string& suffix) {
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
    fs::create_directories(temporary, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
    // mkdtemp replaces the six X in place, so the pattern must be a writable string; afterwards it
    // holds the real name. The folder is created with access for its owner only.
    std::string pattern = (temporary / fmt::format("velloro-update-mount-{}-XXXXXX", suffix)).string();
    if (!::mkdtemp(pattern.data())) return fail(IoError::last_os_error());
    return fs::path(pattern);
}

// rename works only within one file system, which is why callers pass two names in the same parent
// folder.
Result<void> rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(IoError::last_os_error());
    return {};
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
    auto digest = platform::sha256_file_hex(path, digest_block_bytes);
    if (!digest) return fail(digest.error());
    return std::move(*digest);
}

// Creating a real file lets the kernel decide, so access lists and read-only volumes count as well
// as mode bits. O_EXCL refuses a name that already exists instead of opening it. The folder passes
// only if the file can also be removed again.
Result<void> probe_directory_writable(const fs::path& directory) {
    const fs::path probe = directory / fmt::format(".velloro-update-probe-{}-{}.tmp", ::getpid(), next_probe.fetch_add(1));
    platform::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail(IoError::last_os_error());
    fd.reset();
    if (::unlink(probe.c_str()) != 0) return fail(IoError::last_os_error());
    return {};
}

Result<void> preflight_macos(const fs::path& app_path) {
    std::error_code ec;
    // canonical fails when the path does not exist; the path as given then serves for the check
    // and the message. Otherwise both forms are checked, since a link can lead into a translocated
    // folder.
    const fs::path canonical = fs::canonical(app_path, ec);
    const fs::path& shown_path = ec ? app_path : canonical;
    if (has_translocation_component(app_path) || (!ec && has_translocation_component(canonical)))
        return fail(fmt::format("macOS application is running from App Translocation ({}); move velloro.app to "
                                "/Applications and reopen it before updating",
                                display_path(shown_path)));
    auto parent = paths::parent_of(app_path);
    if (!parent) return fail("macOS application path has no parent");
    // The parent must be writable because the staging and backup bundles are created, renamed and
    // removed in it.
    if (auto probe = probe_directory_writable(*parent); !probe)
        return fail(fmt::format("macOS application directory is not writable ({}): {}", display_path(*parent), probe.error()));
    // lstat does not follow links, so a symbolic link in place of the bundle is refused below as
    // not being a regular directory.
    struct stat st {};
    if (::lstat(app_path.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("macOS application bundle is not writable ({}): target is not a regular app directory",
                                display_path(app_path)));
    if (auto probe = probe_directory_writable(app_path); !probe)
        return fail(fmt::format("macOS application bundle is not writable ({}): {}", display_path(app_path), probe.error()));
    return {};
}

Result<void> install_macos(const fs::path& mount_point, const fs::path& staging, const request::UpdateRequest& request) {
    const fs::path source = mount_point / "velloro.app";
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return fail("macOS DMG does not contain velloro.app");
    if (auto copied = run_checked(tool(MacOsTool::Ditto).args({source.string(), staging.string()}),
                                  "macOS application staging", shown(MacOsTool::Ditto));
        !copied)
        return copied;
    // Checks the copy and not the image, so a wrong release or a copy without its metadata is
    // caught while the installed bundle is still in place.
    if (auto v = verify_distribution(staging / distribution_file, request.version, "installer"); !v) return v;
    // Must stay ahead of the re-signing below, which would replace the signature that is checked
    // here.
    if (auto verified = run_checked(tool(MacOsTool::Codesign).args({"--verify", "--deep", "--strict", staging.string()}),
                                    "macOS application integrity check", shown(MacOsTool::Codesign));
        !verified)
        return verified;
    // The directory in the request wins, then .velloro under HOME. With neither, re-signing is
    // skipped. A failure to re-sign is only a warning and does not stop the update.
    std::optional<fs::path> data_directory = request.data_directory;
    if (!data_directory) {
        if (const char* home = std::getenv("HOME")) data_directory = fs::path(home) / ".velloro";
    }
    if (data_directory) {
        namespace signing = platform::updater::macos_local_signing;
        if (auto resigned = signing::resign_staged_macos_app_if_enabled(*data_directory, staging); !resigned)
            warn(fmt::format("could not re-sign updated macOS app with local certificate: {}", resigned.error().display()));
    }
    return {};
}

void detach_macos_dmg_best_effort(const fs::path& mount_point) {
    std::string last;
    for (int attempt = 0; attempt < detach_attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(detach_pause);
        platform::Command detach = tool(MacOsTool::Hdiutil);
        detach.arg("detach");
        if (attempt >= plain_detach_attempts) detach.arg("-force");
        detach.arg(mount_point.string());
        auto detached = run_checked(detach, "macOS DMG detach", shown(MacOsTool::Hdiutil));
        if (detached) {
            // Removed only after a successful detach: while the image is mounted, the removal
            // would walk into its contents instead of deleting an empty folder.
            remove_tree(mount_point);
            return;
        }
        last = detached.error();
    }
    warn(fmt::format("could not detach macOS DMG at '{}': {}", display_path(mount_point), last));
}

// Call this only once the new bundle is at its final path, because both tools act on that path.
// Neither failure is returned, as the update is already complete.
void finalize_macos_app_best_effort(const fs::path& app_path) {
    run_best_effort(tool(MacOsTool::Xattr).args({"-dr", "com.apple.quarantine", app_path.string()}),
                    "macOS quarantine cleanup", shown(MacOsTool::Xattr));
    run_best_effort(tool(MacOsTool::Lsregister).args({"-f", app_path.string()}), "macOS LaunchServices registration",
                    shown(MacOsTool::Lsregister));
}

Result<void> install_macos_dmg(const request::UpdateRequest& request) {
    const auto& macos = std::get<request::MacOsInstallation>(request.installation);
    // The image is hashed before anything is created or mounted, so a mismatch leaves nothing to
    // clean up. The digests are compared as text, so the letter case of the hex digits matters.
    auto digest = sha256_file(macos.dmg_path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != macos.artifact_sha256)
        return fail(fmt::format("update artifact SHA-256 mismatch: expected {}, got {}", macos.artifact_sha256, *digest));
    auto parent = paths::parent_of(macos.app_path);
    if (!parent) return fail("macOS application path has no parent");

    // With pid 4242 at second 1700000000 the names are .velloro-update-4242-1700000000.app and
    // .velloro-backup-4242-1700000000.app.
    const std::string suffix = fmt::format("{}-{}", ::getpid(), status::unix_seconds());
    const fs::path staging = *parent / fmt::format(".velloro-update-{}.app", suffix);
    const fs::path backup = *parent / fmt::format(".velloro-backup-{}.app", suffix);
    auto mount_point = create_mount_point(suffix);
    if (!mount_point) return std::unexpected(mount_point.error());
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link under either name also counts as
    // existing.
    if (fs::exists(fs::symlink_status(staging, ec)) || fs::exists(fs::symlink_status(backup, ec))) {
        remove_tree(*mount_point);
        return fail("macOS update staging path already exists");
    }

    platform::Command attach = tool(MacOsTool::Hdiutil);
    attach.args({"attach", "-nobrowse", "-readonly", "-mountpoint", mount_point->string(), macos.dmg_path.string()});
    // With no mount to undo, the folder is removed directly; the detach function would only go
    // through its attempts and pauses.
    if (auto mounted = run_checked(attach, "macOS DMG mount", shown(MacOsTool::Hdiutil)); !mounted) {
        remove_tree(*mount_point);
        return mounted;
    }
    if (auto staged = install_macos(*mount_point, staging, request); !staged) {
        remove_tree(staging);
        detach_macos_dmg_best_effort(*mount_point);
        return staged;
    }
    // Between this rename and the next there is no bundle at app_path, so slow work belongs before
    // or after the pair.
    if (auto moved = rename_path(macos.app_path, backup); !moved) {
        remove_tree(staging);
        detach_macos_dmg_best_effort(*mount_point);
        return moved;
    }
    if (auto activated = rename_path(staging, macos.app_path); !activated) {
        (void)rename_path(backup, macos.app_path);
        remove_tree(staging);
        detach_macos_dmg_best_effort(*mount_point);
        return fail(fmt::format("could not activate updated macOS application: {}", activated.error()));
    }
    if (auto checked = verify_distribution(macos.app_path / distribution_file, request.version, "installer"); !checked) {
        // The new bundle has to go first, since rename cannot replace a directory that is not
        // empty.
        remove_tree(macos.app_path);
        (void)rename_path(backup, macos.app_path);
        detach_macos_dmg_best_effort(*mount_point);
        return checked;
    }
    // The new bundle is active and checked, so a backup that cannot be removed must not turn the
    // update into a failure.
    fs::remove_all(backup, ec);
    if (ec)
        warn(fmt::format("updated macOS application is active, but could not remove backup '{}': {}", display_path(backup),
                         IoError::from_errno(ec.value()).display()));
    detach_macos_dmg_best_effort(*mount_point);
    finalize_macos_app_best_effort(macos.app_path);
    return {};
}

}  // namespace velloro::updater::install
