/*
 * Checks the embedded web assets by path lookup, by their content security policy and by their raw
 * bytes, with no browser or server. The policy test hashes the bytes that lookup returns, so its
 * expected text follows the scripts when they change. A missing path reads as empty bytes through
 * bytes_of, and later size or content checks turn that into a failure. The tests share no mutable
 * state and can run in any order.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <regex>
#include <string>

#include "velloro/shell/web_assets.hpp"

namespace wa = velloro::shell::web_assets;

namespace {

// Gives padded base64. A SHA-256 digest has 32 bytes, which encode to 44 characters plus a NUL, so
// 64 bytes are enough; the returned count leaves the NUL out.
std::string sha256_base64(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char out[64] = {};
    const int written = EVP_EncodeBlock(out, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(written));
}

// Each byte passes through uint8_t first, since a signed char of 0x80 would otherwise fill the
// upper bits with ones. Bytes 00 00 00 80 give 128. The caller checks the range beforehand.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint32_t le16(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}

std::string_view bytes_of(std::string_view path) {
    const auto* asset = wa::find(path);
    return asset ? asset->bytes : std::string_view{};
}

}  // namespace

TEST(WebAssets, TableHoldsEveryAssetWithItsContentType) {
    const struct { std::string_view path, type; } expected[] = {
        {"/loading.html", "text/html; charset=utf-8"},
        {"/loading.js", "text/javascript; charset=utf-8"},
        {"/onboarding.html", "text/html; charset=utf-8"},
        {"/onboarding.js", "text/javascript; charset=utf-8"},
        {"/shell.js", "text/javascript; charset=utf-8"},
        {"/shell.css", "text/css; charset=utf-8"},
        {"/codex-desktop-logo.png", "image/png"},
        {"/assets/cove-otter-day.webp", "image/webp"},
        {"/assets/cove-otter-night.webp", "image/webp"},
    };
    // The count catches an asset added without a row here; the lookups below catch one that is
    // missing or renamed.
    EXPECT_EQ(wa::all().size(), std::size(expected));
    for (const auto& e : expected) {
        const auto* asset = wa::find(e.path);
        ASSERT_NE(asset, nullptr) << e.path;
        EXPECT_EQ(asset->content_type, e.type) << e.path;
        EXPECT_GT(asset->bytes.size(), 100u) << e.path;
    }
    // Lookup takes the exact key: no default page, no query string, no case folding, and the
    // leading slash is required.
    for (const auto* missing : {"/index.html", "/", "loading.html", "/loading.html?status=error", "/LOADING.HTML"})
        EXPECT_EQ(wa::find(missing), nullptr) << missing;
}

TEST(WebAssets, PolicyHashesTheEmbeddedScripts) {
    const std::string expected = "default-src 'none'; script-src 'self' 'sha256-" + sha256_base64(bytes_of("/loading.js")) +
                                 "' 'sha256-" + sha256_base64(bytes_of("/onboarding.js")) + "' 'sha256-" +
                                 sha256_base64(bytes_of("/shell.js")) +
                                 "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    EXPECT_EQ(wa::content_security_policy(), expected);
    // The build setting for the report link is filled in before the bytes are hashed.
    EXPECT_EQ(bytes_of("/shell.js").find("@VELLORO_ISSUE_URL@"), std::string_view::npos);
    // Needed beside the check above, which empty bytes would also pass.
    EXPECT_NE(bytes_of("/shell.js").find("/issues/new"), std::string_view::npos);
}

TEST(WebAssets, PagesShareTheirFrameAndHoldNoInlineScript) {
    const struct { std::string_view path, own_script; } pages[] = {
        {"/loading.html", "./loading.js"}, {"/onboarding.html", "./onboarding.js"}};
    for (const auto& page : pages) {
        const std::string html(bytes_of(page.path));
        SCOPED_TRACE(std::string(page.path));
        EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
        EXPECT_NE(html.find("<title>Velloro</title>"), std::string::npos);
        EXPECT_NE(html.find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos);
        EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"./shell.css\">"), std::string::npos);

        // The body group uses [\s\S] because a dot does not match a newline, and it is lazy so
        // that two script elements are not merged into one match.
        const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)");
        std::vector<std::string> sources;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[2].str(), "") << "inline script";
            std::smatch src;
            const std::string attributes = (*it)[1].str();
            // The backslash keeps the raw string from ending at the bracket and quote; the regex
            // still matches a plain quote. The searched text is a named string because src holds
            // iterators into it.
            ASSERT_TRUE(std::regex_search(attributes, src, std::regex(R"(src="([^"]+)\")")));
            sources.push_back(src[1].str());
        }
        EXPECT_EQ(sources, (std::vector<std::string>{"./shell.js", std::string(page.own_script)}));

        // The first element of the body is the drag bar.
        std::smatch first;
        ASSERT_TRUE(std::regex_search(html, first, std::regex(R"(<body[^>]*>\s*<([^>]+)>)")));
        EXPECT_NE(first[1].str().find("data-window-drag"), std::string::npos);
    }
}

TEST(WebAssets, ImagesHaveTheirSizes) {
    const auto logo = bytes_of("/codex-desktop-logo.png");
    ASSERT_GT(logo.size(), 33u);
    EXPECT_EQ(logo.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(logo.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(logo, 16), 128u);
    EXPECT_EQ(be32(logo, 20), 128u);
    EXPECT_EQ(std::uint8_t(logo[24]), 8u);  // bit depth
    EXPECT_EQ(std::uint8_t(logo[25]), 6u);  // RGBA

    for (const auto* path : {"/assets/cove-otter-day.webp", "/assets/cove-otter-night.webp"}) {
        SCOPED_TRACE(path);
        const auto webp = bytes_of(path);
        ASSERT_GT(webp.size(), 30u);
        EXPECT_EQ(webp.substr(0, 4), "RIFF");
        EXPECT_EQ(webp.substr(8, 4), "WEBP");
        // The offsets below hold only for this chunk type, so a mismatch ends the test.
        ASSERT_EQ(webp.substr(12, 4), "VP8 ");  // lossy, simple format
        EXPECT_EQ(webp.substr(23, 3), std::string_view("\x9d\x01\x2a", 3));
        // The low 14 bits hold the width, the top two a scale. Bytes a0 05 give 160 + 5 * 256 =
        // 1440.
        EXPECT_EQ(le16(webp, 26) & 0x3fff, 1440u);
        EXPECT_EQ(le16(webp, 28) & 0x3fff, 811u);
    }
}
