// The theme's fonts: Liberation Sans (Arial's metric twin) with WenQuanYi Micro Hei merged in for
// Chinese text and the Material Design Icons symbols merged in for inline symbols.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvel/app_host.h"

namespace orvel::engine {

class Fonts {
  public:
    // Builds the atlas from the fonts in `assetsDir`/fonts, falling back to the system's copies,
    // then to ImGui's built-in font. Returns a warning text when something was missing.
    // `extraText` names characters beyond the common Chinese set that must have glyphs.
    std::string load(ImFontAtlas& atlas, const std::filesystem::path& assetsDir, float scale,
                     const std::string& extraText = {});
    ImFont* get(FontRole role) const;
    // Whether every character of `text` has a glyph in the body font.
    bool covers(const std::string& text) const;
    // The characters of `text` (each once) that a rebuild with them as extra text would add:
    // those without a glyph, less those the last build was asked for and no font has.
    std::string uncovered(const std::string& text) const;

  private:
    ImVector<ImWchar> _cjkRanges;
    std::vector<bool> _missing = std::vector<bool>(0x10000);  // asked for, in no font
    ImFont* _fonts[4] = {};
};

}  // namespace orvel::engine
