/*
 * Tests the content-addressed blob store. content_key hashes bytes to a 64-bit key, and
 * extension_for maps an exact MIME type to an extension. store_image_bytes writes the bytes to
 * root/<first two hex digits>/<key>.<ext> and returns "orvo-blob:<key>.<ext>". store_data_url
 * turns a large base64 data URL into such a reference and returns every other input unchanged.
 * path_for maps a reference back to its file and refuses names that could leave the root. The last
 * test checks that eight threads storing the same content at once agree.
 */
#include "core/store/blob_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/base64.h"
#include "store_fixture.h"
#include "support/result.h"

namespace orvo::blob_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Formats the key as 16 lower-case hex digits, zero-padded, matching the file names the store
// writes.
std::string fmt_key(const std::string& bytes) { return fmt::format("{:016x}", content_key(bytes)); }

TEST(BlobKey, ContentKeyAndExtensions) {
  // Both keys are pinned, so a stored file's name for given bytes stays fixed.
  EXPECT_EQ(content_key("abc"), 0x3db9cf35789e2374ULL);
  EXPECT_EQ(content_key(""), 0xcbf29ce484222325ULL);
  // Matching is exact and case-sensitive: "IMAGE/PNG" and a type with parameters both fall back to
  // "bin". jpeg/jpg share "jpg", and tiff/tif share "tiff".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/bmp", "bmp"},
      {"image/tiff", "tiff"},
      {"image/tif", "tiff"},
      {"image/svg+xml", "svg"},
      {"image/ico", "ico"},
      {"image/x-portable-anymap", "pnm"},
      {"IMAGE/PNG", "bin"},
      {"image/png; q=1", "bin"},
      {"", "bin"},
      {"text/plain", "bin"},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(extension_for(mime), ext) << mime;
}

class BlobStoreTest : public store_testing::TempDirTest {
 protected:
  BlobStore store() const { return BlobStore(dir / "blobs"); }
};

// The key of "abc" starts with "3d", which becomes the shard folder. The same bytes under another
// type give a second file beside the first.
TEST_F(BlobStoreTest, StoresBytesUnderTheirKeyInAShardFolder) {
  auto png = store().store_image_bytes("image/png", "abc");
  ORVO_ASSERT_OK(png);
  EXPECT_EQ(*png, "orvo-blob:3db9cf35789e2374.png");
  EXPECT_EQ(store_testing::slurp(dir / "blobs/3d/3db9cf35789e2374.png"), "abc");
  EXPECT_EQ(*store().path_for(*png), dir / "blobs/3d/3db9cf35789e2374.png");

  auto jpg = store().store_image_bytes("image/jpeg", "abc");
  ASSERT_TRUE(jpg.has_value());
  EXPECT_EQ(*jpg, "orvo-blob:3db9cf35789e2374.jpg");
  EXPECT_EQ(store_testing::names_in(dir / "blobs/3d"),
            (std::vector<std::string>{"3db9cf35789e2374.jpg", "3db9cf35789e2374.png"}));
}

// If a file of the right size already exists, storing again only refreshes its mtime: it was set
// back two hours and must now be more than an hour newer. A different size is rewritten.
TEST_F(BlobStoreTest, StoringAgainRefreshesOrReplacesTheFile) {
  const fs::path file = dir / "blobs/3d/3db9cf35789e2374.png";
  ASSERT_TRUE(store().store_image_bytes("image/png", "abc").has_value());
  store_testing::set_age(file, 2h);
  const auto before = fs::last_write_time(file);
  ASSERT_TRUE(store().store_image_bytes("image/png", "abc").has_value());
  EXPECT_GT(fs::last_write_time(file), before + 1h);
  EXPECT_EQ(store_testing::names_in(dir / "blobs/3d"), std::vector<std::string>{"3db9cf35789e2374.png"});

  store_testing::put(file, "wrong size");
  ASSERT_TRUE(store().store_image_bytes("image/png", "abc").has_value());
  EXPECT_EQ(store_testing::slurp(file), "abc");

  // Same size, other bytes: the name stands for the content and nothing is read.
  store_testing::put(file, "xyz");
  ASSERT_TRUE(store().store_image_bytes("image/png", "abc").has_value());
  EXPECT_EQ(store_testing::slurp(file), "xyz");
}

