// codex — stands in for the official Codex CLI.
//
// It appends one JSON line per call to the file named by STANDIN_CODEX_LOG: argv, environment,
// working directory, its ids (pid, parent, group, session), what its standard streams are, and the
// signal state it started with (blocked, ignored and pending signals). Its behaviour comes from variables
// that do not begin with VELLORO_ (the shim removes those from some children):
//   CODEX_STANDIN_PIDFILE        write this process's id there once it is ready
//   CODEX_STANDIN_STDERR         text written to standard error at start
//   CODEX_STANDIN_ECHO=1         copy standard input to standard output until its end
//   CODEX_STANDIN_IGNORE_TERM=1  ignore SIGTERM
//   CODEX_STANDIN_SIGNAL_LOG     note SIGTERM, SIGINT and SIGHUP there ("TERM", "INT", "HUP" lines)
//                                instead of ending by them
//   CODEX_STANDIN_GRANDCHILD=MS  start a grandchild that sleeps MS milliseconds (its id goes to
//                                CODEX_STANDIN_GRANDCHILD_PIDFILE); CODEX_STANDIN_GRANDCHILD_SESSION=1
//                                puts it in a new session, CODEX_STANDIN_GRANDCHILD_IGNORE_TERM=1
//                                makes it ignore SIGTERM
//   CODEX_STANDIN_SLEEP_MS=MS    sleep before exiting
//   CODEX_STANDIN_KILL_SELF=SIG  end by that signal
//   CODEX_STANDIN_EXIT=N         exit status (default 0)
//   CODEX_STANDIN_LISTEN=1       with "--listen unix://" among the arguments, listen on
//                                $CODEX_HOME (else $HOME/.codex)/app-server-control/app-server-control.sock
//                                until SIGTERM
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/unix_socket.hpp"

extern char** environ;

namespace {

namespace vp = velloro::platform;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

long long env_int(const char* name, long long fallback) {
    const char* v = env(name);
    return v ? std::atoll(v) : fallback;
}

void write_file(const char* path, const std::string& text) {
    vp::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd) (void)vp::fd_io::write_all(fd.get(), text);
}

// The signal numbers of one mask line of /proc/self/status ("SigBlk:\t0000000000010000").
std::vector<int> signals_of(const std::string& hex_mask) {
    std::vector<int> numbers;
    const unsigned long long mask = std::strtoull(hex_mask.c_str(), nullptr, 16);
    for (int sig = 1; sig <= 64; ++sig)
        if ((mask >> (sig - 1)) & 1) numbers.push_back(sig);
    return numbers;
}

nlohmann::ordered_json signal_state() {
    std::string blocked, ignored, pending, shared_pending;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
        if (line.rfind("SigPnd:", 0) == 0) pending = line.substr(7);
        if (line.rfind("ShdPnd:", 0) == 0) shared_pending = line.substr(7);
    }
    auto all_pending = signals_of(pending);
    for (int sig : signals_of(shared_pending))
        if (std::find(all_pending.begin(), all_pending.end(), sig) == all_pending.end()) all_pending.push_back(sig);
    std::sort(all_pending.begin(), all_pending.end());
    nlohmann::ordered_json state;
    state["blocked"] = signals_of(blocked);
    state["ignored"] = signals_of(ignored);
    state["pending"] = all_pending;
    return state;
}

void log_ids(int argc, char** argv, const char* role, const nlohmann::ordered_json& signals) {
    const char* path = env("STANDIN_CODEX_LOG");
    if (!path) return;
    auto call = velloro::standins::current_call(argc, argv);
    nlohmann::ordered_json line;
    line["role"] = role;
    line["argv"] = call.argv;
    line["env"] = call.env;
    line["cwd"] = call.cwd;
    line["pid"] = call.pid;
    line["ppid"] = call.parent_pid;
    line["pgid"] = ::getpgrp();
    line["sid"] = ::getsid(0);
    line["streams"] = call.streams;
    line["signals"] = signals;
    const std::string text = velloro::platform::json::write_compact(line) + "\n";
    vp::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;
    ::flock(fd.get(), LOCK_EX);
    (void)vp::fd_io::write_all(fd.get(), text);
}

