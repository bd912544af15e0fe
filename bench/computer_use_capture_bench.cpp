// What the helper's screenshots and app list cost, on the built program:
//   - `use` of a 2880 × 1800 window whose picture is a PNG (decode, scale to 1440 × 900,
//     cursor, PNG, the answer) in one-shot mode, from spawn to exit, against libpng alone
//     decoding the same file and encoding the decoded picture at the same zlib level, in
//     this process; medians of 15 runs and their ratio;
//   - list_apps over 300 installed bundles, through one MCP bridge session, each call
//     timed from the request line to its answer line; median of 30 calls.

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "computer_use_helper/image.h"
#include "stats.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

const fs::path kHelper = fs::path(ORVO_BENCH_BINARY_DIR) / "src" / "orvo-computer-use";

// Prints the failure with the benchmark's name and exits with status 1 at once, so any failed step
// ends the whole run instead of dropping one sample; the temporary folder is then left behind.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "computer_use_capture_bench: %s\n", what.c_str());
  std::exit(1);
}

using orvo::bench::median;

// Creates the missing parent folders first, so the nested bundle paths below need no separate
// setup; opens in binary mode so the PNG bytes are written unchanged.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write " + path.string());
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A picture that compresses like a window: flat areas, gradients and some detail.
computer_use_helper::Image window_picture() {
  // Every pixel is overwritten by the loop below, so the white fill only sets the size and the
  // buffer.
  computer_use_helper::Image image = computer_use_helper::Image::filled(2880, 1800, {255, 255, 255, 255});
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      // Three regions: a title band across the top 120 rows, a 520-pixel sidebar on the left, and
      // a content area that is white with dark specks in every other 36-row band, about 11 of
      // every 97 positions of (7x + 13y) mod 97.
      std::uint32_t r = 255, g = 255, b = 255;
      // The title band darkens one step every 8 rows: row 0 is 236, row 119 is 236 - 14 = 222.
      if (y < 120) r = g = b = 236 - y / 8;
      else if (x < 520) r = 242, g = 240, b = 247 - (y % 40 == 0 ? 20 : 0);
      else if ((y / 36) % 2 == 0 && ((x * 7 + y * 13) % 97) < 11) r = g = b = 40;
      // Packed as 0xAARRGGBB with full alpha; the index is row-major, widened to size_t before the
      // multiply so larger pictures cannot overflow int.
      image.pixels[static_cast<std::size_t>(y) * image.width + x] = 0xff000000u | (r << 16) | (g << 8) | b;
    }
  return image;
}

