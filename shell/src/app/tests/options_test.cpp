#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/options.hpp"
#include "test_support.hpp"

using velloro::shell::app::Options;

namespace {
std::expected<Options, std::string> parse(std::vector<std::string> args, std::optional<std::string> env = std::nullopt,
                                          std::optional<std::string> home = "/home/u") {
    return Options::parse(args, env, home);
}
}  // namespace

TEST(Options, RejectsEachInvalidCommandLine) {
    const std::string usage(velloro::shell::app::usage_text);
    const struct { std::vector<std::string> args; std::string error; } cases[] = {
        {{"--tray", "--tray"}, usage},
        {{"--bogus"}, usage},
        {{"--tray=1"}, usage},
        {{"--onb"}, usage},
        {{"\xff"}, usage},
        {{"--tray", "--extension-window"}, usage},
        {{"--data-dir", "/a", "--data-dir", "/a"}, usage},
        {{"--route", "/", "--route", "/"}, usage},
        {{"--data-dir"}, "--data-dir requires an absolute path"},
        {{"--data-dir", "relative"}, "--data-dir requires an absolute path"},
        {{"--data-dir", "--tray"}, "--data-dir requires an absolute path"},
        {{"--route"}, "--route requires a root-relative route"},
        {{"--route", "/settings"}, "--route requires a root-relative route"},
        {{"--route", "/?\xff"}, "--route requires a root-relative route"},
        {{"--route", "/x", "--bogus"}, "--route requires a root-relative route"},
        {{"--tray", "--onboarding", "--route", "/"}, "--tray cannot be combined with --onboarding"},
        {{"--onboarding", "--route", "/"}, "--route cannot be combined with --onboarding"},
        {{"--route", "/#a", "--tray"}, "--route cannot be combined with --tray"},
        {{"--onboarding", "--onboarding", "--tray"}, usage},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_FALSE(r) << c.args.front();
        EXPECT_EQ(r.error(), c.error) << c.args.front();
    }
}

TEST(Options, ChoosesTheDataDirectory) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> env, home;
        std::string dir;
        bool explicit_;
    } cases[] = {
        {{}, std::nullopt, "/home/u", "/home/u/.velloro", false},
        {{}, "relative", "/home/u", "/home/u/.velloro", false},
        {{}, "", "/home/u", "/home/u/.velloro", false},
        {{}, "/env/dir", "/home/u", "/env/dir", true},
        {{"--data-dir", "/arg/dir"}, "/env/dir", "/home/u", "/arg/dir", true},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args, c.env, c.home);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->data_dir, c.dir);
        EXPECT_EQ(r->data_dir_explicit, c.explicit_);
    }
    for (auto home : {std::optional<std::string>{}, std::optional<std::string>{"rel"}}) {
        auto r = parse({}, "relative", home);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Cannot locate the Velloro data directory");
    }
    // The data directory is only looked at once the options are valid.
    EXPECT_EQ(parse({"--bogus"}, std::nullopt, std::nullopt).error(), velloro::shell::app::usage_text);
}

TEST(Options, ReadsModesAndRoute) {
    auto r = parse({"--route", "/?view=settings#panel", "--data-dir", "/d"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->route, "/?view=settings#panel");
    EXPECT_FALSE(r->tray || r->onboarding);
    EXPECT_TRUE(parse({"--tray"})->tray);
    EXPECT_TRUE(parse({"--onboarding"})->onboarding);
}

TEST(Options, PreparesTheDataDirectoryThroughLinks) {
    TempDir tmp;
    const auto target = tmp.path() / "real";
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, tmp.path() / "link");
    auto canonical = velloro::shell::app::prepare_data_dir(tmp.path() / "link" / "a" / "b");
    ASSERT_TRUE(canonical) << canonical.error();
    EXPECT_EQ(*canonical, std::filesystem::canonical(target) / "a" / "b");
    EXPECT_TRUE(std::filesystem::is_directory(target / "a" / "b"));

    write_text(tmp.path() / "file", "x");
    auto failed = velloro::shell::app::prepare_data_dir(tmp.path() / "file" / "sub");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Cannot create Velloro data directory " + (tmp.path() / "file" / "sub").string() +
                                  ": Not a directory (os error 20)");
}
