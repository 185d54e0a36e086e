/*
 * Runs one command and sorts the result into four outcomes, which run reduces to success or an
 * error text. Callers that need the reason of a failure take the outcome itself and search its
 * captured text with has_word.
 */
#include "remote/child_run.hpp"

#include <fmt/format.h>

#include "output_tail.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::remote {

namespace {

// Bytes of non-ASCII characters are not word bytes, so an accented letter next to a word does not
// hide it.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Outcome run_with_stderr(platform::Command command, const Limits& limits) {
    command.stdin_mode(platform::Stdio::Null).stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Piped);
    auto child = command.spawn();
    if (!child) return NotRun{child.error().display()};
    // Reading must begin before the wait, or a child that writes more than the pipe holds would
    // stall until the time limit. If the thread cannot be started, the run goes on and the text
    // stays empty.
    auto reader = output_tail::TailReader::start(std::move(child->stderr_pipe()));
    auto ended = output_tail::wait_within(*child, limits.child, limits.poll);
    if (!ended) return NotRun{ended.error().display()};
    std::string text;
    if (reader) {
        auto tail = reader->join();
        if (tail && *tail) text = platform::utf8_lossy(**tail);
    }
    if (!*ended) return TimedOut{};
    if ((*ended)->success()) return Succeeded{};
    return Failed{**ended, std::move(text)};
}

Result<void> run(platform::Command command, const Limits& limits) {
    const Outcome outcome = run_with_stderr(std::move(command), limits);
    if (std::holds_alternative<Succeeded>(outcome)) return {};
    if (const auto* not_run = std::get_if<NotRun>(&outcome)) return fail(not_run->error);
    if (std::holds_alternative<TimedOut>(outcome)) return fail("remote update command timed out");
    return fail(fmt::format("remote update command failed ({})", std::get<Failed>(outcome).status.display()));
}

bool has_word(std::string_view text, std::string_view word) {
    // An empty word would be found at every position, so it is refused first.
    if (word.empty()) return false;
    // The search resumes one byte after a rejected hit: in "xE404 E404" the hit at 1 fails because
    // of the "x", and the one at 6 is accepted.
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool open_before = at == 0 || !is_word_byte(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool open_after = end == text.size() || !is_word_byte(text[end]);
        if (open_before && open_after) return true;
    }
    return false;
}

}  // namespace velloro::updater::remote
