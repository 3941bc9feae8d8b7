/*
 * Exposes the linked-in page and font as views without copying, each length being the distance
 * between its begin and end symbols.
 */
#include "agent/window/ui_embed.hpp"

extern "C" {
extern const char stv_ui_page_begin[];
extern const char stv_ui_page_end[];
extern const char stv_ui_font_begin[];
extern const char stv_ui_font_end[];
}

namespace stv {

std::string_view embeddedPage() {
  return {stv_ui_page_begin, static_cast<std::size_t>(stv_ui_page_end - stv_ui_page_begin)};
}

std::string_view embeddedFont() {
  return {stv_ui_font_begin, static_cast<std::size_t>(stv_ui_font_end - stv_ui_font_begin)};
}

}  // namespace stv
