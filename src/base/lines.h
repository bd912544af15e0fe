#pragma once
// The capped line splitter every reader of a line-delimited stream uses: bytes in,
// lines out, never holding more than the cap of one line.
//
// A line is everything before its line feed; one "\r" before the line feed is dropped.
// A line longer than `max_line` bytes (counting everything before its line feed, a "\r"
// included) is reported once as too long, and its bytes up to the next line feed are
// dropped as they arrive; the line after it is read as usual. What differs between
// readers is stated as a policy:
//   - Overlong::drop reports the line with no text; Overlong::keep_prefix with its first
//     max_line bytes;
//   - Report::at_cap reports it as soon as it passes the cap; Report::at_line_end once
//     its line feed (or the end of input) arrives, so that it takes the place of the line;
//   - an unterminated last line loses a "\r" at its end too, unless the policy keeps it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::lines {

struct Frame {
  enum class Kind : std::uint8_t { line, too_long };
  Kind kind = Kind::line;
  std::string text;        // the line without its "\n" and one "\r" before it (too_long: empty,
                           // or its first max_line bytes when the splitter keeps prefixes)
  std::size_t length = 0;  // too_long: the bytes seen when the cap was passed
};

// Looks at each byte once; the frames do not depend on where the chunks end.
class Splitter {
 public:
  enum class Overlong : std::uint8_t { drop, keep_prefix };
  enum class Report : std::uint8_t { at_cap, at_line_end };
  struct Policy {
    Overlong overlong = Overlong::drop;
    Report report = Report::at_cap;
    bool strip_cr_of_unterminated = true;  // false: an unterminated last line stays as it came
  };

  explicit Splitter(std::size_t max_line, Overlong overlong = Overlong::drop)
      : Splitter(max_line, Policy{.overlong = overlong}) {}
  Splitter(std::size_t max_line, Policy policy) : max_line_(max_line), policy_(policy) {}

  // Appends the frames completed by `bytes` to `out`.
  void feed(std::string_view bytes, std::vector<Frame>& out);
  // End of input: an unterminated last line counts as a line.
  void finish(std::vector<Frame>& out);
  // Inside an over-long line, dropping its bytes up to its line feed.
  bool skipping() const { return skipping_; }

 private:
  void take_held(std::vector<Frame>& out);

  std::size_t max_line_;
  Policy policy_;
  std::string partial_;
  bool skipping_ = false;
  std::optional<Frame> held_;  // Report::at_line_end: the report of the line being skipped
};

}  // namespace orvo::lines
