// Deep links against the real program and the Web service stand-in: a link that starts the program
// arrives before setup and opens the new-session route in the Web UI once it is live; a later start
// hands its link over and exits 0.
#include <gtest/gtest.h>

#include <csignal>

#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Paths made of [A-Za-z0-9._-/] only need their slashes encoded.
std::string encoded(const fs::path& p) {
    std::string out;
    for (char c : p.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

}  // namespace

TEST(DeepLinks, OpenTheNewSessionRouteInTheWebUiBeforeAndAfterSetup) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    fs::create_directories(dir.path() / "tmp");
    const fs::path web_log = dir.path() / "web.log";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", dir.path().string()},
        {"TMPDIR", (dir.path() / "tmp").string()},
        {"VELLORO_DATA_DIR", data.string()},
        {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
        {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()},
        {"STANDIN_WEB_LOG", web_log.string()},
    };
    auto opened = [&](const fs::path& folder, std::string_view prompt) {
        return read_text(web_log).find("\"url\":\"/?newSessionPath=" + encoded(folder) + "&newSessionPrompt=" +
                                       std::string(prompt) + "&token=[redacted]\"") != std::string::npos;
    };

    auto shell = command({"velloro://new?path=" + first.string() + "&prompt=first&theme=dark"}, env)
                     .stdout_mode(velloro::platform::Stdio::Null)
                     .spawn();
    ASSERT_TRUE(shell);
    const bool first_opened = wait_until([&] { return opened(first, "first"); }, 45s);
    std::optional<velloro::platform::Command::Output> later;
    if (first_opened)
        if (auto out = command({"velloro://new/?agent=codex&path=" + second.string() + "&prompt=second"}, env).output())
            later = std::move(*out);
    // The running instance applies the later link to its live Web UI.
    const bool second_opened = later && wait_until([&] {
        return read_text(web_log).find("\"url\":\"/?newSessionPath=" + encoded(second) +
                                       "&newSessionHarness=codex&newSessionPrompt=second&token=[redacted]\"") !=
               std::string::npos;
    }, 30s);

    ::kill(shell->id(), SIGTERM);
    if (auto status = shell->wait_for(15s); !status || !*status) {
        (void)shell->kill();
        (void)shell->wait();
    }
    velloro::platform::Command stop(VELLORO_STANDIN_LAUNCHER);
    stop.arg("stop").env("VELLORO_DATA_DIR", data.string()).stdout_mode(velloro::platform::Stdio::Null);
    (void)stop.output();

    EXPECT_TRUE(first_opened) << read_text(web_log);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->status.success()) << later->status.display();
    EXPECT_EQ(later->stderr_bytes, "");
    EXPECT_TRUE(second_opened) << read_text(web_log);
}
