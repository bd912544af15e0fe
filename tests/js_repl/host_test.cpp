// The kernel's host state without an engine: the timer table, the call record the
// natives fill, and the image URLs they read.

#include "js_repl/host.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orvo::js_repl {
namespace {

TEST(TimerTable, IdsCountUpWrapAndSkipLiveOnes) {
  TimerTable t;
  const Instant now = Instant::now();
  EXPECT_EQ(t.schedule(1, false, now), 1u);
  EXPECT_EQ(t.schedule(1, false, now), 2u);
  EXPECT_EQ(t.schedule(1, false, now), 3u);
  t.set_next_id(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(t.schedule(1, false, now), std::numeric_limits<std::uint32_t>::max());
  // 1, 2 and 3 are still in the table; 0 is never used.
  EXPECT_EQ(t.schedule(1, false, now), 4u);
  t.clear(2);
  t.set_next_id(0);
  EXPECT_EQ(t.schedule(1, false, now), 2u);
}

TEST(TimerTable, PassesFireInDueOrderAndReArmFromThePassTime) {
  TimerTable t;
  const Instant start = Instant::now();
  const std::uint32_t late = t.schedule(20, false, start);
  const std::uint32_t every = t.schedule(10, true, start);
  const std::uint32_t same = t.schedule(10, false, start);
  EXPECT_TRUE(t.take_due(start.plus_ms(9)).empty());

  // Same due time: by id. The repeating timer stays, due one interval after the pass.
  const Instant pass = start.plus_ms(15);
  EXPECT_EQ(t.take_due(pass), (std::vector<std::uint32_t>{every, same}));
  EXPECT_EQ(t.earliest(), start.plus_ms(20));
  EXPECT_EQ(t.take_due(start.plus_ms(20)), (std::vector<std::uint32_t>{late}));
  EXPECT_EQ(t.earliest(), pass.plus_ms(10));

  // Refresh restarts the delay from now; clearing an unknown id is no error.
  t.refresh(every, pass.plus_ms(8));
  EXPECT_EQ(t.earliest(), pass.plus_ms(18));
  t.clear(12345);
  t.refresh(same, pass);  // already fired: nothing happens
  t.clear(every);
  EXPECT_EQ(t.earliest(), std::nullopt);
}

TEST(Instant, HoldsTheLargestTimeout) {
  const Instant now = Instant::now();
  const Instant far = now.plus_ms(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(far, now);
  EXPECT_GT(far, now.plus_ms(std::numeric_limits<std::uint64_t>::max() - 1));
}

TEST(HostNatives, NeedAnActiveCall) {
  KernelState state;
  EXPECT_FALSE(host_write(state, "x", true));
  EXPECT_EQ(host_set_response_meta(state, "{}"), R"({"ok":false,"error":"no JavaScript execution is active"})");
  // The image is read and checked before the call is looked at.
  EXPECT_EQ(host_emit_image(state, "data:image/png;base64,QQ="),
            R"({"ok":false,"error":"image data URL contains invalid base64"})");
  EXPECT_EQ(host_emit_image(state, "data:image/png;base64,QQ=="),
            R"({"ok":false,"error":"no JavaScript execution is active"})");

  state.active_call.emplace();
  EXPECT_TRUE(host_write(state, "a", true));
  EXPECT_TRUE(host_write(state, "b", false));
  EXPECT_EQ(state.active_call->output, "a\nb");
  EXPECT_EQ(host_set_response_meta(state, "[1]"), R"({"ok":false,"error":"response metadata must be an object"})");
  EXPECT_EQ(host_set_response_meta(state, "{"), R"({"ok":false,"error":"response metadata is invalid JSON"})");
  EXPECT_EQ(host_set_response_meta(state, R"({"a":1,"n":{"x":1}})"), R"({"ok":true})");
  EXPECT_EQ(host_set_response_meta(state, R"({"b":2,"n":{"y":2},"a":3})"), R"({"ok":true})");
  EXPECT_EQ(json::to_string(state.active_call->response_meta), R"({"a":3,"n":{"y":2},"b":2})");
}

TEST(HostNatives, DataUrls) {
  struct Case {
    std::string url;
    std::string outcome;  // "mime data" or the failure
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,", "image/png "},
      {"data:image/svg+xml;charset=utf-8;base64,QUI=", "image/svg+xml;charset=utf-8 QUI="},
      {"data:image/png;base64,QQ==,QQ==", "image data URL contains invalid base64"},
      {"data:image/png;base64,QUJ", "image data URL contains invalid base64"},
      {"data:image/png;base64,QR==", "image data URL contains invalid base64"},
      {"data:;base64,QQ==", "emitImage only accepts image data"},
      {"data:base64,QQ==", "image data URL must use base64"},
      {"file:///x%2", "file URL contains invalid percent encoding"},
      {"file:///x%zz", "file URL contains invalid percent encoding"},
      {"http://x/y.png", "emitImage expects a base64 data URL or file URL"},
  };
  for (const auto& c : cases) {
    auto image = image_from_url(c.url);
    EXPECT_EQ(image ? image->mime_type + " " + image->data : image.error().message(), c.outcome) << c.url;
  }
}

}  // namespace
}  // namespace orvo::js_repl
