// The single-instance gate of the real program: later starts hand their request to the running one and
// exit 0, concurrent starts leave one primary, a killed primary is replaced, and the activation port
// refuses bad requests while it keeps serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>

#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velloro::platform::Child;
using velloro::platform::Stdio;

namespace {

// Generous because it bounds waits that end as soon as their condition holds; a passing run rarely
// comes near it.
constexpr auto start_limit = 30s;

// What the primary publishes about itself. A request on `port` must carry `nonce`, or it is
// answered with "denied".
struct Record {
    long long pid = 0;
    int port = 0;
    std::string nonce;
};

// The few fields the tests need, read by position in the record's fixed form.
std::optional<Record> read_record(const fs::path& data) {
    const std::string text = read_text(data / "desktop-shell-instance.json");
    Record r;
    // Room for the 64 hexadecimal digits that the format below admits and the closing zero.
    char nonce[65] = {};
    unsigned long long started = 0;
    // Four converted fields are needed: pid, start time, port and nonce. An empty or half-written
    // file gives fewer and counts as no record, so callers can simply poll.
    if (std::sscanf(text.c_str(), "{\"pid\":%lld,\"started_at_micros\":%llu,\"port\":%d,\"nonce\":\"%64[0-9a-f]\"}", &r.pid,
                    &started, &r.port, nonce) != 4)
        return std::nullopt;
    r.nonce = nonce;
    return r;
}

// Starts programs that share one data directory, which is what makes them compete for the same
// lock and record. start() keeps its programs for TearDown() to end; later_start() runs one to its
// end. The two launcher flags must be set before the first start, because program() reads them
// when it builds the environment.
class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
        data_ = dir_.path() / "data";
        // The data directory is left for the program to create; tests that need something in it
        // beforehand create it themselves.
        fs::create_directories(dir_.path() / "tmp");
    }
    void TearDown() override {
        // Each program gets the chance to quit in order within 15 s and is killed if it does not,
        // so none is left behind for the next test.
        for (auto& child : running_) {
            ::kill(child.id(), SIGTERM);
            auto status = child.wait_for(15s);
            if (!status || !*status) {
                (void)child.kill();
                (void)child.wait();
            }
        }
        // The Web service is detached and does not end with the program, so the launcher has to be
        // told to stop it.
        if (with_web_) {
            velloro::platform::Command stop(VELLORO_STANDIN_LAUNCHER);
            (void)stop.arg("stop").env("VELLORO_DATA_DIR", data_.string()).stdout_mode(Stdio::Null).output();
        }
    }

    velloro::platform::Command program(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--data-dir", data_.string()};
        // A start from a link has the link as its single argument, so "--data-dir" is dropped and
        // the data directory is given by VELLORO_DATA_DIR alone. An empty list keeps the option.
        if (extra.size() == 1 && !extra[0].starts_with("--")) args.clear();  // a lone link
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::pair<std::string, std::string>> env = {{"HOME", dir_.path().string()},
                                                                {"TMPDIR", (dir_.path() / "tmp").string()},
                                                                {"VELLORO_DATA_DIR", data_.string()}};
        if (with_web_ || log_launcher_) env.emplace_back("VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER);
        if (log_launcher_) {
            env.emplace_back("STANDIN_VELLORO_LOG", (dir_.path() / "launcher.log").string());
            env.emplace_back("STANDIN_VELLORO_CONFIG", (dir_.path() / "launcher.conf").string());
        }
        return command(args, env);
    }

    // The reference points into `running_`, and a further start() may move the elements: finish
    // with it, or take pointers after the last start.
    Child& start(std::vector<std::string> extra) {
        auto child = program(std::move(extra)).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null).spawn();
        EXPECT_TRUE(child);
        running_.push_back(std::move(*child));
        return running_.back();
    }

    // The running primary's record, once it names `pid`.
    std::optional<Record> wait_for_primary(pid_t pid) {
        // A killed primary leaves its record behind, so a record alone proves nothing; it must
        // name `pid`. A record that still names another process at the time-out is dropped, and
        // the caller gets nothing.
        std::optional<Record> r;
        wait_until([&] { return (r = read_record(data_)) && r->pid == pid; }, start_limit);
        if (r && r->pid != pid) r.reset();
        return r;
    }

    // Waits for the program to exit and captures its output, so it suits starts that hand over and
    // leave; one that became the primary would not return.
    velloro::platform::Command::Output later_start(std::vector<std::string> extra) {
        auto out = program(std::move(extra)).output();
        EXPECT_TRUE(out);
        // If the program could not be run, the failed expectation is already noted and a made-up
        // status of -1 lets the caller go on to its checks.
        return out ? std::move(*out) : velloro::platform::Command::Output{velloro::platform::ExitStatus::from_wait_status(-1), {}, {}};
    }

    TempDir dir_;
    fs::path data_;
    // The programs TearDown() has to end. A test that has already waited for its program clears
    // the list.
    std::vector<Child> running_;
    bool with_web_ = false;  // the launcher stand-in, whose Web service runs detached
    bool log_launcher_ = false;  // the launcher stand-in, logging its calls and starting no service
};

