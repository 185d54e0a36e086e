#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/open_url.hpp"
#include "web/web_url.hpp"

namespace open_url = velloro::shell::app::open_url;
namespace web_url = velloro::shell::web::web_url;
namespace fs = std::filesystem;

namespace {

class OpenUrl : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("open-url-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "my project");
        std::ofstream(dir_ / "file.txt") << "x";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::expected<std::string, std::string> route(std::string_view link) {
        auto url = web_url::parse(link);
        EXPECT_TRUE(url) << link;
        return open_url::link_route(*url);
    }
    std::string folder() const { return (dir_ / "my project").string(); }
    std::string folder_param() const { return web_url::form_encode(folder()); }

    fs::path dir_;
};

}  // namespace

TEST_F(OpenUrl, AcceptedLinksBecomeNewSessionRoutes) {
    const std::string p = folder_param();
    const struct {
        std::string link, route;
    } cases[] = {
        {"velloro://new?path=" + p, "/?newSessionPath=" + p},
        {"velloro://new/?path=" + p, "/?newSessionPath=" + p},
        {"velloro:/new?path=" + p, "/?newSessionPath=" + p},
        {"velloro:/new/?path=" + p, "/?newSessionPath=" + p},
        {"VELLORO://new?path=" + p, "/?newSessionPath=" + p},
        // Order of the route follows the rule, not the link; unknown names are dropped.
        {"velloro://new?prompt=hi+there&theme=dark&model=+gpt+&agent=codex&path=" + p,
         "/?newSessionPath=" + p + "&newSessionHarness=codex&newSessionModel=gpt&newSessionPrompt=hi+there"},
        {"velloro://new?path=" + p + "&harness=%20claude%09", "/?newSessionPath=" + p + "&newSessionHarness=claude"},
        // A prompt is sent unchanged: spaces only, empty, or with line breaks and tabs.
        {"velloro://new?path=" + p + "&prompt=+++", "/?newSessionPath=" + p + "&newSessionPrompt=+++"},
        {"velloro://new?path=" + p + "&prompt=", "/?newSessionPath=" + p + "&newSessionPrompt="},
        {"velloro://new?path=" + p + "&prompt=a%0Ab%0D%09c", "/?newSessionPath=" + p + "&newSessionPrompt=a%0Ab%0D%09c"},
    };
    for (const auto& c : cases) {
        auto r = route(c.link);
        ASSERT_TRUE(r) << c.link << ": " << r.error();
        EXPECT_EQ(*r, c.route) << c.link;
    }
}

TEST_F(OpenUrl, RefusesEachReason) {
    const std::string p = folder_param();
    const std::string file = web_url::form_encode((dir_ / "file.txt").string());
    const std::string missing = web_url::form_encode((dir_ / "nope").string());
    const struct {
        std::string link;
        std::string_view reason;
    } cases[] = {
        {"https://new/?path=" + p, "unsupported URL scheme"},
        {"velloroo://new?path=" + p, "unsupported URL scheme"},
        {"velloro://me@new?path=" + p, "URLs must not carry credentials or a port"},
        {"velloro://me:secret@new?path=" + p, "URLs must not carry credentials or a port"},
        {"velloro://new:8080?path=" + p, "URLs must not carry credentials or a port"},
        {"velloro://open?path=" + p, "unsupported link action"},
        {"velloro://new/x?path=" + p, "unsupported link action"},
        {"velloro:/open?path=" + p, "unsupported link action"},
        {"velloro:new?path=" + p, "unsupported link action"},
        {"velloro://new?path=" + p + "&path=" + p, "duplicate session parameter"},
        {"velloro://new?path=" + p + "&harness=a&agent=b", "duplicate session parameter"},
        {"velloro://new?path=" + p + "&harness=a&harness=a", "duplicate session parameter"},
        {"velloro://new?model=a&model=b", "duplicate session parameter"},
        {"velloro://new?model=a", "missing path parameter"},
        {"velloro://new", "missing path parameter"},
        {"velloro://new?path=relative/dir", "path must name an existing absolute directory and contain no control characters"},
        {"velloro://new?path=" + file, "path must name an existing absolute directory and contain no control characters"},
        {"velloro://new?path=" + missing, "path must name an existing absolute directory and contain no control characters"},
        {"velloro://new?path=" + p + "%07", "path must name an existing absolute directory and contain no control characters"},
        {"velloro://new?path=" + p + "&harness=+++", "invalid session parameter"},
        {"velloro://new?path=" + p + "&agent=", "invalid session parameter"},
        {"velloro://new?path=" + p + "&model=a%00b", "invalid session parameter"},
        {"velloro://new?path=" + p + "&model=a%C2%85b", "invalid session parameter"},
        {"velloro://new?path=" + p + "&prompt=ring%07", "invalid session parameter"},
        {"velloro://new?path=" + p + "&prompt=" + std::string(2100, 'x'), "folder route exceeds the supported length"},
    };
    for (const auto& c : cases) {
        auto r = route(c.link);
        ASSERT_FALSE(r) << c.link << " gave " << *r;
        EXPECT_EQ(r.error(), c.reason) << c.link;
    }
}

TEST_F(OpenUrl, RouteLengthLimitIsTheHostRouteLimit) {
    const std::string base = "/?newSessionPath=" + folder_param() + "&newSessionPrompt=";
    const std::string fits(2048 - base.size(), 'x');
    auto ok = route("velloro://new?path=" + folder_param() + "&prompt=" + fits);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2048u);
    EXPECT_FALSE(route("velloro://new?path=" + folder_param() + "&prompt=" + fits + "x"));
}

TEST_F(OpenUrl, HoldsTheLastLinkUntilSetupThenShowsAtOnce) {
    open_url::Startup slot;
    std::vector<std::string> shown;
    auto show = [&](const std::string& r) { shown.push_back(r); };
    auto link = [&](std::string_view prompt) {
        return *web_url::parse("velloro://new?path=" + folder_param() + "&prompt=" + std::string(prompt));
    };

    open_url::receive(link("first"), show, slot);
    open_url::receive(link("second"), show, slot);
    testing::internal::CaptureStderr();
    open_url::receive(*web_url::parse("velloro://open"), show, slot);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Velloro: ignored an opened link: unsupported link action\n");
    EXPECT_TRUE(shown.empty());

    open_url::finish_setup(show, slot);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].ends_with("newSessionPrompt=second"));

    open_url::finish_setup(show, slot);
    EXPECT_EQ(shown.size(), 1u);
    open_url::receive(link("third"), show, slot);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].ends_with("newSessionPrompt=third"));
}

TEST_F(OpenUrl, SetupWithoutLinksShowsNothing) {
    open_url::Startup slot;
    int calls = 0;
    open_url::finish_setup([&](const std::string&) { ++calls; }, slot);
    EXPECT_EQ(calls, 0);
}
