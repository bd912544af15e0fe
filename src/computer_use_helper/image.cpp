/*
 * Converts pictures between PNG bytes, SVG documents and an in-memory premultiplied pixel grid,
 * and composites them with cairo. Each drawing routine wraps an Image's own pixel vector in a
 * cairo surface that borrows the pixels rather than copying them. It then draws and flushes, so
 * the vector holds the result. Colours cross the boundary in straight form: decode_png
 * premultiplies every pixel on the way in, and at and encode_png unpremultiply on the way out.
 * libpng reports errors by long-jumping back to the setjmp block in each codec function, which
 * frees the libpng state and returns a failure.
 */
#include "computer_use_helper/image.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/utf8.h"

namespace orvo::computer_use_helper {
namespace {

// These deleters let unique_ptr release cairo surfaces and contexts on every return path,
// including the early ones.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// A cairo surface over the image's own pixels (ARGB32 rows are exactly 4 × width bytes).
Surface surface_of(const Image& image) {
  // The surface does not own the pixels, so the Image must outlive it. The const_cast lets a
  // surface over a destination picture write straight into that picture's vector.
  return Surface(cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels.data())), CAIRO_FORMAT_ARGB32,
      image.width, image.height, image.width * 4));
}

// Scales each colour channel by alpha, rounding to nearest; for example, red 200 at alpha 128
// gives (200·128+127)/255 = 100.
std::uint32_t premultiply(Rgba c) {
  auto mul = [&](std::uint8_t v) { return static_cast<std::uint32_t>((v * c.a + 127) / 255); };
  return (static_cast<std::uint32_t>(c.a) << 24) | (mul(c.r) << 16) | (mul(c.g) << 8) | mul(c.b);
}

// Divides back with rounding and clamps at 255. A fully transparent pixel comes back as all zeros,
// since its colour is gone. Continuing the example, 100 at alpha 128 gives (25500+64)/128 = 199,
// so a round trip can move a channel by one.
Rgba unpremultiply(std::uint32_t p) {
  Rgba c;
  c.a = static_cast<std::uint8_t>(p >> 24);
  if (c.a == 0) return c;
  auto un = [&](std::uint32_t v) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (v * 255 + c.a / 2) / c.a));
  };
  c.r = un((p >> 16) & 0xff);
  c.g = un((p >> 8) & 0xff);
  c.b = un(p & 0xff);
  return c;
}

// A read cursor over the in-memory PNG bytes, advanced by png_read_bytes.
struct PngRead {
  std::string_view bytes;
  std::size_t pos = 0;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* in = static_cast<PngRead*>(png_get_io_ptr(png));
  // A request past the end long-jumps out through png_error, so truncated input ends as the "not a
  // readable PNG" failure.
  if (in->bytes.size() - in->pos < count) png_error(png, "truncated PNG");
  std::memcpy(out, in->bytes.data() + in->pos, count);
  in->pos += count;
}

void png_write_bytes(png_structp png, png_bytep data, png_size_t count) {
  // Output accumulates in the std::string passed to png_set_write_fn. Nothing is buffered outside
  // it, so flushing has nothing to do.
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
}

void png_flush_nothing(png_structp) {}

}  // namespace

Image Image::filled(int width, int height, Rgba colour) {
  Image image;
  image.width = width;
  image.height = height;
  // Every pixel gets the same premultiplied word. The default Rgba{} is transparent black, which
  // gives all-zero pixels.
  image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), premultiply(colour));
  return image;
}

// A row-major lookup with no range check, so callers must keep 0 ≤ x < width and 0 ≤ y < height.
Rgba Image::at(int x, int y) const { return unpremultiply(pixels[static_cast<std::size_t>(y) * width + x]); }

std::optional<Rgba> parse_colour(std::string_view text) {
  // Only exactly seven characters pass: a '#' followed by six hex digits. For example, "#ff8000"
  // gives red 255, green 128, blue 0, fully opaque, while the shorthand "#f80" is rejected.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    int hi = utf8::hex_digit_value(text[1 + 2 * i]), lo = utf8::hex_digit_value(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgba{v[0], v[1], v[2], 255};
}

