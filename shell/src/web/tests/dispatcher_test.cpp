#include <gtest/gtest.h>

#include "web/dispatcher.hpp"

namespace dispatcher = velloro::shell::web::dispatcher;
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
