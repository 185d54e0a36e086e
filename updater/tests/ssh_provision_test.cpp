#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ssh/provision.hpp"
#include "ssh/scripts.hpp"
#include "ssh/ssh_request.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace ssh = velloro::updater::ssh;
using velloro::platform::Command;

namespace {

// The ssh stand-in first on PATH, logging to and configured from files of the test's own.
struct SshStandin {
    // The other members derive their paths from this one, so it has to stay first. It is destroyed
    // last, once the environment has been restored.
    TempDir dir{"velloro-ssh"};
    fs::path log = dir.path() / "ssh.log";
    fs::path config = dir.path() / "ssh.conf";
    fs::path home = dir.path() / "home";
    ScopedEnv path_env{"PATH", std::string(STANDIN_SSH_DIR) + ":" + std::getenv("PATH")};
    ScopedEnv log_env{"STANDIN_SSH_LOG", log.string()};
    ScopedEnv config_env{"STANDIN_SSH_CONFIG", config.string()};

    // The home directory is written with the settings, so a test that later replaces the file has
    // to repeat the home line.
    explicit SshStandin(const std::string& settings = "") {
        fs::create_directories(home);
        write_text(config, fmt::format("home={}\n{}", home.string(), settings));
    }
    std::vector<std::vector<std::string>> calls() const { return logged_calls(log); }
};

// An exit of -1 means that the program did not start or that it ended without an exit code, as
// after a signal.
struct ProgramRun {
    int exit = -1;
    std::string out, err;
};

// velloro-updater with `args` and `input` on its standard input.
ProgramRun run_updater(const std::vector<std::string>& args, const std::string& input, const fs::path& dir) {
    const fs::path in = dir / "stdin";
    write_text(in, input);
    // Input comes from a file, not a pipe, so a program that stops reading early cannot block or
    // fail a writer here. The descriptor is close-on-exec, and the child gets it as its standard
    // input.
    velloro::platform::UniqueFd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    Command c(UPDATER_PROGRAM);
    c.args(args).pass_fd(fd.get(), 0);
    auto out = c.output();
    if (!out) return {};
    return {out->status.code().value_or(-1), out->stdout_bytes, out->stderr_bytes};
}

// The extra text is pasted straight after the action's value, so it has to begin with a comma, as
// in ,"port":0.
std::string request(const std::string& action, const std::string& extra = "") {
    return fmt::format(R"({{"hostname":"tester@remote.example","action":"{}"{}}})", action, extra);
}

}  // namespace

