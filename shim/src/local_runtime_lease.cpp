/*
 * Keeps one data directory's ownership in three places: a file locked with flock, an owner
 * directory holding a small key=value record, and a separate mapping-store lock that is only read
 * here. Stored text is parsed into either a full record or a version-one record, and ownership is
 * decided by comparing that parsed value with an expected one. Removal therefore acts only on a
 * record that still matches. A lease starts out holding the lock, publishes its child's identity
 * into the record, and only then lets the lock go. On destruction it takes the lock again if it
 * can, and removes the directory if the record is still its own.
 */
#include "local_runtime_lease.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/paths.hpp"

namespace velloro::shim {
namespace {

using platform::UniqueFd;

// The rest of the first line that begins with "key=".
std::optional<std::string_view> record_value(std::string_view text, std::string_view key) {
    // A line such as "child_process_id=" yields an empty view, not nullopt, so callers can tell an
    // empty value from a missing key. The size test comes first because it keeps line[key.size()]
    // in bounds. The view points into text and must not outlive it.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return line.substr(key.size() + 1);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// One leading plus is dropped, then only digits may follow. For a 32-bit T, "+12" gives 12, while
// "-1", "12 " and the overflowing "4294967296" give nullopt.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// A missing key, an empty value and a malformed number all come back as nullopt. Where the
// difference matters, use record_value instead.
template <class T>
std::optional<T> record_number(std::string_view text, std::string_view key) {
    auto v = record_value(text, key);
    if (!v) return std::nullopt;
    return parse_unsigned<T>(*v);
}

// An absent value is written as empty text, which parse_unsigned reads back as absent, so a record
// without a child survives encoding and decoding unchanged.
std::string optional_text(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string(); }
std::string optional_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

// Variants holding different alternatives compare unequal, so a version-one owner never matches a
// full record, even when the process ids are the same.
bool stored_matches(const std::optional<StoredOwner>& stored, const StoredOwner& expected) {
    return stored && *stored == expected;
}

// remove_all reports no error for a path that doesn't exist, so removing an already removed
// directory succeeds.
Result<void> remove_owner_directory(const std::filesystem::path& owner_dir) {
    std::error_code ec;
    std::filesystem::remove_all(owner_dir, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    return {};
}

// Never through a link planted at the lock's name, and never waiting on a FIFO there.
std::expected<UniqueFd, platform::IoError> open_lock_file(const std::filesystem::path& data_dir) {
    auto file = platform::fd_io::open_regular_file_for_writing(data_dir / owner_lock_file_name,
                                                               platform::fd_io::Access::ReadWrite, 0666);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::move(file->fd);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts days from 1970-01-01 in the Gregorian calendar. Years are shifted to begin in March,
// which puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month indexes the table, so it must already be known to lie in 1 to 12.
unsigned days_in_month(unsigned year, unsigned month) {
    static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

}  // namespace

// The version line reads 1 even though start times are included, so decode_owner_record tells the
// two layouts apart by the start-time line, not by the number. Ownership checks need the decoded
// text to equal the record that was encoded.
std::string OwnerRecord::encode() const {
    return fmt::format(
        "version={}\nprocess_id={}\nprocess_started_at_micros={}\ndesktop_process_id={}\nchild_process_id={}\n"
        "child_process_started_at_micros={}\n",
        version, process_id, process_started_at_micros, desktop_process_id, optional_text(child_process_id),
        optional_text(child_process_started_at_micros));
}

std::optional<StoredOwner> decode_owner_record(std::string_view text) {
    auto version = record_value(text, "version");
    auto process_id = record_number<std::uint32_t>(text, "process_id");
    auto desktop_process_id = record_number<std::uint32_t>(text, "desktop_process_id");
    if (!version || !process_id || !desktop_process_id) return std::nullopt;
    auto child_process_id = record_number<std::uint32_t>(text, "child_process_id");
    if (*version != "1" && *version != "2") return std::nullopt;
    auto started_line = record_value(text, "process_started_at_micros");
    // Tests for the line itself, not for a valid number: a record whose start time is present but
    // garbled must not pass as a version-one owner, and is rejected further down.
    if (*version == "1" && !started_line) return VersionOneOwner{*process_id, *desktop_process_id, child_process_id};
    auto child_started = record_number<std::uint64_t>(text, "child_process_started_at_micros");
    // The child's id and start time are valid only as a pair. A record with one of them missing or
    // unparsable is refused whole.
    if (child_started.has_value() != child_process_id.has_value()) return std::nullopt;
    auto started = record_number<std::uint64_t>(text, "process_started_at_micros");
    if (!started) return std::nullopt;
    return OwnerRecord{*process_id, *started, *desktop_process_id, child_process_id, child_started};
}

// Both files lie in the data directory, where any program of the user may put anything: only a
// regular file (not a link, not a FIFO that would hold the lease lock forever) of a few pages is
// read; anything else reads as nothing.
static constexpr std::size_t max_lease_file_bytes = 64 * 1024;

static std::optional<std::string> read_lease_file(const std::filesystem::path& path) {
    auto text = platform::fd_io::read_file_bounded(path, max_lease_file_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Nullopt covers both an unreadable file and a malformed record, so the conditional removals below
// leave the directory alone in either case.
std::optional<StoredOwner> read_stored_owner(const std::filesystem::path& owner_dir) {
    const auto path = owner_dir / owner_record_name;
    auto text = read_lease_file(path);
    if (!text) return std::nullopt;
    return decode_owner_record(*text);
}

// The record goes to a temporary file beside the target and then replaces it, so the target is
// never opened for writing in place. The process id in the temporary name keeps different shims
// apart, and O_TRUNC clears leftovers from an earlier attempt. The owner directory must already
// exist, or the open fails.
Result<void> write_owner_record(const std::filesystem::path& owner_dir, const OwnerRecord& record) {
    const auto temporary = owner_dir / fmt::format("{}.tmp-{}", owner_record_name, record.process_id);
    const auto target = owner_dir / owner_record_name;
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return std::unexpected(Error::last_os_error());
        if (auto w = platform::fd_io::write_all(fd.get(), record.encode()); !w)
            return std::unexpected(Error::from_io(w.error()));
    }
    auto replaced = platform::atomic_replace_file(temporary, target);
    if (!replaced) {
        const auto& e = replaced.error();
        // Carries the errno to the caller beside the message. It stays empty when the failure is
        // neither a missing file nor an I/O error.
        std::optional<int> kind;
        if (e.is(platform::PlatformError::Kind::NotFound))
            kind = ENOENT;
        else if (const auto* io = e.io_error())
            kind = io->raw_os_error();
        return std::unexpected(Error::io(
            fmt::format("publish local Host Runtime owner record {}: {}", platform::display_path(target), e.display()),
            kind));
    }
    return {};
}

// A mismatch counts as success, so a good result doesn't prove that the directory is gone. Reading
// and removing are separate steps; hold the owner lock across the call, as the lease's destructor
// does, or another shim could publish its record in between.
Result<void> remove_owner_if_matches(const std::filesystem::path& owner_dir, const OwnerRecord& record) {
    if (!stored_matches(read_stored_owner(owner_dir), StoredOwner{record})) return {};
    return remove_owner_directory(owner_dir);
}

// Accepts either alternative, so a version-one record can be matched and cleared too. The same
// locking need applies.
Result<void> remove_stored_owner_if_matches(const std::filesystem::path& owner_dir, const StoredOwner& owner) {
    if (!stored_matches(read_stored_owner(owner_dir), owner)) return {};
    return remove_owner_directory(owner_dir);
}

std::filesystem::path mapping_store_lock_path(const std::filesystem::path& data_dir) {
    return data_dir / "mapping-store" / "store.lock";
}

std::optional<std::string> read_mapping_store_lock(const std::filesystem::path& data_dir) {
    const auto path = mapping_store_lock_path(data_dir);
    return read_lease_file(path);
}

// Scans the text instead of parsing JSON: it takes the first "pid" with its quotes (5 characters),
// the next colon, optional white space, then a run of digits. {"pid": 4321, ...} gives 4321; a
// quoted, negative or over-large number gives nullopt.
std::optional<std::uint32_t> mapping_store_lock_process_id(std::string_view text) {
    auto key = text.find("\"pid\"");
    if (key == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(key + 5);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v'))
        rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    return parse_unsigned<std::uint32_t>(rest.substr(0, digits));
}

// Accepts just one timestamp shape, UTC with milliseconds, and converts it to microseconds since
// 1970. "1970-01-02T00:00:01.500Z" is 1 day and 1 second, so 86401 seconds, and yields
// 86401500000.
std::optional<std::uint64_t> mapping_store_lock_started_at_micros(std::string_view text) {
    constexpr std::string_view key = "\"processStartedAt\"";
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + key.size());
    auto skip_space = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                                 rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v'))
            rest.remove_prefix(1);
    };
    skip_space();
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    skip_space();
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);
    auto close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view v = rest.substr(0, close);
    if (v.size() != 24) return std::nullopt;
    for (std::size_t i = 0; i < 24; ++i) {
        // A zero here marks a position that must hold a digit. Once the loop passes, num can
        // subtract '0' without further checks.
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? '.'
                            : i == 23 ? 'Z' : '\0';
        if (expected ? v[i] != expected : !is_digit(v[i])) return std::nullopt;
    }
    auto num = [&](std::size_t pos, std::size_t len) {
        unsigned n = 0;
        for (std::size_t i = pos; i < pos + len; ++i) n = n * 10 + static_cast<unsigned>(v[i] - '0');
        return n;
    };
    const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2), millis = num(20, 3);
    // The order matters: the month is checked before days_in_month uses it as an index. The lower
    // bound on the year keeps the day count from going negative before the cast to unsigned.
    // 2023-02-29 and a leap second of 60 are both refused.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    const auto days = static_cast<std::uint64_t>(days_from_civil(year, month, day));
    const std::uint64_t seconds = days * 86400 + hour * 3600ULL + minute * 60ULL + second;
    // With at most four year digits the result stays near 2.5e17, far below the 64-bit limit.
    return seconds * 1000000ULL + millis * 1000ULL;
}

// Only the argument is lowered, so the literals must stay in lower case. The folding is ASCII and
// independent of the locale: "NODE.EXE" matches, "node18" doesn't.
bool is_node_executable_name(std::string_view name) {
    auto iequals = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char c = a[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != b[i]) return false;
        }
        return true;
    };
    return iequals(name, "node") || iequals(name, "node.exe");
}

// Directories are ignored, so /opt/a/shim matches /tmp/shim. The comparison is case-sensitive, and
// a path ending in a slash has no file name and never matches.
bool executable_file_name_matches(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.has_filename() && b.has_filename() && a.filename().native() == b.filename().native();
}

// Each call opens the file anew, and flock treats separate opens as rivals even within one
// process. Calling this while the same process already holds the lock would therefore wait on
// itself.
Result<OwnerMutationLock> OwnerMutationLock::acquire(const std::filesystem::path& data_dir) {
    auto fd = open_lock_file(data_dir);
    if (!fd) return std::unexpected(Error::from_io(fd.error()));
    while (::flock(fd->get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;  // a shutdown signal only sets the word; keep waiting
        return std::unexpected(Error::last_os_error());
    }
    return OwnerMutationLock(std::move(*fd));
}

// Any flock failure gives nullopt, including an interrupted call; there is no retry here.
std::optional<OwnerMutationLock> OwnerMutationLock::try_acquire(const std::filesystem::path& data_dir) {
    auto fd = open_lock_file(data_dir);
    if (!fd) return std::nullopt;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return OwnerMutationLock(std::move(*fd));
}

// The lock already held is let go before the other is taken over. Without the self-check,
// assigning a lock to itself would drop it.
OwnerMutationLock& OwnerMutationLock::operator=(OwnerMutationLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

// May be called repeatedly: after the first call, or after a move, there is no descriptor left and
// the destructor does nothing. The explicit unlock also frees the lock if a forked process still
// has a copy of the descriptor, where closing alone would not.
void OwnerMutationLock::release() noexcept {
    if (!fd_) return;
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

// Writes nothing to disk. owner_dir_ is built from the member data_dir_, since the parameter has
// been moved from by then; this relies on data_dir_ being declared first.
LocalRuntimeLease::LocalRuntimeLease(OwnerRecord record, std::filesystem::path data_dir, OwnerMutationLock lock,
                                     LeaseProcesses processes)
    : record_(std::move(record)),
      data_dir_(std::move(data_dir)),
      owner_dir_(data_dir_ / owner_directory_name),
      lock_(std::move(lock)),
      processes_(std::move(processes)) {}

// The source's removal flag is cleared so that its destructor can't delete the directory now owned
// by the new lease.
LocalRuntimeLease::LocalRuntimeLease(LocalRuntimeLease&& o) noexcept
    : record_(o.record_),
      data_dir_(std::move(o.data_dir_)),
      owner_dir_(std::move(o.owner_dir_)),
      lock_(std::move(o.lock_)),
      remove_on_drop_(std::exchange(o.remove_on_drop_, false)),
      processes_(std::move(o.processes_)) {
    // A moved-from optional still counts as engaged, so without this reset holds_lock() would stay
    // true on the source.
    o.lock_.reset();
}

LocalRuntimeLease::~LocalRuntimeLease() {
    if (!remove_on_drop_) return;
    // Removal happens before the lock is released, so no other shim can be admitted between the
    // check and the deletion. Errors are dropped because a destructor can't return them.
    if (lock_) {
        (void)remove_owner_if_matches(owner_dir_, record_);
        lock_.reset();
        return;
    }
    // The child was published and the lock let go; another shim may be admitting right now.
    auto lock = OwnerMutationLock::try_acquire(data_dir_);
    // If the lock is busy the record stays on disk, instead of the destructor waiting or deleting
    // without the lock.
    if (!lock) return;
    (void)remove_owner_if_matches(owner_dir_, record_);
}

Result<void> LocalRuntimeLease::write_record() const { return write_owner_record(owner_dir_, record_); }

// The lease's own record must already be written, because the stored copy is compared with it
// before anything changes. Failures up to the snapshot leave record_ untouched and the lock held.
Result<void> LocalRuntimeLease::set_child_process_id(std::uint32_t child_pid) {
    if (!lock_) return fail("local Host Runtime child identity was already published");
    auto stored = read_stored_owner(owner_dir_);
    if (!stored_matches(stored, StoredOwner{record_})) return fail("local Host Runtime ownership changed before child startup");
    auto child = processes_.snapshot(child_pid);
    if (!child) return fail(child.error());
    // Both child fields are set together, since decode_owner_record refuses a record that has only
    // one.
    record_.child_process_id = child_pid;
    record_.child_process_started_at_micros = child->started_at_micros;
    if (auto written = write_record(); !written) return written;
    // The lock goes only after the record naming the child is written, so the next shim to take it
    // can find that child.
    lock_.reset();
    return {};
}

}  // namespace velloro::shim
