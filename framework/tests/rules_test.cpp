// The framework's pure rules: admission by origin, the asset table's answers, argument extraction.
#include <gtest/gtest.h>

#include "velloro/framework.hpp"

namespace fw = velloro::framework;

namespace {

TEST(Admission, AdmitsByWindowAndOrigin) {
    auto admission = fw::Admission::from({
        {"velloro-shell", {"main"}, true, {"http://127.0.0.1:*/*", "http://localhost:*/*", "http://[::1]:*/*"}},
        {"extension", {"extension"}, false, {"https://example.test/ext/*"}},
    });
    ASSERT_TRUE(admission);
    const struct {
        const char* window;
        const char* url;
        bool admitted;
    } cases[] = {
        {"main", "velloro-app://localhost/loading.html", true},
        {"main", "velloro-app://localhost/", true},
        {"main", "VELLORO-APP://LOCALHOST/x", true},
        {"main", "velloro-app://other/loading.html", false},
        {"main", "velloro-app://localhost:8080/loading.html", false},
        {"main", "http://127.0.0.1:4000/", true},
        {"main", "http://127.0.0.1/index.html", true},
        {"main", "http://localhost:1/x?y#z", true},
        {"main", "http://[::1]:9000/", true},
        {"main", "https://127.0.0.1:4000/", false},
        {"main", "http://127.0.0.2:4000/", false},
        {"main", "http://127.0.0.1.evil.test:4000/", false},
        {"main", "http://evil.test/?u=http://127.0.0.1:1/", false},
        {"main", "about:blank", false},
        {"main", "not a url", false},
        {"preview-1", "velloro-app://localhost/loading.html", false},
        {"preview-1", "http://127.0.0.1:4000/", false},
        {"extension", "velloro-app://localhost/loading.html", false},
        {"extension", "https://example.test/ext/a/b", true},
        {"extension", "https://example.test/other", false},
        {"extension", "https://example.test:8443/ext/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(admission->admits(c.window, c.url), c.admitted) << c.window << " " << c.url;
}

TEST(Admission, RejectsMalformedPatterns) {
    // In order: no scheme, an empty host, a port that is not a number, an IPv6 bracket left open,
    // and a port above 65535.
    for (const char* bad : {"127.0.0.1:*/*", "http://:80/", "http://host:port/", "http://[::1/", "http://h:99999/"}) {
        // One bad pattern fails the whole construction, and the error quotes both the pattern and
        // its capability so that the entry can be found.
        auto a = fw::Admission::from({{"c", {"main"}, false, {bad}}});
        ASSERT_FALSE(a) << bad;
        EXPECT_EQ(a.error().message, std::string("invalid remote URL pattern `") + bad + "` in capability `c`");
    }
}

TEST(Assets, ServesTheTableAnd404sTheRest) {
    // Keys have no leading slash and are stored decoded: the request path /img/a%20b.png has to
    // become `img/a b.png` before the lookup.
    fw::AssetTable table{{"loading.html", {"<p>loading</p>", "text/html; charset=utf-8"}},
                         {"index.html", {"<p>index</p>", "text/html; charset=utf-8"}},
                         {"img/a b.png", {"PNG", "image/png"}}};
    // Query and fragment play no part in the lookup, extra leading slashes are dropped, and an
    // empty path means index.html. A path with `..` is answered 404 even though loading.html
    // exists, and the host must equal localhost exactly.
    const struct {
        const char* uri;
        int status;
        std::string_view body;
    } cases[] = {
        {"velloro-app://localhost/loading.html", 200, "<p>loading</p>"},
        {"velloro-app://localhost/loading.html?status=starting&zoom=100", 200, "<p>loading</p>"},
        {"velloro-app://localhost//loading.html#x", 200, "<p>loading</p>"},
        {"velloro-app://localhost/", 200, "<p>index</p>"},
        {"velloro-app://localhost", 200, "<p>index</p>"},
        {"velloro-app://localhost/img/a%20b.png", 200, "PNG"},
        {"velloro-app://localhost/missing.html", 404, "Not Found"},
        {"velloro-app://localhost/../loading.html", 404, "Not Found"},
        {"velloro-app://localhostx/loading.html", 404, "Not Found"},
        {"velloro-app://other/loading.html", 404, "Not Found"},
    };
    for (const auto& c : cases) {
        // The answer is a copy, so reading headers with [] below may insert an empty entry when
        // the policy is absent; the comparison then fails instead of throwing.
        auto r = fw::resolve_asset(table, "default-src 'self'", c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_EQ(r.body, c.body) << c.uri;
        // Every answer, a 404 too, carries the policy.
        EXPECT_EQ(r.headers["Content-Security-Policy"], "default-src 'self'") << c.uri;
    }
    EXPECT_EQ(fw::resolve_asset(table, "", "velloro-app://localhost/img/a%20b.png").mime_type, "image/png");
    EXPECT_FALSE(fw::resolve_asset(table, "", "velloro-app://localhost/").headers.contains("Content-Security-Policy"));
    // Leading slashes are trimmed before joining, so callers may pass a name with or without them.
    EXPECT_EQ(fw::asset_url("//onboarding.html"), "velloro-app://localhost/onboarding.html");
    EXPECT_EQ(fw::mime_type_for("a.svg"), "image/svg+xml");
    // A name without an extension falls back to the generic binary type.
    EXPECT_EQ(fw::mime_type_for("README"), "application/octet-stream");
}

TEST(Arguments, RequiredAndOptionalKeysNameTheCommandAndKey) {
    // Three kinds of trouble sit in one call: `remember` is present but null, `count` has the
    // wrong type, and `absent` is not there at all.
    fw::Invocation inv{"choose_surface", {{"surface", "native-shell"}, {"remember", nullptr}, {"count", "x"}}, {}};
    EXPECT_EQ(fw::required_arg<std::string>(inv, "surface"), "native-shell");
    // For an optional key, null and absent are the same successful answer, an empty optional;
    // value() would throw if either were reported as an error.
    EXPECT_EQ(fw::optional_arg<bool>(inv, "remember").value(), std::nullopt);
    EXPECT_EQ(fw::optional_arg<bool>(inv, "absent").value(), std::nullopt);
    // A required key treats an explicit null as missing, not as a value of the wrong type.
    auto missing = fw::required_arg<bool>(inv, "remember");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `remember` for command `choose_surface`: command choose_surface missing required key remember");
    auto wrong = fw::required_arg<int>(inv, "count");
    ASSERT_FALSE(wrong);
    // Only the prefix is compared, since the rest describes the failed conversion in words this
    // test does not fix.
    EXPECT_TRUE(wrong.error().starts_with("invalid args `count` for command `choose_surface`: ")) << wrong.error();
    EXPECT_EQ(fw::unknown_command_error("Retry"), "command Retry not found");
}

}  // namespace
