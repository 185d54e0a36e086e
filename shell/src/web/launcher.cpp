// launcher.cpp — finding and running the launcher command, and the short failure line.
#include "web/launcher.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/text.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shell::web::launcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view not_found_text =
    "Velloro launcher not found. Reinstall Velloro or set VELLORO_LAUNCHER_EXECUTABLE.";
// Counted by first_chars after redaction; the ellipsis comes on top, so a cut message has 241
// characters.
constexpr std::size_t message_limit = 240;

char ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Keeps the search from returning the desktop program itself, which would then start itself as its
// own launcher. When both paths resolve, the resolved paths alone decide. Otherwise the parents
// must be equal and the names may differ in ASCII case: /A/MacOS/velloro counts as
// /A/MacOS/Velloro.
bool is_running_program(const fs::path& candidate, const fs::path& exe) {
    if (candidate == exe) return true;
    std::error_code e1, e2;
    const fs::path c1 = fs::canonical(candidate, e1), c2 = fs::canonical(exe, e2);
    if (!e1 && !e2) return c1 == c2;
    const bool p1 = candidate.has_parent_path(), p2 = exe.has_parent_path();
    const bool same_parent = p1 == p2 && (!p1 || candidate.parent_path() == exe.parent_path());
    return same_parent && candidate.has_filename() && exe.has_filename() &&
           iequals_ascii(candidate.filename().native(), exe.filename().native());
}

// A relative path is refused, so the result does not depend on the working directory. The
// error_code overload turns a missing or unreadable file into false instead of an exception.
bool acceptable(const fs::path& candidate, const fs::path& exe) {
    std::error_code ec;
    return candidate.is_absolute() && fs::is_regular_file(candidate, ec) && !is_running_program(candidate, exe);
}

// For messages only: nothing is quoted, so the bounds between arguments are lost.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Lines the launcher prints on every run, which say nothing about a failure.
bool is_noise(std::string_view line) {
    // Compared with the start of the trimmed line. A line that matches is dropped entirely and
    // cannot even serve as the fallback text.
    static constexpr std::array<std::string_view, 4> prefixes = {
        "(node:", "(Use `node --trace-warnings", "velloro console: http://127.0.0.1:", "velloro web:"};
    for (auto p : prefixes)
        if (line.starts_with(p)) return true;
    return false;
}

// Whole lines must match, so the same words followed by a detail count as a useful message.
bool is_generic_failure(std::string_view line) {
    return line == "velloro launcher: velloro open failed" ||
           line == "velloro launcher: velloro console returned no address" ||
           line == "velloro launcher: velloro console could not be started";
}

// Looks only before the first colon: "TypeError: x" and "Error [ERR_X]: y" match, while "velloro
// launcher: Error: x" does not.
bool is_error_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view head = line.substr(0, colon);
    return head.ends_with("Error") || head.find("Error [ERR_") != std::string_view::npos;
}

// Takes off one prefix at most. A line that is nothing but the prefix stays whole, so the message
// never becomes empty here.
std::string without_prefix(std::string_view line) {
    for (std::string_view prefix : {"velloro launcher:", "velloro console:", "velloro:"}) {
        if (!line.starts_with(prefix)) continue;
        const std::string_view rest = app::text::trim(line.substr(prefix.size()));
        return std::string(rest.empty() ? line : rest);
    }
    return std::string(line);
}

}  // namespace

// The first acceptable candidate wins. The override is only tried first: when it is not
// acceptable, the search goes on. Without a parent directory in `exe` the result is empty even if
// an override is given.
std::optional<fs::path> find_launcher(const fs::path& exe, const char* override_path) {
    if (!exe.has_parent_path()) return std::nullopt;
    const fs::path dir = exe.parent_path();
    std::vector<fs::path> candidates;
    if (override_path) candidates.emplace_back(override_path);
    candidates.push_back(dir / "velloro");
    fs::path ancestor = dir;
    // Climbs at most four levels and stops after trying the root. For /A/V.app/Contents/MacOS/prog
    // the first round tries /A/V.app/Contents/bin/velloro and /A/V.app/Contents/MacOS/velloro.
    for (int i = 0; i < 4 && ancestor.has_relative_path(); ++i) {
        ancestor = ancestor.parent_path();
        candidates.push_back(ancestor / "bin" / "velloro");
        candidates.push_back(ancestor / "MacOS" / "velloro");
    }
    for (const auto& c : candidates)
        if (acceptable(c, exe)) return c;
    return std::nullopt;
}

