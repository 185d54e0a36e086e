// The font list: the cleaning and ordering rules by a table, and the whole enumeration against
// fontconfig with a configuration of the test's own, whose scan rules give a font any family names.
#include <gtest/gtest.h>

#include <filesystem>

#include "chrome/system_fonts.hpp"
#include "shell_test_support.hpp"

using velloro::shell::chrome::system_fonts::list_system_font_families;
using velloro::shell::chrome::system_fonts::normalize_font_families;
using Names = std::vector<std::string>;

TEST(SystemFonts, NormalizeSplitsCleansDeduplicatesAndSorts) {
    const struct {
        Names raw;
        Names families;
    } cases[] = {
        {{"Beta", "alpha", "Alpha"}, {"alpha", "Beta"}},
        {{"A, B"}, {"A", "B"}},
        {{".SF NS", "Visible"}, {"Visible"}},
        {{"Tab\tName", "Line\nBreak, Kept", "C1\xc2\x85" "Control", "Del\x7f"}, {"Kept"}},
        {{"   ", "", ",", " \xe3\x80\x80 "}, {}},
        {{"  Padded Name\xc2\xa0 "}, {"Padded Name"}},
        {{"思源黑体"}, {"思源黑体"}},
        {{"ÄRIAL", "ärial", "Ωmega", "ωMEGA"}, {"ÄRIAL", "Ωmega"}},
        // Full mapping: İ lowers to i and a combining dot, a final Σ to ς.
        {{"İSTANBUL", "i\xcc\x87stanbul", "ΟΔΟΣ", "οδο\xcf\x82", "οδο\xcf\x83"}, {"İSTANBUL", "ΟΔΟΣ", "οδο\xcf\x83"}},
        {{"b", "B", "a"}, {"a", "b"}},
        // Bytes order the keys: "Z" (0x7a lower) before "é" (0xc3 0xa9).
        {{"é", "Z", "z2"}, {"Z", "z2", "é"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_font_families(c.raw), c.families) << testing::PrintToString(c.raw);
}

TEST(SystemFonts, ListsEveryFamilyOfEveryFontThatFontconfigFinds) {
    TempDir dir;
    const auto fonts = dir.path() / "fonts";
    std::filesystem::create_directories(fonts);
    const std::filesystem::path droid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
    ASSERT_TRUE(std::filesystem::exists(droid)) << "scripts/setup installs fonts-droid-fallback";
    std::filesystem::copy_file(droid, fonts / "renamed.ttf");
    std::filesystem::copy_file(droid, fonts / "plain.ttf");
    const auto config = dir.path() / "fonts.conf";
    velloro::testing::write_text(config, R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>)" + fonts.string() + R"(</dir>
  <cachedir>)" + (dir.path() / "cache").string() + R"(</cachedir>
  <match target="scan">
    <test name="file" compare="contains"><string>renamed.ttf</string></test>
    <edit name="family" mode="assign_replace">
      <string>Beta</string><string>alpha</string><string>Alpha</string><string>Mono, Serif</string>
      <string>.Hidden</string><string>Tab&#9;Name</string><string>   </string><string>思源黑体</string>
    </edit>
  </match>
</fontconfig>
)");
    ScopedEnv file("FONTCONFIG_FILE", config.string());
    auto families = list_system_font_families();
    ASSERT_TRUE(families) << families.error();
    EXPECT_EQ(*families, (Names{"alpha", "Beta", "Droid Sans Fallback", "Mono", "Serif", "思源黑体"}));

    // Every call reads the fonts again: one installed meanwhile is listed at once.
    std::filesystem::remove(fonts / "plain.ttf");
    families = list_system_font_families();
    ASSERT_TRUE(families) << families.error();
    EXPECT_EQ(*families, (Names{"alpha", "Beta", "Mono", "Serif", "思源黑体"}));
}
