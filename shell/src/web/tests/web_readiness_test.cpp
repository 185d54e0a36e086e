#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "shell_test_support.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/unique_fd.hpp"
#include "web/web_service.hpp"

namespace fs = std::filesystem;
namespace readiness = velloro::shell::web::web_service;
namespace platform = velloro::platform;
using namespace std::chrono_literals;
using readiness::WebReady;
using velloro::shell::web::launcher::FoundAt;
using velloro::shell::web::launcher::Launcher;

namespace {

// Must equal the text in web_service.cpp word for word, as the tests compare whole messages.
constexpr std::string_view loopback_text =
    "The Web service did not provide a loopback login URL. Check its listen address in diagnostics.";

// A loopback listener of the test itself.
class Listener {
public:
    // Binds with port 0, so the kernel picks a free port, and reads the choice back with
    // getsockname.
    explicit Listener(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage s{};
        socklen_t length;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            int only = 1;
            ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            length = sizeof *a;
        }
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&s), length), 0);
        // Nothing calls accept: the kernel completes connections into the backlog, and a completed
        // connection is all that the probe looks for.
        EXPECT_EQ(::listen(fd_.get(), 8), 0);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&s), &length);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
    std::uint16_t port() const { return port_; }

private:
    platform::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// The test process plays the supervisor; a child of it plays the page server.
class ReadLive : public ::testing::Test {
protected:
    ReadLive() {
        // read_live demands that the parent of `web_pid` is `pid`, so the page server has to be a
        // real child of this process.
        auto child = platform::Command("sleep").arg("30").stdin_mode(platform::Stdio::Null).spawn();
        EXPECT_TRUE(child);
        server.emplace(std::move(*child));
        self = *platform::process_identity(static_cast<std::uint32_t>(::getpid()));
    }
    // The wait reaps the killed child, which would otherwise stay a zombie until the test process
    // ends.
    ~ReadLive() override {
        (void)server->kill();
        (void)server->wait();
    }
    // The defaults describe a live service, so a test overrides just the field whose check it
    // wants to fail.
    void record(const std::string& url, std::optional<std::uint32_t> web_pid = std::nullopt,
                std::optional<std::uint64_t> started = std::nullopt) {
        nlohmann::ordered_json r;
        r["pid"] = self.pid;
        r["started_at_micros"] = started.value_or(self.started_at_micros);
        r["web_pid"] = web_pid.value_or(static_cast<std::uint32_t>(server->id()));
        r["loginUrl"] = url;
        // from_json never asks for this field; a "live" result therefore also shows that an extra
        // key is tolerated.
        r["version"] = "1";
        write_text(tmp.path() / "web-service-ready.json", r.dump());
    }
    // Folds success and error into one string, so a single comparison covers both.
    std::string status() {
        auto r = WebReady::read_live(tmp.path());
        return r ? "live" : r.error();
    }
    TempDir tmp;
    std::optional<platform::Child> server;
    platform::ProcessInstance self;
};

}  // namespace

// The cases follow the order of the checks in read_live: file, parsing, identity, URL, processes,
// connection. Each one has to pass the earlier checks to reach its own message.
TEST_F(ReadLive, ExplainsEveryRecordItRefuses) {
    EXPECT_EQ(status(), "Waiting for the Web service readiness record.");
    // In turn: cut-off JSON, an array without elements, missing fields, a duplicate key, and a
    // negative number for an unsigned field.
    for (std::string bad : {"{", "[]", "{\"pid\":1}", "{\"pid\":1,\"pid\":1,\"started_at_micros\":1,\"web_pid\":1,\"loginUrl\":\"x\"}",
                            "{\"pid\":-1,\"started_at_micros\":1,\"web_pid\":1,\"loginUrl\":\"x\"}"}) {
        write_text(tmp.path() / "web-service-ready.json", bad);
        EXPECT_EQ(status(), "Cannot read the Web service readiness record.") << bad;
    }
    // Zero is a valid unsigned number, so this parses and is refused by the identity check, before
    // the URL "x" is looked at.
    write_text(tmp.path() / "web-service-ready.json", "{\"pid\":0,\"started_at_micros\":1,\"web_pid\":1,\"loginUrl\":\"x\"}");
    EXPECT_EQ(status(), "The Web service readiness record has no process identity.");

    // The URL is judged before any connection is tried, so nothing has to listen on port 5. An
    // empty token counts as one token but is refused for its value; two tokens are refused for
    // their number.
    for (std::string url : {"https://127.0.0.1:5/?token=a", "http://127.0.0.2:5/?token=a", "http://127.0.0.1:5/login?token=a",
                            "http://127.0.0.1:5/?token=a#x", "http://u:p@127.0.0.1:5/?token=a", "http://127.0.0.1:0/?token=a",
                            "http://127.0.0.1:5/?x=1", "http://127.0.0.1:5/?token=", "http://127.0.0.1:5/?token=a&token=b",
                            "http://example.com:5/?token=a", "not a url"}) {
        record(url);
        EXPECT_EQ(status(), loopback_text) << url;
    }

    Listener listener(AF_INET);
    const std::string good = "http://127.0.0.1:" + std::to_string(listener.port()) + "/?token=a";
    record(good, static_cast<std::uint32_t>(::getpid()));  // the page server is not a child of `pid`
    EXPECT_EQ(status(), "The Web service has stopped.");
    // The pid is right but the start time is one microsecond off, as it would differ if the pid
    // had been reused by another process.
    record(good, std::nullopt, self.started_at_micros + 1);
    EXPECT_EQ(status(), "The Web service has stopped.");
    // Relies on nothing listening on port 1 of the loopback address.
    record("http://127.0.0.1:1/?token=a");
    EXPECT_EQ(status(), "The Web service is not accepting loopback connections.");
    record(good);
    EXPECT_EQ(status(), "live");
}