// Sends `bytes` to the activation port in one connection and returns the reply. "<refused>" means
// that no connection was made, which an empty reply would not tell apart.
std::string talk(int port, std::string_view bytes, std::chrono::milliseconds pause = 0ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "<refused>";
    }
    // The pause falls between connecting and sending, as with a slow client. The server may have
    // hung up by then; MSG_NOSIGNAL turns that into an error instead of a signal that would end
    // the test program.
    if (pause > 0ms) std::this_thread::sleep_for(pause);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The 3 s limit each read, so a server that stays silent cannot hang the test.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A time-out ends the reply like the end of the stream does: it is what arrived until then.
    std::string reply;
    char buffer[256];
    for (;;) {
        auto n = velloro::platform::fd_io::read_some(fd, buffer, sizeof buffer);
        if (!n || *n == 0) break;
        reply.append(buffer, *n);
    }
    ::close(fd);
    return reply;
}

}  // namespace

TEST_F(Gate, LaterStartsHandEachRequestToTheFirstAndExitZero) {
    // A tray instance begins the Web start-up only when something shows its window: the launcher's log
    // tells when the shown requests arrived.
    log_launcher_ = true;
    write_text(dir_.path() / "launcher.conf", "web.start=0\n");
    const fs::path launcher_log = dir_.path() / "launcher.log";
    auto web_started = [&] { return read_text(launcher_log).find("\"web\"") != std::string::npos; };
    // later_start() adds nothing to `running_`, so this reference stays valid through the whole
    // test.
    Child& first = start({"--tray"});
    auto record = wait_for_primary(first.id());
    ASSERT_TRUE(record);
    struct stat st{};
    ASSERT_EQ(::stat((data_ / "desktop-shell-instance.json").c_str(), &st), 0);
    // The record holds the nonce that admits requests, so other users must not be able to read it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const fs::path folder = dir_.path() / "project";
    fs::create_directories(folder);
    // "--tray" has to stay the first case: once a later one has shown the window, the log names
    // "web" and the check for no effect could not pass. The link with an unsupported action still
    // exits 0 and says so on the error stream.
    const struct {
        std::vector<std::string> args;
        std::string_view stderr_text;
    } cases[] = {
        {{"--tray"}, ""},
        {{"--route", "/?view=settings#panel"}, ""},
        {{"velloro://new?path=" + folder.string()}, ""},
        {{"velloro://open?path=" + folder.string()}, "Velloro: ignored an opened link: unsupported link action\n"},
        {{"--onboarding"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        auto out = later_start(c.args);
        EXPECT_TRUE(out.status.success()) << out.status.display() << " " << out.stderr_bytes;
        EXPECT_EQ(out.stderr_bytes, c.stderr_text);
        // A tray request has no effect in the running instance.
        if (c.args == std::vector<std::string>{"--tray"}) {
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(web_started());
        }
    }
    // The show requests reached the first start: its window is up and the Web start-up began.
    EXPECT_TRUE(wait_until(web_started, start_limit)) << read_text(launcher_log);
    // try_wait() gives an empty status while the process runs, so false here means that the first
    // instance is still alive.
    EXPECT_FALSE(first.try_wait().value());
    // The later starts must not have put their own process in the record.
    EXPECT_EQ(read_record(data_)->pid, first.id());
}

TEST_F(Gate, TwentyStartsAtOnceLeaveOneAndAKilledOneIsReplaced) {
    for (int k = 0; k < 20; ++k) start({"--tray"});
    // The pointers are taken after the last start, when the vector no longer grows and moves its
    // elements.
    std::vector<Child*> still;
    for (auto& c : running_) still.push_back(&c);
    int succeeded = 0;
    wait_until(
        [&] {
            // Programs that have ended leave the list and are counted, and the loop stops at one
            // left. With 20 starts that makes 19 clean exits; a second primary would keep two in
            // the list until the time-out.
            std::erase_if(still, [&](Child* c) {
                auto status = c->try_wait();
                if (!status || !*status) return false;
                EXPECT_TRUE((*status)->success()) << (*status)->display();
                ++succeeded;
                return true;
            });
            return still.size() <= 1;
        },
        start_limit);
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(succeeded, 19);
    Child& primary = *still.front();
    auto record = wait_for_primary(primary.id());
    ASSERT_TRUE(record);

    ::kill(primary.id(), SIGKILL);
    (void)primary.wait();
    EXPECT_TRUE(fs::exists(data_ / "desktop-shell-instance.json"));  // a crash leaves the record
    Child& next = start({"--tray"});
    // The dead primary's record is still on disk at this point, so the wait has to go by the new
    // process id.
    auto taken = wait_for_primary(next.id());
    ASSERT_TRUE(taken);
    // Each primary makes its own nonce, so the one in the old record is of no use with the new
    // instance.
    EXPECT_NE(taken->nonce, record->nonce);
    EXPECT_TRUE(later_start({"--tray"}).status.success());
    EXPECT_FALSE(next.try_wait().value());
}

TEST_F(Gate, KilledPrimaryIsReplacedWhileItsDetachedWebServiceLivesOn) {
    // Set before start(), since the flag decides which launcher the program is given.
    with_web_ = true;
    Child& first = start({});
    ASSERT_TRUE(wait_for_primary(first.id()));
    long long service = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            // The file may not be there or complete yet; sscanf gives 1 only once a process id has
            // been read.
            return std::sscanf(read_text(data_ / "web-service-ready.json").c_str(), "{\"pid\":%lld,", &service) == 1;
        },
        start_limit));
    ::kill(first.id(), SIGKILL);
    (void)first.wait();
    // Signal 0 sends nothing and just tests that the process exists.
    ASSERT_EQ(::kill(static_cast<pid_t>(service), 0), 0) << "the detached service outlives the program";

    // Neither the lock nor the port went with the service: the next start is the primary.
    Child& next = start({"--tray"});
    // A flock lock belongs to the open file, which a child process shares if it inherits the
    // descriptor. A service holding it would keep the lock after the kill, and this start could
    // not become the primary.
    EXPECT_TRUE(wait_for_primary(next.id()));
    EXPECT_FALSE(next.try_wait().value());
}

