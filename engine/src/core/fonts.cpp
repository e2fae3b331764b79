/*
 * Builds the ImGui font atlas for each font role by merging faces into one font: a Latin face (or
 * ImGui's default), then a CJK face and an icon face. Each face is looked for in a fixed order of
 * system and bundled files. Characters that a build was asked for, and that no face had, are
 * remembered. This lets uncovered leave them out, so a caller does not rebuild for them again.
 * covers and uncovered both judge only non-ASCII characters up to U+FFFF against the body font.
 */
#include "core/fonts.h"

#include <imgui_internal.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <initializer_list>

#include "core/paths.h"
#include "orvel/icons.h"

namespace orvel::engine {
namespace {

#ifdef _WIN32
// The system's own faces come first on Windows (Arial, Microsoft YaHei); the copies in the
// assets folder stand in where they are missing (wine, trimmed-down installations).
std::filesystem::path systemFontsDir() {
    wchar_t windows[MAX_PATH] = {};
    UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
    // Zero means failure and n >= MAX_PATH a truncated path; both give an empty path, which locate
    // then skips.
    if (n == 0 || n >= MAX_PATH) return {};
    return std::filesystem::path(windows) / L"Fonts";
}
#endif

// Looks on Windows at the system folder first, then at the bundled copy, and elsewhere at the
// absolute system paths after it. The first file that exists wins, and an empty path means none
// was found.
std::filesystem::path locate(const std::filesystem::path& assetsDir, const char* name,
                             std::initializer_list<const char*> systemFiles) {
    std::error_code ec;
#ifdef _WIN32
    const auto systemDir = systemFontsDir();
    for (const char* file : systemFiles) {
        auto candidate = systemDir / file;
        // Without the empty check, an empty folder joined with "arial.ttf" would look for the file
        // relative to the working directory.
        if (!systemDir.empty() && std::filesystem::exists(candidate, ec)) return candidate;
    }
#endif
    auto bundled = assetsDir / "fonts" / name;
    if (std::filesystem::exists(bundled, ec)) return bundled;
#ifndef _WIN32
    for (const char* file : systemFiles)
        if (std::filesystem::exists(file, ec)) return file;
#endif
    return {};
}

// ImGui opens font files by UTF-8 name on every platform.
std::string fontFile(const std::filesystem::path& path) {
    return pathToUtf8(path);
}

// Latin text plus the punctuation ImGui uses for ellipses and our own separators.
const ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0};
const ImWchar kIconRanges[] = {icons::firstCodepoint, icons::lastCodepoint, 0};

}  // namespace

