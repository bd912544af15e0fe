#pragma once
// Pictures as the helper draws them: premultiplied 32-bit pixels (alpha in the high byte
// of each native-endian word, as cairo keeps them), PNG in and out, scaling a region of
// one picture into another, and SVG rasterising. Image libraries stay behind this header.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::computer_use_helper {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // width * height, row by row from the top

  static Image filled(int width, int height, Rgba colour);
  // The straight (not premultiplied) colour of one pixel.
  Rgba at(int x, int y) const;
};

// "#rrggbb"; none for any other text.
std::optional<Rgba> parse_colour(std::string_view text);

Result<Image> decode_png(std::string_view bytes);
Result<Image> read_png(const std::filesystem::path& path);
// 8-bit RGBA PNG at zlib's default level.
Result<std::string> encode_png(const Image& image);
// The zlib level encode_png uses (for measuring against plain libpng).
inline constexpr int kPngLevel = 6;

// The region (x, y, w, h, in `source` pixels) scaled into a new width × height picture;
// edges are padded, so a uniform source stays uniform.
Image scaled_region(const Image& source, double x, double y, double w, double h, int width, int height);

// The SVG document rendered into a size × size picture; none when it does not parse.
std::optional<Image> rasterize_svg(std::string_view document, int size);

// Draws `picture` over `image` with its top-left corner at (x, y), under a shadow that
// is the picture's shape in black at `shadow_alpha`, moved down by one pixel and blurred
// by `shadow_blur` pixels.
void draw_with_shadow(Image& image, const Image& picture, double x, double y, double shadow_alpha, int shadow_blur);

}  // namespace orvo::computer_use_helper