std::optional<fs::path> find_launcher(const fs::path& exe) {
    // An unset variable gives null and adds no candidate; an empty one gives an empty path, which
    // is refused as not absolute.
    return find_launcher(exe, std::getenv("VELLORO_LAUNCHER_EXECUTABLE"));
}

Launcher::Launcher(const fs::path& exe, fs::path data_dir, bool data_dir_explicit)
    : Launcher(FoundAt{find_launcher(exe)}, std::move(data_dir), data_dir_explicit) {}

Launcher::Launcher(FoundAt launcher, fs::path data_dir, bool data_dir_explicit)
    : path_(std::move(launcher.path)), data_dir_(std::move(data_dir)), data_dir_explicit_(data_dir_explicit) {}

std::expected<platform::Command, std::string> Launcher::command(const std::vector<std::string>& args) const {
    // Exactly one argument "stop" passes after quitting. This test precedes the path test, so a
    // missing launcher is reported as shutting down at that point.
    if (quitting() && !(args.size() == 1 && args[0] == "stop")) return std::unexpected("Velloro is shutting down");
    if (!path_) return std::unexpected(std::string(not_found_text));
    platform::Command c(path_->string());
    c.args(args);
    if (data_dir_explicit_) c.env("VELLORO_DATA_DIR", data_dir_.string());
    c.stdin_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null);
    return c;
}

// Takes no lock itself: run() and update() hold it around this call, and other callers must take
// lock_runs() if they need the same order. The error is the refusal from command(), a failure to
// run the child, or the line chosen from its stderr.
std::expected<std::string, std::string> Launcher::execute(const std::vector<std::string>& args,
                                                          bool capture_stdout) const {
    auto c = command(args);
    if (!c) return std::unexpected(std::move(c.error()));
    // Replaces the null stderr set by command(), because a failed run is explained from that
    // stream.
    c->stdout_mode(capture_stdout ? platform::Stdio::Piped : platform::Stdio::Null)
        .stderr_mode(platform::Stdio::Piped);
    auto out = c->output();
    if (!out) return std::unexpected(fmt::format("Cannot run `velloro {}`: {}", joined(args), out.error().display()));
    if (auto checked = check_exit_with_stderr(args, out->status, out->stderr_bytes); !checked)
        return std::unexpected(std::move(checked.error()));
    return std::move(out->stdout_bytes);
}

