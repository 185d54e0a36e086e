// Preview window titles: file names from the file APIs and from paths, cleaned and cut.
#include <gtest/gtest.h>

#include "chrome/preview_window.hpp"

using namespace velloro::shell::web;
using namespace velloro::shell::chrome::preview_window;

// Compares window titles exactly, first from a whole URL and locale to the finished title, then
// for the cleaning of one segment alone. The first path parameter wins, trailing slashes are
// dropped and backslashes also separate directories. A name whose escapes are not valid UTF-8
// stays encoded, and one that decodes to ".." gives the fallback title. That fallback is Chinese
// for "ZH" too, unlike the menu bar's labels.
TEST(PreviewWindow, TitlesFromEveryKindOfFileUrl) {
    const struct {
        std::string url;
        std::string locale;
        std::string title;
    } cases[] = {
        {"http://127.0.0.1:5173/api/file?path=%2Fhome%2Fu%2Freport.pdf", "en", "report.pdf — Velloro"},
        {"http://127.0.0.1:5173/api/workspace-file/media?x=1&path=docs/plan+v2.png&path=other.png", "en",
         "plan v2.png — Velloro"},
        {"http://127.0.0.1:5173/api/remote-peer/file?path=dir/shot.png///", "en", "shot.png — Velloro"},
        {"http://127.0.0.1:5173/api/workspace-file/video?path=C:%5Cclips%5Cdemo.mp4", "en", "demo.mp4 — Velloro"},
        {"http://127.0.0.1:5173/api/file?name=a.png", "en", "Image Preview — Velloro"},
        {"http://127.0.0.1:5173/api/file?path=%2F%2F", "en", "Image Preview — Velloro"},
        {"http://127.0.0.1:5173/media/caf%C3%A9.png", "en", "café.png — Velloro"},
        {"http://127.0.0.1:5173/media/bad%FF.png", "en", "bad%FF.png — Velloro"},
        {"http://127.0.0.1:5173/media/sample.png/", "en", "sample.png — Velloro"},
        {"http://127.0.0.1:5173/api/velloro/groups/image?path=a.png", "en", "Image Preview — Velloro"},
        {"http://127.0.0.1:5173/", "zh-CN", "图片预览 — Velloro"},
        {"blob:http://127.0.0.1:5173/1b2c", "ZH", "图片预览 — Velloro"},
        {"data:image/png;base64,AAAA", "", "Image Preview — Velloro"},
        {"http://127.0.0.1:5173/media/%2E%2E", "z", "Image Preview — Velloro"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_for(c.url, c.locale), c.title) << c.url;
}

TEST(PreviewWindow, TitleSegmentsAreCleanedAndCut) {
    // The tab, DEL and U+0085 vanish without leaving a gap, and the outer spaces are trimmed. The
    // literal is split after \x7f because the hex escape would otherwise take in the c.
    EXPECT_EQ(sanitize_title_segment("  a\tb\x7f" "c\u0085d  "), "abcd");
    EXPECT_EQ(sanitize_title_segment(std::string(100, 'x')), std::string(80, 'x'));
    EXPECT_EQ(sanitize_title_segment(std::string(81, 'x') + "\u00e9")->size(), 80u);
    const std::string accents = [] {
        std::string s;
        for (int i = 0; i < 90; ++i) s += "\u00e9";
        return s;
    }();
    // Each é is two bytes in UTF-8, so the 90 take 180 bytes and the 80 that are kept take 160.
    EXPECT_EQ(sanitize_title_segment(accents)->size(), 160u) << "80 characters, not 80 bytes";
    // When nothing usable is left the result is empty rather than an empty string. Only "." and
    // ".." are refused as names; three dots pass.
    for (const char* none : {"", "\x01\x02", ".", "..", "   "}) EXPECT_FALSE(sanitize_title_segment(none)) << none;
    EXPECT_EQ(sanitize_title_segment("..."), "...");
}
