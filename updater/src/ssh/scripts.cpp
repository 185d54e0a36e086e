/*
 * Builds shell text for a remote computer and wraps it into the command line that ssh carries;
 * nothing is run here. Scripts other than the inspection are put together in a fixed order:
 * Node.js check, `set -e`, setup lock, the action's own steps, and the state marker once those
 * succeeded. remote_command_line then quotes a script as it stands, or encodes it for the
 * login-shell wrapper, which decodes it on the far side.
 */
#include "ssh/scripts.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace velloro::updater::ssh {

namespace {

std::string joined(std::initializer_list<std::string_view> lines, std::string_view after_each = "",
                   std::string_view between = "") {
    std::string out;
    bool first = true;
    for (std::string_view line : lines) {
        if (!first) out += between;
        first = false;
        out += line;
        out += after_each;
    }
    return out;
}

// Each line followed by a line feed.
std::string lines_each(std::initializer_list<std::string_view> lines) { return joined(lines, "\n"); }
// Lines joined by line feeds, none after the last.
std::string lines_joined(std::initializer_list<std::string_view> lines) { return joined(lines, "", "\n"); }

// The leading line feed puts the marker on its own line even when earlier output ended without
// one. The name repeats state_marker from scripts.hpp, and inspection_script spells it out again,
// so the copies have to change together.
constexpr std::string_view installed_marker = R"sh(printf '\n__VELLORO_SSH_STATE__=installed\n')sh";
constexpr std::string_view not_installed_marker = R"sh(printf '\n__VELLORO_SSH_STATE__=not-installed\n')sh";
constexpr std::string_view strict = "set -e; ";

// The Host Runtime's Node.js first on PATH, then Node.js 22.19 or later within 22, or 24 and later.
std::string prelude() {
    // These checks run before `set -e` and name their own exits: 45 without node, 55 for a version
    // out of range. 22.18 and 23.5 give 55, while 22.19 and 24.0 pass.
    return lines_each({
        R"sh(if [ -n "${VELLORO_HOST_NODE_PATH:-}" ] && [ -x "$VELLORO_HOST_NODE_PATH" ]; then PATH="$(dirname "$VELLORO_HOST_NODE_PATH"):$PATH"; export PATH; fi;)sh",
        R"sh(command -v node >/dev/null 2>&1 || exit 45;)sh",
        R"sh(node -e 'const [major, minor] = process.versions.node.split(".").map(Number); process.exit(major >= 24 || (major === 22 && minor >= 19) ? 0 : 1)' >/dev/null 2>&1 || exit 55;)sh",
    });
}

// The setup lock: a directory made with mkdir, replaced when it was last changed more than 15
// minutes ago. The script marks the lock it made with a file named after its own process, so that
// its exit removes only that lock (a script that ran longer than 15 minutes finds its lock taken
// over), and the removal never changes the script's own exit status.
std::string setup_lock() {
    // mkdir either creates the directory or fails, so two scripts starting together cannot both
    // get the lock; the loser exits with 49. The trap is set only once the lock is held, so the
    // loser does not remove it. `$?` is saved first because the clean-up would overwrite it.
    // Creating the owner file changes the directory's modification time, so the 15 minutes count
    // from there.
    return R"sh(mkdir -p "$HOME/.velloro"; L="$HOME/.velloro/ssh-setup.lock"; mkdir "$L" 2>/dev/null || { [ -n "$(find "$L" -maxdepth 0 -mmin +15 2>/dev/null)" ] && rm -f "$L"/owner-* && rmdir "$L" 2>/dev/null && mkdir "$L" 2>/dev/null; } || exit 49; trap 'VL_STATUS=$?; { [ ! -e "$L/owner-$$" ] || { rm -f "$L/owner-$$" && rmdir "$L"; }; } 2>/dev/null || true; exit "$VL_STATUS"' EXIT; : > "$L/owner-$$"; )sh";
}

std::string release_prefetch(std::string_view version) {
    const std::string cli_spec = fmt::format("CLI_SPEC='@velloro/cli@{}'", version);
    const std::string platform_spec = fmt::format(R"sh(PLATFORM_SPEC="@velloro/cli-$TARGET@{}")sh", version);
    return lines_joined({
        R"sh(TARGET=$(node -p 'process.platform + "-" + process.arch') || exit 44)sh",
        R"sh(case "$TARGET" in darwin-arm64|darwin-x64|linux-arm64|linux-x64) ;; *) exit 44;; esac)sh",
        cli_spec,
        platform_spec,
        R"sh(for PACKAGE in "$CLI_SPEC" "$PLATFORM_SPEC"; do)sh",
        R"sh(  VL_NPM_ERR=$(npm cache add "$PACKAGE" --fetch-retries=0 --fetch-timeout=30000 2>&1) || {)sh",
        R"sh(    case "$VL_NPM_ERR" in)sh",
        R"sh(      *E404*|*ETARGET*) exit 62 ;;)sh",
        R"sh(      *ETIMEDOUT*|*ESOCKETTIMEDOUT*|*ERR_SOCKET_TIMEOUT*|*"network timeout"*|*"Network timeout"*) exit 63 ;;)sh",
        R"sh(      *) exit 53 ;;)sh",
        R"sh(    esac)sh",
        R"sh(  })sh",
        R"sh(done)sh",
    });
}

// The official Codex CLI serves in place of the product's service.
constexpr std::string_view stock_service = R"sh(velloro remote status 2>/dev/null | grep -q '"protocol": "stock-codex"')sh";

// Up to two waits of 20 seconds for the product's service to report itself active.
constexpr std::string_view start_wait =
    R"sh({ sleep 20; velloro remote status 2>/dev/null | grep -q '"protocol": "velloro"'; } || { sleep 20; velloro remote status 2>/dev/null | grep -q '"protocol": "velloro"'; })sh";

// What the launcher prints when the platform package is missing or incomplete.
constexpr std::string_view missing_platform =
    R"sh(*"missing optional platform package"*|*"cannot read platform package metadata"*|*"platform package version mismatch"*|*"missing launcher:"*)sh";

// The manifest's options as three lines (desktop session, shared data directory, native host);
// exits 1 for a manifest that is not valid as options. A missing manifest gives none.
constexpr std::string_view manifest_options_program =
    R"js(const fs = require("node:fs"), path = require("node:path"); let m; try { m = JSON.parse(fs.readFileSync(process.argv[1], "utf8")); } catch (e) { process.exit(e && e.code === "ENOENT" ? 0 : 1); } try { const s = m.executionSession, d = m.sharedDataDirectory, n = m.nativeHost; if (s !== undefined && s !== "ssh" && s !== "desktop") process.exit(1); if (d !== undefined && (typeof d !== "string" || !path.isAbsolute(d) || /[\0\n\r]/.test(d))) process.exit(1); if (n !== undefined && n !== "shared") process.exit(1); process.stdout.write([s === "desktop" ? "desktop" : "", d === undefined ? "" : d, n === undefined ? "" : n].join("\n")); } catch { process.exit(1); })js";

std::string manifest_options() {
    // The program sits inside single quotes of the shell command, so it must not contain one. Its
    // braces survive because fmt does not scan inserted arguments.
    const std::string read = fmt::format(
        R"sh(VL_OPT_INS=$(node -e '{}' "$HOME/.velloro/remote/manifest.json" 2>/dev/null) || exit 47)sh",
        manifest_options_program);
    return lines_each({
        read,
        R"sh(VL_SESSION=$(printf '%s\n' "$VL_OPT_INS" | sed -n 1p))sh",
        R"sh(VL_SHARED=$(printf '%s\n' "$VL_OPT_INS" | sed -n 2p))sh",
        R"sh(VL_NATIVE=$(printf '%s\n' "$VL_OPT_INS" | sed -n 3p))sh",
    });
}

// Before the package is removed: npm is there, and the velloro on PATH is the global package's
// launcher. Also names the platform package that install and update put beside it.
std::string package_removal_check() {
    // Runs before the service is stopped, so a mismatch ends the script with everything still in
    // place. Comparing real paths sees through the link that npm puts on PATH. NPM_ROOT and
    // VL_PLATFORM stay set for package_removal.
    return lines_each({
        R"sh(command -v npm >/dev/null 2>&1 || exit 56;)sh",
        R"sh(NPM_ROOT=$(npm root --global 2>/dev/null) || exit 59;)sh",
        R"sh(CLI=$(command -v velloro) || exit 58;)sh",
        R"sh(node -e 'const fs = require("node:fs"), path = require("node:path"); try { const expected = path.join(process.argv[1], "@velloro/cli/bin/velloro.js"); process.exit(fs.realpathSync(expected) === fs.realpathSync(process.argv[2]) ? 0 : 1); } catch { process.exit(1); }' "$NPM_ROOT" "$CLI" >/dev/null 2>&1 || exit 59;)sh",
        R"sh(VL_PLATFORM="@velloro/cli-$(node -p 'process.platform + "-" + process.arch')";)sh",
    });
}

std::string package_removal() {
    // npm can report success for a package it did not find, so the absent package.json files count
    // as the proof of removal.
    return R"sh(npm uninstall --global @velloro/cli "$VL_PLATFORM" >/dev/null 2>&1 || exit 60; [ ! -e "$NPM_ROOT/@velloro/cli/package.json" ] || exit 60; [ ! -e "$NPM_ROOT/$VL_PLATFORM/package.json" ] || exit 60;)sh";
}

// The start of every script but the inspection.
std::string guarded_start() { return prelude() + std::string(strict) + setup_lock(); }

}  // namespace

