#include <gtest/gtest.h>

#include <set>

#include "web/dispatcher.hpp"

namespace dispatcher = velloro::shell::web::dispatcher;
namespace table = velloro::shell::web::command_table;
namespace page = velloro::shell::web::page;
using velloro::shell::web::Page;
using velloro::shell::web::Status;

TEST(Dispatcher, AuthorizesOnlyTheLiveWebOrigin) {
    const auto login = velloro::shell::web::web_url::parse("http://127.0.0.1:5173/?token=abc");
    const auto v6_login = velloro::shell::web::web_url::parse("http://[::1]:5173/?token=abc");
    const struct {
        Page page;
        std::optional<velloro::shell::web::web_url::Url> login;
        std::string_view caller;
        std::string_view error;  // empty: admitted
    } cases[] = {
        {page::Web{}, login, "http://127.0.0.1:5173/?token=abc", ""},
        {page::Web{}, login, "http://127.0.0.1:5173/settings#x", ""},
        {page::Web{}, v6_login, "http://[::1]:5173/", ""},
        {page::Onboarding{}, login, "http://127.0.0.1:5173/", dispatcher::not_web_page},
        {page::Idle{}, login, "http://127.0.0.1:5173/", dispatcher::not_web_page},
        {page::Loading{Status::Reconnecting, std::nullopt}, login, "http://127.0.0.1:5173/", dispatcher::not_web_page},
        {page::Loading{}, std::nullopt, "velloro-app://localhost/loading.html", dispatcher::not_web_page},
        {page::Web{}, login, "http://user@127.0.0.1:5173/", dispatcher::userinfo_refused},
        {page::Web{}, login, "http://:secret@127.0.0.1:5173/", dispatcher::userinfo_refused},
        {page::Web{}, std::nullopt, "http://user@127.0.0.1:5173/", dispatcher::userinfo_refused},
        {page::Web{}, login, "http://localhost:5173/", dispatcher::other_origin},
        {page::Web{}, login, "http://127.0.0.1:5174/", dispatcher::other_origin},
        {page::Web{}, login, "http://127.0.0.1:5173/api/workspace-file/media?path=a", dispatcher::other_origin},
        {page::Web{}, login, "http://127.0.0.1:5173/files/shot.png", dispatcher::other_origin},
        {page::Web{}, login, "velloro-app://localhost/loading.html", dispatcher::other_origin},
        {page::Web{}, login, "about:srcdoc", dispatcher::other_origin},
        {page::Web{}, login, "", dispatcher::other_origin},
        {page::Web{}, std::nullopt, "http://127.0.0.1:5173/", dispatcher::unauthenticated},
    };
    for (const auto& c : cases) {
        auto r = dispatcher::authorize_web_command(c.page, c.login, c.caller);
        if (c.error.empty()) EXPECT_TRUE(r) << c.caller << ": " << r.error();
        else {
            ASSERT_FALSE(r) << c.caller;
            EXPECT_EQ(r.error(), c.error) << c.caller;
        }
    }
}

TEST(Dispatcher, TheJoinedTableNamesEachCommandOnce) {
    std::set<std::string_view> names;
    for (const auto& route : dispatcher::routes()) {
        EXPECT_TRUE(names.insert(route.name).second) << route.name << " is in two tables";
        // The dispatcher looks only at names of this length.
        EXPECT_GE(route.name.size(), 5u) << route.name;
        EXPECT_LE(route.name.size(), 31u) << route.name;
        std::set<std::string_view> keys;
        for (std::size_t i = 0; i < route.param_count; ++i)
            EXPECT_TRUE(keys.insert(route.params[i].key).second) << route.name << " " << route.params[i].key;
    }
}

TEST(Dispatcher, ChecksEachArgumentAsItsParameterSays) {
    using table::Arg;
    const std::string invalid = "invalid args `k` for command `c`: invalid type: ";
    // The first 64 characters of [7,7,...] with forty members.
    std::string long_array_head = "[7";
    for (int i = 0; i < 31; ++i) long_array_head += ",7";
    const struct {
        Arg type;
        bool optional;
        nlohmann::json args;
        std::string error;  // empty: accepted
    } cases[] = {
        {Arg::String, false, {{"k", "x"}}, ""},
        {Arg::String, false, {{"k", 1}}, invalid + "1, expected a string"},
        {Arg::String, false, nlohmann::json::object(), "invalid args `k` for command `c`: command c missing required key k"},
        {Arg::String, false, {{"k", nullptr}}, "invalid args `k` for command `c`: command c missing required key k"},
        {Arg::String, true, {{"k", nullptr}}, ""},
        {Arg::String, true, nlohmann::json::object(), ""},
        {Arg::String, true, {{"k", false}}, invalid + "false, expected a string"},
        {Arg::Bool, false, {{"k", true}}, ""},
        {Arg::Bool, false, {{"k", "true"}}, invalid + "\"true\", expected a boolean"},
        {Arg::U16, false, {{"k", 0}}, ""},
        {Arg::U16, false, {{"k", 65535}}, ""},
        {Arg::U16, false, {{"k", 65536}}, invalid + "65536, expected u16"},
        {Arg::U16, false, {{"k", -1}}, invalid + "-1, expected u16"},
        {Arg::U16, false, {{"k", 1.5}}, invalid + "1.5, expected u16"},
        {Arg::I8, false, {{"k", -128}}, ""},
        {Arg::I8, false, {{"k", 127}}, ""},
        {Arg::I8, false, {{"k", 128}}, invalid + "128, expected i8"},
        {Arg::I8, false, {{"k", -129}}, invalid + "-129, expected i8"},
        {Arg::U64, false, {{"k", 18446744073709551615ULL}}, ""},
        {Arg::U64, false, {{"k", -1}}, invalid + "-1, expected u64"},
        {Arg::F64, false, {{"k", 3}}, ""},
        {Arg::F64, false, {{"k", -0.25}}, ""},
        {Arg::F64, false, {{"k", "1"}}, invalid + "\"1\", expected f64"},
        {Arg::Object, false, {{"k", nlohmann::json::object()}}, ""},
        {Arg::Object, false, {{"k", nlohmann::json::array()}}, invalid + "[], expected an object"},
        // Outside values reach the text cut after 64 characters: a long string, a long array.
        {Arg::String, false, {{"k", {{{"deep", {1, 2}}}}}}, invalid + "[{\"deep\":[1,2]}], expected a string"},
        {Arg::Bool, false, {{"k", std::string(70, 'x')}}, invalid + "\"" + std::string(64, 'x') + "\"..., expected a boolean"},
        {Arg::U16, false, {{"k", std::vector<int>(40, 7)}}, invalid + long_array_head + "..., expected u16"},
        {Arg::Surface, false, {{"k", "codex-desktop"}}, ""},
        {Arg::Surface, false, {{"k", "Native-Shell"}}, invalid + "\"Native-Shell\", expected one of `native-shell`, `codex-desktop`"},
        // The command's reader also takes the one-member object naming the variant.
        {Arg::Surface, false, {{"k", {{"native-shell", nullptr}}}}, ""},
        {Arg::Surface, false, {{"k", {{"native-shell", 1}}}},
         invalid + "{\"native-shell\":1}, expected one of `native-shell`, `codex-desktop`"},
    };
    for (const auto& c : cases) {
        const velloro::framework::Invocation invocation{"c", c.args, {}};
        const auto error = dispatcher::check(invocation, table::Param{"k", c.type, c.optional});
        EXPECT_EQ(error.value_or(""), c.error) << c.args.dump();
    }
}
