/*
 * Splits bytes fed in chunks into line frames, carrying an unterminated line in partial_ from one
 * feed call to the next. An over-long line clears partial_ and sets skipping_, so its remaining
 * bytes are dropped up to the next line feed. Its report goes out at once, or waits in held_ until
 * that line feed arrives or finish runs. finish emits any held report and the unterminated last
 * line, then resets for new input.
 */
#include "base/lines.h"

#include <utility>

namespace orvo::lines {

void Splitter::take_held(std::vector<Frame>& out) {
  out.push_back(std::move(*held_));
  held_.reset();
}

void Splitter::feed(std::string_view bytes, std::vector<Frame>& out) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const bool complete = lf != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, lf);
    bytes.remove_prefix(complete ? lf + 1 : bytes.size());
    if (skipping_) {
      skipping_ = !complete;
      if (complete && held_) take_held(out);
      continue;
    }
    // The cap counts a trailing "\r" too: with max_line 4, partial "ab" and piece "cde", the total
    // 5 exceeds 4, so the frame gets length 5, and text "abcd" under keep_prefix.
    if (partial_.size() + piece.size() > max_line_) {
      Frame f{Frame::Kind::too_long, {}, partial_.size() + piece.size()};
      if (policy_.overlong == Overlong::keep_prefix) {
        // Cannot underflow, since partial_ only grows while it stays within the cap.
        partial_.append(piece.substr(0, max_line_ - partial_.size()));
        f.text = std::move(partial_);
      }
      partial_.clear();
      partial_.shrink_to_fit();
      skipping_ = !complete;
      if (skipping_ && policy_.report == Report::at_line_end) {
        held_ = std::move(f);
      } else {
        out.push_back(std::move(f));
      }
      continue;
    }
    if (!complete) {
      partial_.append(piece);
      return;
    }
    Frame f;
    if (partial_.empty()) {
      f.text.assign(piece);
    } else {
      partial_.append(piece);
      f.text = std::move(partial_);
      partial_.clear();
    }
    // Only one "\r" is dropped, and only from a terminated line.
    if (!f.text.empty() && f.text.back() == '\r') f.text.pop_back();
    f.length = f.text.size();
    out.push_back(std::move(f));
  }
}

void Splitter::finish(std::vector<Frame>& out) {
  if (held_) take_held(out);
  if (!skipping_ && !partial_.empty()) {
    Frame f;
    f.text = std::move(partial_);
    if (policy_.strip_cr_of_unterminated && f.text.back() == '\r') f.text.pop_back();
    f.length = f.text.size();
    out.push_back(std::move(f));
  }
  partial_.clear();
  skipping_ = false;
}

}  // namespace orvo::lines
