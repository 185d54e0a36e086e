// The Host Runtime lease as the real shims share it: the owner record, the stdin-close rule, the
// hand-over between shims of one desktop and the refusal between two desktops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <mutex>
#include <random>

#include "shim_program_support.hpp"

using namespace shimtest;

namespace {

// Used by the shims that this test starts as its own children; the two-desktop test passes its
// arguments through the bundle's executable instead.
const std::vector<std::string> app_server{"app-server", "--analytics-default-enabled"};

// Each test has a directory of its own, so leases of different tests can't meet. The data
// directory is not created here: the shim does that, and a test that needs a file in it beforehand
// creates it first.
struct Lease {
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path owner = data / "local-host-runtime-owner-v1" / "owner";
    fs::path runtime_log = dir.path() / "runtime.log";

    // Builds a fresh map on each call, so a test can change its copy freely. Shims started with
    // the same Lease share one data directory and therefore compete for one lease.
    Env env() const {
        Env e = base_env();
        e["VELLORO_STOCK_CODEX_PATH"] = codex;
        e["VELLORO_HOST_NODE_PATH"] = node;
        e["VELLORO_HOST_RUNTIME_PATH"] = host_runtime;
        e["VELLORO_DATA_DIR"] = data;
        e["HOST_RUNTIME_STANDIN_LOG"] = runtime_log;
        e["HOST_RUNTIME_STANDIN_STAY"] = "1";  // runs until the shim stops it
        return e;
    }
    std::string owner_text() const { return read_text(owner); }
    // Counts start events over the whole log, including runtimes that have ended since. The count
    // is a lower bound, which suits polling with eventually().
    bool runtime_started(std::size_t count) const {
        std::size_t starts = 0;
        for (const auto& e : read_json_lines(runtime_log)) starts += e["event"] == "start" ? 1 : 0;
        return starts >= count;
    }
    // The child fields are written once the Host Runtime runs.
    bool published_by(pid_t shim_pid) const {
        // Read once, so that all the checks below look at the same text even if another shim
        // rewrites the record meanwhile.
        auto t = owner_text();
        return t.find("process_id=" + std::to_string(shim_pid) + "\n") != std::string::npos &&
               t.find("child_process_id=\n") == std::string::npos && !t.empty();
    }
};

// The process must still exist: the snapshot is dereferenced without a check.
std::uint64_t started(pid_t pid) {
    return velloro::platform::process_snapshot(static_cast<std::uint32_t>(pid))->started_at_micros;
}

// The seed is fixed, so every run sends the same bytes and a failure can be repeated. Each byte is
// the low end of one draw, so NULs, newlines and invalid UTF-8 occur in the payload.
std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

TEST(ShimLease, CarriesBytesUnchangedAndKeepsAnExactOwnerRecordWhileItRuns) {
    Lease l;
    Env env = l.env();
    env["HOST_RUNTIME_STANDIN_PIDFILE"] = l.dir.path() / "runtime.pid";
    Running r(shim, app_server, env);
    ASSERT_TRUE(eventually([&] { return l.published_by(r.pid()); })) << r.err();
    auto runtime = read_pid(l.dir.path() / "runtime.pid");
    // The record can be complete before the runtime has written its PID file, so the read above
    // may come back empty. The assignment inside the condition keeps the value that ended the
    // wait.
    ASSERT_TRUE(eventually([&] { return (runtime = read_pid(l.dir.path() / "runtime.pid")).has_value(); }));
    // Comparing the whole text also pins the order of the fields and the final newline. The
    // desktop is the shim's parent, which is this test process.
    EXPECT_EQ(l.owner_text(), "version=1\nprocess_id=" + std::to_string(r.pid()) +
                                  "\nprocess_started_at_micros=" + std::to_string(started(r.pid())) +
                                  "\ndesktop_process_id=" + std::to_string(::getpid()) +
                                  "\nchild_process_id=" + std::to_string(*runtime) +
                                  "\nchild_process_started_at_micros=" + std::to_string(started(*runtime)) + "\n");

    // The lease lock must not leak into the runtime: it would hold the lock after the shim.
    const auto lock_file = fs::canonical(l.data / "local-host-runtime-owner.lock");
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*runtime) + "/fd")) {
        // A descriptor can close between the listing and this read; with the error code that gives
        // an empty path instead of an exception.
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(fd.path(), ec), lock_file);
    }

    const std::string payload = random_bytes(1 << 20);
    // 1 << 20 is 1048576 bytes, more than a pipe normally holds, so the write blocks until the
    // shim takes the data. On its own thread it leaves this one free to watch the output grow.
    std::thread writer([&] { r.write(payload); });
    const bool echoed = eventually([&] { return r.out().size() >= payload.size(); }, 15s);
    writer.join();
    ASSERT_TRUE(echoed) << r.out().size();
    r.close_stdin();  // the desktop app closes the app-server's input
    auto f = r.finish();
    EXPECT_EQ(f.code, 0);
    // Compared as a bool so that a mismatch doesn't print a megabyte of binary data.
    EXPECT_TRUE(f.out == payload);
    EXPECT_EQ(f.err, "velloro shim: closed the local Host Runtime after Desktop stdin EOF\n");
    EXPECT_FALSE(fs::exists(l.owner.parent_path()));
    EXPECT_FALSE(alive(*runtime));
}

