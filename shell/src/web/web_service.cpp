// web_service.cpp — reading web-service-ready.json, probing the service, and the watch thread.
#include "web/web_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "velloro/platform/desktop/process_identity.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shell::web::web_service {
namespace fs = std::filesystem;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view waiting_text = "Waiting for the Web service readiness record.";
constexpr std::string_view unreadable_text = "Cannot read the Web service readiness record.";
constexpr std::string_view no_identity_text = "The Web service readiness record has no process identity.";
constexpr std::string_view not_loopback_text =
    "The Web service did not provide a loopback login URL. Check its listen address in diagnostics.";
constexpr std::string_view stopped_text = "The Web service has stopped.";
constexpr std::string_view not_accepting_text = "The Web service is not accepting loopback connections.";

// The Web service writes the record, but anyone who can write the data directory can put a link, a
// FIFO or a huge file in its place: only a regular file of at most 16 KiB is read.
std::optional<std::string> read_record(const fs::path& path) {
    auto text = platform::fd_io::read_file_bounded(path, max_record_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// http on a loopback host, no port 0, no credentials, path "/", no fragment, one non-empty token.
std::optional<navigation::Url> loopback_login_url(std::string_view text) {
    auto url = web_url::parse(text);
    if (!url || url->scheme() != "http" || !navigation::is_loopback_host(*url)) return std::nullopt;
    if (url->has_port() && url->port_number() == 0) return std::nullopt;
    if (!url->encoded_user().empty() || url->has_password()) return std::nullopt;
    if (url->encoded_path() != "/" || url->has_fragment()) return std::nullopt;
    int tokens = 0;
    bool empty_token = false;
    if (url->has_query())
        for (const auto& [name, value] : web_url::form_pairs(url->encoded_query()))
            if (name == "token") ++tokens, empty_token = empty_token || value.empty();
    if (tokens != 1 || empty_token) return std::nullopt;
    return url;
}

// A TCP connection to the address that is accepted within `limit`, closed at once.
bool accepts(const sockaddr_storage& address, socklen_t length, std::chrono::milliseconds limit) {
    platform::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

bool probe(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
    auto v4 = [&] {
        sockaddr_storage s{};
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return accepts(s, sizeof(sockaddr_in), limit);
    };
    auto v6 = [&] {
        sockaddr_storage s{};
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        return accepts(s, sizeof(sockaddr_in6), limit);
    };
    if (host == "127.0.0.1") return v4();
    if (host == "[::1]") return v6();
    return v4() || v6();
}

std::string timed_out(std::string_view status) { return "Web service readiness timed out. " + std::string(status); }

}  // namespace

std::expected<WebRecord, std::string> WebRecord::from_json(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    json::Record fields(*document, "struct WebRecord");
    WebRecord record;
    record.pid = fields.required<std::uint32_t>("pid");
    record.started_at_micros = fields.required<std::uint64_t>("started_at_micros");
    record.web_pid = fields.required<std::uint32_t>("web_pid");
    record.login_url = fields.required<std::string>("loginUrl");
    if (auto error = fields.finish()) return std::unexpected(std::move(*error));
    return record;
}

std::expected<WebReady, std::string> WebReady::read_live(const fs::path& data_dir,
                                                         std::chrono::milliseconds probe_timeout) {
    auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    const auto text = read_record(data_dir / web_ready_file);
    if (!text) return fail(waiting_text);
    const auto record = WebRecord::from_json(*text);
    if (!record) return fail(unreadable_text);
    if (record->pid == 0 || record->web_pid == 0 || record->started_at_micros == 0) return fail(no_identity_text);
    auto url = loopback_login_url(record->login_url);
    if (!url) return fail(not_loopback_text);

    namespace identity = platform::desktop::process_identity;
    if (!identity::process_instance(record->pid, record->started_at_micros)) return fail(stopped_text);
    const auto web = platform::process_identity(record->web_pid);
    if (!web || web->parent_pid != record->pid) return fail(stopped_text);

    const std::uint16_t port = url->has_port() ? url->port_number() : 80;
    if (!probe(url->encoded_host(), port, probe_timeout)) return fail(not_accepting_text);
    return WebReady{std::move(*url), record->started_at_micros, record->pid, record->web_pid};
}

std::string WebReady::display_url() const {
    navigation::Url shown = login_url;
    shown.remove_query();
    shown.remove_fragment();
    std::string text(shown.buffer());
    while (text.ends_with('/')) text.pop_back();
    return text;
}

bool WebReady::operator==(const WebReady& other) const {
    return login_url.buffer() == other.login_url.buffer() && platform::same_process(*this, other) &&
           web_pid == other.web_pid;
}

std::expected<WebReady, std::string> ensure_web_ready(launcher::Launcher& launcher, const WatchTiming& timing) {
    if (auto live = WebReady::read_live(launcher.data_dir(), timing.probe_timeout)) return live;
    if (auto started = launcher.run({"web", "--background"}); !started) return std::unexpected(started.error());
    const auto deadline = Clock::now() + timing.readiness_deadline;
    for (;;) {
        auto live = WebReady::read_live(launcher.data_dir(), timing.probe_timeout);
        if (live) return live;
        if (launcher.quitting()) return std::unexpected("Velloro is shutting down");
        if (Clock::now() >= deadline) return std::unexpected(timed_out(live.error()));
        std::this_thread::sleep_for(timing.poll_waiting);
    }
}

namespace {

// Ends the watch's wait for a service as soon as the readiness record is written in place or renamed into
// place, so that a service that becomes live is found at once rather than at the next poll. Where inotify
// or a thread is not available the watch only polls.
class RecordWake {
public:
    RecordWake(const fs::path& data_dir, app::channel::Waker<WebStart> waker) {
        platform::UniqueFd changes(::inotify_init1(IN_CLOEXEC));
        platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
        if (!changes || !stop ||
            ::inotify_add_watch(changes.get(), data_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0)
            return;
        try {
            thread_ = std::thread([changes = std::move(changes), stop = stop.get(), waker = std::move(waker)] {
                ::pthread_setname_np(::pthread_self(), "web-record-wake");
                run(changes.get(), stop, waker);
            });
            stop_ = std::move(stop);
        } catch (const std::system_error&) {
        }
    }
    RecordWake(const RecordWake&) = delete;
    RecordWake& operator=(const RecordWake&) = delete;
    // False when the directory could not be watched (it may not exist yet).
    bool active() const { return thread_.joinable(); }
    ~RecordWake() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    static void run(int changes, int stop, const app::channel::Waker<WebStart>& waker) {
        pollfd fds[2] = {{changes, POLLIN, 0}, {stop, POLLIN, 0}};
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const auto n = ::read(changes, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            bool record = false;
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A lost event may have been the record's.
                if ((event->mask & IN_Q_OVERFLOW) || (event->len && std::string_view(event->name) == web_ready_file))
                    record = true;
                at += sizeof(inotify_event) + event->len;
            }
            if (record) waker.wake();
        }
    }

    platform::UniqueFd stop_;
    std::thread thread_;
};

// While no service is live, the record's arrival also ends the wait; a live service is only polled.
WebStartReceiver::Wait wait_for_next_pass(WebStartReceiver& web_start, bool live, const WatchTiming& timing) {
    return live ? web_start.receive_for(timing.poll_live) : web_start.receive_for_or_wake(timing.poll_waiting);
}

// Watches the directory unless that is already done.
void keep_watching(std::unique_ptr<RecordWake>& wake, const fs::path& data_dir, const WebStartReceiver& web_start) {
    if (!wake || !wake->active()) wake = std::make_unique<RecordWake>(data_dir, web_start.waker());
}

}  // namespace

void watch(launcher::Launcher& launcher, WebStartReceiver& web_start, const std::function<void(WebEvent)>& report,
           const WatchTiming& timing) {
    if (!web_start.receive() || launcher.quitting()) return;
    web_start.drain();
    std::unique_ptr<RecordWake> record_wake;
    bool start_requested = true;
    constexpr auto no_deadline = Clock::time_point::max();
    auto deadline = no_deadline;
    std::optional<WebReady> live;
    for (;;) {
        if (start_requested) {
            live.reset();
            if (auto started = launcher.run({"web", "--background"})) {
                deadline = Clock::now() + timing.readiness_deadline;
            } else {
                report(web_event::Failed{started.error()});
                deadline = no_deadline;
            }
        }
        // Set up before the record is read, so that a write after this read wakes the wait and one before
        // it is what the read sees; the launcher may have only now created the directory.
        keep_watching(record_wake, launcher.data_dir(), web_start);
        web_start.forget_wake();
        auto found = WebReady::read_live(launcher.data_dir(), timing.probe_timeout);
        if (live) {
            if (!found || !(*found == *live)) {
                // A replacement is reported as Ready on the next pass, after the page shows "Reconnecting".
                live.reset();
                deadline = Clock::now() + timing.readiness_deadline;
                report(web_event::Reconnecting{});
            }
        } else if (found) {
            live = *found;
            deadline = no_deadline;
            report(web_event::Ready{std::move(*found)});
        } else if (Clock::now() >= deadline) {
            // Polling goes on without a deadline, so a service that comes up later is still reported.
            deadline = no_deadline;
            report(web_event::Failed{timed_out(found.error())});
        }
        const auto waited = wait_for_next_pass(web_start, live.has_value(), timing);
        if (waited == WebStartReceiver::Wait::Closed) return;
        start_requested = waited == WebStartReceiver::Wait::Received;
        if (start_requested) web_start.drain();
        if (launcher.quitting()) return;
    }
}

std::expected<std::thread, std::string> spawn_watch(std::shared_ptr<launcher::Launcher> launcher,
                                                    WebStartReceiver web_start,
                                                    std::function<void(WebEvent)> report, WatchTiming timing) {
    try {
        return std::thread([launcher = std::move(launcher), web_start = std::move(web_start),
                            report = std::move(report), timing]() mutable {
            // Thread names are at most 15 bytes.
            ::pthread_setname_np(::pthread_self(), std::string("web-service-watch").substr(0, 15).c_str());
            watch(*launcher, web_start, report, timing);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(platform::os_error_text(e.code().value()));
    }
}

}  // namespace velloro::shell::web::web_service
