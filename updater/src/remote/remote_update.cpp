/*
 * Carries a remote update from the request file to its last phase record. The outer function
 * validates the request and publishes the first phase; the inner one takes the update lock,
 * compares the installed release with the expected one, installs through npm unless only a restart
 * is wanted, compares again and restarts the service. npm and the launcher run as child processes
 * under the given limits. Cancellation is noticed between steps, not while a child runs, and a
 * failure inside the locked part is recorded as "failed".
 */
#include "remote/remote_update.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "npm.hpp"
#include "remote/records.hpp"
#include "remote/update_lock.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::remote {
namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// The release build writes a record of four short members.
constexpr std::size_t max_distribution_bytes = 1024 * 1024;

// The script, npm or the launcher, is passed as the first argument to the request's own node, so
// its interpreter line and the search path play no part. Each view is copied into a string because
// callers pass temporaries.
platform::Command node_command(const Request& request, std::initializer_list<std::string_view> args) {
    platform::Command command(request.node.string());
    for (std::string_view a : args) command.arg(std::string(a));
    return command;
}

// A "failed" record left in the status file for the same version also counts, so it stops a new
// run for that version until it is removed or replaced.
bool cancelled_or_failed(const Request& request) { return cancel_requested(request) || status_already_failed(request); }

// The installed release must be `expected`.
Result<bool> distribution_is(const Request& request, std::string_view expected) {
    // An unreadable record is an error, while a missing version, one that is not a string, or a
    // different text gives false. The comparison is exact.
    auto metadata = read_distribution(request.package_root);
    if (!metadata) return std::unexpected(metadata.error());
    const json::Value* version = metadata->find("version");
    return version && version->type == json::Type::String && version->text == expected;
}

Result<void> install_release(const Request& request, const Limits& limits) {
    auto layout = npm::global_installation(request.node, request.npm, request.launcher, request.package_root);
    if (!layout) return std::unexpected(layout.error());
    if (!*layout) return fail("npm uses a different global installation; update this remote manually");
    const auto packages = (*layout)->required_specs(request.version);
    // Every package goes into the cache before npm touches the installation, so a release that is
    // only partly published fails while the old one is still intact.
    for (const std::string& package : packages)
        if (auto fetched = prefetch_package(request, package, limits); !fetched) return fetched;
    // The phase was already published before the lock was taken; publishing it again here is also
    // the last cancellation check before npm changes the installation.
    if (auto s = status(request, "installing", std::nullopt); !s) return s;

    platform::Command install = node_command(request, {request.npm.string(), "install", "--global", "--prefer-offline",
                                                       "--include=optional", "--no-audit", "--no-fund", packages[0]});
    // Without a nested platform package, the second spec has to be named as well. This relies on
    // required_specs giving at least two entries, the main package first.
    if (!(*layout)->uses_nested_platform(request.package_root)) install.arg(packages[1]);
    if (auto r = run(std::move(install), limits); !r)
        return fail(fmt::format("npm installation failed; check remote network access and write permissions: {}", r.error()));
    return {};
}

// Stops the service, lets the launcher install it again and starts it. A failed stop returns at
// once. After a failed install or start, one more start is tried so that the service is not left
// down; its result is ignored and the first error is returned, even if that start worked.
Result<void> restart_service(const Request& request, const Limits& limits) {
    if (auto r = launcher_remote(request, "stop", limits); !r) return r;
    if (auto r = launcher_remote(request, "install", limits); !r) {
        (void)launcher_remote(request, "start", limits);
        return r;
    }
    if (auto r = launcher_remote(request, "start", limits); !r) {
        (void)launcher_remote(request, "start", limits);
        return r;
    }
    return {};
}

}  // namespace

Result<json::Value> read_distribution(const fs::path& package_root) {
    const fs::path file = package_root / "app" / "velloro-distribution.json";
    auto bytes = platform::fd_io::read_file_bounded(file, max_distribution_bytes, platform::fd_io::Links::NoFollow);
    if (!bytes) {
        // A missing file gets a message telling the user to reinstall, because the platform
        // package itself is then absent; other read errors are passed on as they are.
        if (bytes.error().raw_os_error() == ENOENT)
            return fail(fmt::format("The remote platform package is missing; reinstall velloro on the remote computer: {}",
                                    platform::display_path(file)));
        return fail(bytes.error());
    }
    if (auto text = platform::require_utf8(*bytes); !text) return fail(text.error());
    auto value = json::parse(*bytes);
    if (!value) return fail(value.error());
    return std::move(*value);
}