Result<Image> decode_png(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return fail("could not start the PNG reader");
  png_infop info = png_create_info_struct(png);
  PngRead in{bytes};
  Image image;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> raw;
  // libpng long-jumps here on any error, including the size check below and the truncated-read
  // callback, and the result is an invalid_data failure.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail("the picture is not a readable PNG", ErrorKind::invalid_data);
  }
  png_set_read_fn(png, &in, png_read_bytes);
  png_read_info(png, info);
  // These transforms bring every PNG flavour to 8-bit RGBA. Palette and low-depth images are
  // expanded, 16-bit channels are cut to 8, grey is copied into RGB, opaque alpha is added where
  // none exists, and interlaced images are assembled. After png_read_update_info, each row is
  // therefore exactly 4 × width bytes.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const auto w = png_get_image_width(png, info);
  const auto h = png_get_image_height(png, info);
  // Zero sizes and sides over 16384 are refused before any allocation. The largest accepted buffer
  // is 16384 × 16384 × 4 bytes, which is 1 GiB.
  if (w == 0 || h == 0 || w > 16384 || h > 16384) png_error(png, "picture too large");
  raw.resize(static_cast<std::size_t>(w) * h * 4);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = raw.data() + static_cast<std::size_t>(y) * w * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(static_cast<std::size_t>(w) * h);
  // libpng's straight RGBA bytes become premultiplied words in the Image's native layout.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const std::uint8_t* p = raw.data() + i * 4;
    image.pixels[i] = premultiply(Rgba{p[0], p[1], p[2], p[3]});
  }
  return image;
}

Result<Image> read_png(const std::filesystem::path& path) {
  // Reads the whole file into memory and decodes it. A file that cannot be opened gives a plain
  // failure; malformed contents give decode_png's invalid_data failure.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return decode_png(ss.str());
}

Result<std::string> encode_png(const Image& image) {
  // A picture without pixels has no PNG form, so it is refused before libpng starts.
  if (image.width <= 0 || image.height <= 0) return fail("an empty picture has no PNG form");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return fail("could not start the PNG writer");
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 4);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("could not encode the picture as PNG");
  }
  png_set_write_fn(png, &out, png_write_bytes, png_flush_nothing);
  png_set_compression_level(png, kPngLevel);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    const std::uint32_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    for (int x = 0; x < image.width; ++x) {
      // Opaque pixels are already straight colour and are copied without division; all others are
      // unpremultiplied.
      Rgba c = (src[x] >> 24) == 0xff
                   ? Rgba{static_cast<std::uint8_t>(src[x] >> 16), static_cast<std::uint8_t>(src[x] >> 8),
                          static_cast<std::uint8_t>(src[x]), 0xff}
                   : unpremultiply(src[x]);
      std::uint8_t* d = row.data() + static_cast<std::size_t>(x) * 4;
      d[0] = c.r, d[1] = c.g, d[2] = c.b, d[3] = c.a;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Image scaled_region(const Image& source, double x, double y, double w, double h, int width, int height) {
  // The output starts transparent, and that is what comes back for an empty region or an empty
  // source.
  Image out = Image::filled(width, height, Rgba{});
  if (w <= 0 || h <= 0 || source.width <= 0 || source.height <= 0) return out;
  Surface src = surface_of(source);
  Surface dst = surface_of(out);
  Context cr(cairo_create(dst.get()));
  // The scale and translate map source point (x, y) to the output origin and (x + w, y + h) to
  // (width, height). For example, region (10, 20, 100, 50) drawn into 200 × 100 gives scale 2, so
  // source (60, 45) lands at (100, 50).
  cairo_scale(cr.get(), width / w, height / h);
  cairo_translate(cr.get(), -x, -y);
  cairo_set_source_surface(cr.get(), src.get(), 0, 0);
  // Padding repeats the edge pixels past the source border, so filtering near the edges never
  // blends in transparency.
  cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  // SOURCE replaces the destination pixels instead of compositing over the transparent fill.
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr.get());
  // The flush makes cairo's writes visible in the vector before it is returned.
  cairo_surface_flush(dst.get());
  return out;
}