TEST_F(ReadLive, AcceptsLoopbackHostsAndShowsTheAddressWithoutToken) {
    Listener v4(AF_INET), v6(AF_INET6);
    // Only parameters named `token` are counted, so the additional `theme` does no harm.
    record("http://localhost:" + std::to_string(v4.port()) + "/?token=secret&theme=dark");
    auto live = WebReady::read_live(tmp.path());
    ASSERT_TRUE(live) << live.error();
    // Dropping the query leaves a trailing slash, which display_url strips as well.
    EXPECT_EQ(live->display_url(), "http://localhost:" + std::to_string(v4.port()));
    EXPECT_EQ(live->pid, self.pid);
    EXPECT_EQ(live->web_pid, static_cast<std::uint32_t>(server->id()));

    // localhost falls back to ::1, and ::1 itself is a loopback host.
    record("http://localhost:" + std::to_string(v6.port()) + "/?token=a");
    EXPECT_EQ(status(), "live");
    record("http://[::1]:" + std::to_string(v6.port()) + "/?token=a");
    live = WebReady::read_live(tmp.path());
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->display_url(), "http://[::1]:" + std::to_string(v6.port()));
    record("http://127.0.0.1:" + std::to_string(v6.port()) + "/?token=a");
    EXPECT_EQ(status(), "The Web service is not accepting loopback connections.");

    // The array form.
    nlohmann::json array = {self.pid, self.started_at_micros, server->id(),
                            "http://127.0.0.1:" + std::to_string(v4.port()) + "/?token=a"};
    // The elements carry no names, so they must stand in the order in which from_json asks for its
    // fields.
    write_text(tmp.path() / "web-service-ready.json", array.dump());
    EXPECT_EQ(status(), "live");
}

TEST(WebStartChannel, WaitsWithALimitAndDrainsPendingRequests) {
    auto [tx, rx] = velloro::shell::app::channel::make<readiness::WebStart>();
    EXPECT_EQ(rx.receive_for(10ms), readiness::WebStartReceiver::Wait::Timeout);
    // Of the two requests receive_for takes one and drain discards the other, returning 1. The
    // watch uses this to fold a burst of requests into one launcher run.
    EXPECT_TRUE(tx.send({}));
    EXPECT_TRUE(tx.send({}));
    EXPECT_EQ(rx.receive_for(10ms), readiness::WebStartReceiver::Wait::Received);
    EXPECT_EQ(rx.drain(), 1u);
    EXPECT_EQ(rx.receive_for(10ms), readiness::WebStartReceiver::Wait::Timeout);

    // A wake ends only the waits that ask for it, once; a queued request comes first.
    rx.waker().wake();
    // This wait ignores the pending wake without using it up, so the next call returns Woken at
    // once instead of after 10 s.
    EXPECT_EQ(rx.receive_for(10ms), readiness::WebStartReceiver::Wait::Timeout);
    EXPECT_EQ(rx.receive_for_or_wake(10s), readiness::WebStartReceiver::Wait::Woken);
    EXPECT_EQ(rx.receive_for_or_wake(10ms), readiness::WebStartReceiver::Wait::Timeout);
    rx.waker().wake();
    // The watch does this just before reading the record, so an older wake does not cause a
    // needless pass.
    rx.forget_wake();
    EXPECT_EQ(rx.receive_for_or_wake(10ms), readiness::WebStartReceiver::Wait::Timeout);
    rx.waker().wake();
    EXPECT_TRUE(tx.send({}));
    EXPECT_EQ(rx.receive_for_or_wake(10ms), readiness::WebStartReceiver::Wait::Received);
    // The wake sent before the request is gone too: receiving the request used it up.
    EXPECT_EQ(rx.receive_for_or_wake(10ms), readiness::WebStartReceiver::Wait::Timeout);

    { auto gone = std::move(tx); }
    // The inner scope destroyed the only sender, which closes the channel; after that even a
    // pending wake yields Closed.
    EXPECT_EQ(rx.receive_for(10ms), readiness::WebStartReceiver::Wait::Closed);
    rx.waker().wake();
    EXPECT_EQ(rx.receive_for_or_wake(10ms), readiness::WebStartReceiver::Wait::Closed);
}

