/*
 * Tests that decode_icon turns the embedded PNG into an RGBA buffer, at full size or a requested
 * size, and fails on junk or empty input. They also check that make_app_context logs a failed icon
 * decode to stderr and still builds its context, just without a default window icon.
 */
#include "shell/window_icon.h"

#include <gtest/gtest.h>

#include "shell/app_context.h"
#include "shell/embedded_assets.h"

namespace tavrin::shell {
namespace {

TEST(WindowIcon, TheEmbeddedIconDecodesToRgba) {
  auto icon = decode_icon(embedded_app_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(icon->rgba[3], 0);  // the rounded corner is transparent
  // Row-major index of pixel (128,128) at 4 bytes per pixel: (128*256+128)*4 = 131584; +3 selects
  // its alpha byte.
  const std::size_t centre = (128u * 256u + 128u) * 4u;
  EXPECT_EQ(icon->rgba[centre + 3], 255);

  // The second argument asks for a square size; 32 yields a 32x32 buffer.
  auto small = decode_icon(embedded_app_icon_png(), 32);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->width, 32);
  EXPECT_EQ(small->rgba.size(), 32u * 32u * 4u);
}

TEST(WindowIcon, UndecodableDataFailsAndTheContextGoesOnWithoutIcon) {
  const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(decode_icon(junk));
  EXPECT_FALSE(decode_icon({}));

  ::testing::internal::CaptureStderr();
  const AppContext context = make_app_context(kPlayerConfig, embedded_ui_assets(), junk);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Expects the exact message with the same error text decode_icon gives for these junk bytes, so
  // that text must not change between calls.
  EXPECT_EQ(logged, "failed to load the default window icon from the application icon resource: " +
                        decode_icon(junk).error() + "\n");
  EXPECT_FALSE(context.default_window_icon);
  EXPECT_EQ(context.config, &kPlayerConfig);
  EXPECT_EQ(context.package.name, "Tavrin");
  EXPECT_EQ(context.permissions.allowed.size(), 94u);

  const AppContext host = make_app_context(kHostConfig, embedded_ui_assets(), embedded_app_icon_png());
  EXPECT_TRUE(host.default_window_icon);
  EXPECT_EQ(host.package.name, "Tavrin Host");
}

}  // namespace
}  // namespace tavrin::shell
