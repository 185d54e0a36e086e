// The real program with the stand-in launcher and Web service: the core and window commands answer the
// live Web UI, and the login URL with its token reaches only that page, never a foreign frame inside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>

#include <nlohmann/json.hpp>
#include <velloro/platform/unique_fd.hpp>

#include "program.hpp"
#include "web/dispatcher.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {


// Starts the desktop program as a child process, hands it a route whose query holds a JSON list of
// commands, and checks what the test page reports after calling them one by one. Each test calls
// start() first, which fills the temporary directory and spawns the child; only then can the port
// be read and the reports be polled over HTTP. The fixture's directory and child are shared by the
// helpers and torn down together after each test. Expected values are mostly compared as whole
// JSON objects or exact error texts, so a changed field or wording fails a test.
class CoreCommandsFlow : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so the processes are stopped while their
    // data directory still exists.
    ~CoreCommandsFlow() override {
        stop_program_and_service(child, data());
    }
    fs::path data() const { return dir.path() / "data"; }
    // Extra arguments follow --data-dir, and config becomes the launcher's configuration file. The
    // ASSERT inside returns from start() alone: after a failed spawn child stays empty and the
    // calling test goes on to its next line.
    void start(const std::vector<std::string>& extra, const std::string& config,
               const std::vector<std::pair<std::string, std::string>>& more_env = {}) {
        // TMPDIR below points the program at this directory, so it has to exist before the spawn.
        fs::create_directories(dir.path() / "tmp");
        write_text(dir.path() / "launcher.conf", config);
        std::vector<std::string> args = {"--data-dir", data().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto program = command(args, {{"HOME", dir.path().string()},
                                      {"TMPDIR", (dir.path() / "tmp").string()},
                                      {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
                                      {"STANDIN_VELLORO_CONFIG", (dir.path() / "launcher.conf").string()},
                                      {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()}});
        program.stdout_mode(velloro::platform::Stdio::Null);
        for (const auto& [name, value] : more_env) program.env(name, value);
        auto c = program.spawn();
        ASSERT_TRUE(c);
        child.emplace(std::move(*c));
    }
    // The port of the Web service that the program started.
    int web_port() {
        // The qualified name is needed because this member hides the free function. EXPECT is used
        // since gtest's ASSERT macros can't stand in a function that returns a value.
        const int port = shell_program::web_port(data());
        EXPECT_NE(port, 0);
        return port;
    }
    // The test page's answers, once it has reported that its calls are done.
    std::vector<json> answers_when_done(int port, std::chrono::seconds limit) {
        bool done = false;
        // On a timeout done stays false and the test is marked failed, but the answers collected
        // so far are still returned; callers check their number before indexing.
        auto answers = shell_program::answers_when_done(port, limit, &done);
        EXPECT_TRUE(done);
        return answers;
    }
    // Declared before child, so it is destroyed after it.
    TempDir dir;
    std::optional<velloro::platform::Child> child;
};

}  // namespace