namespace {

// The stand-in launcher and Web service with a data directory of their own; stops the service at the end.
class WithWebService : public ::testing::Test {
protected:
    WithWebService()
        : config_env("STANDIN_VELLORO_CONFIG", (tmp.path() / "config").string()),
          log_env("STANDIN_VELLORO_LOG", (tmp.path() / "log").string()),
          launcher(std::make_shared<Launcher>(FoundAt{VELLORO_STANDIN_LAUNCHER}, tmp.path() / "data", true)) {}
    // Uses a launcher of its own because a test may have put the shared one into quitting. The
    // members, and so the directory and environment, still exist while this body runs.
    ~WithWebService() override {
        Launcher stopper(FoundAt{VELLORO_STANDIN_LAUNCHER}, tmp.path() / "data", true);
        (void)stopper.run({"stop"});
    }
    void configure(const std::string& text) { write_text(tmp.path() / "config", text); }
    // Adds one for each logged call whose first argument is "web", so "stop" calls are not
    // counted.
    int web_runs() {
        int n = 0;
        for (const auto& call : read_json_lines(tmp.path() / "log")) n += call["argv"][1] == "web";
        return n;
    }
    // Must stay the first member: the ones below are built from its path, and members are
    // initialised in declaration order.
    TempDir tmp;
    ScopedEnv config_env, log_env;
    std::shared_ptr<Launcher> launcher;
    readiness::WatchTiming fast{1500ms, 50ms, 100ms, 200ms};
};

// Collects what the watch reports, for the test thread to wait on.
class Events {
public:
    // Runs on the watch thread. The lock is released before notifying, so the woken test thread
    // need not wait for it.
    void operator()(readiness::WebEvent e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }
    // The event with this index, once it arrived.
    std::optional<readiness::WebEvent> at(std::size_t index, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so an event that came earlier is returned at
        // once; one that never comes gives nullopt instead of a hang.
        if (!changed_.wait_for(lock, limit, [&] { return events_.size() > index; })) return std::nullopt;
        // Returns a copy made under the lock, since a later push_back may move the elements.
        return events_[index];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<readiness::WebEvent> events_;
};

// Empty both when no event arrived and when it was of another kind, so one assertion covers both.
std::optional<WebReady> ready(const std::optional<readiness::WebEvent>& e) {
    auto* r = e ? std::get_if<readiness::web_event::Ready>(&*e) : nullptr;
    if (!r) return std::nullopt;
    return r->service;
}
std::string failed(const std::optional<readiness::WebEvent>& e) {
    auto* f = e ? std::get_if<readiness::web_event::Failed>(&*e) : nullptr;
    return f ? f->message : "<not a failure>";
}
bool reconnecting(const std::optional<readiness::WebEvent>& e) {
    return e && std::holds_alternative<readiness::web_event::Reconnecting>(*e);
}

// The watch on its thread, stopped by closing its channel.
struct RunningWatch {
    RunningWatch(std::shared_ptr<Launcher> launcher, const readiness::WatchTiming& timing) {
        auto [tx, rx] = velloro::shell::app::channel::make<readiness::WebStart>();
        sender.emplace(std::move(tx));
        // std::function copies its target, and Events holds a mutex and cannot be copied; the
        // reference also lets the test read the same object.
        auto t = readiness::spawn_watch(std::move(launcher), std::move(rx), std::ref(events), timing);
        EXPECT_TRUE(t);
        thread = std::move(*t);
    }
    // The order matters: closing the channel ends the watch's wait, and joining first would block
    // forever. The join also keeps `events` alive until the last report.
    ~RunningWatch() {
        sender.reset();
        thread.join();
    }
    Events events;
    std::optional<velloro::shell::app::channel::Sender<readiness::WebStart>> sender;
    std::thread thread;
};

}  // namespace

TEST_F(WithWebService, EnsureStartsTheServiceOnceAndWaitsForIt) {
    auto live = readiness::ensure_web_ready(*launcher, fast);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->login_url.encoded_host(), "127.0.0.1");
    // The second call finds the live record and returns before reaching the launcher, hence one
    // run in the log.
    auto again = readiness::ensure_web_ready(*launcher, fast);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again == *live);
    EXPECT_EQ(web_runs(), 1);
}

