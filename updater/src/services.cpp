/*
 * Runs the launcher's "stop-for-update" under a time limit and turns its end into captured text or
 * an error. Two temporary files receive the child's output, so it can write any amount without
 * blocking on a pipe nobody reads. The child is polled until it ends or the limit passes; in the
 * second case it is terminated and waited for before the files are read. The supervision guard
 * stays armed on error returns in between and is disarmed once the child has ended.
 */
#include "services.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

#include "console.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/supervised.hpp"
#include "velloro/platform/updater/wakeup.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::services {
namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

std::atomic<std::uint64_t> NEXT_CAPTURE_ID{0};

namespace {

// Limits what is read back, not what the child may write; the first 64 KiB are kept.
constexpr std::size_t max_capture_bytes = 64 * 1024;
// The longest pause between looks at the child; its exit can end the pause sooner.
constexpr auto poll_interval = std::chrono::milliseconds(25);
constexpr std::size_t summary_characters = 300;

void print_stream(std::string_view heading, const std::string& text) {
    if (text::is_blank(text)) return;
    console::line(fmt::format("{}\n{}", heading, text));
}

// The parent is empty when the status file is a bare name; the temporary directory is used then,
// and also when the parent is not an existing directory.
fs::path capture_directory(const request::UpdateRequest& request) {
    auto parent = paths::parent_of(request.status_path);
    std::error_code ec;
    if (parent && !parent->empty() && fs::is_directory(*parent, ec)) return *parent;
    return fs::temp_directory_path(ec);
}

// The copy gets number 3 or higher, so it cannot land on the standard stream numbers 0 to 2, and
// it is closed on exec.
Result<UniqueFd> duplicate(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return fail(IoError::last_os_error());
    return copy;
}

}  // namespace

// With pid 4321 and a fresh counter, the label "stdout" gives
// ".stop-for-update-stdout-4321-0.tmp", and "stderr" after it ends in "-1.tmp".
Result<TempOutputFile> TempOutputFile::create(const fs::path& directory, std::string_view label) {
    std::error_code ec;
    const fs::path dir = fs::is_directory(directory, ec) ? directory : fs::temp_directory_path(ec);
    const std::uint64_t id = NEXT_CAPTURE_ID.fetch_add(1);
    fs::path path = dir / fmt::format(".stop-for-update-{}-{}-{}.tmp", label, ::getpid(), id);
    // O_EXCL makes an existing name an error, so a file that was already there is never reused or
    // overwritten.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(IoError::last_os_error());
    return TempOutputFile(std::move(path), std::move(fd));
}