// The same five calls are reported from three places: the top page under an empty label, and two
// frames labelled localhost and other.
TEST_F(CoreCommandsFlow, AnswersTheWebUiAndKeepsTheTokenFromForeignFrames) {
    // json::array is spelled out because a bare list of pairs that start with a string would
    // become a JSON object. Each entry stays a two-element array such as ["get_state", {}], and
    // the last one becomes ["choose_surface", {"surface": {"native-shell": null}}].
    const json calls = json::array({
        {"get_state", json::object()},
        {"ensure_web_access", json::object()},
        {"codex_desktop_installed", json::object()},
        {"window_chrome_state", json::object()},
        // The one-member object form of the surface, as the command's reader takes it.
        {"choose_surface", {{"surface", {{"native-shell", nullptr}}}}},
    });
    start({"--route", "/?test=commands&frames=localhost,other&calls=" + calls.dump()}, "launch.installed=1\n");

    std::string login;
    int port = 0;
    ASSERT_TRUE(wait_until([&] {
        // Until the ready file is there and complete, parse, at() or stoi throws; each exception
        // just means another try, up to 30 seconds.
        try {
            login = json::parse(read_text(data() / "web-service-ready.json")).at("loginUrl");
            // The text after the last colon starts with the port, and stoi stops at the first
            // character that is no digit: ":4100/?token=abc" gives 4100.
            port = std::stoi(login.substr(login.rfind(':') + 1));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }, 30s));
    // Drops the query and the slash before it, so a login URL ending in ":4100/?token=abc" leaves
    // a web URL ending in ":4100".
    const std::string web_url = login.substr(0, login.find("/?"));

    json reports;
    // Reads reports by reference and so sees the latest poll. A report without a label counts as
    // one from the top page, because value() falls back to the empty string.
    auto done = [&](const std::string& label) {
        for (const auto& r : reports)
            if (r.value("label", "") == label && r.value("event", "") == "done") return true;
        return false;
    };
    // The page and its frames finish independently, so all three must be done before any answer is
    // looked up.
    ASSERT_TRUE(wait_until([&] {
        const auto text = http_get(port, "/api/test/reports");
        reports = text.empty() ? json::array() : json::parse(text);
        return done("") && done("localhost") && done("other");
    }, 30s)) << reports.dump(1);
    // Returns the first match, or null if there is none. Indexing that null by key yields another
    // null, so a missing report shows up as a failed comparison and not as an exception.
    auto report = [&](const std::string& label, const std::string& command) {
        for (const auto& r : reports)
            if (r.value("label", "") == label && r.value("command", "") == command) return r;
        return json();
    };

    const json state = report("", "get_state")["value"];
    // The whole object is compared, so a field too many fails as well. codexDesktopInstalled is
    // false here while the codex_desktop_installed command answers true in the same run; the two
    // are separate answers.
    EXPECT_EQ(state, json::parse(R"({"codexDesktopInstalled":false,"locale":"en","version":"0.49.1","platform":"macos",)"
                                 R"("status":"starting","webRunning":true,"webUrl":")" + web_url +
                                 R"(","webLoginUrl":")" + login + R"("})"));
    EXPECT_EQ(report("", "ensure_web_access")["value"], json({{"webUrl", web_url}, {"webLoginUrl", login}}));
    EXPECT_EQ(report("", "codex_desktop_installed")["value"], true);
    EXPECT_EQ(report("", "window_chrome_state")["value"], json({{"maximized", false}, {"fullscreen", false}}));
    EXPECT_EQ(report("", "choose_surface")["error"], "Launch surface can only be chosen on the onboarding page");

    // A frame still gets the plain web URL from the first two commands, with the login URL left
    // out; codex_desktop_installed is refused outright.
    for (const std::string frame : {"localhost", "other"}) {
        const json framed = report(frame, "get_state")["value"];
        EXPECT_EQ(framed["webUrl"], web_url) << frame;
        EXPECT_FALSE(framed.contains("webLoginUrl")) << frame << framed.dump();
        const json access = report(frame, "ensure_web_access")["value"];
        EXPECT_EQ(access, json({{"webUrl", web_url}})) << frame;
        EXPECT_EQ(report(frame, "codex_desktop_installed")["error"],
                  "Desktop shell commands are restricted to the active Velloro Web origin");
    }
    // The token never shows in what the pages reported but in the Web UI's own answers.
    std::size_t with_token = 0;
    // The 6 is the length of "token=", so the search is for the bare token and finds it in any
    // field of a report, not just inside a login URL.
    for (const auto& r : reports)
        if (r.dump().find(login.substr(login.find("token=") + 6)) != std::string::npos) {
            ++with_token;
            EXPECT_EQ(r.value("label", ""), "") << r.dump();
        }
    // The two are the top page's get_state and ensure_web_access. A count of zero would mean the
    // search had looked for the wrong text.
    EXPECT_EQ(with_token, 2u);
}

