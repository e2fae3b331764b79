// The engine's side of the widget helpers: fonts, scale and animation hook they read.
#pragma once

#include <imgui.h>

#include <functional>

namespace orvel::engine {

void setTheme(float scale, ImFont* const fonts[4], std::function<void()> animate);
void clearTheme();
void applyStyle(float scale);

}  // namespace orvel::engine