std::string inspection_script() {
    return R"sh(if [ -f "$HOME/.velloro/remote/manifest.json" ]; then printf '\n__VELLORO_SSH_STATE__=installed\n'; else printf '\n__VELLORO_SSH_STATE__=not-installed\n'; fi)sh";
}

std::string install_script(std::string_view version) {
    // A start that reports failure is not final: status is asked after 20 and again after 40
    // seconds, and only then does 48 follow.
    const std::string start = fmt::format("velloro remote start >/dev/null 2>&1 || {} || exit 48", start_wait);
    // The line breaks matter: the script holds shell comments that, joined by spaces, would
    // swallow the commands after them. Arguments gather in the positional parameters; with
    // CODEX_HOME unset, empty or `$HOME/.codex`, the call becomes `velloro remote install
    // --native-host shared`.
    return guarded_start() + "\n" +
           lines_each({
               R"sh([ ! -f "$HOME/.velloro/remote/manifest.json" ] || exit 43)sh",
               R"sh(case $(uname -s) in Darwin|Linux) ;; *) exit 44;; esac)sh",
               R"sh(command -v npm >/dev/null 2>&1 || exit 56)sh",
               R"sh(command -v codex >/dev/null 2>&1 || exit 57)sh",
           }) +
           release_prefetch(version) + "\n" +
           lines_joined({
               R"sh(npm install -g --prefer-offline "$CLI_SPEC" "$PLATFORM_SPEC" >/dev/null 2>&1 || exit 46)sh",
               R"sh(command -v velloro >/dev/null || exit 54)sh",
               R"sh(set -- remote install)sh",
               R"sh(# The desktop app and the SSH side must not open separate writers for the same native thread store;)sh",
               R"sh(# a custom Codex home may select a different account or store, so it keeps its own.)sh",
               R"sh(case "${CODEX_HOME:-}" in ""|"$HOME/.codex") set -- "$@" --native-host shared ;; esac)sh",
               R"sh(velloro "$@" >/dev/null 2>&1 || exit 47)sh",
               start,
               installed_marker,
           });
}

