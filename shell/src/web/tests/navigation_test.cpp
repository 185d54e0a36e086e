/*
 * URL text is parsed to a normal form first, and the origin checks, path checks and classifiers
 * then work on the parsed value, so the parser tests underpin the rest. The classifiers combine
 * origin and path to decide what happens to a navigation or a new window request. Host routes are
 * validated as raw text before being merged into a login URL, and the last test hands a parsed URL
 * to a real child process. The helper url and the constant login supply the inputs to most of the
 * navigation tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell_test_support.hpp"
#include "web/navigation.hpp"
#include "web/web_url.hpp"

namespace nav = velloro::shell::web::navigation;
namespace web_url = velloro::shell::web::web_url;

namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so a refused text is recorded as
// a failure and an empty Url is returned to let the test go on.
nav::Url url(std::string_view text) {
    auto u = web_url::parse(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : nav::Url();
}

// This is parsed and dereferenced during static initialisation, before any test runs, so the text
// must be one the parser accepts.
const nav::Url login = *web_url::parse("http://127.0.0.1:5173/?token=abc");

}  // namespace

TEST(WebUrl, ParsesToTheBrowserNormalForm) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"HTTP://Example.COM", "http://example.com/"},
        {"http://example.com:80/a", "http://example.com/a"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e%2E/b", "http://h/b"},
        {"http://h/a/..", "http://h/"},
        {"http:\\\\h\\a\\b?x\\y", "http://h/a/b?x%5Cy"},
        {"http:h.example/p", "http://h.example/p"},
        {"  http://h/p\t\n ", "http://h/p"},
        {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
        {"http://h/?a=|x|&b='", "http://h/?a=%7Cx%7C&b=%27"},
        {"http://h/%zz", "http://h/%25zz"},
        {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
        {"http://0x7f.1:9/", "http://127.0.0.1:9/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
        {"http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://B\xc3\xbc" "cher.example/", "http://xn--bcher-kva.example/"},
        {"http://user:pw@h/", "http://user:pw@h/"},
        {"http://@h/", "http://h/"},
        {"http://a@b@h/", "http://a%40b@h/"},
        {"velloro-app://LOCALHOST/loading.html", "velloro-app://localhost/loading.html"},
        {"velloro-app://localhost", "velloro-app://localhost"},
        {"blob:http://127.0.0.1:5173/1-2", "blob:http://127.0.0.1:5173/1-2"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"about:blank", "about:blank"},
        {"file:///tmp/x", "file:///tmp/x"},
    };
    for (const auto& c : cases) {
        auto u = web_url::parse(c.in);
        // A refused text ends the test here, because the next line dereferences the result.
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->buffer(), c.out) << c.in;
    }
}

TEST(WebUrl, TheNormalFormReadsBackUnchanged) {
    // Addresses are stored and passed on as text and then parsed again, so a second pass must not
    // alter them. The samples stress this with bytes that are not UTF-8, mixed-case escapes, an
    // empty fragment and a control character. The check is that both passes agree, not what the
    // form looks like.
    for (std::string_view text : {"t://\xd8\xd8#", "t://%D8%d8/", "velloro://N%C3%A9W?path=%2Ftmp", "x://A%4a/",
                                  "http://h/caf\xc3\xa9?q=\xff#\x01", "mailto:A%7Cb"}) {
        auto once = web_url::parse(text);
        ASSERT_TRUE(once) << text;
        auto twice = web_url::parse(once->buffer());
        ASSERT_TRUE(twice) << once->buffer();
        EXPECT_EQ(twice->buffer(), once->buffer()) << text;
    }
}

TEST(WebUrl, RefusesWhatABrowserRefuses) {
    // These fail for distinct reasons: no scheme or one starting with a digit, an empty host, a
    // port above 65535 or with a letter in it, an IPv4 part above 255 or a fifth part, an unclosed
    // bracket, and a space in the host, whether plain or escaped. Nothing is resolved against a
    // base address.
    for (std::string_view bad : {"", "/relative", "no-scheme", "1http://h/", "http://", "http:///", "http://h:99999/",
                                 "http://h:8x/", "http://1.2.3.256/", "http://1.2.3.4.5/", "http://[::1/",
                                 "http://a b/", "http://a%20b/", "http://h%/", "http://user@:80/"})
        EXPECT_FALSE(web_url::parse(bad)) << bad;
}

TEST(WebUrl, DecodesFormPairsAsABrowserDoes) {
    // The empty piece between the two ampersands yields no pair, which leaves five. Each piece
    // splits at its first equals sign, so d keeps the trailing one, and the malformed escape %zz
    // stays as written. A name without an equals sign gets an empty value.
    const auto pairs = web_url::form_pairs("a=1&&b=x+y%21&token=&c&d=%zz=");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y!"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"token", ""}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"c", ""}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"d", "%zz="}));
    // Form encoding differs from path encoding: a space becomes a plus sign, the asterisk stays
    // and the tilde is escaped.
    EXPECT_EQ(web_url::form_encode("a b/&=*~"), "a+b%2F%26%3D*%7E");
}

TEST(Navigation, EmbeddedPagesAreTheAppOrigin) {
    EXPECT_EQ(nav::embedded("/loading.html").buffer(), "velloro-app://localhost/loading.html");
    EXPECT_TRUE(nav::is_app_origin(nav::embedded("/onboarding.html")));
    // A port or user name makes the address a different origin even though scheme and host match,
    // so such a page gets no embedded-page treatment.
    EXPECT_FALSE(nav::is_app_origin(url("velloro-app://localhost:1/loading.html")));
    EXPECT_FALSE(nav::is_app_origin(url("velloro-app://me@localhost/loading.html")));
    EXPECT_FALSE(nav::is_app_origin(url("velloro-app://other/loading.html")));
    EXPECT_FALSE(nav::is_app_origin(url("http://localhost/loading.html")));
}

TEST(Navigation, SameWebOrigin) {
    // Scheme, host and port must match and user information must be absent, while path and query
    // play no part. Hosts are compared as written, so localhost does not equal 127.0.0.1. A
    // default port equals a missing one, since the parser has dropped it.
    EXPECT_TRUE(nav::is_same_web_origin(url("http://127.0.0.1:5173/x?y"), login));
    EXPECT_TRUE(nav::is_same_web_origin(url("HTTP://127.0.0.1:5173"), login));
    EXPECT_FALSE(nav::is_same_web_origin(url("http://user@127.0.0.1:5173/"), login));
    EXPECT_FALSE(nav::is_same_web_origin(url("http://:pw@127.0.0.1:5173/"), login));
    EXPECT_FALSE(nav::is_same_web_origin(url("http://127.0.0.1:5174/"), login));
    EXPECT_FALSE(nav::is_same_web_origin(url("https://127.0.0.1:5173/"), login));
    EXPECT_FALSE(nav::is_same_web_origin(url("http://localhost:5173/"), login));
    EXPECT_FALSE(nav::is_same_web_origin(url("ws://127.0.0.1:5173/"), login));
    EXPECT_TRUE(nav::is_same_web_origin(url("http://127.0.0.1/"), url("http://127.0.0.1:80/?token=a")));
    // For a blob the origin is the address nested behind the scheme. An opaque origin such as null
    // matches nothing, and an ordinary http address is not a blob even on the right origin.
    EXPECT_TRUE(nav::is_same_web_blob(url("blob:http://127.0.0.1:5173/9f0c"), login));
    EXPECT_FALSE(nav::is_same_web_blob(url("blob:http://127.0.0.1:9999/9f0c"), login));
    EXPECT_FALSE(nav::is_same_web_blob(url("blob:null/9f0c"), login));
    EXPECT_FALSE(nav::is_same_web_blob(url("http://127.0.0.1:5173/9f0c"), login));
}

TEST(Navigation, PreviewMediaPaths) {
    // Under /api/ the path must equal a known one exactly, so an extension does not help:
    // /api/thing.png is refused. Elsewhere the extension of the last segment decides, in any
    // letter case, which is why /files.png/readme fails. The two icon and avatar directories count
    // as a whole, with presentation.json as the exception.
    const struct {
        std::string_view path;
        bool preview;
    } cases[] = {
        {"/api/file", true},
        {"/api/remote-peer/file", true},
        {"/api/workspace-file/media", true},
        {"/api/workspace-file/video", true},
        {"/api/velloro/groups/image", true},
        {"/api/workspace-file/media/x.png", false},
        {"/api/thing.png", false},
        {"/api/file/", false},
        {"/files/IMAGE.PNG", true},
        {"/a/b.Mp4", true},
        {"/files/archive.tar.gz", false},
        {"/files/noext", false},
        {"/files/trailing.", false},
        {"/files.png/readme", false},
        {"/harness-icons/presentation.json", false},
        {"/harness-icons/other.json", true},
        {"/harness-icons/", true},
        {"/role-avatars/", true},
        {"/role-avatars/a/b", true},
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(nav::is_preview_media_path(c.path), c.preview) << c.path;
}

TEST(Navigation, ClassifiesMainWindowNavigations) {
    using T = nav::Target;
    // Each address is classified with and without a login URL. Without one no origin is the Web
    // UI, so its http addresses become ordinary external ones, while a blob is blocked because a
    // browser outside could not open it. On the right origin the media test goes before the Web UI
    // result, which makes IMAGE.PNG a Preview.
    const struct {
        std::string_view url;
        T with_login, without_login;
    } cases[] = {
        {"velloro-app://localhost/loading.html", T::EmbeddedPage, T::EmbeddedPage},
        {"velloro-app://localhost/onboarding.html", T::EmbeddedPage, T::EmbeddedPage},
        {"velloro-app://localhost/other.html", T::Blocked, T::Blocked},
        {"velloro-app://localhost/loading.html/", T::Blocked, T::Blocked},
        {"http://127.0.0.1:5173/", T::WebUi, T::External},
        {"http://127.0.0.1:5173/settings?x=1#y", T::WebUi, T::External},
        {"http://127.0.0.1:5173/files/IMAGE.PNG", T::Preview, T::External},
        {"http://127.0.0.1:5173/api/workspace-file/media?path=a", T::Preview, T::External},
        {"blob:http://127.0.0.1:5173/0d1e", T::Preview, T::Blocked},
        {"http://user@127.0.0.1:5173/", T::External, T::External},
        {"http://127.0.0.1:5174/", T::External, T::External},
        {"https://example.com/page", T::External, T::External},
        {"mailto:someone@example.com", T::Blocked, T::Blocked},
        {"file:///etc/passwd", T::Blocked, T::Blocked},
        {"about:blank", T::Blocked, T::Blocked},
        {"data:text/html,hi", T::Blocked, T::Blocked},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nav::classify(url(c.url), login), c.with_login) << c.url;
        EXPECT_EQ(nav::classify(url(c.url), std::nullopt), c.without_login) << c.url;
    }
}

TEST(Navigation, ClassifiesNewWindowRequests) {
    using T = nav::NewWindowTarget;
    // The Web UI paths are matched exactly and the query is ignored, so /extensions is accepted
    // but /extensions/ is blocked. An embedded page, which the main window may load, is blocked as
    // a new window.
    const struct {
        std::string_view url;
        T target;
    } cases[] = {
        {"velloro-app://localhost/loading.html", T::Blocked},
        {"http://127.0.0.1:5173/", T::WebUiRoot},
        {"http://127.0.0.1:5173/?token=abc", T::WebUiRoot},
        {"http://127.0.0.1:5173/index.html", T::WebUiRoot},
        {"http://127.0.0.1:5173/extensions", T::WebUiRoot},
        {"http://127.0.0.1:5173/extensions/", T::Blocked},
        {"http://127.0.0.1:5173/settings", T::Blocked},
        {"http://127.0.0.1:5173/media/clip.webm", T::Preview},
        {"blob:http://127.0.0.1:5173/0d1e", T::Preview},
        {"https://example.com/", T::External},
        {"mailto:a@b", T::Blocked},
    };
    for (const auto& c : cases) EXPECT_EQ(nav::classify_new_window(url(c.url), login), c.target) << c.url;
    EXPECT_EQ(nav::classify_new_window(url("http://127.0.0.1:5173/"), std::nullopt), T::External);
}

TEST(Navigation, ValidatesHostRoutes) {
    // Two characters plus 2046 make 2048 bytes, the longest route accepted. The row after it adds
    // one byte and must fail.
    const std::string longest = "/?" + std::string(2046, 'a');
    // After the leading slash a route may hold only a query or a fragment, so it cannot pick
    // another path or host. The name token is refused in any letter case and after decoding, since
    // tok%65n reads as token, while tokens is a different name. Whitespace, control characters,
    // backslashes and invalid UTF-8 are refused too. The last row gives its length explicitly,
    // because the string would otherwise end before the NUL byte.
    const struct {
        std::string route;
        bool valid;
    } cases[] = {
        {"/", true},
        {"/?view=settings#panel", true},
        {"/#", true},
        {"/?", true},
        {"/?tokens=1", true},
        {"/?a=|b|&c=caf\xc3\xa9", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"/settings", false},
        {"//evil.example/", false},
        {"?view=x", false},
        {"/?Token=1", false},
        {"/?a=1&TOKEN=2", false},
        {"/?tok%65n=2", false},
        {"/?a=b c", false},
        {"/?a=b\xc2\xa0" "c", false},
        {"/?a=\x7f", false},
        {"/?a=\xc2\x85", false},
        {"/?a=\\", false},
        {"/?a=\xff", false},
        {std::string("/?a=\0", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(nav::valid_host_route(c.route), c.valid) << c.route;
}

TEST(Navigation, AppliesHostRoutesAndKeepsTheToken) {
    // The route replaces query and fragment, then the token of the base is appended behind the
    // route's own parameters. With two tokens the first is kept, and its escape stays as a%2Fb
    // instead of being decoded and encoded again. An old fragment does not survive a route without
    // one. A refused route leaves the base as it was.
    const struct {
        std::string_view base, route, result;
    } cases[] = {
        {"http://127.0.0.1:5173/?token=abc", "/?view=settings#panel",
         "http://127.0.0.1:5173/?view=settings&token=abc#panel"},
        {"http://127.0.0.1:5173/?token=abc", "/#", "http://127.0.0.1:5173/?token=abc#"},
        {"http://127.0.0.1:5173/?token=abc", "/", "http://127.0.0.1:5173/?token=abc"},
        {"http://127.0.0.1:5173/?x=1&token=a%2Fb&token=z#old", "/?", "http://127.0.0.1:5173/?token=a%2Fb"},
        {"http://127.0.0.1:5173/?x=1#old", "/?y=2", "http://127.0.0.1:5173/?y=2"},
        {"http://127.0.0.1:5173/?token=abc", "/?Token=evil", "http://127.0.0.1:5173/?token=abc"},
        {"http://127.0.0.1:5173/?token=abc", "/settings", "http://127.0.0.1:5173/?token=abc"},
    };
    for (const auto& c : cases) {
        // The route is merged in place, so each row needs a freshly parsed base.
        auto u = url(c.base);
        nav::apply_host_route(u, c.route);
        EXPECT_EQ(u.buffer(), c.result) << c.route;
    }
}

TEST(Navigation, OpensTheBrowserWithTheUrlAloneAndReportsAFailure) {
    TempDir tmp;
    const auto opener = tmp.path() / "opener";
    write_text(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened\"\n[ \"$1\" != \"https://fail.example/\" ]\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

    testing::internal::CaptureStderr();
    nav::open_browser_with(opener.string(), url("https://example.com/a b?q=1#f"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A count of 1 shows that the address arrived as a single argument. Reading the file straight
    // away relies on open_browser_with returning after the opener has finished.
    EXPECT_EQ(read_text(tmp.path() / "opened"), "1\nhttps://example.com/a%20b?q=1#f\n");

    // Fetching the captured text ended the first capture, so a second one has to be started.
    testing::internal::CaptureStderr();
    nav::open_browser_with(opener.string(), url("https://fail.example/"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Velloro: could not open the system browser\n");
}