TEST_F(CoreCommandsFlow, WindowCommandsActOnTheCallersWindow) {
    // The calls run in this order, and each wait lets a toggle take effect before the state is
    // read again. As an array the list can hold window_chrome_state three times.
    const json calls = json::array({
        {"window_chrome_state", json::object()},
        {"window_toggle_maximize", json::object()},
        {"__wait", {{"ms", 1500}}},
        {"window_chrome_state", json::object()},
        {"window_toggle_maximize", json::object()},
        {"__wait", {{"ms", 1500}}},
        {"window_chrome_state", json::object()},
        {"window_start_dragging", json::object()},
        {"window_close", json::object()},
    });
    start({"--route", "/?test=commands&calls=" + calls.dump()}, "");
    const std::vector<json> answers = answers_when_done(web_port(), 40s);
    // Nine entries less the two waits, which leave no answer of their own.
    ASSERT_EQ(answers.size(), 7u);
    const json normal = {{"maximized", false}, {"fullscreen", false}};
    EXPECT_EQ(answers[0]["value"], normal);
    // The toggle answers the state it leads to: true on maximizing, false at index 3 on restoring.
    EXPECT_EQ(answers[1]["value"], true);
    EXPECT_EQ(answers[2]["value"], json({{"maximized", true}, {"fullscreen", false}}));
    EXPECT_EQ(answers[3]["value"], false);
    EXPECT_EQ(answers[4]["value"], normal);
    // No pointer press inside the window: nothing to drag from.
    EXPECT_FALSE(answers[5]["ok"].get<bool>());
    EXPECT_FALSE(answers[5]["error"].get<std::string>().empty());
    // Closing window main hides it; the program keeps running.
    EXPECT_TRUE(answers[6]["ok"].get<bool>()) << answers[6].dump();
    // Gives the program time to exit, had the close ended it, before its status is asked for.
    std::this_thread::sleep_for(500ms);
    // try_wait does not block; an empty inner optional means the child has not ended.
    EXPECT_FALSE(child->try_wait().value_or(std::nullopt).has_value());
}

TEST_F(CoreCommandsFlow, ArgumentsNestedTooDeeplyAreRefusedAndTheProgramLivesOn) {
    // 200,000 arrays deep, sent by the page as text: the argument check must neither recurse through it
    // nor show it whole.
    const json calls = json::array({
        {"__nested", {{"command", "window_zoom_set"}, {"key", "percent"}, {"depth", 200000}}},
        {"__nested", {{"command", "window_zoom_set"}, {"key", "percent"}, {"depth", 50}}},
        {"window_chrome_state", json::object()},
    });
    // The route carries only the depth, and the page builds the nested text itself, since 200,000
    // brackets would not fit into a route.
    start({"--route", "/?test=commands&calls=" + calls.dump()}, "");
    const std::vector<json> answers = answers_when_done(web_port(), 40s);
    ASSERT_EQ(answers.size(), 3u);
    // The deep call is refused as a whole, so its error names no argument. The call 50 deep gets
    // as far as the type check, whose error names `percent`.
    EXPECT_EQ(answers[0]["error"], "invalid args for command `window_zoom_set`: the arguments are nested too deeply");
    // Fifty nested arrays are 100 characters of text; the message shows the first 64, which are 50
    // opening and 14 closing brackets, and then the dots.
    EXPECT_EQ(answers[1]["error"], "invalid args `percent` for command `window_zoom_set`: invalid type: " +
                                       std::string(50, '[') + std::string(14, ']') + "..., expected u16");
    EXPECT_TRUE(answers[2]["ok"].get<bool>()) << answers[2].dump();
    EXPECT_FALSE(child->try_wait().value_or(std::nullopt).has_value());
}

