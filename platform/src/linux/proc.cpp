/*
 * Reads process details from /proc and turns their text into typed values, with failures given as
 * errno numbers. A ProcDir holds the directory fd of one process, and its calls read files
 * relative to that fd: read_small fetches the text, then parse_stat, or field_value with word,
 * picks out the numbers. Boot time takes a separate path: a supplied value wins, otherwise one
 * computed from the clocks, or from /proc/stat when the clocks cannot tell, is kept for the life
 * of the process.
 */
#include "linux/proc.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <atomic>
#include <ctime>
#include <unistd.h>

#include "velloro/platform/fd_io.hpp"

namespace velloro::platform::linux_proc {
namespace {

// Reads a small /proc file whole; these files are generated on read and never grow while open.
std::expected<std::string, int> read_small(int dir, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    auto text = fd_io::read_all(fd.get(), limit);
    // An error that carries no errno becomes EIO, since callers receive a plain int.
    if (!text) return std::unexpected(text.error().raw_os_error().value_or(EIO));
    return std::move(*text);
}

// Succeeds only when the whole text is one number that fits T: "12" parses, while an empty text,
// "12 " and "12x" fail. In the last two cases out has already been written, so it must not be used
// after a false result.
template <class T> bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Returns what follows "key:" on the line that starts with it, leading tab included, as a view
// into the caller's text. Requiring the colon right after the key keeps a longer key with the same
// beginning from matching. A missing key gives an empty view, which parse_number later rejects.
std::string_view field_value(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return line.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// The n-th white-space separated word (0-based).
std::string_view word(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (;;) {
        at = text.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) return {};
        std::size_t end = text.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = text.size();
        // n is tested before it is decremented, so 0 takes the first word. For "\t1000\t1001" and
        // n = 1 the result is "1001"; with too few words the result is empty.
        if (n-- == 0) return text.substr(at, end - at);
        at = end;
    }
}

}  // namespace

// The name is bounded by the first " (" and the last ")", so spaces and parentheses inside it do
// no harm: "42 (a) b) S 1 42" gives pid 42 and leaves " S 1 42" to be split into fields.
std::optional<StatFields> parse_stat(std::string_view text) {
    StatFields f;
    auto open_paren = text.find(" (");
    auto close = text.rfind(')');
    if (open_paren == std::string_view::npos || close == std::string_view::npos || close < open_paren)
        return std::nullopt;
    if (!parse_number(text.substr(0, open_paren), f.pid)) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // After the name: state (field 3), parent (4), group (5), ..., start time (22).
    std::size_t at = 0;
    // Hands out one word per call and moves at past it. Newline counts as a separator, so a last
    // field does not carry it along.
    auto next = [&]() -> std::string_view {
        at = rest.find_first_not_of(" \n", at);
        if (at == std::string_view::npos) return {};
        std::size_t end = rest.find_first_of(" \n", at);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view w = rest.substr(at, end - at);
        at = end;
        return w;
    };
    // Counting starts at 3 because the pid and the name are already consumed. Skipped fields must
    // still be present: text that ends before field 22 is rejected as a whole.
    for (std::size_t field = 3; field <= 22; ++field) {
        std::string_view w = next();
        if (w.empty()) return std::nullopt;
        bool ok = true;
        if (field == 4) ok = parse_number(w, f.parent_pid);
        else if (field == 5) ok = parse_number(w, f.process_group);
        else if (field == 22) ok = parse_number(w, f.start_ticks);
        if (!ok) return std::nullopt;
    }
    return f;
}

std::expected<ProcDir, int> ProcDir::open(std::uint32_t pid, int proc) {
    char name[32];
    // A 32-bit number has at most 10 digits, so the conversion cannot run out of room. to_chars
    // writes no terminator, which is why one byte is held back for it.
    auto [end, ec] = std::to_chars(name, name + sizeof name - 1, pid);
    *end = '\0';
    UniqueFd fd;
    if (proc >= 0) {
        fd.reset(::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
        std::string path = std::string("/proc/") + name;
        fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd) return std::unexpected(errno);
    return ProcDir(std::move(fd), pid);
}

std::expected<StatFields, int> ProcDir::stat() const {
    auto text = read_small(fd_.get(), "stat", 8192);
    if (!text) return std::unexpected(text.error());
    auto fields = parse_stat(*text);
    // Text that does not parse and text that names another pid both end as EINVAL.
    if (!fields || fields->pid != pid_) return std::unexpected(EINVAL);
    return *fields;
}

std::expected<StatusIds, int> ProcDir::status() const {
    auto text = read_small(fd_.get(), "status", 65536);
    if (!text) return std::unexpected(text.error());
    StatusIds ids;
    // The Uid line lists the real id first and the effective id second, hence word 1. An absent
    // line yields an empty word and so EINVAL.
    if (!parse_number(word(field_value(*text, "Tgid"), 0), ids.tgid) ||
        !parse_number(word(field_value(*text, "Uid"), 1), ids.effective_uid))
        return std::unexpected(EINVAL);
    return ids;
}

std::expected<std::string, int> ProcDir::executable() const { return executable_link(fd_.get(), "exe"); }

std::expected<std::string, int> executable_link(int dir, const char* name) {
    // A stack buffer first: the result is copied at its own size, so a listing keeps no slack.
    char small[4096];
    std::string large;
    std::string_view link;
    ssize_t got = ::readlinkat(dir, name, small, sizeof small);
    if (got < 0) return std::unexpected(errno);
    // readlinkat cuts a long target silently, so a result that fills the buffer may be incomplete.
    // Exactly 4096 bytes therefore goes on to the loop, which tries 8192, then 16384, until some
    // room is left over.
    if (static_cast<std::size_t>(got) < sizeof small) {
        link = std::string_view(small, static_cast<std::size_t>(got));
    } else {
        for (std::size_t size = 2 * sizeof small;; size *= 2) {
            large.resize(size);
            got = ::readlinkat(dir, name, large.data(), large.size());
            if (got < 0) return std::unexpected(errno);
            if (static_cast<std::size_t>(got) < size) break;
        }
        // link points into small or large, both of which live until the copy in the return
        // statement.
        link = std::string_view(large.data(), static_cast<std::size_t>(got));
    }
    // An executable replaced on disk (every update does that) keeps running under its old name.
    constexpr std::string_view deleted = " (deleted)";
    if (link.ends_with(deleted)) link.remove_suffix(deleted.size());
    return std::string(link);
}

std::expected<std::vector<std::uint32_t>, int> list_pids() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::unexpected(errno);
    std::vector<std::uint32_t> pids;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the work in between may set it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::uint32_t pid;
        // The first character rules out names such as "self" cheaply; parse_number then rejects
        // names that only begin with digits.
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && parse_number(std::string_view(e->d_name), pid))
            pids.push_back(pid);
        errno = 0;
    }
    // Saved first, because closedir may change errno.
    int failure = errno;
    ::closedir(dir);
    if (failure) return std::unexpected(failure);
    return pids;
}

