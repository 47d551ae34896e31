/*
 * Decodes an image held in memory with a GdkPixbuf loader, scales it to a square when a positive
 * size is given, and copies the pixels into tightly packed RGBA. GObjectPtr releases the loader
 * and the pixbuf on every return path, and take_message turns a GError into text and frees it.
 */
#include "shell/window_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

namespace tavrin::shell {

namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

std::string take_message(GError* error, const char* fallback) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace

Result<RgbaImage> decode_icon(std::span<const std::uint8_t> image_file, int size) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  // The loader is still closed on a write failure, its own error ignored, before it is released.
  if (!gdk_pixbuf_loader_write(loader.get(), image_file.data(), image_file.size(), &error)) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fail(take_message(error, "the icon could not be decoded"));
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) {
    return fail(take_message(error, "the icon could not be decoded"));
  }
  // The loader owns this pixbuf, so it is used only while loader lives.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (decoded == nullptr) return fail("the icon could not be decoded");

  // Both branches yield a reference of our own: the scaled copy is new, and the unscaled one takes
  // an extra reference for the unique_ptr to drop.
  GObjectPtr<GdkPixbuf> pixbuf(
      size > 0 ? gdk_pixbuf_scale_simple(decoded, size, size, GDK_INTERP_HYPER)
               : static_cast<GdkPixbuf*>(g_object_ref(decoded)));
  if (!pixbuf) return fail("the icon could not be scaled");
  if (gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) {
    return fail("the icon has an unsupported pixel format");
  }

  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf.get());
  image.height = gdk_pixbuf_get_height(pixbuf.get());
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf.get());
  // Rows may be padded, so a row starts at y * stride: a 3-channel row 5 pixels wide holds 15
  // bytes but may have a stride of 16.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      // Without alpha each pixel is made fully opaque.
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guint8{255}});
    }
  }
  return image;
}

}  // namespace tavrin::shell
