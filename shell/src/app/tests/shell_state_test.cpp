#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/shell.hpp"
#include "app/startup.hpp"
#include "app/system_locale.hpp"
#include "drop/drop_staging.hpp"
#include "test_support.hpp"
#include "web/view.hpp"

using namespace velloro::shell::app;
using velloro::shell::drop::DropStagingDir;
using velloro::shell::web::Page;
using velloro::shell::web::Status;
using velloro::shell::web::View;
namespace page = velloro::shell::web::page;

TEST(ShellState, PreferredLocale) {
    const struct {
        std::map<std::string, std::string> env;
        std::string locale;
    } cases[] = {
        {{}, "en"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
        {{{"LANG", "de_DE@euro"}}, "de-DE"},
        {{{"LANGUAGE", "fr_CA:en"}, {"LANG", "zh_CN.UTF-8"}}, "fr-CA"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "zh_CN"}}, "ja-JP"},
        {{{"LC_MESSAGES", "pt_BR"}, {"LANG", "zh_CN"}}, "pt-BR"},
        {{{"LC_ALL", "C"}, {"LANG", "zh_CN"}}, "en"},
        {{{"LANG", "POSIX"}}, "en"},
        {{{"LANG", "C.UTF-8"}}, "en"},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(preferred_locale(lookup), c.locale);
    }
}

TEST(ShellState, InitialPageFollowsTheOptions) {
    EXPECT_EQ(View::initial(true, false, std::nullopt).page, Page(page::Idle{}));
    EXPECT_EQ(View::initial(false, true, std::nullopt).page, Page(page::Onboarding{}));
    const auto normal = View::initial(false, false, "/?a=1");
    EXPECT_EQ(normal.page, Page(page::Loading{Status::Starting, std::nullopt}));
    EXPECT_EQ(normal.pending_route, "/?a=1");
    EXPECT_FALSE(normal.web_login_url);
    EXPECT_TRUE(normal.recovery.terminations.empty());
    EXPECT_FALSE(normal.recovery.gave_up);
}

TEST(ShellState, BootIds) {
    EXPECT_EQ(make_boot_id(42, 1700000000123456789), "42-1700000000123456789");
    EXPECT_EQ(make_boot_id(7, -5), "7-0");
    EXPECT_NE(make_boot_id(1, 5), make_boot_id(2, 5));
}

TEST(ShellState, DropStagingDirectoryIsPrivateAndGoesWithItsContents) {
    TempDir tmp;
    std::filesystem::path path;
    {
        auto staging = DropStagingDir::create_in(tmp.path());
        ASSERT_TRUE(staging);
        path = staging->path();
        EXPECT_EQ(path.parent_path(), tmp.path());
        const auto name = path.filename().string();
        ASSERT_EQ(name.size(), std::string("velloro-drop-").size() + 6);
        EXPECT_TRUE(name.starts_with("velloro-drop-"));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::filesystem::create_directories(path / "nested");
        write_text(path / "nested" / "dropped.png", "x");
        auto moved = std::move(*staging);
        staging.reset();
        EXPECT_TRUE(std::filesystem::exists(path / "nested" / "dropped.png"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(DropStagingDir::create_in(tmp.path() / "absent"));
}

TEST(ShellState, OpenedLinksAndTheApplicationContext) {
    EXPECT_TRUE(is_opened_link({"velloro://new?path=/tmp"}));
    EXPECT_TRUE(is_opened_link({"velloro:/new?path=/tmp"}));
    EXPECT_FALSE(is_opened_link({"velloro://new", "--tray"}));
    EXPECT_FALSE(is_opened_link({"--tray"}));
    EXPECT_FALSE(is_opened_link({"relative/path"}));
    EXPECT_FALSE(is_opened_link({}));

    Options options;
    options.data_dir = "/data";
    const auto context = make_context(options);
    EXPECT_EQ(context.program_name, "velloro-shell");
    ASSERT_TRUE(context.assets.contains("loading.html"));
    ASSERT_TRUE(context.assets.contains("onboarding.html"));
    EXPECT_EQ(context.assets.at("loading.html").mime_type.rfind("text/html", 0), 0u);
    EXPECT_FALSE(context.content_security_policy.empty());
    ASSERT_EQ(context.capabilities.size(), 1u);
    EXPECT_EQ(context.capabilities[0].identifier, "velloro-shell");
    EXPECT_EQ(context.capabilities[0].windows, std::vector<std::string>{"main"});
    EXPECT_EQ(context.data_directory, std::filesystem::path("/data/webview"));
}