std::expected<void, std::string> Launcher::run(const std::vector<std::string>& args) {
    // Taken before command() tests the quitting flag, so a run that waited here while the user
    // quit is refused instead of started.
    auto lock = lock_runs();
    auto r = execute(args, false);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::string, std::string> Launcher::update() {
    auto lock = lock_runs();
    auto r = execute({"update"}, true);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::string(app::text::trim(platform::utf8_lossy(*r)));
}

// Picks one line of stderr to show: normally the last that is neither noise nor generic. For
// "Error: port busy", "at start (x.js:1)" and a closing "Node.js v" line, the stack line first
// replaces the error, then the closing line brings "Error: port busy" back.
std::expected<void, std::string> Launcher::check_exit_with_stderr(const std::vector<std::string>& args,
                                                                  const platform::ExitStatus& status,
                                                                  std::string_view stderr_bytes) {
    if (status.success()) return {};
    const std::string err = platform::utf8_lossy(stderr_bytes);
    // `last` is the fallback of any kind, `reported` the best line so far, and `pending` the
    // latest error line, held until Node's closing line asks for it.
    std::string last, reported, pending;
    std::string_view rest = err;
    for (;;) {
        const std::size_t lf = rest.find('\n');
        const std::string_view line = app::text::trim(rest.substr(0, lf));
        if (!line.empty() && !is_noise(line)) {
            last = line;
            if (is_generic_failure(line)) {
                // Kept only as the last line: a better line before it wins.
            } else if (line.starts_with("Node.js v")) {
                // Node's closing line: the error line before the stack is what the user needs.
                if (!pending.empty()) reported = std::exchange(pending, {});
            } else {
                reported = line;
                if (is_error_line(line)) pending = line;
            }
        }
        // The text after the final line feed has been handled by now. Going on would add 1 to
        // npos, remove nothing and loop forever.
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    // `reported` is empty when only generic lines or a Node closing line without an earlier error
    // were seen.
    const std::string& chosen = reported.empty() ? last : reported;
    if (chosen.empty())
        return std::unexpected(fmt::format("`velloro {}` failed ({}). See Velloro diagnostics for details.",
                                           joined(args), status.display()));
    // Redaction precedes the cut, so the limit counts the text as shown.
    const std::string message = redact_credentials(without_prefix(chosen));
    bool cut = false;
    std::string limited(app::text::first_chars(message, message_limit, &cut));
    if (cut) limited += "\u2026";
    return std::unexpected(std::move(limited));
}

std::string redact_credentials(std::string_view s) {
    // Works on characters, so that any Unicode white space ends a value.
    const auto cps = app::text::code_points(s);
    const std::size_t n = cps.size();
    // Gives NUL past the end, so the lookups ahead need no bounds check and a word cut off by the
    // end does not match.
    auto lower_at = [&](std::size_t i) { return i < n ? ascii_lower(cps[i].value) : '\0'; };
    auto matches = [&](std::size_t i, std::string_view word) {
        for (std::size_t k = 0; k < word.size(); ++k)
            if (lower_at(i + k) != word[k]) return false;
        return true;
    };
    auto ends_value = [&](std::size_t i) {
        const char32_t c = cps[i].value;
        return app::text::is_white_space(c) || c == '"' || c == '#' || c == '&' || c == '\'' || c == ')';
    };
    auto is_space = [&](std::size_t i) { return i < n && app::text::is_white_space(cps[i].value); };
    auto bytes = [&](std::size_t from, std::size_t to) {
        if (from >= to) return std::string_view();
        const std::size_t end = to < n ? cps[to].offset : s.size();
        return s.substr(cps[from].offset, end - cps[from].offset);
    };

    std::string out;
    std::size_t copied = 0;  // characters before this one are in `out`
    for (std::size_t i = 0; i < n;) {
        // Zero can mean "nothing found" because a real value starts after at least the word and
        // one sign.
        std::size_t value = 0;
        if (matches(i, "token")) {
            // "token=", "token%3d", also with white space around the sign.
            std::size_t k = i + 5;
            while (is_space(k)) ++k;
            if (lower_at(k) == '=') value = k + 1;
            else if (matches(k, "%3d")) value = k + 3;
        } else if (matches(i, "bearer") && (i == 0 || !std::isalnum(static_cast<unsigned char>(lower_at(i - 1))))) {
            // At least one separator and one value character are required, so "bearers" and a
            // final "bearer" stay as they are.
            std::size_t k = i + 6;
            while (is_space(k) || lower_at(k) == ':' || lower_at(k) == '=') ++k;
            if (k > i + 6 && k < n && !ends_value(k)) value = k;
        }
        if (value == 0) {
            ++i;
            continue;
        }
        while (is_space(value)) ++value;
        // The end may equal the start: "token=" with nothing after it still gets the mark. Either
        // way `i` moves past the word, so the loop advances.
        std::size_t end = value;
        while (end < n && !ends_value(end)) ++end;
        out += bytes(copied, value);
        out += "[redacted]";
        copied = i = end;
    }
    out += bytes(copied, n);
    return out;
}

}  // namespace velloro::shell::web::launcher
