/*
 * Tests lines::Splitter, which cuts bytes fed in chunks of any size into Frame lines at line feeds
 * and drops one carriage return before each feed. A line longer than the byte cap is reported as a
 * too_long frame. Its policy can keep the first cap bytes of such a line as text, and can hold the
 * report until the line ends. feed may be called any number of times, and finish then emits the
 * unterminated last line.
 */
#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvo;
using lines::Frame;
using lines::Splitter;

// Each frame as text: a line as it is, a too-long report as "!N" (N the bytes seen when
// the cap was passed) followed by its kept text, if any.
std::vector<std::string> split(Splitter s, const std::vector<std::string>& chunks) {
  // The Splitter is taken by value, so each call starts from a fresh state.
  std::vector<Frame> frames;
  for (const auto& chunk : chunks) s.feed(chunk, frames);
  s.finish(frames);
  std::vector<std::string> got;
  for (const auto& f : frames) {
    got.push_back(f.kind == Frame::Kind::too_long ? "!" + std::to_string(f.length) + f.text : f.text);
  }
  return got;
}

TEST(LineSplitter, LinesAreCutAtLineFeedsWhereverTheChunksEnd) {
  struct Case {
    std::string name;
    std::size_t cap;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // With cap 4 and chunks "abc" then "defgh", the cap is passed while the second chunk is fed,
  // when 8 bytes have been seen. The report says 8 although the line runs on to "q".
  const std::vector<Case> cases = {
      {"one chunk", 64, {"a\nbb\n"}, {"a", "bb"}},
      {"split inside a line", 64, {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"one carriage return before the line feed is dropped", 64, {"a\r\n\r\r\n"}, {"a", "\r"}},
      {"empty lines are lines", 64, {"\n\n"}, {"", ""}},
      {"an unterminated last line counts", 64, {"a\nlast"}, {"a", "last"}},
      {"a line of exactly the cap is kept", 4, {"abcd\n"}, {"abcd"}},
      {"one byte over the cap is reported and skipped", 4, {"abcde\nok\n"}, {"!5", "ok"}},
      {"reported as soon as the cap is passed, skipped to the line feed",
       4,
       {"abc", "defgh", "ijklmnop", "q\nok\n"},
       {"!8", "ok"}},
      {"an over-long unterminated last line is only reported", 4, {"abcdefgh"}, {"!8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(Splitter(c.cap), c.chunks), c.lines) << c.name;
}

TEST(LineSplitter, KeptPrefixesAreTheFirstCapBytesWhereverTheChunksEnd) {
  // Whether the cap is passed inside one chunk or across several, the kept text is exactly the
  // first four bytes.
  for (const std::vector<std::string>& chunks : std::vector<std::vector<std::string>>{
           {"abcdefgh\nok\n"}, {"ab", "cdef", "gh\no", "k\n"}, {"abcde", "fgh\nok"}}) {
    Splitter s(4, Splitter::Overlong::keep_prefix);
    std::vector<Frame> frames;
    for (const auto& chunk : chunks) s.feed(chunk, frames);
    s.finish(frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, Frame::Kind::too_long);
    EXPECT_EQ(frames[0].text, "abcd");
    EXPECT_EQ(frames[1].text, "ok");
  }
}

TEST(LineSplitter, AReportHeldToTheLineEndComesWithItsLineFeedOrTheEndOfInput) {
  // With the report held to the line end, skipping() stays true meanwhile. The length is still the
  // 8 bytes seen when "abcdefgh" passed the cap, not the 11 bytes of the whole line.
  const Splitter::Policy at_end{.report = Splitter::Report::at_line_end};
  Splitter s(4, at_end);
  std::vector<Frame> frames;
  s.feed("ok\nabcdefgh", frames);
  ASSERT_EQ(frames.size(), 1u);  // the long line has not ended yet
  EXPECT_TRUE(s.skipping());
  s.feed("ijk", frames);
  EXPECT_EQ(frames.size(), 1u);
  s.feed("\nnext\n", frames);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].kind, Frame::Kind::too_long);
  EXPECT_EQ(frames[1].length, 8u);
  EXPECT_EQ(frames[2].text, "next");

  struct Case {
    std::string name;
    Splitter::Policy policy;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // In the prefix case the cap is passed when "def" arrives, with 6 bytes seen. The report waits
  // for the line feed and carries the kept "abcd".
  const std::vector<Case> cases = {
      {"held to the end of input", at_end, {"abcdefgh"}, {"!8"}},
      {"a line over the cap in one chunk is not held", at_end, {"abcdefgh\n", "ok"}, {"!8", "ok"}},
      {"held with its prefix",
       {.overlong = Splitter::Overlong::keep_prefix, .report = Splitter::Report::at_line_end},
       {"abc", "def", "gh\nok\n"},
       {"!6abcd", "ok"}},
      {"an unterminated last line keeps its carriage return",
       {.strip_cr_of_unterminated = false},
       {"a\r\nb\r"},
       {"a", "b\r"}},
      {"an unterminated last line loses it by default", {}, {"a\r\nb\r"}, {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(Splitter(4, c.policy), c.chunks), c.lines) << c.name;
}

}  // namespace