// The source's path is emptied explicitly, because its destructor would otherwise delete the file
// the new object now owns.
TempOutputFile::TempOutputFile(TempOutputFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempOutputFile::~TempOutputFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

// Reads at explicit offsets with pread. The child's descriptor is a duplicate sharing one file
// position with fd_, so a plain read would start where the child stopped writing.
std::string TempOutputFile::read_lossy() const {
    std::string bytes(max_capture_bytes, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::pread(fd_.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error keeps what came before it
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return platform::utf8_lossy(bytes);
}

// Fractions of a millisecond are dropped before the test: 60 s gives "60s", 1.5 s gives "1500ms"
// and 0 gives "0ms".
std::string format_timeout(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    const auto whole_ms = duration_cast<milliseconds>(duration);
    if (duration >= seconds(1) && whole_ms % seconds(1) == milliseconds(0))
        return fmt::format("{}s", duration_cast<seconds>(duration).count());
    return fmt::format("{}ms", whole_ms.count());
}

std::string summarize_timeout_output(std::string_view stdout_text, std::string_view stderr_text) {
    std::vector<std::string> parts;
    // Standard error comes first so that the cut at the end is more likely to cost standard
    // output. A stream without text adds no part and no separator.
    for (std::string_view stream : {stderr_text, stdout_text})
        if (auto lines = text::join_trimmed_lines(stream, " | "); !lines.empty()) parts.push_back(std::move(lines));
    std::string summary;
    for (std::size_t i = 0; i < parts.size(); ++i) summary += (i ? " | " : "") + parts[i];
    return text::cut_characters(summary, summary_characters, "...");
}

Result<std::optional<std::string>> stop_with_timeout(const request::UpdateRequest& request,
                                                     std::chrono::nanoseconds limit) {
    platform::Command command(request::launcher_path(request.installation).string());
    command.args({"stop-for-update", "--node", request::node_path(request.installation).string()});
    // The data directory is given both as an argument and in the environment.
    if (request.data_directory) {
        command.args({"--data", request.data_directory->string()});
        command.env("VELLORO_DATA_DIR", request.data_directory->string());
    }
    const fs::path directory = capture_directory(request);
    auto out = TempOutputFile::create(directory, "stdout");
    if (!out) return std::unexpected(out.error());
    auto err = TempOutputFile::create(directory, "stderr");
    if (!err) return std::unexpected(err.error());
    // The child is given copies, which can be closed right after the spawn while the originals
    // stay open for reading.
    auto out_copy = duplicate(out->fd());
    if (!out_copy) return std::unexpected(out_copy.error());
    auto err_copy = duplicate(err->fd());
    if (!err_copy) return std::unexpected(err_copy.error());
    command.stdin_mode(platform::Stdio::Null).pass_fd(out_copy->get(), 1).pass_fd(err_copy->get(), 2);

    auto child = platform::spawn_supervised(std::move(command));
    if (!child) return fail(child.error());
    out_copy->reset();
    err_copy->reset();
    // To be called only when the child has ended, since it gives up the guard's kill on return.
    auto disarm = [&] {
        if (auto* guard = child->guard()) guard->disarm();
    };

    platform::updater::Wakeup exit;
    exit.watch_process(child->id());
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Asked before the time is checked, so a child that ended right at the limit is still
        // judged by its exit status.
        auto status = child->try_wait();
        if (!status) return fail(status.error());  // the guard kills the tree on the way out
        if (*status) {
            disarm();
            const std::string stdout_text = out->read_lossy(), stderr_text = err->read_lossy();
            if ((*status)->success()) {
                // Only the standard output decides here, and only a wholly empty one counts as
                // silent; a lone newline is returned as text.
                if (stdout_text.empty()) return std::optional<std::string>();
                return std::optional<std::string>(stdout_text);
            }
            print_stream("stop-for-update stdout:", stdout_text);
            print_stream("stop-for-update stderr:", stderr_text);
            // The error carries both streams uncut, unlike the time-out error, which carries a
            // summary.
            return fail(fmt::format("pre-update service shutdown failed ({}): {}{}", (*status)->display(), stdout_text,
                                    stderr_text));
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= limit) break;
        // Never pauses past the limit: with 10 ms left it waits 10 ms, not 25.
        exit.pause(std::min<std::chrono::nanoseconds>(poll_interval, limit - elapsed));
    }

    (void)child->force_terminate();
    (void)child->wait();
    // Comes after the termination and the wait, so the guard covers both; the files are read
    // afterwards, when the child can add nothing more.
    disarm();
    const std::string stdout_text = out->read_lossy(), stderr_text = err->read_lossy();
    print_stream("stop-for-update stdout before timeout:", stdout_text);
    print_stream("stop-for-update stderr before timeout:", stderr_text);
    const std::string summary = summarize_timeout_output(stdout_text, stderr_text);
    // Without any output the message ends after the duration, with no dangling colon.
    if (summary.empty()) return fail(fmt::format("pre-update service shutdown timed out after {}", format_timeout(limit)));
    return fail(fmt::format("pre-update service shutdown timed out after {}: {}", format_timeout(limit), summary));
}

}  // namespace velloro::updater::services
