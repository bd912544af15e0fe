// Codex's private-use citation markers as numbered Markdown links.

#include "base/utf8.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"

namespace orvo::driver::codex {
namespace {

constexpr std::string_view kOpen = "\xEE\x88\x80";   // U+E200
constexpr std::string_view kClose = "\xEE\x88\x81";  // U+E201
constexpr std::string_view kSplit = "\xEE\x88\x82";  // U+E202

// Puts a backslash before every backslash and parenthesis, so a URL cannot close the Markdown link
// target early; for example "a(b)" becomes "a\(b\)".
std::string escape_link_target(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Walks back from the last byte over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the
// final code point, then tests that code point; empty text counts as not ending in whitespace.
bool ends_with_whitespace(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return utf8::is_whitespace(utf8::decode_next(text.substr(start)).code_point);
}

}  // namespace

// Runs at each new turn: citation numbers start again at 1, so one URL cited in two turns may get
// different numbers, and a held-back unfinished marker is dropped.
void CodexStreamState::reset_turn() {
  web_references_.clear();
  citation_numbers_.clear();
  pending_text_.clear();
  next_citation_number_ = 1;
  last_reasoning_part.reset();
}

// Only webSearch items count; each object result with a non-empty string ref id (under either key
// spelling) and a non-empty URL maps that id to the URL, and a repeated id keeps the later URL.
void CodexStreamState::record_web_references(const json::Value& item) {
  const std::string* type = item.find_text("type");
  if (!type || *type != "webSearch") return;
  const json::Value* results = item.find("results");
  if (!results || !results->is_array()) return;
  for (const json::Value& result : results->as_array()) {
    if (!result.is_object()) continue;
    const json::Value* ref = result.find_first({"ref_id", "refId"});
    const std::string* url = result.find_text("url");
    if (!ref || !ref->is_string() || ref->as_string().empty() || !url || url->empty()) continue;
    web_references_[ref->as_string()] = *url;
  }
}

// Joins the held-back text with the new delta, copies the text between markers unchanged, and
// turns each complete marker body into links; the body is split on the split marker, its first
// piece must be "cite", and the other pieces are ref ids looked up in web_references_.
std::string CodexStreamState::rewrite_citations(std::string_view delta) {
  std::string work;
  if (pending_text_.empty()) {
    work.assign(delta);
  } else {
    work = std::move(pending_text_);
    work.append(delta);
  }
  pending_text_.clear();
  // Fast path: nothing to rewrite.
  if (work.find(kOpen) == std::string::npos) return work;

  std::string out;
  std::string_view rest = work;
  for (;;) {
    const std::size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const std::size_t close = rest.find(kClose, open + kOpen.size());
    // The close marker has not arrived yet: everything from the open marker on waits in
    // pending_text_, and is joined to the front of the next delta.
    if (close == std::string_view::npos) {
      pending_text_.assign(rest.substr(open));
      return out;
    }
    std::string_view body = rest.substr(open + kOpen.size(), close - open - kOpen.size());
    rest.remove_prefix(close + kClose.size());

    std::vector<std::string_view> pieces;
    for (;;) {
      const std::size_t split = body.find(kSplit);
      pieces.push_back(body.substr(0, split));
      if (split == std::string_view::npos) break;
      body.remove_prefix(split + kSplit.size());
    }
    // A complete marker that is not a citation is dropped with its whole body, and nothing takes
    // its place.
    if (pieces.front() != "cite") continue;
    std::string links;
    if (!web_references_.empty()) {
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto ref = web_references_.find(std::string(pieces[i]));
        if (ref == web_references_.end()) continue;
        // Each URL gets a number once per turn, in the order it is first cited: if X is cited
        // first and Y second, they get [1] and [2], and a later citation of X shows [1] again.
        auto [number, fresh] = citation_numbers_.try_emplace(ref->second, next_citation_number_);
        if (fresh) ++next_citation_number_;
        if (!links.empty()) links.push_back(' ');
        links += "[" + std::to_string(number->second) + "](" + escape_link_target(ref->second) + ")";
      }
    }
    if (links.empty()) continue;
    // One space separates the links from the text before them, unless this call has produced no
    // text yet or that text already ends in whitespace.
    if (!out.empty() && !ends_with_whitespace(out)) out.push_back(' ');
    out += links;
  }
}

}  // namespace orvo::driver::codex