TEST(SshRequest, DestinationsThatCouldPassOptionsAreRefused) {
    const struct {
        std::string json;
        bool valid;
    } cases[] = {
        {R"({"hostname":"tester@remote.example","action":"inspect"})", true},
        {R"({"hostname":"build-host","port":2222,"action":"inspect"})", true},
        {R"({"hostname":"h","port":null,"identity":null,"version":null,"action":"inspect"})", true},
        {R"({"hostname":"","action":"inspect"})", false},
        {R"({"hostname":"-oProxyCommand=touch /tmp/x","action":"inspect"})", false},
        {R"({"hostname":"host -oProxyCommand=x","action":"inspect"})", false},
        {R"({"hostname":"host\n","action":"inspect"})", false},
        {R"({"hostname":"host\tname","action":"inspect"})", false},
        {R"({"hostname":"host\u00a0name","action":"inspect"})", false},
        {R"({"hostname":"host\u3000","action":"inspect"})", false},
        {R"({"hostname":"h","port":0,"action":"inspect"})", false},
    };
    for (const auto& c : cases) {
        auto r = ssh::parse_request(c.json);
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        auto d = ssh::check_destination(*r);
        EXPECT_EQ(bool(d), c.valid) << c.json;
        if (!d) {
            EXPECT_EQ(d.error(), "Invalid SSH address or port");
        }
    }
    // These fail in the parser itself. 65536 is one more than a u16 can hold, and null, which port
    // and identity accept as absent, is an error for the boolean.
    const struct {
        std::string json, error;
    } malformed[] = {
        {R"({"hostname":"h","port":65536,"action":"inspect"})", "invalid value: integer `65536`, expected u16"},
        {R"({"hostname":"h","action":"inspect","user":"x"})", "unknown field `user`"},
        {R"({"hostname":"h","action":"inspect","uninstallPackage":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"inspect"})", "missing field `hostname`"},
    };
    for (const auto& c : malformed) {
        auto r = ssh::parse_request(c.json);
        ASSERT_FALSE(r) << c.json;
        // Only the beginning is compared, so any position the parser adds after it does not
        // matter.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
}

TEST(SshRequest, ReleaseVersions) {
    // An empty error marks a version that must come back unchanged, so "01.2.3" keeps its leading
    // zero.
    const struct {
        std::optional<std::string> version;
        std::string error;
    } cases[] = {
        {"1.2.3", ""},        {"01.2.3", ""},        {"0.49.1", ""},
        {std::nullopt, "A release version is required"},
        {"1.2", "Install requires a published stable version"},
        {"1.2.3.4", "Install requires a published stable version"},
        {"1..3", "Install requires a published stable version"},
        {"1.2.3-beta.1", "Install requires a published stable version"},
        {"1.2.3+build", "Install requires a published stable version"},
        {"1.2.x", "Install requires a published stable version"},
        {"1.2.3;touch x", "Install requires a published stable version"},
    };
    for (const auto& c : cases) {
        ssh::Request r;
        r.version = c.version;
        auto v = ssh::release_version(r);
        if (c.error.empty())
            EXPECT_EQ(v.value_or("?"), *c.version);
        else
            EXPECT_EQ(v.error(), c.error) << c.version.value_or("null");
    }
    // "inspect", "repair", "restart" and "uninstall" ignore the version; the others need one.
    for (std::string action : {"inspect", "repair", "restart", "uninstall"}) {
        ssh::Request r;
        r.action = action;
        r.version = "not a version";
        EXPECT_TRUE(ssh::script_for(r)) << action;
    }
    ssh::Request r;
    r.action = "update";
    EXPECT_EQ(ssh::script_for(r).error(), "A release version is required");
    // Action names are case-sensitive. The request still has no version, so this error also shows
    // that an unknown action is reported ahead of a missing version.
    r.action = "Inspect";
    EXPECT_EQ(ssh::script_for(r).error(), "Unknown SSH action");
}

TEST(SshAnswer, StateAndRestartErrorFromTheOutput) {
    // The state line must be the last thing in the output apart from whitespace. A login banner
    // before it is accepted, while "logout" after it is an error, which the table marks with an
    // empty state.
    const struct {
        std::string output, state;
    } states[] = {
        {"\n__VELLORO_SSH_STATE__=installed\n", "installed"},
        {"login banner\n\n__VELLORO_SSH_STATE__=not-installed\r\n\n  ", "not-installed"},
        {"__VELLORO_SSH_STATE__=installed", "installed"},
        {"\n__VELLORO_SSH_STATE__=installed\nlogout\n", ""},
        {"\n__VELLORO_SSH_STATE__=Installed\n", ""},
        {"__VELLORO_SSH_STATE__=installed x", ""},
        {"", ""},
    };
    for (const auto& c : states) {
        auto s = ssh::response_state(c.output);
        if (c.state.empty())
            EXPECT_EQ(s.error(), "Unexpected SSH inspection response") << c.output;
        else
            EXPECT_EQ(s.value_or("?"), c.state) << c.output;
    }
    const std::string long_detail(2000, 'd');
    const std::string fallback = "Remote service restart failed; check the remote CLI and retry";
    // The last marker wins even when its text is blank: "detail" followed by a blank marker gives
    // the fallback, not the older detail. The text ends at its line, is trimmed, loses control
    // characters, including the two-byte U+0085, and is cut to 1024 characters.
    const struct {
        std::string output, message;
    } restarts[] = {
        {"\n__VELLORO_SSH_RESTART_ERROR__=launcher said no\n", "Remote service restart failed: launcher said no"},
        {"__VELLORO_SSH_RESTART_ERROR__=old\n__VELLORO_SSH_RESTART_ERROR__=  new \t\r\nafter\n",
         "Remote service restart failed: new"},
        {"__VELLORO_SSH_RESTART_ERROR__=a\x01" "b\x7f" "c\xc2\x85" "d\n", "Remote service restart failed: abcd"},
        {"__VELLORO_SSH_RESTART_ERROR__=" + long_detail + "\n", "Remote service restart failed: " + long_detail.substr(0, 1024)},
        {"__VELLORO_SSH_RESTART_ERROR__=detail\n__VELLORO_SSH_RESTART_ERROR__=   \n", fallback},
        {"no marker\n", fallback},
        {"", fallback},
    };
    for (const auto& c : restarts) EXPECT_EQ(ssh::restart_failure_message(c.output), c.message) << c.output.substr(0, 60);
}

TEST(SshProvision, TheSshCommandLine) {
    SshStandin s("exit=0\n");
    auto provision = [](const std::string& json) { return ssh::provision(json); };
    EXPECT_EQ(provision(R"({"hostname":"tester@h","port":2222,"identity":"/keys/id","action":"inspect"})").error(),
              "Unexpected SSH inspection response");
    EXPECT_EQ(provision(R"({"hostname":"h","port":null,"action":"restart"})").error(), "Unexpected SSH inspection response");
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 2u);
    // BatchMode keeps ssh from prompting, which nobody could answer here, and strict checking
    // refuses a host whose key is not already known.
    const std::vector<std::string> options = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                              "StrictHostKeyChecking=yes"};
    std::vector<std::string> first = options;
    // The port and identity options appear only when the request has them, as the second call
    // shows. The "--" ends ssh's options, so the host after it cannot be read as one.
    first.insert(first.end(), {"-p", "2222", "-i", "/keys/id", "--", "tester@h",
                               "exec /bin/sh -c " + ssh::shell_quote(ssh::inspection_script())});
    EXPECT_EQ(calls[0], first);
    std::vector<std::string> second = options;
    second.insert(second.end(), {"--", "h", ssh::remote_command_line(ssh::restart_script(), true)});
    EXPECT_EQ(calls[1], second);
    // The script reaches the login shell in one line.
    EXPECT_EQ(calls[1].back().find('\n'), std::string::npos);
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an
    // escaped quote and opens again.
    EXPECT_EQ(ssh::shell_quote("it's"), R"('it'\''s')");

    // Refused requests never start ssh.
    fs::remove(s.log);
    for (const std::string json : {R"({"hostname":"-F/tmp/config","action":"inspect"})",
                                   R"({"hostname":"h","port":0,"action":"inspect"})",
                                   R"({"hostname":"h","action":"install","version":"1.2"})",
                                   R"({"hostname":"h","action":"provision"})"})
        EXPECT_FALSE(provision(json)) << json;
    // The log was removed before the loop, so its absence proves that each of the four requests
    // was refused before ssh ran.
    EXPECT_FALSE(fs::exists(s.log));
}