TEST(ShimLease, InputAlreadyAtItsEndStopsTheHostRuntimeAtOnce) {
    Lease l;
    auto f = run_shim(app_server, l.env());
    EXPECT_EQ(f.code, 0);
    // The runtime may be killed before it handles SIGTERM itself; then its signal is reported too.
    EXPECT_TRUE(f.err.starts_with("velloro shim: closed the local Host Runtime after Desktop stdin EOF\n")) << f.err;
    EXPECT_FALSE(fs::exists(l.owner.parent_path()));
}

TEST(ShimLease, ASignalDuringAdmissionIsForwardedOnceTheRuntimeRuns) {
    Lease l;
    fs::create_directories(l.data);
    // A flock belongs to the open file description, so the shim's own open of this file conflicts
    // with the lock held here. O_CLOEXEC keeps this descriptor out of the shim.
    const int lock = ::open((l.data / "local-host-runtime-owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);  // another shim is admitting
    Env env = l.env();
    env["HOST_RUNTIME_STANDIN_PIDFILE"] = l.dir.path() / "runtime.pid";
    Running r(shim, app_server, env);
    // Until the handler is installed, SIGTERM would simply kill the shim and nothing could be
    // forwarded.
    ASSERT_TRUE(eventually([&] { return catches(r.pid(), SIGTERM); }));
    std::this_thread::sleep_for(50ms);
    r.signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(l.dir.path() / "runtime.pid"));  // still waiting for the lock
    ::flock(lock, LOCK_UN);
    ::close(lock);
    auto f = r.finish();
    // The runtime may end by the signal before it handles it: status 1 then, else 0.
    EXPECT_TRUE(f.code == 0 || f.code == 1);
    EXPECT_TRUE(f.err.starts_with("velloro shim: forwarded shutdown signal 15\n")) << f.err;
    EXPECT_FALSE(fs::exists(l.owner.parent_path()));
}

TEST(ShimLease, AnExternalCallerGivesWayToALiveMappingStoreOwner) {
    Lease l;
    const fs::path bundle = make_bundle(l.dir.path());
    // A live node process plays the Host Runtime that owns the store. Its timer keeps it running
    // for 20 s, longer than the test needs, and the destructor kills it.
    Running other_runtime(node, {"-e", "setTimeout(() => {}, 20000)"}, base_env());
    fs::create_directories(l.data / "mapping-store");
    // The start time is deliberately no timestamp: the shim has to accept the live PID as the
    // owner without comparing start times.
    write_text(l.data / "mapping-store" / "store.lock",
               "{\"pid\":" + std::to_string(other_runtime.pid()) + ",\"processStartedAt\":\"unreadable\"}");
    Env env = l.env();
    env["VELLORO_STOCK_CODEX_PATH"] = bundle / "Contents/Resources/codex";  // inside a desktop bundle
    env["STANDIN_CODEX_LOG"] = l.dir.path() / "codex.log";
    auto f = run_shim(app_server, env);  // started by this test, not by the desktop: External
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.err, "velloro shim: Host Runtime PID " + std::to_string(other_runtime.pid()) +
                         " already owns the Mapping Store; this app-server was not started by Codex Desktop, so it "
                         "runs on the official CLI\n");
    auto log = read_json_lines(l.dir.path() / "codex.log");
    ASSERT_EQ(log.size(), 1u);
    // The shim itself was given several VELLORO_ variables; the CLI it turns into must see none of
    // them.
    for (const auto& [name, value] : log[0]["env"].items()) EXPECT_FALSE(name.starts_with("VELLORO_")) << name;
    EXPECT_FALSE(fs::exists(l.owner.parent_path()));
    EXPECT_TRUE(alive(other_runtime.pid()));
}