std::string update_script(std::string_view version) {
    const std::string stop = fmt::format("velloro remote stop >/dev/null 2>&1 || {} || exit 50", stock_service);
    const std::string start = fmt::format("velloro remote start >/dev/null 2>&1 || {} || exit 48", start_wait);
    // The first stop may fail without consequence. If npm install then fails, the script tries to
    // start the service again before it exits with 46. After `remote install` a second stop runs,
    // and there a failure gives 50 unless status names stock-codex.
    return guarded_start() + "\n" +
           lines_each({
               R"sh([ -f "$HOME/.velloro/remote/manifest.json" ] || exit 52)sh",
               R"sh(command -v npm >/dev/null 2>&1 || exit 56)sh",
           }) +
           release_prefetch(version) + "\n" +
           lines_joined({
               R"sh(if command -v velloro >/dev/null; then velloro remote stop >/dev/null 2>&1 || true; fi)sh",
               R"sh(npm install -g --prefer-offline "$CLI_SPEC" "$PLATFORM_SPEC" >/dev/null 2>&1 || { velloro remote start >/dev/null 2>&1 || true; exit 46; })sh",
               R"sh(command -v velloro >/dev/null || exit 54)sh",
               R"sh(velloro remote install >/dev/null 2>&1 || exit 47)sh",
               stop,
               start,
               installed_marker,
           });
}

