// remote_account.hpp — a remote computer's account for the provisioning tests: a home whose login
// shell start files put Node.js 22.19, `codex` and npm's global bin on PATH, npm configured for the
// loopback registry, and the launcher stand-in's log and configuration. It is reached either through
// the ssh stand-in (which runs the login shell as the calling user, as sshd would) or through a real
// sshd on 127.0.0.1, started in a mount namespace of its own where the account exists.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "npm_fixture.hpp"

namespace updatertest {

inline const fs::path remote_node = REMOTE_NODE;

enum class Transport { Standin, Sshd };

inline std::string transport_name(Transport t) { return t == Transport::Standin ? "Standin" : "Sshd"; }
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Transport.
inline void PrintTo(Transport t, std::ostream* os) { *os << transport_name(t); }

// exit is -1 when the program could not be started, with the reason in err, and also when it ended
// without an exit code, as after a signal.
struct UpdaterRun {
    int exit = -1;
    std::string out, err;
};

// A free loopback port (bound, then released for the server to take).
inline int free_port() {
    // The port field of the address is zero, which makes the kernel pick a free port, and
    // getsockname then reads it back. The socket closes on return, so another process can take the
    // port before the server does; Sshd copes by trying again with a new one.
    velloro::platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

inline bool accepts(int port) {
    velloro::platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Why no real sshd can run here; empty when one can.
inline std::string sshd_unavailable() {
    if (::geteuid() != 0) return "a real sshd needs root for its mount namespace and test account";
    if (!fs::exists("/usr/sbin/sshd")) return "openssh-server is not installed";
    // Runs unshare with the options that Sshd uses, so a missing program and a refused namespace
    // both show here, before the account is set up. The message takes unshare's own error output,
    // or the start error if it never ran.
    auto probe = velloro::platform::Command("unshare").args({"-m", "--propagation", "private", "true"}).output();
    if (!probe || !probe->status.success())
        return "mount namespaces are unavailable: " + (probe ? probe->stderr_bytes : probe.error().display());
    return "";
}

// sshd in a private mount namespace whose /etc/passwd, /etc/group and /etc/shadow hold the account.
class Sshd {
public:
    // When no attempt brings the server up, this leaves child_ empty and does not throw, so the
    // caller has to ask running(). A failing file copy or ssh-keygen does throw.
    Sshd(const fs::path& root, const std::string& user, std::uint32_t uid, const fs::path& home, const fs::path& shell,
         const std::vector<std::string>& set_env) {
        for (const char* file : {"passwd", "group", "shadow"}) fs::copy_file(fs::path("/etc") / file, root / file);
        append(root / "passwd", fmt::format("{}:x:{}:{}:Velloro remote test:{}:{}\n", user, uid, uid, home.string(), shell.string()));
        append(root / "group", fmt::format("{}:x:{}:\n", user, uid));
        // A * in the password field matches no password but does not mark the account as locked,
        // as a leading ! would; sshd turns locked accounts away even with a valid key.
        append(root / "shadow", fmt::format("{}:*:19000:0:99999:7:::\n", user));
        keygen(root / "host_key");
        keygen(root / "client_key");
        fs::create_directories(home / ".ssh");
        fs::copy_file(root / "client_key.pub", home / ".ssh/authorized_keys");
        ::chmod((home / ".ssh").c_str(), 0700);
        identity_ = root / "client_key";

        // A port from free_port can be lost before sshd binds it, so up to three are tried, each
        // with the configuration written anew.
        for (int attempt = 0; attempt < 3 && !child_; ++attempt) {
            port_ = free_port();
            std::string config = fmt::format(
                "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile none\nUsePAM no\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nAuthorizedKeysFile .ssh/authorized_keys\n"
                "AllowUsers {}\nPrintMotd no\nPrintLastLog no\nLogLevel VERBOSE\n",
                port_, (root / "host_key").string(), user);
            // sshd keeps the first SetEnv line only: every variable goes on one.
            if (!set_env.empty()) {
                config += "SetEnv";
                for (const auto& e : set_env) config += " " + e;
                config += "\n";
            }
            write_text(root / "sshd_config", config);
            // The steps are joined with && so that sshd does not start on a half-made set of
            // mounts. The fresh /run gives it the /run/sshd folder it needs without touching the
            // host's. With exec the shell becomes sshd, so the child's process id is sshd's own
            // and the destructor's signal reaches it; -D keeps it in the foreground and -e sends
            // its log to standard error.
            const std::string script = fmt::format(
                "mount --bind {0}/passwd /etc/passwd && mount --bind {0}/group /etc/group && "
                "mount --bind {0}/shadow /etc/shadow && mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                "exec /usr/sbin/sshd -D -e -f {0}/sshd_config",
                root.string());
            velloro::platform::UniqueFd log(
                ::open((root / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
            // Private propagation keeps the bind mounts from showing up outside this namespace,
            // where they would cover the real account files.
            velloro::platform::Command c("unshare");
            c.args({"-m", "--propagation", "private", "/bin/sh", "-c", script})
                .stdin_mode(velloro::platform::Stdio::Null)
                .stdout_mode(velloro::platform::Stdio::Null)
                .pass_fd(log.get(), 2);
            auto child = c.spawn();
            if (!child) continue;
            // Ends as soon as the port accepts or the child has exited, so a failed start does not
            // cost the full ten seconds. Since an exit ends the wait too, the port is tried once
            // more before the child is kept.
            const bool up = eventually([&] { return accepts(port_) || process_gone(*child); }, std::chrono::seconds(10));
            if (up && accepts(port_)) {
                child_.emplace(std::move(*child));
            } else {
                (void)child->kill();
                (void)child->wait();
            }
        }
        // The key file reads "type key comment"; cutting at the last space drops the comment. The
        // bracketed host with a port is the known_hosts form for a port other than 22.
        const std::string host_key = read_text(root / "host_key.pub");
        write_text(root / "known_hosts",
                   fmt::format("[127.0.0.1]:{} {}", port_, host_key.substr(0, host_key.rfind(' ')) + "\n"));
        // The client reads known_hosts from the passwd home of the user it runs as: a wrapper first on
        // PATH hands the real client a configuration of the test's own.
        fs::create_directories(root / "client");
        write_text(root / "client.conf", fmt::format("UserKnownHostsFile {}\nGlobalKnownHostsFile /dev/null\nLogLevel ERROR\n",
                                                     (root / "known_hosts").string()));
        // The arguments go to client.log before the real client runs, so the file exists only once
        // ssh has been called. With -F the user's and the system's client configuration are left
        // out.
        make_executable(root / "client/ssh",
                        fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> {}\nexec /usr/bin/ssh -F {} \"$@\"\n",
                                    (root / "client.log").string(), (root / "client.conf").string()));
        client_dir_ = root / "client";
        client_log_ = root / "client.log";
    }
    // Waiting after the signal reaps the process. The mounts need no undoing: they vanish with the
    // last process of the namespace.
    ~Sshd() {
        if (!child_) return;
        ::kill(child_->id(), SIGTERM);
        (void)child_->wait();
    }
    bool running() const { return child_.has_value(); }
    int port() const { return port_; }
    const fs::path& identity() const { return identity_; }
    const fs::path& client_dir() const { return client_dir_; }
    const fs::path& client_log() const { return client_log_; }

private:
    static void append(const fs::path& p, const std::string& line) { write_text(p, read_text(p) + line); }
    static void keygen(const fs::path& key) {
        auto out = velloro::platform::Command("ssh-keygen").args({"-q", "-t", "ed25519", "-N", "", "-f", key.string()}).output();
        if (!out || !out->status.success()) throw std::runtime_error("ssh-keygen failed");
    }
    static bool process_gone(velloro::platform::Child& c) {
        auto s = c.try_wait();
        return !s || s->has_value();
    }
    std::optional<velloro::platform::Child> child_;
    int port_ = 0;
    fs::path identity_, client_dir_, client_log_;
};

class RemoteAccount {
public:
    static constexpr std::uint32_t uid = 61234;
    static constexpr std::string_view user = "velloro-remote";

    RemoteAccount(Transport transport, fs::path login_shell, const std::vector<std::string>& registry_options = {})
        : transport_(transport), shell_(std::move(login_shell)), registry_(registry_options) {
        if (transport_ == Transport::Sshd) {
            // An early return leaves the home unmade and sshd_ null, so skip_reason() has to be
            // checked before request() or provision(). Otherwise the temporary folder is opened
            // up, since the account's user must pass through it to reach the home.
            skip_ = sshd_unavailable();
            if (!skip_.empty()) return;
            ::chmod(dir_.path().c_str(), 0755);
        }
        fs::create_directories(home() / "tools");
        fs::create_symlink(remote_node, home() / "tools/node");
        fs::create_symlink(STANDIN_CODEX, home() / "tools/codex");
        // $HOME stays unexpanded for the login shell to fill in. Bourne-style shells read
        // .profile, zsh reads .zprofile, and csh and tcsh read .login, which needs the setenv
        // form.
        const std::string path_line = "PATH=\"$HOME/tools:$HOME/npm-global/bin:$PATH\"; export PATH\n";
        write_text(home() / ".profile", path_line);
        write_text(home() / ".zprofile", path_line);
        write_text(home() / ".login", "setenv PATH \"${HOME}/tools:${HOME}/npm-global/bin:${PATH}\"\n");
        write_text(home() / ".npmrc", fmt::format("registry={}\nprefix={}\ncache={}\nupdate-notifier=false\nfund=false\n"
                                                  "audit=false\n",
                                                  registry_.url(), (home() / "npm-global").string(),
                                                  (home() / ".npm").string()));
        write_text(launcher_config_, "");
        write_text(launcher_log_, "");
        if (transport_ == Transport::Standin) {
            set_session_path("/usr/local/bin:/usr/bin:/bin:/usr/games");
            return;
        }
        sshd_ = std::make_unique<Sshd>(dir_.path(), std::string(user), uid, home(), shell_,
                                       std::vector<std::string>{"STANDIN_VELLORO_CONFIG=" + launcher_config_.string(),
                                                                "STANDIN_VELLORO_LOG=" + launcher_log_.string()});
        // Comes after Sshd is built because that adds .ssh to the home. lchown changes the links
        // themselves, so the programs behind tools/node and tools/codex keep their owner.
        for (const auto& e : fs::recursive_directory_iterator(home()))
            ::lchown(e.path().c_str(), uid, uid);
        ::lchown(home().c_str(), uid, uid);
        ::chown(launcher_log_.c_str(), uid, uid);
        if (!sshd_->running()) skip_ = "sshd did not start: " + read_text(dir_.path() / "sshd.log");
    }

    const std::string& skip_reason() const { return skip_; }
    Transport transport() const { return transport_; }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path manifest() const { return home() / ".velloro/remote/manifest.json"; }
    fs::path global_root() const { return home() / "npm-global/lib/node_modules"; }
    fs::path setup_lock() const { return home() / ".velloro/ssh-setup.lock"; }
    const fs::path& launcher_config() const { return launcher_config_; }
    const fs::path& ssh_config() const { return ssh_config_; }
    fs::path ssh_log() const { return dir_.path() / "ssh.log"; }
    std::vector<std::vector<std::string>> launcher_calls() const { return logged_calls(launcher_log_); }
    void forget_launcher_calls() const { write_text(launcher_log_, ""); }
    // The velloro subcommands the remote side ran, without "velloro".
    std::vector<std::string> remote_verbs() const {
        std::vector<std::string> verbs;
        for (const auto& call : launcher_calls()) {
            std::string words;
            // Starts at 1 to leave the program name out: {"velloro", "remote", "stop"} gives
            // "remote stop".
            for (std::size_t i = 1; i < call.size(); ++i) words += (i > 1 ? " " : "") + call[i];
            verbs.push_back(words);
        }
        return verbs;
    }
    const Sshd* sshd() const { return sshd_.get(); }

    nlohmann::json request(const std::string& action, nlohmann::json extra = nlohmann::json::object()) const {
        nlohmann::json r = {{"action", action}};
        if (transport_ == Transport::Standin) {
            r["hostname"] = "tester@remote.example";
        } else {
            r["hostname"] = std::string(user) + "@127.0.0.1";
            r["port"] = sshd_->port();
            r["identity"] = sshd_->identity().string();
        }
        // extra goes in last and wins: {"port", 0} replaces the port set above.
        r.update(extra);
        return r;
    }

    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

    // A program of the account's own first on its PATH (nothing: none of that name there).
    void set_tool(const std::string& name, const std::optional<fs::path>& target) const {
        // Ignoring the error lets a name that is not there pass. The removal must come first
        // because create_symlink fails on an existing name.
        std::error_code ec;
        fs::remove(home() / "tools" / name, ec);
        if (target) fs::create_symlink(*target, home() / "tools" / name);
    }
    // The PATH the ssh stand-in's session starts with.
    void set_session_path(const std::string& path) const {
        write_text(ssh_config_, fmt::format("home={}\nshell={}\npath={}\n", home().string(), shell_.string(), path));
    }

    // velloro-updater ssh with the request on standard input; `env` changes its environment (a
    // variable without a value is removed).
    UpdaterRun provision(const nlohmann::json& request, const Env& env = {}) {
        // The atomic counter gives every call a request file of its own, even when calls run in
        // parallel.
        const fs::path in = dir_.path() / fmt::format("request-{}.json", next_request_++);
        write_text(in, request.dump());
        velloro::platform::UniqueFd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
        velloro::platform::Command c(UPDATER_PROGRAM);
        c.arg("ssh").pass_fd(fd.get(), 0);
        const std::string client = transport_ == Transport::Standin ? STANDIN_SSH_DIR : sshd_->client_dir().string();
        c.env("PATH", client + ":" + std::getenv("PATH"));
        c.env("STANDIN_SSH_CONFIG", ssh_config_.string()).env("STANDIN_SSH_LOG", ssh_log().string());
        c.env("STANDIN_VELLORO_CONFIG", launcher_config_.string()).env("STANDIN_VELLORO_LOG", launcher_log_.string());
        // Applied last, so a test can override or remove the variables set above, PATH included.
        for (const auto& [name, value] : env) {
            if (value)
                c.env(name, *value);
            else
                c.env_remove(name);
        }
        auto out = c.output();
        if (!out) return {-1, "", out.error().display()};
        return {out->status.code().value_or(-1), out->stdout_bytes, out->stderr_bytes};
    }

    // The state a successful run answered, or its error line.
    std::string outcome(const nlohmann::json& request, const Env& env = {}) {
        // The text is returned whole, newline included, to be compared with installed,
        // not_installed or failure() below; a failing run's standard output is dropped.
        const UpdaterRun run = provision(request, env);
        if (run.exit == 0) return run.out;
        return run.err;
    }

private:
    Transport transport_;
    fs::path shell_;
    // dir_ comes before the paths built from it because members are initialised in this order.
    // They are destroyed in reverse, so sshd_ stops before its folder is removed.
    TempDir dir_{"velloro-remote"};
    Registry registry_;
    fs::path launcher_config_ = dir_.path() / "launcher.conf";
    fs::path launcher_log_ = dir_.path() / "launcher.log";
    fs::path ssh_config_ = dir_.path() / "ssh.conf";
    std::unique_ptr<Sshd> sshd_;
    std::string skip_;
    std::atomic<int> next_request_{0};
};

// Sets a folder's modification time `minutes` ago.
inline void age(const fs::path& dir, int minutes) {
    // Access and modification time are both set, cut to whole seconds. ASSERT_EQ needs a function
    // that returns void, and a failure leaves this function but not the calling test.
    const auto when = std::chrono::system_clock::now() - std::chrono::minutes(minutes);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

inline const std::string installed = "{\"state\":\"installed\"}\n";
inline const std::string not_installed = "{\"state\":\"not-installed\"}\n";
inline std::string failure(std::string_view message) { return fmt::format("velloro updater: {}\n", message); }

}  // namespace updatertest