void echo_stdin() {
    char buffer[65536];
    for (;;) {
        auto n = vp::fd_io::read_some(0, buffer, sizeof buffer);
        if (!n || *n == 0 || !vp::fd_io::write_all(1, std::string_view(buffer, *n))) return;
    }
}

void start_grandchild(const char* self, long long sleep_ms) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (env("CODEX_STANDIN_GRANDCHILD_SESSION")) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string role = "--standin-grandchild=" + std::to_string(sleep_ms);
    char* args[] = {const_cast<char*>(self), role.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, &attr, args, environ) == 0) {
        if (const char* file = env("CODEX_STANDIN_GRANDCHILD_PIDFILE")) write_file(file, std::to_string(pid));
    }
    posix_spawnattr_destroy(&attr);
}

bool asks_for_unix_listener(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen=unix://") == 0) return true;
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "unix://") == 0)
            return true;
    }
    return false;
}

int signal_log_fd = -1;
void note_signal(int sig) {
    const char* text = sig == SIGTERM ? "TERM\n" : sig == SIGINT ? "INT\n" : "HUP\n";
    [[maybe_unused]] auto n = ::write(signal_log_fd, text, std::strlen(text));
}

volatile sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }

void listen_until_term() {
    std::filesystem::path base = env("CODEX_HOME") ? env("CODEX_HOME") : std::filesystem::path(env("HOME")) / ".codex";
    auto dir = base / "app-server-control";
    std::filesystem::create_directories(dir);
    auto path = dir / "app-server-control.sock";
    ::unlink(path.c_str());
    auto listener = vp::unix_socket::listen(path, 16);
    if (!listener) {
        std::fprintf(stderr, "codex: listen: %s\n", listener.error().display().c_str());
        std::exit(70);
    }
    const int fd = listener->get();
    struct sigaction sa {};
    sa.sa_handler = on_term;
    if (!env("CODEX_STANDIN_IGNORE_TERM")) ::sigaction(SIGTERM, &sa, nullptr);
    while (!stop_requested) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
    }
    listener->reset();
    ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const auto started_with = signal_state();  // before this program changes any of it
    if (argc == 2 && std::strncmp(argv[1], "--standin-grandchild=", 21) == 0) {
        ::signal(SIGTERM, env("CODEX_STANDIN_GRANDCHILD_IGNORE_TERM") ? SIG_IGN : SIG_DFL);
        log_ids(argc, argv, "grandchild", started_with);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argv[1] + 21)));
        return 0;
    }
    if (env("CODEX_STANDIN_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
    if (const char* file = env("CODEX_STANDIN_SIGNAL_LOG")) {
        signal_log_fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct sigaction sa {};
        sa.sa_handler = note_signal;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    }
    log_ids(argc, argv, "cli", started_with);
    if (const char* text = env("CODEX_STANDIN_STDERR")) {
        [[maybe_unused]] auto n = ::write(2, text, std::strlen(text));
    }
    if (long long ms = env_int("CODEX_STANDIN_GRANDCHILD", 0); ms > 0) start_grandchild("/proc/self/exe", ms);
    if (const char* file = env("CODEX_STANDIN_PIDFILE")) write_file(file, std::to_string(::getpid()));
    if (env("CODEX_STANDIN_LISTEN") && asks_for_unix_listener(argc, argv)) {
        listen_until_term();
        return 0;
    }
    if (env("CODEX_STANDIN_ECHO")) echo_stdin();
    if (long long ms = env_int("CODEX_STANDIN_SLEEP_MS", 0); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (long long sig = env_int("CODEX_STANDIN_KILL_SELF", 0); sig > 0) {
        ::signal(static_cast<int>(sig), SIG_DFL);
        ::raise(static_cast<int>(sig));
    }
    return static_cast<int>(env_int("CODEX_STANDIN_EXIT", 0));
}