std::optional<Image> rasterize_svg(std::string_view document, int size) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(document.data()), document.size(),
                                                 &error);
  // If the document does not parse, the GError is freed and none is returned.
  if (handle == nullptr) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  Image out = Image::filled(size, size, Rgba{});
  Surface dst = surface_of(out);
  Context cr(cairo_create(dst.get()));
  // The document is rendered to fit a size × size viewport on a transparent square.
  RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  const bool drawn = rsvg_handle_render_document(handle, cr.get(), &viewport, &error);
  if (error) g_error_free(error);
  g_object_unref(handle);
  cairo_surface_flush(dst.get());
  // A render failure also gives none, after the handle and the error have been released.
  if (!drawn) return std::nullopt;
  return out;
}

void draw_with_shadow(Image& image, const Image& picture, double x, double y, double shadow_alpha, int shadow_blur) {
  // The shadow: the picture's alpha, box-blurred, as black at shadow_alpha.
  const int pad = shadow_blur;
  Image shadow = Image::filled(picture.width + 2 * pad, picture.height + 2 * pad, Rgba{});
  std::vector<float> alpha(shadow.pixels.size(), 0.0f), tmp(shadow.pixels.size(), 0.0f);
  for (int py = 0; py < picture.height; ++py)
    for (int px = 0; px < picture.width; ++px)
      alpha[static_cast<std::size_t>(py + pad) * shadow.width + px + pad] =
          static_cast<float>(picture.pixels[static_cast<std::size_t>(py) * picture.width + px] >> 24) / 255.0f;
  // One box-blur pass along rows or along columns. Each sample averages its 2·blur + 1 neighbours,
  // and those outside the canvas count as zero. With blur 2, every divisor is 5, so an opaque edge
  // fades out. The swap then moves the result into alpha.
  auto blur = [&](bool horizontal) {
    for (int sy = 0; sy < shadow.height; ++sy)
      for (int sx = 0; sx < shadow.width; ++sx) {
        float sum = 0;
        int n = 0;
        for (int d = -shadow_blur; d <= shadow_blur; ++d) {
          int qx = horizontal ? sx + d : sx, qy = horizontal ? sy : sy + d;
          if (qx < 0 || qy < 0 || qx >= shadow.width || qy >= shadow.height) {
            ++n;
            continue;
          }
          sum += alpha[static_cast<std::size_t>(qy) * shadow.width + qx];
          ++n;
        }
        tmp[static_cast<std::size_t>(sy) * shadow.width + sx] = sum / static_cast<float>(n);
      }
    alpha.swap(tmp);
  };
  // Two one-dimensional passes make a square box blur. With blur 0, alpha stays an unblurred copy
  // of the picture's coverage.
  if (shadow_blur > 0) {
    blur(true);
    blur(false);
  }
  // The colour bytes stay zero, so each shadow pixel is premultiplied black with alpha equal to
  // round(coverage × shadow_alpha × 255).
  for (std::size_t i = 0; i < alpha.size(); ++i)
    shadow.pixels[i] = static_cast<std::uint32_t>(std::lround(alpha[i] * shadow_alpha * 255.0)) << 24;

  Surface dst = surface_of(image);
  Surface shade = surface_of(shadow);
  Surface top = surface_of(picture);
  Context cr(cairo_create(dst.get()));
  // The -pad offset cancels the canvas padding, and the +1 moves the shadow one pixel down.
  // cairo's default OVER operator blends it onto the image.
  cairo_set_source_surface(cr.get(), shade.get(), x - pad, y + 1 - pad);
  cairo_paint(cr.get());
  cairo_set_source_surface(cr.get(), top.get(), x, y);
  // The picture is painted after the shadow so it sits on top. The best filter matters when x or y
  // is fractional.
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
  cairo_paint(cr.get());
  cairo_surface_flush(dst.get());
}

}  // namespace orvo::computer_use_helper
