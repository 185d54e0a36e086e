/*
 * Exercises the single-instance gate with real files, file locks, loopback sockets and child
 * processes, and the record and request codecs on plain strings. The gate tests work in a
 * directory of their own, where they either become the primary and talk to its listener, or hold
 * the lock themselves so that another start can only retry. A flock belongs to the open file
 * description and not to the process, so a second acquire in this same process meets the lock as a
 * separate program would. Real children appear only where inheritance, simultaneous starts or a
 * crash matter.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/instance.hpp"
#include "app/loopback.hpp"
#include "velloro/platform/process.hpp"

namespace instance = velloro::shell::app::instance;
namespace loopback = velloro::shell::app::loopback;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using instance::Activation;

extern char** environ;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Shortens the deadlines so that refused starts end soon. The retry interval keeps its 25 ms
// default, which leaves room for at most about 400 / 25 = 16 attempts.
instance::Timings quick() {
    instance::Timings t;
    t.retry_deadline = 400ms;
    t.io_timeout = 200ms;
    return t;
}

// Gives each test an empty data directory. Objects local to a test body are destroyed before
// TearDown, so a primary withdraws its record while the directory still exists.
class Instance : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates concurrent runs of the test program and the test name separates
        // the tests within one run.
        dir_ = fs::temp_directory_path() / ("instance-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path record() const { return dir_ / "desktop-shell-instance.json"; }
    fs::path lock() const { return dir_ / "desktop-shell-instance.lock"; }

    // The caller must keep the result alive, because destroying it stops the listener and releases
    // the lock. The activation passed here is not queued for the new primary: later tests expect
    // the first activation received to be one sent by another start.
    instance::Primary become_primary(const instance::Timings& t = quick()) {
        auto gate = instance::acquire(dir_, Activation::show(), t);
        EXPECT_TRUE(gate) << gate.error();
        EXPECT_TRUE(std::holds_alternative<instance::Primary>(*gate));
        return std::get<instance::Primary>(std::move(*gate));
    }

    fs::path dir_;
};

// One raw exchange with the listener: what came back before the connection closed.
std::string talk(std::uint16_t port, std::string_view bytes, bool close_write = false,
                     std::chrono::milliseconds pause = 0ms) {
    auto c = loopback::connect(port, 1s);
    EXPECT_TRUE(c);
    if (!c) return "<no connection>";
    // Staying silent before the first byte lets a case outlast the listener's timeout for one
    // request.
    if (pause > 0ms) std::this_thread::sleep_for(pause);
    (void)loopback::write_all(c->get(), bytes);
    // Closes only the sending direction: the listener sees the end of the stream, while its reply
    // can still be read.
    if (close_write) ::shutdown(c->get(), SHUT_WR);
    (void)loopback::set_read_timeout(c->get(), 3s);
    std::string reply;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(c->get(), buffer, sizeof buffer, 0);
        // End of stream, a reset and the read timeout all end the exchange, so a connection
        // dropped without an answer yields an empty string.
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

// Both parts are inserted without escaping, so a case can pass an action that is valid JSON but
// unknown to the protocol.
std::string request(std::string_view nonce, std::string_view action_json) {
    return "{\"nonce\":\"" + std::string(nonce) + "\",\"action\":" + std::string(action_json) + "}\n";
}

std::string without_line_feed(std::string line) {
    line.pop_back();
    return line;
}

// No file actions are given, so the child inherits every descriptor that is not close-on-exec. The
// caller has to kill and reap it.
pid_t spawn_sleep() {
    pid_t pid = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    EXPECT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
    return pid;
}

}  // namespace

// Compares whole encoded lines, because key order, compact spacing and the final line feed are
// part of the format, then reads each request back.
TEST(InstanceProtocol, RecordAndRequestHaveTheirExactForms) {
    const instance::InstanceRecord r{4242, 1700000000123456, 54321, std::string(64, 'a')};
    EXPECT_EQ(instance::encode_record(r),
              "{\"pid\":4242,\"started_at_micros\":1700000000123456,\"port\":54321,\"nonce\":\"" + std::string(64, 'a') +
                  "\"}\n");
    // Three kinds travel as bare strings and a route as an object with one key. The quotes inside
    // the route check that its text is escaped.
    const struct {
        Activation action;
        std::string_view json;
    } cases[] = {
        {Activation::show(), "\"show\""},
        {Activation::onboarding(), "\"onboarding\""},
        {Activation::tray(), "\"tray\""},
        {Activation::for_route("/?a=\"b\""), "{\"route\":\"/?a=\\\"b\\\"\"}"},
    };
    for (const auto& c : cases) {
        const std::string line = instance::encode_request({"n1", c.action});
        EXPECT_EQ(line, "{\"nonce\":\"n1\",\"action\":" + std::string(c.json) + "}\n");
        auto back = instance::parse_request(line);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->action, c.action);
        EXPECT_EQ(back->nonce, "n1");
    }
    EXPECT_EQ(instance::activation_for(true, false, std::nullopt), Activation::tray());
    EXPECT_EQ(instance::activation_for(false, true, std::nullopt), Activation::onboarding());
    EXPECT_EQ(instance::activation_for(false, false, "/#x"), Activation::for_route("/#x"));
    EXPECT_EQ(instance::activation_for(false, false, std::nullopt), Activation::show());
}

TEST(InstanceProtocol, ReadersRequireKeysIgnoreOthersAndRefuseRepeats) {
    const std::string n(64, 'f');
    // The keys are out of order and one is unknown. The numbers 2, 3 and 1 differ, so a value
    // stored in the wrong field would show.
    auto ok = instance::parse_record("{\"extra\":[1],\"nonce\":\"" + n + "\",\"port\":1,\"pid\":2,\"started_at_micros\":3}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (instance::InstanceRecord{2, 3, 1, n}));
    auto array = instance::parse_record("[2,3,1,\"" + n + "\"]");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, (instance::InstanceRecord{2, 3, 1, n}));

    // 65536 is one more than a 16-bit port can hold, and -2 does not fit an unsigned process id.
    // The short nonce "x" is not what is refused here: its length is checked later, by
    // try_activation.
    const struct {
        std::string text;
        std::string_view error;
    } bad[] = {
        {"{\"pid\":2,\"started_at_micros\":3,\"port\":1}", "missing field `nonce`"},
        {"{\"pid\":2,\"pid\":2,\"started_at_micros\":3,\"port\":1,\"nonce\":\"x\"}", "duplicate field `pid`"},
        {"{\"pid\":2,\"started_at_micros\":3,\"port\":65536,\"nonce\":\"x\"}", "expected u16"},
        {"{\"pid\":-2,\"started_at_micros\":3,\"port\":1,\"nonce\":\"x\"}", "expected u32"},
    };
    for (const auto& c : bad) {
        auto r = instance::parse_record(c.text);
        ASSERT_FALSE(r) << c.text;
        // Only a part of the text is matched, since a parse error also carries its line and
        // column.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    // An extra key inside the action object is refused, while the last check below shows that one
    // beside it, at the top level, is ignored.
    for (std::string_view text : {"{\"nonce\":\"x\",\"action\":\"open\"}", "{\"nonce\":\"x\",\"action\":\"route\"}",
                                  "{\"nonce\":\"x\",\"action\":{\"route\":\"/\",\"x\":1}}", "{\"nonce\":\"x\"}",
                                  "{\"action\":\"show\"}", "{\"nonce\":\"x\",\"action\":{\"show\":null}}"})
        EXPECT_FALSE(instance::parse_request(text)) << text;
    EXPECT_TRUE(instance::parse_request("{\"nonce\":\"x\",\"action\":\"tray\",\"more\":true}"));
}

TEST_F(Instance, PrimaryPublishesAnExactPrivateRecordAndWithdrawsIt) {
    ::umask(0);  // the record is 0600 whatever the umask
    auto primary = become_primary();
    ::umask(022);
    struct stat st{};
    ASSERT_EQ(::stat(record().c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, which st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = read_file(record());
    auto parsed = instance::parse_record(text);
    ASSERT_TRUE(parsed) << parsed.error();
    // The start time accompanies the process id because the system reuses ids; only the pair
    // identifies one process.
    auto self = velloro::platform::unix_process_snapshot(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(parsed->pid, self->pid);
    EXPECT_EQ(parsed->started_at_micros, self->started_at_micros);
    EXPECT_EQ(parsed->port, primary.instance.port());
    ASSERT_EQ(parsed->nonce.size(), 64u);
    EXPECT_EQ(parsed->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Encoding the parsed record again must give the same bytes, so the file holds the exact form
    // and nothing more.
    EXPECT_EQ(text, instance::encode_record(*parsed));
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

    // The second call must do nothing, as shutdown may be repeated and the destructor still
    // follows.
    primary.instance.shutdown();
    primary.instance.shutdown();
    EXPECT_FALSE(fs::exists(record()));
    // The lock file stays on purpose: if it were deleted, one start could hold the old file while
    // another locked a new one under the same name.
    EXPECT_TRUE(fs::exists(lock()));
    EXPECT_FALSE(loopback::connect(parsed->port, 200ms));
}

TEST_F(Instance, RecordIsRemovedOnlyWhileItNamesThisProcess) {
    const instance::InstanceRecord r{77, 88, 99, std::string(64, '0')};
    ASSERT_TRUE(instance::write_record(record(), r));
    // The arguments are start time, then process id, the reverse of the record's order. This call
    // has the wrong id (78 for 77) and the next one the wrong start time (87 for 88), so neither
    // may delete the file.
    instance::remove_record_if_owned(record(), 88, 78);
    instance::remove_record_if_owned(record(), 87, 77);
    EXPECT_TRUE(fs::exists(record()));
    instance::remove_record_if_owned(record(), 88, 77);
    EXPECT_FALSE(fs::exists(record()));
    instance::remove_record_if_owned(record(), 88, 77);  // gone already: nothing to do
    // A bare file name has an empty parent path, which is reported as an error instead of writing
    // into the working directory.
    EXPECT_EQ(instance::write_record("relative-without-parent", r).error(),
              "Desktop shell instance record has no parent directory");
}

TEST_F(Instance, SecondStartHandsEachActivationToThePrimary) {
    auto primary = become_primary();
    // One primary serves all four starts. Receiving after each start shows that exactly this
    // activation arrived, with the route's query and fragment intact.
    for (const Activation& a : {Activation::show(), Activation::onboarding(), Activation::tray(),
                                Activation::for_route("/?view=settings#panel")}) {
        auto gate = instance::acquire(dir_, a, quick());
        ASSERT_TRUE(gate) << gate.error();
        EXPECT_TRUE(std::holds_alternative<instance::Delivered>(*gate));
        auto got = primary.activations.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, a);
    }
    // Another name of the same directory meets the same lock and record.
    const fs::path link = dir_.string() + "-link";
    // Creating a link over a leftover one would throw. The link lies beside the test directory, so
    // TearDown does not remove it.
    fs::remove(link);
    fs::create_directory_symlink(dir_, link);
    // The gate expects a canonical path, so the link is resolved first, and after that it can be
    // deleted before the result is checked.
    auto gate = instance::acquire(fs::canonical(link), Activation::show(), quick());
    fs::remove(link);
    ASSERT_TRUE(gate) << gate.error();
    EXPECT_TRUE(std::holds_alternative<instance::Delivered>(*gate));
}

TEST_F(Instance, ListenerRefusesBadRequestsAndKeepsServing) {
    instance::Timings t = quick();
    t.io_timeout = 150ms;
    auto primary = become_primary(t);
    const std::uint16_t port = primary.instance.port();
    const std::string nonce = instance::parse_record(read_file(record()))->nonce;
    // The listener compares the nonce exactly, so the same digits in upper case are denied,
    // although a record with an upper-case nonce is accepted by the client side.
    std::string upper = nonce;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, nonce);  // 64 random hex digits without a letter: as good as impossible

    // The rows run in order against one listener. 4097 bytes is one over the request limit of
    // 4096; in the padded row the spaces follow the opening brace, so the JSON stays valid and
    // only its length is refused. The slow row waits 400 ms against a timeout of 150 ms.
    const struct {
        std::string name, bytes;
        std::string_view reply;
        bool close_write = false;
        std::chrono::milliseconds pause{0};
    } cases[] = {
        {"wrong nonce", request(std::string(64, '0'), "\"show\""), "denied\n"},
        {"nonce in another case", request(upper, "\"show\""), "denied\n"},
        {"malformed line", "{\"nonce\":\n", "denied\n"},
        {"unknown action", request(nonce, "\"open\""), "denied\n"},
        {"route refused by the host-route rules", request(nonce, "{\"route\":\"/settings\"}"), "denied\n"},
        {"route with a token", request(nonce, "{\"route\":\"/?TOKEN=x\"}"), "denied\n"},
        {"4097 bytes without a line feed", std::string(4097, 'a'), "denied\n"},
        {"line of 4097 bytes with a valid request", request(nonce, "\"show\"").insert(1, std::string(4097, ' ')), "denied\n"},
        {"not UTF-8: no reply", "\xff\xfe\n", ""},
        {"slow client: no reply", "", "", false, 400ms},
        {"no line feed, closed by the client", without_line_feed(request(nonce, "\"tray\"")), "ok\n", true},
        {"a valid request after all that", request(nonce, "{\"route\":\"/?a=b\"}"), "ok\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(talk(port, c.bytes, c.close_write, c.pause), c.reply) << c.name;
    // Only the two rows answered "ok" may have queued anything. An activation leaked by a refused
    // row would come out ahead of these.
    EXPECT_EQ(primary.activations.receive(), Activation::tray());
    EXPECT_EQ(primary.activations.receive(), Activation::for_route("/?a=b"));

    // A request that trickles in slower than the deadline is dropped without a reply.
    auto c = loopback::connect(port, 1s);
    ASSERT_TRUE(c);
    const std::string line = request(nonce, "\"show\"");
    std::string reply;
    // Twenty bytes at 20 ms each take about 400 ms. Every gap is shorter than the 150 ms timeout,
    // so the drop shows that the limit covers the whole request and not each read.
    for (char ch : line.substr(0, 20)) {
        if (!loopback::write_all(c->get(), std::string_view(&ch, 1))) break;
        std::this_thread::sleep_for(20ms);
    }
    (void)loopback::set_read_timeout(c->get(), 2s);
    char buffer[16];
    // Zero means the listener closed the stream and a negative value an error such as a reset; a
    // reply would give a positive count.
    EXPECT_LE(::recv(c->get(), buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(talk(port, request(nonce, "\"show\"")), "ok\n");
}

TEST_F(Instance, AfterTheReceiverIsGoneEveryRequestIsDenied) {
    auto primary = become_primary();
    { auto gone = std::move(primary.activations); }
    const std::string nonce = instance::parse_record(read_file(record()))->nonce;
    // Nonce and action are both valid, so the denial comes from the missing receiver: a later
    // start must not be told "ok" for an activation that nobody will take.
    EXPECT_EQ(talk(primary.instance.port(), request(nonce, "\"show\"")), "denied\n");
}

// A denial does not end the attempt at once. The start retries until its deadline and then reports
// the last error it met.
TEST_F(Instance, RefusedRouteEndsTheSecondStartAfterTheDeadline) {
    auto primary = become_primary();
    const auto start = std::chrono::steady_clock::now();
    auto gate = instance::acquire(dir_, Activation::for_route("/settings"), quick());
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(),
              "Another Velloro window is starting for this data directory but did not become ready. Last error: "
              "The existing desktop shell rejected the activation request");
    EXPECT_GE(std::chrono::steady_clock::now() - start, quick().retry_deadline);
}

TEST_F(Instance, ClientChecksTheRecordBeforeConnecting) {
    // The lock is held elsewhere, so the gate only ever tries to activate.
    velloro::platform::UniqueFd held(::open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // The gate opens the lock file itself, so its lock conflicts with this one even within one
    // process.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const std::string path = record().string();
    auto self = velloro::platform::unix_process_snapshot(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    const std::string nonce(64, 'A');

    // A missing record is the value false and not an error, as the primary may hold the lock
    // before it has published.
    EXPECT_EQ(instance::try_activation(record(), Activation::show(), quick()), false);  // no record yet
    auto put = [&](const std::string& text) { std::ofstream(record(), std::ios::binary | std::ios::trunc) << text; };
    const std::string good = instance::encode_record({self->pid, self->started_at_micros, 1, nonce});
    // The rows follow the order of the checks: size, syntax, field values, then the live process.
    // The first text is padded to 16385 bytes, one over the limit. The last row names a running
    // process with a start time one microsecond off, which counts as another process under a
    // reused id.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {good + std::string(16384 - good.size() + 1, ' '), path + " is too large"},
        {"{\"pid\":1}", "Cannot parse " + path + ": missing field `started_at_micros` at line 1 column 9"},
        {instance::encode_record({0, 1, 1, nonce}), path + " has an invalid identity"},
        {instance::encode_record({1, 0, 1, nonce}), path + " has an invalid identity"},
        {instance::encode_record({1, 1, 0, nonce}), path + " has an invalid identity"},
        {instance::encode_record({1, 1, 1, std::string(63, 'a')}), path + " has an invalid identity"},
        {instance::encode_record({1, 1, 1, std::string(63, 'a') + "g"}), path + " has an invalid identity"},
        {instance::encode_record({self->pid, self->started_at_micros + 1, 1, nonce}),
         fmt::format("Desktop shell PID {} is no longer the recorded process", self->pid)},
    };
    for (const auto& c : cases) {
        put(c.text);
        auto r = instance::try_activation(record(), Activation::show(), quick());
        ASSERT_FALSE(r) << c.text.substr(0, 100);
        EXPECT_EQ(r.error(), c.error);
    }
    // Exactly 16 KiB is still read; the upper-case nonce passes this side; nothing listens on port 1.
    put(good + std::string(16384 - good.size(), ' '));
    // With 16384 bytes every check passes and the attempt gets as far as connecting, which is what
    // fails now.
    auto r = instance::try_activation(record(), Activation::show(), quick());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Cannot contact the existing desktop shell: Connection refused")) << r.error();

    // Through the gate the same failure is retried until the deadline and ends up as the "Last
    // error" of the final message.
    auto gate = instance::acquire(dir_, Activation::show(), quick());
    ASSERT_FALSE(gate);
    EXPECT_TRUE(gate.error().starts_with("Another Velloro window is starting for this data directory but did not "
                                         "become ready. Last error: Cannot contact"))
        << gate.error();
}

TEST_F(Instance, SecondStartWaitsForARecordThatComesLate) {
    instance::Timings t = quick();
    // The lock is freed after 300 ms, so the deadline has to be well beyond that even on a slow
    // machine.
    t.retry_deadline = 3s;
    velloro::platform::UniqueFd held(::open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        // The holder lets go; a start that is retrying takes over.
        held.reset();
    });
    // No record exists while the lock is held. The start must therefore retry the lock as well as
    // the record, and it becomes the primary instead of delivering its activation.
    auto gate = instance::acquire(dir_, Activation::show(), t);
    // Joined before the assertions, because one that fails returns at once, and destroying a
    // joinable thread terminates the program.
    late.join();
    ASSERT_TRUE(gate) << gate.error();
    EXPECT_TRUE(std::holds_alternative<instance::Primary>(*gate));
}

TEST_F(Instance, LockAndListenerStayOutOfChildren) {
    // Declared outside the block so that the child outlives the primary created inside it.
    pid_t child = 0;
    {
        auto primary = become_primary();
        // Spawned while the primary is running. An inherited copy of the lock's descriptor would
        // keep the lock held after the primary is gone.
        child = spawn_sleep();
        ASSERT_GT(child, 0);
        std::vector<std::string> inherited;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
            std::error_code gone;  // the child's own short-lived fds may vanish meanwhile
            // Each entry links to what the descriptor refers to, such as "socket:[123]" or a file
            // path. For a vanished entry the result is empty and matches neither test.
            const std::string target = fs::read_symlink(fd.path(), gone);
            if (target.starts_with("socket:") || target == lock().string()) inherited.push_back(target);
        }
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(inherited.empty()) << inherited.front();
    }
    // The child lives on; the next start still becomes the primary.
    auto next = instance::acquire(dir_, Activation::show(), quick());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child has been killed and reaped, so a failure here does not leave it
    // running.
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(std::holds_alternative<instance::Primary>(*next));
}

// Real processes: twenty starts at once leave one primary; after kill -9 the next start takes over.
TEST_F(Instance, TwentyStartsAtOnceLeaveOnePrimary) {
    // Each child that becomes primary writes one byte to to_parent. Reading from hold keeps it
    // alive until the parent closes the write end or kills it.
    int to_parent[2];
    int hold[2];
    ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int k = 0; k < 20; ++k) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(hold[1]);
            // The default deadline of 3 seconds gives the losing starts time to wait for the
            // winner's record.
            instance::Timings t;
            auto gate = instance::acquire(dir_, Activation::show(), t);
            // Children leave through _exit, which skips the destructors and exit handlers copied
            // from the test program. The status tells the outcomes apart: 0 delivered, 1 failed, 3
            // a primary that was let go.
            if (!gate) ::_exit(1);
            if (std::holds_alternative<instance::Delivered>(*gate)) ::_exit(0);
            auto& primary = std::get<instance::Primary>(*gate);
            (void)!::write(to_parent[1], "P", 1);
            // Takes activations off the queue while the main thread blocks in the read below.
            std::thread drain([&] { while (primary.activations.receive()) {} });
            char c;
            (void)!::read(hold[0], &c, 1);  // until the test lets go (or kills us)
            ::_exit(3);
        }
        children.push_back(pid);
    }
    ::close(hold[0]);
    ::close(to_parent[1]);

    // Only the primary keeps running; every other start ends with status 0.
    std::vector<pid_t> running = children;
    int delivered = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(running, [&](pid_t pid) {
            int status = 0;
            // With WNOHANG the call returns 0 for a child still running. A returned id means the
            // child has ended and is reaped, so it leaves the list and is not waited for again.
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ++delivered;
            return true;
        });
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(delivered, 19);
    ASSERT_EQ(running.size(), 1u);
    const pid_t primary = running.front();
    // Zero confirms that the remaining child is alive and did not merely end last.
    EXPECT_EQ(::waitpid(primary, nullptr, WNOHANG), 0);
    char mark[32];
    // The buffer has room for 32 bytes, so a count of exactly 1 shows that only one child had
    // announced itself as primary.
    EXPECT_EQ(::read(to_parent[0], mark, sizeof mark), 1);
    ::close(to_parent[0]);

    ::kill(primary, SIGKILL);
    ::waitpid(primary, nullptr, 0);
    EXPECT_TRUE(fs::exists(record()));  // left behind by the crash
    // The kernel released the lock when the process died, and the lock decides who is primary, so
    // the stale record does not stop this start.
    auto next = instance::acquire(dir_, Activation::show(), quick());
    ::close(hold[1]);
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(std::holds_alternative<instance::Primary>(*next));
    // The new primary has replaced the dead one's record with its own.
    EXPECT_EQ(instance::parse_record(read_file(record()))->pid, static_cast<std::uint32_t>(::getpid()));
}