namespace {
// A supplied boot time, or the sentinel for none.
constexpr std::uint64_t none_supplied = ~std::uint64_t{0};
// One atomic word holds both whether a time was supplied and its value, so a reader cannot see one
// without the other.
std::atomic<std::uint64_t> supplied_boot_time{none_supplied};
}  // namespace

void supply_boot_time(std::optional<std::uint64_t> seconds) { supplied_boot_time = seconds.value_or(none_supplied); }

std::optional<std::uint64_t> boot_time_from_clocks() {
    // btime is the wall clock less the boot clock (both move together with every adjustment but a
    // step). The wall clock read between two readings of the boot clock brackets it.
    timespec before{}, wall{}, after{};
    if (::clock_gettime(CLOCK_BOOTTIME, &before) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &after) != 0)
        return std::nullopt;
    constexpr std::int64_t ns_per_s = 1'000'000'000;
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * ns_per_s + t.tv_nsec; };
    // The true difference lies between these two. With boot readings 100.2 and 100.3 and wall time
    // 1000.9 they are 900.6 and 900.7, so the answer is 900. With wall time 1000.25 they are
    // 899.95 and 900.05, the second is undecided, and the result is none.
    const std::int64_t low = ns(wall) - ns(after), high = ns(wall) - ns(before);
    if (low < 0 || low / ns_per_s != high / ns_per_s) return std::nullopt;
    return static_cast<std::uint64_t>(low / ns_per_s);
}

std::optional<std::uint64_t> boot_time_from_proc_stat() {
    auto text = read_small(AT_FDCWD, "/proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    // The leading newline ties the match to the start of a line, and 7 is the length of the
    // pattern. If no newline follows, the count stays huge and substr clamps it to the rest of the
    // text.
    auto at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    auto end = text->find('\n', at + 7);
    std::uint64_t btime = 0;
    if (!parse_number(std::string_view(*text).substr(at + 7, end - at - 7), btime)) return std::nullopt;
    return btime;
}

std::uint64_t boot_time_seconds() {
    // Looked at on every call, so a supplied value takes effect even after btime was computed, and
    // clearing it brings the same cached btime back.
    if (const std::uint64_t supplied = supplied_boot_time; supplied != none_supplied) return supplied;
    // Read once: a clock step changes btime, and one process must keep naming its processes alike.
    // /proc/stat is generated for every CPU and interrupt on each read; the clocks cost nothing.
    static const std::uint64_t btime = boot_time_from_clocks().or_else(boot_time_from_proc_stat).value_or(0);
    return btime;
}

std::uint64_t ticks_per_second() {
    static const std::uint64_t ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        // The fallback keeps the result above zero, so it can be used as a divisor.
        return t > 0 ? static_cast<std::uint64_t>(t) : 100;
    }();
    return ticks;
}

}  // namespace velloro::platform::linux_proc