std::string repair_script() {
    // Doubled braces become single ones in the shell. A case without a match returns 0, so a
    // failed stop passes here unless its text matches missing_platform; a failed uninstall, below,
    // always ends the script.
    const std::string stop_tolerated = fmt::format(
        R"sh(VL_STOP_ERR=$(velloro remote stop 2>&1) || {{ case "$VL_STOP_ERR" in {}) exit 61 ;; esac; }})sh",
        missing_platform);
    const std::string uninstall = fmt::format(
        R"sh(VL_UNINSTALL_ERR=$(velloro remote uninstall 2>&1) || {{ case "$VL_UNINSTALL_ERR" in {}) exit 61 ;; *) exit 51 ;; esac; }})sh",
        missing_platform);
    const std::string stop = fmt::format("velloro remote stop >/dev/null 2>&1 || {} || exit 50", stock_service);
    const std::string start = fmt::format("velloro remote start >/dev/null 2>&1 || {} || exit 48", start_wait);
    // velloro is looked up before the lock is taken, so a missing one gives 58 without creating
    // `~/.velloro`. The manifest's options are read before the uninstall and replayed to `remote
    // install`; the quotes keep a path such as `/srv/my data` one argument.
    return prelude() + std::string(strict) + "command -v velloro >/dev/null 2>&1 || exit 58; " + setup_lock() +
           manifest_options() +
           lines_joined({
               R"sh(set -- remote install)sh",
               R"sh([ "$VL_SESSION" != desktop ] || set -- "$@" --session desktop)sh",
               R"sh([ -z "$VL_SHARED" ] || set -- "$@" --shared-data "$VL_SHARED")sh",
               R"sh([ "$VL_NATIVE" != shared ] || set -- "$@" --native-host shared)sh",
               stop_tolerated,
               uninstall,
               R"sh(velloro "$@" >/dev/null 2>&1 || exit 47)sh",
               stop,
               start,
               installed_marker,
           });
}

std::string restart_script() {
    // The error's last line, without carriage returns and cut to 1024, has to fit on one marker
    // line. It reaches printf as an argument and not in the format, so percent signs in it stay
    // literal.
    return guarded_start() + "\n" +
           lines_joined({
               R"sh([ -f "$HOME/.velloro/remote/manifest.json" ] || exit 52)sh",
               R"sh(command -v velloro >/dev/null 2>&1 || exit 58)sh",
               R"sh(VL_RESTART_ERR=$(velloro remote restart 2>&1) || {)sh",
               R"sh(  VL_RESTART_DETAIL=$(printf '%s\n' "$VL_RESTART_ERR" | tail -n 1 | tr -d '\r' | cut -c 1-1024))sh",
               R"sh(  printf '\n__VELLORO_SSH_RESTART_ERROR__=%s\n' "$VL_RESTART_DETAIL")sh",
               R"sh(  exit 64)sh",
               R"sh(})sh",
               installed_marker,
           });
}