TEST_F(WithWebService, EnsureReportsTheLauncherFailureAndTheTimeout) {
    // The doubled backslash writes a backslash and an n into the config, not a line break. The
    // expected error lacks the launcher's own prefix.
    configure("web.exit=3\nweb.stderr=velloro launcher: port 5173 is in use\\n");
    EXPECT_EQ(readiness::ensure_web_ready(*launcher, fast).error(), "port 5173 is in use");
    // The launcher succeeds but no record appears, so the last status read is appended to the
    // time-out text.
    configure("web.start=0\n");
    EXPECT_EQ(readiness::ensure_web_ready(*launcher, fast).error(),
              "Web service readiness timed out. Waiting for the Web service readiness record.");
}

TEST_F(WithWebService, WatchReportsReadyThenEachRestartAsReconnectingAndReady) {
    configure("web.host=localhost\n");
    RunningWatch w(launcher, fast);
    EXPECT_EQ(w.events.size(), 0u);  // dormant until the first start request
    ASSERT_TRUE(w.sender->send({}));
    const auto first = ready(w.events.at(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->login_url.encoded_host(), "localhost");

    // The service dies; its supervisor restarts it with a new token.
    ::kill(static_cast<pid_t>(first->web_pid), SIGKILL);
    // One pass drops the dead service and the following ones look for its replacement, so
    // Reconnecting always precedes the second Ready.
    EXPECT_TRUE(reconnecting(w.events.at(1)));
    const auto second = ready(w.events.at(2));
    ASSERT_TRUE(second);
    EXPECT_NE(second->login_url.buffer(), first->login_url.buffer());
    // Only the page server was killed; its supervisor, and so `pid`, stays the same.
    EXPECT_EQ(second->pid, first->pid);

    // A start request while live runs the launcher again and reports the service again.
    ASSERT_TRUE(w.sender->send({}));
    // A request clears the live service first, so an unchanged one is reported as Ready without a
    // Reconnecting in between.
    const auto third = ready(w.events.at(3));
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third == *second);
    EXPECT_EQ(web_runs(), 2);
}

TEST_F(WithWebService, WatchFindsTheServiceWhenItsRecordIsWrittenNotAtTheNextPoll) {
    // The first pass, right after the launcher run, finds no record; the next poll would be 20 s later.
    RunningWatch w(launcher, {30'000ms, 20'000ms, 20'000ms, 200ms});
    ASSERT_TRUE(w.sender->send({}));
    // The 8 s limit lies well below the 20 s poll, so only a wake from the directory watch can
    // deliver this in time.
    EXPECT_TRUE(ready(w.events.at(0, 8s)));
}

TEST_F(WithWebService, WatchReportsFailuresAndStillFindsALateService) {
    configure("web.exit=1\nweb.stderr=velloro launcher: velloro open failed\\n");
    RunningWatch w(launcher, fast);
    ASSERT_TRUE(w.sender->send({}));
    EXPECT_EQ(failed(w.events.at(0)), "velloro open failed");

    // The delay of 2500 ms exceeds the 1500 ms deadline, so the time-out is reported first and
    // continued polling then finds the record.
    configure("web.record_delay_ms=2500\n");
    ASSERT_TRUE(w.sender->send({}));
    EXPECT_EQ(failed(w.events.at(1)), "Web service readiness timed out. Waiting for the Web service readiness record.");
    EXPECT_TRUE(ready(w.events.at(2)));
}

TEST_F(WithWebService, WatchEndsWhenQuitting) {
    RunningWatch w(launcher, fast);
    ASSERT_TRUE(w.sender->send({}));
    ASSERT_TRUE(ready(w.events.at(0)));
    launcher->begin_quitting();
    // Each attempt is also a start request that ends the watch's wait; it then sees the quitting
    // flag and returns before running the launcher again.
    ASSERT_TRUE(wait_until([&] { return !w.sender->send({}); }));  // the watch ended and dropped its end
    Launcher stopper(FoundAt{VELLORO_STANDIN_LAUNCHER}, tmp.path() / "data", true);
    EXPECT_TRUE(stopper.run({"stop"}));
}