// Retries are switched off and a fetch may take 30 seconds, well under the default child limit of
// 300, so npm can usually report a network failure itself before it is killed. Its error text is
// then sorted into messages for the user.
Result<void> prefetch_package(const Request& request, std::string_view package, const Limits& limits) {
    const Outcome outcome = run_with_stderr(
        node_command(request, {request.npm.string(), "cache", "add", package, "--fetch-retries=0", "--fetch-timeout=30000"}),
        limits);
    if (std::holds_alternative<Succeeded>(outcome)) return {};
    if (const auto* not_run = std::get_if<NotRun>(&outcome)) return fail(not_run->error);
    if (std::holds_alternative<TimedOut>(outcome))
        return fail(fmt::format("Checking or downloading the release from npm timed out; retry later: {}", package));
    const Failed& failed = std::get<Failed>(outcome);
    const std::string& text = failed.stderr_text;
    const std::string status = failed.status.display();
    // Missing releases are tested before timeouts, so a text containing both "ETARGET" and
    // "ETIMEDOUT" is reported as not yet available. If the text was lost, no test matches and the
    // general message at the end is used.
    if (has_word(text, "E404") || has_word(text, "ETARGET"))
        return fail(fmt::format("The requested release packages are not all available on npm yet; retry later: {} ({})",
                                package, status));
    std::string lowered = text;
    // Only ASCII letters are lowered, enough to find "Network Timeout" in any case; the error
    // codes above and below are matched in the original text.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (has_word(text, "ETIMEDOUT") || has_word(text, "ESOCKETTIMEDOUT") || has_word(text, "ERR_SOCKET_TIMEOUT") ||
        lowered.find("network timeout") != std::string::npos)
        return fail(fmt::format("Checking or downloading the release from npm timed out; retry later: {} ({})", package,
                                status));
    return fail(fmt::format("The requested release is unavailable or npm cannot reach the registry: {} ({})", package, status));
}

Result<void> launcher_remote(const Request& request, std::string_view subcommand, const Limits& limits) {
    if (auto r = run(node_command(request, {request.launcher.string(), "remote", subcommand}), limits); !r)
        return fail(fmt::format("Remote {} failed: {}", subcommand, r.error()));
    return {};
}

Result<void> apply_locked(const Request& request, const Limits& limits) {
    // The lock object lives until this function returns, so it spans the installation, the restart
    // and the "succeeded" record.
    auto lock = UpdateLock::take(request);
    if (!lock) return std::unexpected(lock.error());
    if (auto w = lock->write_record(); !w) return w;
    if (cancelled_or_failed(request)) return fail(std::string(cancelled_text));

    // Checked under the lock, because another update may have replaced the release since the
    // request was written. Nothing has been changed yet at this point.
    auto before = distribution_is(request, request.installed_version);
    if (!before) return std::unexpected(before.error());
    if (!*before) return fail("The remote installation changed before the update acquired its lock; refresh and retry");

    if (!request.restart_only)
        if (auto installed = install_release(request, limits); !installed) return installed;

    // A successful exit of npm is not taken as proof; the record is read again from disk. This
    // holds for a restart alone too: with 1.2.0 installed and 1.3.0 requested, the first
    // comparison passes and this one fails.
    auto after = distribution_is(request, request.version);
    if (!after) return std::unexpected(after.error());
    if (!*after) return fail("Installed remote version does not match the requested version");

    // Must precede the restart: a cancellation found here still leaves the service running.
    if (auto s = status(request, "restarting", std::nullopt); !s) return s;
    if (auto r = restart_service(request, limits); !r) return r;
    return status(request, "succeeded", std::nullopt);
}

// Errors up to the first phase record are only returned, since an unreadable or invalid request
// gives no status path to rely on.
Result<void> apply(const fs::path& request_path, const Limits& limits) {
    auto request = read_request(request_path);
    if (!request) return std::unexpected(request.error());
    if (auto v = validate(*request); !v) return v;
    if (cancelled_or_failed(*request)) return fail(std::string(cancelled_text));
    if (auto s = status(*request, "installing", std::nullopt); !s) return s;
    // After its rename, status looks for the cancel marker alone; this check also sees a "failed"
    // record written since then.
    if (cancelled_or_failed(*request)) return fail(std::string(cancelled_text));
    auto done = apply_locked(*request, limits);
    // A "failed" record skips the cancellation checks, so it is written even when a marker exists.
    // If writing it fails, the original error is still the one returned.
    if (!done) (void)status(*request, "failed", done.error());
    return done;
}

}  // namespace velloro::updater::remote