TEST_F(BlobStoreTest, WriteFailuresAreReported) {
  // A plain file where the root folder belongs makes the write fail, and the failure comes back as
  // an error.
  store_testing::put(dir / "blobs", "a file, not a folder");
  EXPECT_FALSE(store().store_image_bytes("image/png", "abc").has_value());
}

// A decoded payload of 8192 bytes is stored; 8191 stays inline. Only a lower-case "data:" and
// ";base64," are recognised, and parameters may sit before ";base64". An empty type gives "bin". A
// trailing newline, bad base64, a missing or empty payload, and non-data URLs are returned as
// given.
TEST_F(BlobStoreTest, DataUrlsOfAtLeast8192BytesBecomeReferences) {
  const std::string big(8192, 'q');
  const std::string small(8191, 'q');
  const std::string big64 = base64::encode(big);
  const std::string stored = "orvo-blob:" + fmt_key(big) + ".png";
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"data:image/png;base64," + big64, stored},
      {"data:image/png;base64," + base64::encode(small), "data:image/png;base64," + base64::encode(small)},
      {"data:;base64," + big64, "orvo-blob:" + fmt_key(big) + ".bin"},
      {"data:image/png;charset=x;base64," + big64, stored},
      {"data:image/png," + big64, "data:image/png," + big64},
      {"DATA:image/png;base64," + big64, "DATA:image/png;base64," + big64},
      {"data:image/png;BASE64," + big64, "data:image/png;BASE64," + big64},
      {"data:image/png;base64," + big64 + "\n", "data:image/png;base64," + big64 + "\n"},
      {"data:image/png;base64,@@@@", "data:image/png;base64,@@@@"},
      {"data:image/png;base64", "data:image/png;base64"},
      {"data:image/png;base64,", "data:image/png;base64,"},
      {"orvo-blob:data:,x", "orvo-blob:data:,x"},
      {"https://example.invalid/a.png", "https://example.invalid/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(store().store_data_url(c.url), c.expected) << c.url.substr(0, 40);
  // The blob holds the decoded bytes, not the base64 text.
  EXPECT_EQ(store_testing::slurp(*store().path_for(stored)), big);
}

// The shard is the first two bytes of the name, so "ab" lands in ab/ab and a name without an
// extension is accepted. Names that are empty or one byte long, contain a slash, or contain "..",
// and any other prefix, give nullopt.
TEST_F(BlobStoreTest, PathForRefusesReferencesThatCouldLeaveTheRoot) {
  const fs::path root = dir / "blobs";
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"orvo-blob:", std::nullopt},
      {"orvo-blob:a", std::nullopt},
      {"orvo-blob:ab/cd.png", std::nullopt},
      {"orvo-blob:/etc", std::nullopt},
      {"orvo-blob:..", std::nullopt},
      {"orvo-blob:ab..png", std::nullopt},
      {"orvo-blob:a\xc3\xa9", std::nullopt},  // the second byte starts a character it cuts
      {"blob:abcd", std::nullopt},
      {"orvo-blob:ab", root / "ab" / "ab"},
      {"orvo-blob:3db9cf35789e2374.png", root / "3d" / "3db9cf35789e2374.png"},
      {"orvo-blob:\xc3\xa9x", root / "\xc3\xa9" / "\xc3\xa9x"},
      {"orvo-blob:noextension", root / "no" / "noextension"},
  };
  for (const auto& [ref, path] : cases) EXPECT_EQ(store().path_for(ref), path) << ref;
}

TEST_F(BlobStoreTest, ConcurrentStoresOfOneContentAgree) {
  // One MiB written by eight threads. Each thread records either its reference or its error
  // message, so any failure shows as a mismatch with refs[0].
  const std::string bytes(1 << 20, 'z');
  std::vector<std::string> refs(8);
  std::vector<std::thread> threads;
  for (auto& r : refs) {
    // Captures its own element of refs by reference; refs was sized beforehand, so those
    // references stay valid while the threads run.
    threads.emplace_back([&] {
      auto got = store().store_image_bytes("image/png", bytes);
      r = got ? *got : got.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : refs) EXPECT_EQ(r, refs[0]);
  EXPECT_EQ(store_testing::slurp(*store().path_for(refs[0])), bytes);
}

}  // namespace
}  // namespace orvo::blob_store