TEST(ShimLease, AnEmptyDataDirectoryIsNoDataDirectory) {
    Lease l;
    Env env = l.env();
    env["VELLORO_DATA_DIR"] = "";
    env["HOST_RUNTIME_STANDIN_STAY"] = "0";
    // The shim runs inside the temporary directory because an empty path joined with a file name
    // is relative. If the empty value were taken as a directory, the lock and the record would
    // appear here, where the checks below look.
    Running r(shim, app_server, env, l.dir.path());
    r.write("x");
    r.close_stdin();
    auto f = r.finish();
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "x");
    EXPECT_FALSE(fs::exists(l.dir.path() / "local-host-runtime-owner.lock"));
    EXPECT_FALSE(fs::exists(l.dir.path() / "local-host-runtime-owner-v1"));
}

// Both shims are children of this test process, so they name the same desktop PID and the second
// may replace the first.
TEST(ShimLease, ASecondShimOfTheSameDesktopTakesTheRuntimeOver) {
    Lease l;
    Running first(shim, app_server, l.env());
    // Waits for the log as well as the record, so that the hand-over meets a runtime that is
    // really running.
    ASSERT_TRUE(eventually([&] { return l.published_by(first.pid()) && l.runtime_started(1); })) << first.err();
    Running second(shim, app_server, l.env());
    ASSERT_TRUE(eventually([&] { return l.published_by(second.pid()); })) << second.err();
    auto f = first.finish();
    EXPECT_EQ(f.code, 0);
    // The same line as for a SIGTERM from outside: the second shim stops the first by signal, not
    // by closing its input.
    EXPECT_EQ(f.err, "velloro shim: forwarded shutdown signal 15\n");
    second.close_stdin();
    auto g = second.finish();
    EXPECT_EQ(g.code, 0);
}

// The bundle's main executable stays the parent of the shim it runs, so each start of it counts as
// a separate desktop.
TEST(ShimLease, ShimsOfTwoDesktopsRefuse) {
    Lease l;
    const fs::path bundle = make_bundle(l.dir.path());
    Env env = l.env();
    env["DESKTOP_STANDIN_PIDFILE"] = l.dir.path() / "desktop1.pid";
    Running first(bundle / "Contents/MacOS/Codex", {shim.native(), "app-server"}, env);
    std::optional<pid_t> first_desktop;
    ASSERT_TRUE(eventually([&] {
        return (first_desktop = read_pid(l.dir.path() / "desktop1.pid")) && l.owner_text().find("child_process_id=\n") ==
                                                                                std::string::npos &&
               !l.owner_text().empty();
    })) << first.err();
    const auto record = l.owner_text();
    // 11 is the length of "process_id=". The first match is the shim's own field, as it precedes
    // the desktop and child fields. In "version=1\nprocess_id=812\n" the match is at 10, the
    // number starts at 21 and the newline is at 24, which gives "812".
    const auto at = record.find("process_id=") + 11;
    const std::string first_shim = record.substr(at, record.find('\n', at) - at);

    // A second PID file keeps the first desktop's PID from being overwritten.
    env["DESKTOP_STANDIN_PIDFILE"] = l.dir.path() / "desktop2.pid";
    auto f = run(bundle / "Contents/MacOS/Codex", {shim.native(), "app-server"}, env);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, "velloro shim: another Codex Desktop process owns the local Host Runtime (Shim PID " + first_shim +
                         ", Desktop PID " + std::to_string(*first_desktop) + ")\n");
    EXPECT_EQ(l.owner_text(), record);
    first.close_stdin();
    EXPECT_EQ(first.finish().code, 0);
}

