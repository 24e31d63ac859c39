// Build step: draws the window icon's image (PNG or SVG) at 32 x 32 pixels and
// writes it as a C++ source of straight-alpha RGBA bytes, so the program shows
// its icon without loading an image decoder at start.
//
//   window_icon_raster <image> <output .cpp>
//
// An image that does not decode gives an icon of side 0 (a window without an
// icon still works), with a warning.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/app_config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_icon_raster <image> <output .cpp>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  qavo::Icon icon = qavo::config::decode_window_icon(image, 32);
  if (icon.rgba.empty()) std::fprintf(stderr, "window_icon_raster: %s does not decode; no window icon\n", argv[1]);

  std::ofstream out(argv[2], std::ios::trunc);
  out << "// Generated from the window icon's image; do not edit.\n#include <cstdint>\nnamespace qavo::config {\n"
      << "extern const std::uint32_t kWindowIconSide;\nextern const unsigned char kWindowIconRgba[];\n"
      << "const std::uint32_t kWindowIconSide = " << icon.width << ";\n"
      << "const unsigned char kWindowIconRgba[] = {";
  for (std::size_t i = 0; i < icon.rgba.size(); ++i) out << (i % 24 == 0 ? "\n" : "") << int{icon.rgba[i]} << ',';
  out << "0};\n}  // namespace qavo::config\n";
  return out.good() ? 0 : 1;
}
