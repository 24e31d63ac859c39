/*
 * Decodes an image into a square of RGBA bytes through a gdk-pixbuf loader; a failed decode
 * returns the icon still empty, which callers detect by its empty rgba.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/app_config.h"
#include "framework/glib_ptr.h"

namespace qavo::config {

Icon decode_window_icon(std::span<const std::uint8_t> image, int side) {
  Icon icon;
  if (image.empty() || side <= 0) return icon;
  auto loader = glib::adopt(gdk_pixbuf_loader_new());
  // The size must be requested before the first write, since the loader fixes it while reading the
  // image header.
  gdk_pixbuf_loader_set_size(loader.get(), side, side);
  glib::ErrorPtr error;
  bool written = gdk_pixbuf_loader_write(loader.get(), image.data(), image.size(), error.out());
  // The loader must be closed even after a failed write, but the error slot is then already
  // filled, so close gets null.
  bool closed = gdk_pixbuf_loader_close(loader.get(), written ? error.out() : nullptr);
  if (!written || !closed) return icon;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return icon;
  auto rgba = glib::adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_width(rgba.get()) != side || gdk_pixbuf_get_height(rgba.get()) != side ||
      gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) {
    return icon;
  }
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.width = icon.height = static_cast<std::uint32_t>(side);
  icon.rgba.reserve(static_cast<std::size_t>(side) * side * 4);
  for (int row = 0; row < side; ++row) {
    const guchar* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    // Rows may be padded up to the stride, so only the side * 4 pixel bytes are taken.
    icon.rgba.insert(icon.rgba.end(), line, line + side * 4);
  }
  return icon;
}

}  // namespace qavo::config