std::string uninstall_script(bool remove_package) {
    std::string script = guarded_start() + "command -v velloro >/dev/null 2>&1 || exit 58; ";
    if (remove_package) script += package_removal_check();
    // Without a manifest the stop is skipped. When it fails, a missing platform package gives 61;
    // otherwise status has to name stock-codex, or the script exits with 50.
    script += fmt::format(
        R"sh(if [ -f "$HOME/.velloro/remote/manifest.json" ]; then VL_STOP_ERR=$(velloro remote stop 2>&1) || {{ case "$VL_STOP_ERR" in {}) exit 61 ;; esac; {} || exit 50; }}; fi; )sh",
        missing_platform, stock_service);
    script += fmt::format(
        R"sh(VL_UNINSTALL_ERR=$(velloro remote uninstall 2>&1) || {{ case "$VL_UNINSTALL_ERR" in {}) exit 61 ;; *) exit 51 ;; esac; }}; )sh",
        missing_platform);
    // A successful uninstall command is not enough: the manifest must be gone too. The package is
    // removed after this because the steps above still call velloro.
    script += R"sh([ ! -f "$HOME/.velloro/remote/manifest.json" ] || exit 51; )sh";
    if (remove_package) script += package_removal();
    script += not_installed_marker;
    return script;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word reopened: `it's` becomes `'it'\''s'`.
        if (c == '\'')
            out += R"('\'')";
        else
            out += c;
    }
    out += "'";
    return out;
}

// The csh branch expands the script with :q, the only form in which csh passes a value that holds
// line feeds on as one word.
std::string login_shell_wrapper() {
    // The encoded script arrives as `$1` and serves as printf's format, which turns the octal
    // escapes back into bytes. The added `x` protects trailing line feeds from command
    // substitution and is cut off again. The environment variable carries the script past the
    // differing quoting rules of the shells, and `exec` lets its exit status become that of the
    // remote command. csh is not started as a login shell here, hence the explicit reading of its
    // login files.
    return joined(
        {
            R"sh(VELLORO_SSH_SCRIPT=$(printf "${1}x"); VELLORO_SSH_SCRIPT=${VELLORO_SSH_SCRIPT%x}; export VELLORO_SSH_SCRIPT;)sh",
            R"sh(case "${SHELL##*/}" in)sh",
            R"sh(csh|tcsh) exec "$SHELL" -i -c 'set loginsh=1; if ( -r /etc/csh.login ) source /etc/csh.login; if ( -r ~/.login ) source ~/.login; exec /bin/sh -c $VELLORO_SSH_SCRIPT:q' ;;)sh",
            R"sh(nu) exec "$SHELL" -l -i -c 'exec /bin/sh -c $env.VELLORO_SSH_SCRIPT' ;;)sh",
            R"sh(*) exec "${SHELL:-/bin/sh}" -l -i -c 'exec /bin/sh -c "$VELLORO_SSH_SCRIPT"' ;;)sh",
            R"sh(esac)sh",
        },
        "", " ");
}

std::string encode_for_transport(std::string_view script) {
    // The percent sign is absent from this list because the result becomes a printf format, where
    // it would begin a conversion.
    static constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              " \"#$&()*+,-./:;<=>?@[]^_{|}~";
    std::string out;
    out.reserve(script.size() + script.size() / 4);
    // Escapes have exactly three digits so that a digit after one is not read as part of it: a
    // line feed followed by 1 becomes `\0121`. The cast keeps bytes above 127 from being formatted
    // as negative numbers.
    for (char c : script) {
        if (plain.find(c) != std::string_view::npos)
            out += c;
        else
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    }
    return out;
}

std::string remote_command_line(std::string_view script, bool through_login_shell) {
    // This form is not encoded, so it suits only a script without line feeds. In the other form
    // `sh` fills `$0`, which makes the encoded script `$1`.
    if (!through_login_shell) return "exec /bin/sh -c " + shell_quote(script);
    return "exec /bin/sh -c " + shell_quote(login_shell_wrapper()) + " sh " + shell_quote(encode_for_transport(script));
}

}  // namespace velloro::updater::ssh
