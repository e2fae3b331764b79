// Symbols of the Material Design Icons font (version 1.6 codepoints), as UTF-8 texts. The body
// font carries them, so they can be written inline ("\uF167 Upload"); FontRole::icon draws them
// large.
#ifndef ORVEL_ICONS_H_
#define ORVEL_ICONS_H_

namespace orvel::icons {
inline constexpr const char* logout = "\uF343";
inline constexpr const char* monitor = "\uF379";
inline constexpr const char* laptop = "\uF322";
inline constexpr const char* lan = "\uF317";
inline constexpr const char* wifi = "\uF5A9";
inline constexpr const char* cloudUpload = "\uF167";
inline constexpr const char* upload = "\uF552";
inline constexpr const char* image = "\uF2E9";
inline constexpr const char* imageMultiple = "\uF2F9";
inline constexpr const char* plusBox = "\uF416";
inline constexpr const char* file = "\uF214";
inline constexpr const char* folder = "\uF24B";
inline constexpr const char* playCircle = "\uF40C";
inline constexpr const char* playCircleOutline = "\uF40D";
inline constexpr const char* close = "\uF156";
inline constexpr const char* check = "\uF12C";
inline constexpr const char* alertCircle = "\uF028";
// The codepoint range the engine loads from the symbol font.
inline constexpr unsigned short firstCodepoint = 0xF001;
inline constexpr unsigned short lastCodepoint = 0xF6FF;
}  // namespace orvel::icons

#endif  // ORVEL_ICONS_H_