std::string Fonts::load(ImFontAtlas& atlas, const std::filesystem::path& assetsDir, float scale,
                        const std::string& extraText) {
    // Clear discards the fonts of any earlier load, so ImFont pointers handed out before no longer
    // point at live fonts.
    atlas.Clear();
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
    builder.AddText(extraText.c_str());
    _cjkRanges.clear();
    // The ranges are kept in a member because ImGui reads the range array when the atlas is built,
    // not when the font is added. They hold the common simplified Chinese set plus every character
    // of extraText.
    builder.BuildRanges(&_cjkRanges);
    std::string warning;
#ifdef _WIN32
    auto latin = locate(assetsDir, "LiberationSans-Regular.ttf", {"arial.ttf"});
    auto cjk = locate(assetsDir, "wqy-microhei.ttc", {"msyh.ttc", "msyh.ttf"});
    auto symbols = locate(assetsDir, "materialdesignicons-webfont.ttf", {});
#else
    auto latin = locate(assetsDir, "LiberationSans-Regular.ttf",
                        {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"});
    auto cjk =
        locate(assetsDir, "wqy-microhei.ttc", {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
    auto symbols = locate(
        assetsDir, "materialdesignicons-webfont.ttf",
        {"/usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf"});
#endif
    // Missing faces only add to the warning; each role still gets a font from the fallbacks below.
    if (latin.empty()) warning += "Liberation Sans not found; ";
    if (cjk.empty()) warning += "no CJK font found; ";
    if (symbols.empty()) warning += "Material Design Icons font not found; ";

    // Sizes are in display units and multiplied by `scale` to get pixels. With text, the Latin
    // face (or the default font) is the base and the CJK face merges into it. Icons merge into
    // that base when there is one, and otherwise become the font themselves.
    auto add = [&](float size, bool withText, bool withSymbols) -> ImFont* {
        ImFont* font = nullptr;
        ImFontConfig config;
        config.OversampleH = 2;
        config.OversampleV = 1;
        config.PixelSnapH = true;
        if (withText) {
            if (!latin.empty())
                font = atlas.AddFontFromFileTTF(fontFile(latin).c_str(), size * scale, &config,
                                                kLatinRanges);
            if (!font) {
                ImFontConfig fallback;
                fallback.SizePixels = size * scale;
                font = atlas.AddFontDefault(&fallback);
            }
            if (!cjk.empty()) {
                ImFontConfig merge = config;
                merge.MergeMode = true;
                // One horizontal sample instead of the Latin face's two halves the atlas width
                // each of the many CJK glyphs takes.
                merge.OversampleH = 1;
                atlas.AddFontFromFileTTF(fontFile(cjk).c_str(), size * scale, &merge,
                                         _cjkRanges.Data);
            }
        }
        if (withSymbols && !symbols.empty()) {
            ImFontConfig merge = config;
            // Merge mode needs a font to merge into; for the icon role there is no text font, so
            // the icon face is added as a font of its own.
            merge.MergeMode = font != nullptr;
            // Lowers icons by a tenth of the size to sit on the text line, for example 1.6 pixels
            // at 16 units and scale 1.
            merge.GlyphOffset = ImVec2(0, size * scale * 0.1f);
            ImFont* f = atlas.AddFontFromFileTTF(fontFile(symbols).c_str(), size * scale, &merge,
                                                 kIconRanges);
            if (!font) font = f;
        }
        // Reached when no face could be added at all, for instance an icon role with no icon file.
        if (!font) font = atlas.AddFontDefault();
        return font;
    };

    // The first font added is ImGui's default, so body text needs no PushFont.
    _fonts[int(FontRole::body)] = add(16, true, true);
    // The large display role is a separate font built with the same faces at 20 units.
    _fonts[int(FontRole::displayLarge)] = add(20, true, true);
    // Weight 500 at 16 units is the body face; only the colour differs.
    _fonts[int(FontRole::displayMedium)] = _fonts[int(FontRole::body)];
    // Icons only, with no text faces, at 40 units.
    _fonts[int(FontRole::icon)] = add(40, false, true);
    // If the atlas cannot be built, every role falls back to ImGui's built-in font so that get
    // never returns a font from the failed build.
    if (!atlas.Build()) {
        atlas.Clear();
        ImFont* builtIn = atlas.AddFontDefault();
        for (auto& f : _fonts) f = builtIn;
        atlas.Build();
        warning += "font atlas could not be built; ";
    }
    // What was asked for and is still missing is in none of the fonts: asking again would only
    // rebuild the atlas for nothing.
    for (const char* p = extraText.c_str(); *p;) {
        unsigned int c = 0;
        // Decodes one UTF-8 character and advances by its length. Marks in _missing are never
        // cleared, so they carry over into later loads.
        p += ImTextCharFromUtf8(&c, p, nullptr);
        // The bound leaves characters above U+FFFF unmarked, since ImWchar here holds only 16-bit
        // code points.
        if (c < _missing.size() && !_fonts[int(FontRole::body)]->FindGlyphNoFallback(ImWchar(c)))
            _missing[c] = true;
    }
    return warning;
}

ImFont* Fonts::get(FontRole role) const {
    return _fonts[int(role)];
}

std::string Fonts::uncovered(const std::string& text) const {
    ImFont* font = _fonts[int(FontRole::body)];
    std::string out;
    std::vector<unsigned int> seen;
    for (const char* p = text.c_str(); *p;) {
        unsigned int c = 0;
        const char* start = p;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        // ASCII, characters above U+FFFF and those a build already failed to find are not worth a
        // rebuild.
        if (c < 0x80 || c > 0xFFFF || _missing[c]) continue;
        if (font && font->FindGlyphNoFallback(ImWchar(c))) continue;
        // Each character is reported once. For example, "中中a" with no glyph for 中 gives "中".
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        // Appends the character's original UTF-8 bytes, from `start` to the advanced pointer.
        out.append(start, p);
    }
    return out;
}

bool Fonts::covers(const std::string& text) const {
    ImFont* font = _fonts[int(FontRole::body)];
    if (!font) return false;
    for (const char* p = text.c_str(); *p;) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        // Only non-ASCII code points up to U+FFFF can fail, so text above that range counts as
        // covered.
        if (c >= 0x80 && c <= 0xFFFF && !font->FindGlyphNoFallback(ImWchar(c))) return false;
    }
    return true;
}

}  // namespace orvel::engine
