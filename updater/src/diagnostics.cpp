/*
 * Sends a command's output to a log file and later condenses that log, or captured output, into a
 * single line for an error message. `capture` prepares the descriptors before the command starts;
 * after a failure `log_details` reads the end of the file, picks the last suitable lines and names
 * the path. A log that can't be read is no error of its own, and the message then carries the path
 * alone.
 */
#include "diagnostics.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "text.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::diagnostics {
namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

namespace {

constexpr std::size_t tail_bytes = 16384;
constexpr std::size_t detail_characters = 400;
constexpr std::size_t log_line_characters = 360;

constexpr std::string_view screened_words[] = {"://",      "token",  "authorization", "secret", "password",
                                               "credential", "bearer", "cookie",        "api_key", "apikey"};
constexpr std::string_view npm_code_prefixes[] = {"npm error code ", "npm ERR! code ", "npm error errno ",
                                                  "npm error syscall "};

// Accepts a line only if a known prefix is followed by one plain word of 1 to 39 letters, digits,
// hyphens or underscores. "npm error code E404" passes; "npm error code E404 at host" fails on the
// space, so free text can't slip in behind a prefix.
bool is_npm_code_line(std::string_view line) {
    for (std::string_view prefix : npm_code_prefixes) {
        if (!line.starts_with(prefix)) continue;
        const std::string_view code = line.substr(prefix.size());
        if (code.empty() || code.size() > 39) return false;
        return std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    }
    return false;
}

// Looks for the words anywhere in the line and without regard to ASCII case, so "Tokenizer ready"
// is dropped as well; losing a harmless line is the price of the simple test.
bool is_screened(std::string_view line) {
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::any_of(std::begin(screened_words), std::end(screened_words),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::optional<std::string> read_tail(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    const std::size_t count = std::min(size, tail_bytes);
    std::string bytes(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        // Reads from a fixed window at the end of the file as it was at the fstat. For 20000 bytes
        // the window is 16384 long and starts at 3616; bytes added later are not read.
        const ssize_t n = ::pread(fd.get(), bytes.data() + have, count - have, static_cast<off_t>(size - count + have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // The file became shorter after its size was taken; what has been read so far is used.
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace

Result<CommandLog> capture(platform::Command& command, const fs::path& status_path, std::string_view log_name,
                           bool append) {
    const fs::path path = status_path.parent_path() / log_name;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    UniqueFd out(::open(path.c_str(), flags, 0666));
    if (!out) return fail(IoError::last_os_error());
    // A duplicate shares the file offset with the original, so standard output and standard error
    // follow each other in the log instead of overwriting one another, even without O_APPEND.
    UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    if (!err) return fail(IoError::last_os_error());
    command.pass_fd(out.get(), 1).pass_fd(err.get(), 2);
    return CommandLog{path, std::move(out), std::move(err)};
}

std::string log_details(const fs::path& log_path, bool npm_mode) {
    const std::string shown = platform::display_path(log_path);
    auto bytes = read_tail(log_path);
    if (!bytes) return fmt::format("; log: {}", shown);
    const std::string text = platform::utf8_lossy(*bytes);
    const auto all = text::lines(text);
    const std::size_t wanted = npm_mode ? 4 : 2;
    std::vector<std::string> selected;
    // Walks from the newest line back, so the last matches win; the reversal below puts them back
    // in log order.
    for (auto it = all.rbegin(); it != all.rend() && selected.size() < wanted; ++it) {
        const std::string_view line = text::trim(*it);
        if (npm_mode) {
            if (is_npm_code_line(line)) selected.emplace_back(line);
        } else if (!line.empty() && !is_screened(line)) {
            selected.emplace_back(text::first_characters(line, log_line_characters));
        }
    }
    if (selected.empty()) return fmt::format("; log: {}", shown);
    std::reverse(selected.begin(), selected.end());
    return fmt::format("; {}; log: {}", fmt::join(selected, " | "), shown);
}

std::string command_failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes) {
    std::string chosen = platform::utf8_lossy(stderr_bytes);
    // Whitespace alone counts as blank, so a stray line feed on standard error does not hide the
    // message on standard output.
    if (text::is_blank(chosen)) chosen = platform::utf8_lossy(stdout_bytes);
    return text::cut_characters(text::join_trimmed_lines(chosen, " | "), detail_characters, "...");
}

}  // namespace velloro::updater::diagnostics
