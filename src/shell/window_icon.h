#pragma once
// The default window icon: the embedded application icon decoded to RGBA pixels.
#include <cstdint>
#include <span>
#include <vector>

#include "base/expected.h"

namespace tavrin::shell {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  int width = 0;
  int height = 0;
};

// Decodes an image file (PNG) and scales it to `size` square; a size that is not positive
// keeps the image's own size (the window manager scales icons itself on Linux, so the
// largest image serves best). Fails with the decoder's message.
Result<RgbaImage> decode_icon(std::span<const std::uint8_t> image_file, int size = 0);

}  // namespace tavrin::shell
