#pragma once
// The window page and its font, compiled into the executable (ui_embed.S).
#include <string_view>

namespace stv {

std::string_view embeddedPage();
std::string_view embeddedFont();

}  // namespace stv
