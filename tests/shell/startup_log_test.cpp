// A page of the live Web UI reports start-up diagnostics; the real program logs them redacted.
#include <gtest/gtest.h>
#include <csignal>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;

namespace {

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

}  // namespace

TEST(ShellStartupLog, DiagnosticsOfTheWebPageAreLoggedRedacted) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    const auto data = dir.path() / "data";
    const nlohmann::json calls = nlohmann::json::array({
        nlohmann::json::array({"startup_diagnostic_report",
                               {{"diagnostic",
                                 {{"kind", "error"},
                                  {"page", "https://user:secret@Example.com:8443/app/../ui?token=abc#frag"},
                                  {"source", "velloro-app://localhost/loading.js"},
                                  {"message", "failed (https://h.test/x.js?v=2) in app.js?v=3"},
                                  {"stack", "at a\n\tat b"},
                                  {"line", 12}}}}}),
        nlohmann::json::array({"startup_diagnostic_report",
                               {{"diagnostic",
                                 {{"kind", "unhandled-rejection"},
                                  {"page", ""},
                                  {"source", ""},
                                  {"message", "Authorization: Bear er abc"},
                                  {"stack", ""}}}}}),
    });
    const std::string route = "/?test=commands&calls=" + percent_encode(calls.dump());
    auto child = command({"--data-dir", data.string(), "--route", route},
                         {{"HOME", dir.path().string()}, {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER}})
                     .stdout_mode(velloro::platform::Stdio::Null)
                     .stderr_mode(velloro::platform::Stdio::Piped)
                     .spawn();
    ASSERT_TRUE(child);
    struct Stop {  // no process outlives the test, the Web service stand-in included
        velloro::platform::Child& child;
        std::filesystem::path data;
        ~Stop() {
            auto status = child.try_wait();
            if (status && !*status) {
                (void)child.kill();
                (void)child.wait();
            }
            (void)velloro::platform::Command(VELLORO_STANDIN_LAUNCHER).arg("stop").env("VELLORO_DATA_DIR", data.string()).output();
        }
    } stop{*child, data};
    const auto log = data / "logs" / ("desktop-shell-" + std::to_string(child->id()) + ".log");
    auto lines = [&] {
        const auto text = read_text(log);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    const bool logged = wait_until([&] { return lines() >= 2; }, 60s);

    ::kill(child->id(), SIGTERM);
    auto status = child->wait_for(15s);
    if (!status || !*status) {
        (void)child->kill();
        (void)child->wait();
    }
    // Every record is echoed on standard error too.
    std::string errors;
    for (;;) {
        pollfd p{child->stderr_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        char buffer[4096];
        auto got = velloro::platform::fd_io::read_some(child->stderr_pipe().get(), buffer, sizeof buffer);
        if (!got || *got == 0) break;
        errors.append(buffer, *got);
    }
    ASSERT_TRUE(logged) << read_text(log);
    {
        std::istringstream logged_lines(read_text(log));
        for (std::string line; std::getline(logged_lines, line);)
            EXPECT_NE(errors.find(line + "\n"), std::string::npos) << errors;
    }

    const auto text = read_text(log);
    std::vector<nlohmann::json> records;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 2u) << text;
    // Keys in byte order, compact, one line each.
    EXPECT_EQ(text.substr(0, text.find('\n')).find(R"({"column":null,"kind":"error","line":12,"message":"failed (https://h.test/x.js in app.js","page":"https://example.com:8443/ui","source":"[redacted]","stack":"at aat b","timestampMs":)"),
              0u)
        << text;
    EXPECT_EQ(records[1]["message"], "[redacted]");
    EXPECT_EQ(records[1]["kind"], "unhandled-rejection");
    EXPECT_EQ(records[1]["line"], nullptr);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("abc"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
