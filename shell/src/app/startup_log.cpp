/*
 * Turns an error reported by a page into one JSON line and appends it to a per-process log.
 * Diagnostic::from_json reads the report, record stamps it, render cleans each text field and
 * append writes the line under a lock. Texts pass through sanitize_text, which rebuilds them word
 * by word and calls sanitize_url for web addresses, while the page and source go to sanitize_url
 * directly. Input that is too long or looks like a credential is replaced by the placeholder as a
 * whole.
 */
#include "app/startup_log.hpp"

#include <chrono>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velloro/platform/fd_io.hpp>

#include "app/diagnostics.hpp"
#include "app/text.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::app::startup_log {

namespace json = platform::json;

namespace {

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// max_chars counts the code points kept, not bytes, and dropped controls do not count. Copying
// whole code points means the cut never falls inside a multi-byte character.
std::string without_controls(std::string_view text, std::size_t max_chars = std::string::npos) {
    std::string out;
    std::size_t count = 0;
    for (const auto& cp : text::code_points(text)) {
        if (count == max_chars) break;
        if (is_control(cp.value)) continue;
        out.append(text.substr(cp.offset, cp.length));
        ++count;
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A word without "//" loses everything from the first "#" or "?", so "app.js?v=3" becomes
// "app.js". With "//", opening brackets and quotes are set aside and put back before the cleaned
// URL. Any other scheme, or text glued in front of it as in "x=http:", makes the whole word the
// placeholder.
std::string sanitize_word(std::string_view word) {
    const auto slashes = word.find("//");
    if (slashes == std::string_view::npos) return std::string(word.substr(0, word.find_first_of("#?")));
    std::size_t prefix = 0;
    while (prefix < word.size() && std::string_view("[{'(\"").find(word[prefix]) != std::string_view::npos) ++prefix;
    if (prefix <= slashes) {
        const auto scheme = word.substr(prefix, slashes - prefix);
        if (ascii_iequals(scheme, "http:") || ascii_iequals(scheme, "https:"))
            return std::string(word.substr(0, prefix)) + sanitize_url(word.substr(prefix));
    }
    return std::string(redacted);
}

// White space is skipped and ASCII case folded before the search, so "Token = abc" is seen as
// "token=abc". The plain word "bearer" is enough for a match, even in harmless prose.
bool holds_credential(std::string_view text) {
    std::string folded;
    for (const auto& cp : text::code_points(text)) {
        if (text::is_white_space(cp.value)) continue;
        for (char c : text.substr(cp.offset, cp.length))
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded.find("token=") != std::string::npos || folded.find("token%3d") != std::string::npos ||
           folded.find("bearer") != std::string::npos;
}

// The match is exact and case-sensitive: "Error" is refused. The message carries the position
// where the value ends.
std::expected<Kind, std::string> kind_from(const json::Value& v) {
    auto text = json::as_string(v);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text == "error") return Kind::Error;
    if (*text == "resource-error") return Kind::ResourceError;
    if (*text == "unhandled-rejection") return Kind::UnhandledRejection;
    return std::unexpected(json::at(
        fmt::format("unknown variant `{}`, expected one of `error`, `resource-error`, `unhandled-rejection`", *text),
        v.end));
}

}  // namespace

std::string_view to_string(Kind kind) noexcept {
    switch (kind) {
        case Kind::Error: return "error";
        case Kind::ResourceError: return "resource-error";
        case Kind::UnhandledRejection: return "unhandled-rejection";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "error";
}

// A bad field does not return early: failures gather in the Record, and finish yields the error,
// whereupon the partly filled result is dropped.
std::expected<Diagnostic, std::string> Diagnostic::from_json(const json::Value& value) {
    json::Record fields(value, "struct Diagnostic");
    Diagnostic d;
    if (const json::Value* kind = fields.field("kind", true)) {
        auto parsed = kind_from(*kind);
        if (parsed) d.kind = *parsed;
        else fields.fail(std::move(parsed.error()), kind->end);
    }
    d.page = fields.required<std::string>("page");
    d.source = fields.required<std::string>("source");
    d.message = fields.required<std::string>("message");
    d.stack = fields.required<std::string>("stack");
    d.line = fields.optional<std::uint32_t>("line");
    d.column = fields.optional<std::uint32_t>("column");
    if (auto error = fields.finish()) return std::unexpected(std::move(*error));
    return d;
}

std::string limit(std::string_view text) { return without_controls(text, output_limit_chars); }

std::string sanitize_url(std::string_view text) {
    // An empty address stays empty instead of becoming the placeholder, so the log distinguishes
    // absent from withheld.
    if (text.empty()) return {};
    if (text.size() > input_limit_bytes) return std::string(redacted);
    const auto parsed = web::web_url::parse(text);
    if (!parsed || !web::web_url::is_web_scheme(parsed->scheme())) return std::string(redacted);
    // Only origin and path: user name, password, query and fragment never reach the log.
    return limit(web::web_url::origin_text(*parsed) + std::string(parsed->encoded_path()));
}

// Controls go first, so a "token=" with a control character inside it is still recognised. Words
// are then cleaned and joined by single spaces: "GET  a.js?x=1 ok" becomes "GET a.js ok".
std::string sanitize_text(std::string_view text) {
    if (text.size() > input_limit_bytes) return std::string(redacted);
    const std::string filtered = without_controls(text);
    std::string rebuilt;
    std::string_view rest = filtered;
    std::size_t word_start = std::string::npos;
    // Closes the word in progress, if there is one; npos means the scan stands between words, so
    // runs of white space add nothing.
    const auto flush = [&](std::size_t end) {
        if (word_start == std::string::npos) return;
        if (!rebuilt.empty()) rebuilt += ' ';
        rebuilt += sanitize_word(rest.substr(word_start, end - word_start));
        word_start = std::string::npos;
    };
    for (const auto& cp : text::code_points(rest)) {
        if (text::is_white_space(cp.value)) flush(cp.offset);
        else if (word_start == std::string::npos) word_start = cp.offset;
    }
    flush(rest.size());
    // Checked on the joined text, so a marker split across words still counts, and before the cut,
    // so one beyond the output limit does too.
    if (holds_credential(rebuilt)) return std::string(redacted);
    return limit(rebuilt);
}

// ordered_json keeps insertion order, so these assignments fix the key order of the line. A
// missing line or column is written as null, not left out.
std::string render(const Diagnostic& d, std::uint64_t timestamp_ms) {
    nlohmann::ordered_json object;
    object["column"] = d.column ? nlohmann::ordered_json(*d.column) : nlohmann::ordered_json(nullptr);
    object["kind"] = std::string(to_string(d.kind));
    object["line"] = d.line ? nlohmann::ordered_json(*d.line) : nlohmann::ordered_json(nullptr);
    object["message"] = sanitize_text(d.message);
    object["page"] = sanitize_url(d.page);
    object["source"] = sanitize_url(d.source);
    object["stack"] = sanitize_text(d.stack);
    object["timestampMs"] = timestamp_ms;
    return json::write_compact(object) + "\n";
}

std::filesystem::path log_path(const std::filesystem::path& data_dir) {
    return data_dir / "logs" / fmt::format("desktop-shell-{}.log", ::getpid());
}

namespace {

std::expected<void, platform::IoError> append(const std::filesystem::path& data_dir, std::string_view line) {
    // The lock spans the size check and the write, so two threads cannot both claim the same
    // remaining room.
    std::lock_guard lock(LOG_WRITE);
    std::error_code ec;
    std::filesystem::create_directories(data_dir / "logs", ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()));
    // A link or FIFO planted at the log's name is refused, so the mode fix and the append reach only
    // a regular file of our own.
    auto file = platform::fd_io::open_regular_file_for_writing(log_path(data_dir), platform::fd_io::Access::Append, 0600);
    if (!file) return std::unexpected(std::move(file.error()));
    // The 0600 given at opening applies only to a newly created file; an existing one may have
    // another mode and is corrected through the open descriptor.
    if ((file->status.st_mode & 0777) != 0600 && ::fchmod(file->fd.get(), 0600) != 0)
        return std::unexpected(platform::IoError::last_os_error());
    const auto size = static_cast<std::uint64_t>(file->status.st_size);
    // A line that would not fit is dropped and still counts as success. With 90 of 100 bytes used,
    // 10 more fit and 11 do not; testing the size first keeps the subtraction from wrapping.
    if (size > file_limit_bytes || line.size() > file_limit_bytes - size) return {};
    if (auto written = platform::fd_io::write_all(file->fd.get(), line); !written)
        return std::unexpected(std::move(written.error()));
    return {};
}

}  // namespace

std::expected<void, platform::IoError> record(const std::filesystem::path& data_dir, Diagnostic diagnostic) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return std::unexpected(platform::IoError::other("second time provided was later than self"));
    // The cast to unsigned relies on the check above, as a negative time would wrap to a huge
    // number.
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    const std::string line = render(diagnostic, ms);
    auto outcome = append(data_dir, line);
    // Runs whether or not the append succeeded, so the line still reaches the diagnostics output
    // when the log cannot be written; the caller then gets the append's outcome.
    diagnostics::write_line(line);
    return outcome;
}

}  // namespace velloro::shell::app::startup_log