// Every row of the joined command table answers the live Web UI: with its body's value or error, or, while
// its body is still to come, that it is not available yet; never with the framework's error for an
// unknown command or for a command that ended without an answer.
TEST_F(CoreCommandsFlow, EveryCommandOfTheTableAnswers) {
    namespace table = velloro::shell::web::command_table;
    // Gives a parameter a value of its JSON type. There is no default case, so a compiler that
    // warns about unhandled enumerators points here when a kind is added; the null after the
    // switch is for values outside the enumerators.
    auto value_for = [](table::Arg type) -> json {
        switch (type) {
        case table::Arg::String: return "x";
        case table::Arg::Bool: return false;
        case table::Arg::U16: return 100;
        case table::Arg::I8:
        case table::Arg::U64:
        case table::Arg::F64: return 0;
        case table::Arg::Object:
        case table::Arg::Checked: return json::object();
        case table::Arg::Surface: return "native-shell";
        }
        return nullptr;
    };
    // Holds pointers so that sorting leaves the table itself alone. They are used long after the
    // loop, so routes() must refer to storage that lasts.
    std::vector<const table::Route*> rows;
    for (const auto& route : velloro::shell::web::dispatcher::routes()) rows.push_back(&route);
    // Minimizing and closing go last: they take the window away from the page that still calls.
    auto last = [](const table::Route* r) { return r->name == "window_close" ? 2 : r->name == "window_minimize"; };
    // The key is 0 for ordinary commands, 1 for window_minimize and 2 for window_close. The stable
    // sort keeps the table's order among the zeros.
    std::ranges::stable_sort(rows, {}, last);
    json calls = json::array();
    for (const auto* route : rows) {
        json args = json::object();
        // Optional parameters are left out, so each command is called with the least it requires.
        for (std::size_t i = 0; i < route->param_count; ++i)
            if (!route->params[i].optional) args[std::string(route->params[i].key)] = value_for(route->params[i].type);
        calls.push_back({std::string(route->name), args});
    }
    const std::string page = "/?test=commands&calls=" + calls.dump();
    // Checked before the start, so that a table grown too long fails here with its reason and not
    // later in a timeout.
    ASSERT_LE(page.size(), 2048u) << "the calls no longer fit one host route: split them over two runs";
    // The browser opener succeeds without opening a browser.
    install_system_browser("/bin/true", dir.path() / ".config", dir.path() / ".local/share");
    start({"--route", page}, "", {{"BROWSER", "true"}});

    const std::vector<json> answers = answers_when_done(web_port(), 60s);
    // Answers are matched to rows by position below, which needs exactly one for each row.
    ASSERT_EQ(answers.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string name(rows[i]->name);
        const json& answer = answers[i];
        EXPECT_EQ(answer.value("command", ""), name);
        const std::string error = answer.value("error", "");
        if (!rows[i]->body) {
            EXPECT_EQ(error, name + " is not available yet");
            continue;
        }
        // Other errors are accepted, because a command may well refuse the placeholder arguments;
        // what counts is that its body was reached and answered.
        EXPECT_NE(error, "command " + name + " not found");
        EXPECT_NE(error, "the command ended without an answer") << name;
    }
}

// The installed font families, from a font configuration of the test's own: the Web UI gets the exact
// list, a foreign frame inside it only the guard's refusal.
TEST_F(CoreCommandsFlow, ListSystemFontsAnswersTheWebUiOnly) {
    const auto fonts = dir.path() / "fonts";
    fs::create_directories(fonts);
    fs::copy_file("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", fonts / "font.ttf");
    // Only the test's own folder is listed, so fonts installed on the machine don't show. The scan
    // rule replaces the one font's family with four strings, and the cache stays in the temporary
    // directory.
    write_text(dir.path() / "fonts.conf", "<?xml version=\"1.0\"?><fontconfig><dir>" + fonts.string() +
                                              "</dir><cachedir>" + (dir.path() / "fc-cache").string() +
                                              "</cachedir><match target=\"scan\"><edit name=\"family\" "
                                              "mode=\"assign_replace\"><string>Zeta, beta</string><string>Beta</string>"
                                              "<string>.Hidden</string><string>宋体</string></edit></match></fontconfig>");
    const json calls = json::array({{"list_system_fonts", json::object()}});
    start({"--route", "/?test=commands&frames=other&calls=" + calls.dump()}, "",
          {{"FONTCONFIG_FILE", (dir.path() / "fonts.conf").string()}});
    const int port = web_port();
    json reports;
    ASSERT_TRUE(wait_until([&] {
        const auto text = http_get(port, "/api/test/reports");
        reports = text.empty() ? json::array() : json::parse(text);
        // One done report from the page and one from its frame.
        return std::ranges::count_if(reports, [](const json& r) { return r.value("event", "") == "done"; }) == 2;
    }, 30s)) << reports.dump(1);
    std::size_t answered = 0;
    for (const auto& r : reports) {
        if (r.value("command", "") != "list_system_fonts") continue;
        ++answered;
        // "Zeta, beta" is split at the comma, "Beta" is dropped as a repeat of "beta" in another
        // case, and ".Hidden" is left out. The order ignores case: by bytes, "Zeta" would come
        // before "beta".
        if (r.value("label", "") == "") EXPECT_EQ(r["value"], json({"beta", "Zeta", "宋体"})) << r.dump();
        else EXPECT_EQ(r["error"], "Desktop shell commands are restricted to the active Velloro Web origin") << r.dump();
    }
    // Without this count the loop would also pass if no report had matched.
    EXPECT_EQ(answered, 2u);
}