TEST_F(Gate, PortRefusesBadRequestsAndKeepsServing) {
    Child& first = start({"--tray"});
    auto record = wait_for_primary(first.id());
    ASSERT_TRUE(record);
    // `action` is inserted as raw JSON, so a caller passes "\"show\"" with its quotes, or an
    // object for a route.
    auto line = [&](std::string_view nonce, std::string_view action) {
        return "{\"nonce\":\"" + std::string(nonce) + "\",\"action\":" + std::string(action) + "}\n";
    };
    // The valid request comes last, to show that the port still answers after the refusals. The
    // wrong nonce has the right length, so it is refused for its value. The slow client expects an
    // empty reply, which talk() gives both for a closed connection and for its own time-out.
    const struct {
        std::string name, bytes;
        std::string_view reply;
        std::chrono::milliseconds pause{0};
    } cases[] = {
        {"wrong nonce", line(std::string(64, '0'), "\"show\""), "denied\n"},
        {"oversized line", std::string(5000, 'x') + "\n", "denied\n"},
        {"malformed line", "{\"nonce\"\n", "denied\n"},
        {"route refused by the host-route rules", line(record->nonce, "{\"route\":\"/settings\"}"), "denied\n"},
        {"slow client", "", "", 800ms},
        {"valid request", line(record->nonce, "\"tray\""), "ok\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(talk(record->port, c.bytes, c.pause), c.reply) << c.name;
    auto out = later_start({"--tray"});
    EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
}

TEST_F(Gate, QuittingWithdrawsTheRecordAndKeepsTheLock) {
    Child& first = start({"--tray"});
    ASSERT_TRUE(wait_for_primary(first.id()));
    // SIGTERM runs the exit order once the program is up.
    ASSERT_TRUE(wait_until([&] { return fs::exists(data_ / "desktop-shell-ready.json"); }, start_limit));
    ::kill(first.id(), SIGTERM);
    auto status = first.wait_for(15s);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success()) << (*status)->display();
    // The record goes and the lock file stays. If the file were removed, a start that already had
    // it open and one that made a new file could each lock their own.
    EXPECT_FALSE(fs::exists(data_ / "desktop-shell-instance.json"));
    EXPECT_TRUE(fs::exists(data_ / "desktop-shell-instance.lock"));
    // The process has been waited for, so its id may be given to another one; TearDown() must not
    // signal it.
    running_.clear();
}

TEST_F(Gate, ARefusedLinkLeavesTheRunningInstanceAlone) {
    log_launcher_ = true;
    write_text(dir_.path() / "launcher.conf", "web.start=0\n");
    Child& first = start({"--tray"});
    ASSERT_TRUE(wait_for_primary(first.id()));
    // A refused link is no failure of the start: the exit status is 0 and the reason goes to the
    // error stream.
    auto out = later_start({"velloro://open?path=/"});
    EXPECT_TRUE(out.status.success()) << out.status.display();
    EXPECT_EQ(out.stderr_bytes, "Velloro: ignored an opened link: unsupported link action\n");
    // A "show" would have started the Web service of the tray instance.
    std::this_thread::sleep_for(1500ms);
    // The launcher's log stands in for the window: no "web" call after the pause means that
    // nothing was asked of the running instance.
    EXPECT_EQ(read_text(dir_.path() / "launcher.log").find("\"web\""), std::string::npos);
}

TEST_F(Gate, IdleConnectionsHeldOnThePortDelayNoLaterStart) {
    Child& first = start({"--tray"});
    auto record = wait_for_primary(first.id());
    ASSERT_TRUE(record);
    // Any local user can connect to the port and say nothing.
    std::vector<velloro::platform::UniqueFd> held;
    // The connections stay open in `held` until the test ends, and none of them sends a byte.
    for (int k = 0; k < 300; ++k) {
        velloro::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(record->port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << k;
        held.push_back(std::move(fd));
    }
    const auto began = std::chrono::steady_clock::now();
    auto out = later_start({"--tray"});
    EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
    // The time covers the whole later start, launch included, and the bound is below the 3 s for
    // which a start keeps trying at the gate.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
}

TEST_F(Gate, ALinkOrFifoAtTheRecordOrLockNameNeitherRedirectsNorHolds) {
    // The lock: a dangling link is not followed to create its target.
    fs::create_directories(data_);
    fs::create_symlink(dir_.path() / "elsewhere", data_ / "desktop-shell-instance.lock");
    // Started outside `running_`, because it is meant to end by itself; the failure branch has to
    // kill it, as TearDown() does not know it.
    auto refused = program({"--tray"}).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null).spawn();
    ASSERT_TRUE(refused);
    auto ended = refused->wait_for(10s);
    if (!ended || !*ended) {
        (void)refused->kill();
        (void)refused->wait();
        FAIL() << "the start took the lock through the link";
    }
    EXPECT_EQ((*ended)->code(), 1);
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
    // The link has to go first: the open() below follows links and would create "elsewhere"
    // itself.
    fs::remove(data_ / "desktop-shell-instance.lock");

    // The record: while another process holds the lock, a FIFO in the record's place is reported, not
    // waited on, and the later start gives up at its deadline.
    velloro::platform::UniqueFd lock(::open((data_ / "desktop-shell-instance.lock").c_str(),
                                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A start
    // that opened the record in that way would hang.
    ASSERT_EQ(::mkfifo((data_ / "desktop-shell-instance.json").c_str(), 0600), 0);
    auto child = program({"--tray"}).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null).spawn();
    ASSERT_TRUE(child);
    // 10 s is well past the start's own deadline at the gate, so a time-out here means that it was
    // stuck.
    auto status = child->wait_for(10s);
    if (!status || !*status) {
        (void)child->kill();
        (void)child->wait();
        FAIL() << "the later start waited on the FIFO";
    }
    EXPECT_EQ((*status)->code(), 1);
}

TEST_F(Gate, ALaterStartWaitingAtTheGateQuitsInOrderOnSigtermOrSigint) {
    fs::create_directories(data_);
    velloro::platform::UniqueFd lock(::open((data_ / "desktop-shell-instance.lock").c_str(),
                                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);  // a primary that has not written its record yet
    // The lock is held for both rounds, so each new program finds the gate taken and has no record
    // to read.
    for (int signal : {SIGTERM, SIGINT}) {
        auto child = program({"--tray"}).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null).spawn();
        ASSERT_TRUE(child);
        std::this_thread::sleep_for(500ms);  // retrying at the gate for up to 3 s
        ::kill(child->id(), signal);
        // The signal comes after 0.5 s and 2 s more are allowed, 2.5 s in all, which is less than
        // the 3 s of retrying. An exit in time is therefore due to the signal, and its success
        // status differs from the 1 of a start that gives up.
        auto status = child->wait_for(2s);
        ASSERT_TRUE(status && *status) << signal;
        EXPECT_TRUE((*status)->success()) << (*status)->display();
    }
}