TEST(SshProvision, RemoteExitStatuses) {
    const std::string ssh_failed = "SSH failed. Check the address, key authentication and trusted host key";
    // Codes 43 to 63 have messages of their own whatever the action. 64 has a meaning only for a
    // restart, and the rest fall back to the general SSH failure, including 255, which ssh itself
    // returns for a connection error.
    const struct {
        int code;
        std::string action, message;
    } cases[] = {
        {43, "install", "Remote service is already installed. Connect and use its update button"},
        {49, "repair", "Another remote installation is in progress. Wait and check again"},
        {55, "inspect", "Remote Node.js is unsupported. Select Node.js 22.19 or later, except 23.x"},
        {63, "update", "Checking or downloading the release from npm timed out; retry later"},
        {64, "install", ssh_failed},
        {64, "restart", "Remote service restart failed; check the remote CLI and retry"},
        {42, "install", ssh_failed},
        {1, "uninstall", ssh_failed},
        {255, "inspect", ssh_failed},
    };
    for (const auto& c : cases) {
        SshStandin s(fmt::format("exit={}\n", c.code));
        // Each request carries a version because install and update are refused without one; the
        // other actions ignore it.
        EXPECT_EQ(ssh::provision(request(c.action, R"(,"version":"0.49.1")")).error(), c.message) << c.code;
    }
    // Both ends of the range are included, and the two checks after the loop pin its borders: 42
    // and 64 have no message.
    for (int code = 43; code <= 63; ++code) EXPECT_TRUE(ssh::exit_code_message(code)) << code;
    EXPECT_FALSE(ssh::exit_code_message(42));
    EXPECT_FALSE(ssh::exit_code_message(64));

    SshStandin none;
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(ssh::provision(request("inspect")).error(), "No such file or directory (os error 2)");
}