TEST(ShimLease, TenShimsAtOnceNeverRunTwoHostRuntimes) {
    Lease l;
    // Samples the process table meanwhile: never two Host Runtimes under the shims at once.
    std::atomic<bool> sampling{true};
    // Only the sampler writes this, so its separate load and store can't lose a higher value.
    std::atomic<int> most_at_once{0};
    std::vector<pid_t> shim_pids;
    std::mutex pids_lock;
    std::thread sampler([&] {
        while (sampling) {
            // Taken before the lock on purpose. A shim is started and listed under one lock, so a
            // shim that shows in this snapshot is in shim_pids by the time the lock is obtained.
            auto all = velloro::platform::process_snapshots();
            if (all) {
                std::lock_guard g(pids_lock);
                int runtimes = 0;
                for (const auto& p : *all)
                    if (p.executable.filename() == "node" &&
                        std::find(shim_pids.begin(), shim_pids.end(), static_cast<pid_t>(p.parent_pid)) != shim_pids.end())
                        ++runtimes;
                most_at_once = std::max(most_at_once.load(), runtimes);
            }
            // An overlap shorter than the sampling gap can be missed here; the logged spans at the
            // end of the test cover that.
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::unique_ptr<Running>> shims;
    for (int i = 0; i < 10; ++i) {
        std::lock_guard g(pids_lock);
        shims.push_back(std::make_unique<Running>(shim, app_server, l.env()));
        shim_pids.push_back(shims.back()->pid());
    }
    // Each admission stops the previous owner; in the end one shim holds the runtime.
    std::vector<Finished> ended;
    // A shim passes once it has ended or its record is published. One that passes by publishing
    // can still be replaced later, hence the second wait below.
    for (auto& s : shims) {
        if (!eventually([&] { return !alive(s->pid()) || l.published_by(s->pid()); }, 20s)) ADD_FAILURE();
    }
    ASSERT_TRUE(eventually([&] {
        int running = 0;
        // Ended shims remain zombies until finish() reaps them; alive() already counts those as
        // gone.
        for (auto& s : shims) running += alive(s->pid()) ? 1 : 0;
        return running <= 1;
    }, 20s));
    pid_t survivor = 0;
    for (auto& s : shims)
        if (alive(s->pid())) survivor = s->pid();
    ASSERT_NE(survivor, 0);
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : read_json_lines(l.runtime_log))
            if (e["event"] == "start" && e["ppid"] == survivor) return true;
        return false;
    }));
    for (auto& s : shims) s->close_stdin();
    for (auto& s : shims) ended.push_back(s->finish());
    sampling = false;
    sampler.join();
    // Exactly 1, not at most 1: a value of 0 would mean that the sampler saw no runtime and so
    // checked nothing.
    EXPECT_EQ(most_at_once.load(), 1);
    for (const auto& f : ended) EXPECT_TRUE(f.code == 0 || f.code == 1) << f.err;

    auto log = read_json_lines(l.runtime_log);
    std::map<long long, std::pair<unsigned long long, unsigned long long>> spans;  // pid -> start, end
    for (const auto& e : log) {
        auto t = std::stoull(e["t"].get<std::string>());
        // Start and end events are paired by PID. A new map entry starts as {0, 0}, so an end of 0
        // below means that no end was logged.
        auto& span = spans[e["pid"].get<long long>()];
        (e["event"] == "start" ? span.first : span.second) = t;
    }
    ASSERT_GE(spans.size(), 1u);
    std::vector<std::pair<unsigned long long, unsigned long long>> sorted;
    for (const auto& [pid, span] : spans) {
        EXPECT_NE(span.second, 0u) << "runtime " << pid << " logged no end";
        sorted.push_back(span);
    }
    std::sort(sorted.begin(), sorted.end());
    // After sorting by start, comparing neighbours is enough. {100, 250} and {300, 420} pass since
    // 250 < 300; {100, 310} and {300, 420} fail.
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_LT(sorted[i - 1].second, sorted[i].first) << "two Host Runtimes overlapped";
}