// The baseline: decodes the given PNG bytes to RGBA with libpng's simplified reader, then encodes
// them again with the low-level writer into memory; allocation is inside the timed span too.
double libpng_round_trip(const std::string& file) {
  const auto start = steady_clock::now();
  png_image in{};
  in.version = PNG_IMAGE_VERSION;
  // The format must be set after begin_read and before PNG_IMAGE_SIZE, so the buffer is sized for
  // 4 bytes a pixel: 2880 × 1800 × 4 = 20,736,000 bytes.
  if (!png_image_begin_read_from_memory(&in, file.data(), file.size())) die("libpng cannot read");
  in.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(in));
  // A row stride of 0 lets libpng use the packed stride of width × 4.
  if (!png_image_finish_read(&in, nullptr, pixels.data(), 0, nullptr)) die("libpng cannot decode");
  // The same writer settings as the helper's: 8-bit RGBA, the same zlib level.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on an encoding error, and die ends the process from that point.
  if (setjmp(png_jmpbuf(png))) die("libpng cannot encode");
  // Output goes to memory: each chunk is appended to `out`, and the flush callback has nothing to
  // do.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      [](png_structp) {});
  // The helper's own level constant, so both sides compress with equal effort and the ratio
  // compares like with like.
  png_set_compression_level(png, computer_use_helper::kPngLevel);
  png_set_IHDR(png, info, in.width, in.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are taken from the decoded buffer with the same packed stride of width × 4 bytes.
  for (png_uint_32 y = 0; y < in.height; ++y)
    png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * in.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (out.empty()) die("libpng wrote nothing");
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "orvo-cu-capture-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("no temporary folder");
  const fs::path root = pattern;
  const fs::path desktop = root / "desktop";

  // Encoded once: the same bytes are the window's image for the helper and the input of every
  // baseline round trip.
  auto png = computer_use_helper::encode_png(window_picture());
  if (!png) die("cannot encode the picture");
  write(desktop / "window.png", *png);
  std::string apps;
  // 300 bundles; every third one (i = 0, 3, …, 297, so 100 of them) sits under
  // Applications/Utilities, the rest directly under Applications, because an empty component adds
  // no folder.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "App " + std::to_string(i);
    write(desktop / "Applications" / (i % 3 == 0 ? "Utilities" : "") / (name + ".app") / "Contents" / "Info.json",
          R"({"CFBundleIdentifier":"com.bench.app)" + std::to_string(i) + R"(","CFBundleName":")" + name + "\"}");
  }
  // One display of the window's full size, one running app, Notes with pid 4242, and one window,
  // id 4242, whose picture is the PNG written above.
  write(desktop / "desktop.json",
        R"({"permissions":{"screenRecording":true,"accessibility":true},"displays":[{"frame":[0,0,2880,1800]}],)"
        R"("apps":[{"pid":4242,"bundleId":"com.apple.Notes","name":"Notes"}],)"
        R"("windows":[{"id":4242,"pid":4242,"title":"Note","frame":[0,0,2880,1800],"image":"window.png"}]})");
  // Asks for the window at 1440 × 900, half its size on each side, so every run decodes, scales
  // and re-encodes.
  const std::string use =
      R"({"operation":"use","target":{"windowId":4242,"bundleId":"com.apple.Notes","appName":"Notes","windowTitle":"Note","width":1440,"height":900}})";

  // Each run is pointed at this folder's desktop, home and runtime directory, not at the user's.
  auto command = [&](std::vector<std::string> args) {
    process::Command c(kHelper.string(), std::move(args));
    c.set_env("ORVO_COMPUTER_USE_DESKTOP", desktop.string());
    c.set_env("HOME", (root / "home").string());
    c.set_env("XDG_RUNTIME_DIR", root.string());
    return c;
  };

  std::vector<double> shots, baseline;
  // Each round times one helper run from spawn to exit, then one baseline, so a change in machine
  // load falls on both series alike.
  for (int i = 0; i < 15; ++i) {
    const auto start = steady_clock::now();
    auto out = process::run(command({}), {.input = use, .limit = 60s});
    // A run counts only when it finished and its output reports success.
    if (!out || out->stdout_bytes.find("\"success\":true") == std::string::npos) die("use failed");
    shots.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    baseline.push_back(libpng_round_trip(*png));
  }

  process::Command mcp = command({"mcp"});
  mcp.in = process::Stdio::pipe;
  mcp.out = process::Stdio::pipe;
  auto child = process::spawn(mcp);
  if (!child) die("cannot start the MCP bridge");
  std::vector<double> lists;
  std::string buffer;
  // 31 calls: the first (i = 0) warms the bridge and is not recorded, which leaves the 30 that are
  // printed.
  for (int i = 0; i < 31; ++i) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"tools/call","params":{"name":"list_apps"}})" + "\n";
    const auto start = steady_clock::now();
    if (::write(child->stdin_pipe().get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      die("cannot write to the bridge");
    // Reads until a whole answer line is buffered, then drops that line; "com.bench.app299", the
    // last bundle written, must be in the buffered bytes, which shows the full list came back.
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        if (buffer.find("com.bench.app299") == std::string::npos) die("list_apps answered without the bundles");
        buffer.erase(0, nl + 1);
        break;
      }
      char chunk[65536];
      ssize_t n = ::read(child->stdout_pipe().get(), chunk, sizeof chunk);
      // Zero means the bridge closed its output; a negative value is a read error; both end the
      // run.
      if (n <= 0) die("the bridge ended");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (i > 0) lists.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  // Closing the bridge's input lets it finish before it is waited on.
  child->stdin_pipe().reset();
  (void)child->wait();

  std::printf("use, 2880x1800 PNG window to a 1440x900 screenshot (median of 15): %.1f ms\n", median(shots));
  std::printf("libpng decode + encode of the same picture, level %d (median of 15): %.1f ms\n",
              computer_use_helper::kPngLevel, median(baseline));
  // Above 1 means the helper's whole run takes longer than libpng's decode and encode alone.
  std::printf("ratio: %.2f\n", median(shots) / median(baseline));
  std::printf("list_apps over 300 bundles (median of 30): %.2f ms\n", median(lists));
  std::error_code ec;
  // With an error code, a failed removal is ignored instead of throwing.
  fs::remove_all(root, ec);
  return 0;
}
