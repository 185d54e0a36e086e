/*
 * Lists the font families that fontconfig finds at the moment of the call. available() loads a
 * configuration, lists its fonts against an empty pattern, which matches every font, with the
 * family as the one property asked for, and copies the names out. A failed fontconfig step gives
 * nullopt, which is not the same as an empty list.
 */
#include "velloro/platform/desktop/font_families.hpp"

#include <fontconfig/fontconfig.h>

#include <memory>

#include "velloro/platform/utf8.hpp"

namespace velloro::platform::desktop::font_families {
namespace {

struct ConfigFree {
    void operator()(FcConfig* c) const noexcept { FcConfigDestroy(c); }
};
struct PatternFree {
    void operator()(FcPattern* p) const noexcept { FcPatternDestroy(p); }
};
struct ObjectSetFree {
    void operator()(FcObjectSet* s) const noexcept { FcObjectSetDestroy(s); }
};
struct FontSetFree {
    void operator()(FcFontSet* s) const noexcept { FcFontSetDestroy(s); }
};

}  // namespace

std::optional<std::vector<std::string>> available() {
    // A configuration of our own, not fontconfig's process-wide one: that one is read once and kept.
    std::unique_ptr<FcConfig, ConfigFree> config(FcInitLoadConfigAndFonts());
    if (!config) return std::nullopt;
    std::unique_ptr<FcPattern, PatternFree> all(FcPatternCreate());
    std::unique_ptr<FcObjectSet, ObjectSetFree> families(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!all || !families) return std::nullopt;
    std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(config.get(), all.get(), families.get()));
    if (!fonts) return std::nullopt;
    std::vector<std::string> names;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        // One font can carry several family names, so n counts up until no value is left. Each
        // string belongs to the font set and is copied.
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
            std::string text(reinterpret_cast<const char*>(name));
            if (!text.empty() && is_valid_utf8(text)) names.push_back(std::move(text));
        }
    }
    // Not sorted, and a name can occur more than once.
    return names;
}

}  // namespace velloro::platform::desktop::font_families