TEST(SshProvision, InspectionOfTheRemoteHome) {
    SshStandin s;
    EXPECT_EQ(ssh::provision(request("inspect")).value_or("?"), "not-installed");
    fs::create_directories(s.home / ".velloro/remote");
    write_text(s.home / ".velloro/remote/manifest.json", "{}");
    EXPECT_EQ(ssh::provision(request("inspect")).value_or("?"), "installed");

    // A login shell that prints after the script's last line spoils the answer.
    make_executable(s.dir.path() / "chatty-shell", "#!/bin/sh\n/bin/sh \"$@\"\necho logout\n");
    write_text(s.config, fmt::format("home={}\nshell={}\n", s.home.string(), (s.dir.path() / "chatty-shell").string()));
    EXPECT_EQ(ssh::provision(request("inspect")).error(), "Unexpected SSH inspection response");
}

TEST(SshProvision, TimeLimits) {
    SshStandin s("delay_ms=20000\n");
    // The two limits differ so that a mix-up shows: a restart stopped at the inspection's 300ms
    // would miss its lower bound of 900ms.
    const ssh::Limits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(900), std::chrono::milliseconds(50)};
    const std::string timed_out = "SSH operation timed out; check the remote computer before retrying";
    for (const std::string action : {"inspect", "restart"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(ssh::provision(request(action), limits).error(), timed_out);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, action == "inspect" ? limits.inspect : limits.change);
        // Far below the 20-second delay, so a call that waited for ssh to finish by itself would
        // fail here.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    // Within the limit the answer is read normally.
    write_text(s.config, fmt::format("home={}\ndelay_ms=200\n", s.home.string()));
    EXPECT_EQ(ssh::provision(request("inspect"), limits).value_or("?"), "not-installed");
}

TEST(SshProvision, TheProgramAnswersOneLine) {
    SshStandin s;
    auto answered = run_updater({"ssh"}, request("inspect"), s.dir.path());
    EXPECT_EQ(answered.exit, 0) << answered.err;
    EXPECT_EQ(answered.out, "{\"state\":\"not-installed\"}\n");
    EXPECT_EQ(answered.err, "");

    auto refused = run_updater({"ssh"}, request("inspect", R"(,"port":0)"), s.dir.path());
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "velloro updater: Invalid SSH address or port\n");

    // Input beyond 16 KiB is not read: the request is cut there and fails to parse.
    const std::string huge = request("inspect", ",\"identity\":\"" + std::string(20000, 'k') + "\"");
    auto cut = run_updater({"ssh"}, huge, s.dir.path());
    EXPECT_EQ(cut.exit, 1);
    EXPECT_TRUE(cut.err.starts_with("velloro updater: EOF while parsing")) << cut.err;
    EXPECT_TRUE(cut.err.ends_with("at line 1 column 16384\n")) << cut.err;

    // Of the three runs so far, just the first reached ssh. The count is taken before the next
    // run, which calls ssh again.
    EXPECT_EQ(s.calls().size(), 1u);

    // An answer that cannot be written fails the run instead of passing for a success.
    write_text(s.dir.path() / "stdin", request("inspect"));
    // Writes to /dev/full fail with "no space left". After -c, the shell takes the program as $0
    // and the input path as $1, and exec makes the exit status the updater's own.
    auto full = Command("/bin/sh")
                    .args({"-c", R"(exec "$0" ssh <"$1" >/dev/full)", UPDATER_PROGRAM, (s.dir.path() / "stdin").string()})
                    .output();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status.code(), 1);
    EXPECT_EQ(full->stderr_bytes, "velloro updater: No space left on device (os error 28)\n");
}
