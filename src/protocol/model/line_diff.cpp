#include "protocol/model/line_diff.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace orvo {
namespace {

constexpr std::ptrdiff_t kContext = 3;

// Myers' O(ND) comparison with the linear-space refinement: find a middle snake of an
// optimal path by searching from both ends at once, then solve both halves. Lines are
// compared by small integer ids so that each step is one integer comparison.
class Comparer {
 public:
  Comparer(const std::vector<int>& a, const std::vector<int>& b, LineEdits& out)
      : xv_(a.data()), yv_(b.data()), out_(out) {
    const std::size_t diagonals = a.size() + b.size() + 3;
    fdiag_.assign(diagonals, 0);
    bdiag_.assign(diagonals, 0);
    // Diagonal k = x - y lies in [-M-1, N+1]; shift so that index 0 is -M-1.
    fd_ = fdiag_.data() + b.size() + 1;
    bd_ = bdiag_.data() + b.size() + 1;
  }

  void compare(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff, std::ptrdiff_t ylim) {
    while (xoff < xlim && yoff < ylim && xv_[xoff] == yv_[yoff]) ++xoff, ++yoff;
    while (xoff < xlim && yoff < ylim && xv_[xlim - 1] == yv_[ylim - 1]) --xlim, --ylim;
    if (xoff == xlim) {
      std::fill(out_.inserted.begin() + yoff, out_.inserted.begin() + ylim, 1);
    } else if (yoff == ylim) {
      std::fill(out_.deleted.begin() + xoff, out_.deleted.begin() + xlim, 1);
    } else {
      auto [xmid, ymid] = middle_snake(xoff, xlim, yoff, ylim);
      compare(xoff, xmid, yoff, ymid);
      compare(xmid, xlim, ymid, ylim);
    }
  }

 private:
  // A point on an optimal path through the box, where the forward and backward searches
  // meet. Both ranges are non-empty and their first and last lines differ.
  std::pair<std::ptrdiff_t, std::ptrdiff_t> middle_snake(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff,
                                                         std::ptrdiff_t ylim) {
    std::ptrdiff_t* const fd = fd_;
    std::ptrdiff_t* const bd = bd_;
    const std::ptrdiff_t dmin = xoff - ylim;
    const std::ptrdiff_t dmax = xlim - yoff;
    const std::ptrdiff_t fmid = xoff - yoff;
    const std::ptrdiff_t bmid = xlim - ylim;
    std::ptrdiff_t fmin = fmid, fmax = fmid;
    std::ptrdiff_t bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    constexpr std::ptrdiff_t kFar = PTRDIFF_MAX;

    fd[fmid] = xoff;
    bd[bmid] = xlim;
    for (;;) {
      // One more edit step forward on every diagonal in reach.
      if (fmin > dmin) fd[--fmin - 1] = -1;
      else ++fmin;
      if (fmax < dmax) fd[++fmax + 1] = -1;
      else --fmax;
      for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        const std::ptrdiff_t tlo = fd[d - 1], thi = fd[d + 1];
        std::ptrdiff_t x = tlo < thi ? thi : tlo + 1;
        std::ptrdiff_t y = x - d;
        while (x < xlim && y < ylim && xv_[x] == yv_[y]) ++x, ++y;
        fd[d] = x;
        if (odd && bmin <= d && d <= bmax && bd[d] <= x) return {x, y};
      }
      // And one backward.
      if (bmin > dmin) bd[--bmin - 1] = kFar;
      else ++bmin;
      if (bmax < dmax) bd[++bmax + 1] = kFar;
      else --bmax;
      for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        const std::ptrdiff_t tlo = bd[d - 1], thi = bd[d + 1];
        std::ptrdiff_t x = tlo < thi ? tlo : thi - 1;
        std::ptrdiff_t y = x - d;
        while (xoff < x && yoff < y && xv_[x - 1] == yv_[y - 1]) --x, --y;
        bd[d] = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd[d]) return {x, y};
      }
    }
  }

  const int* xv_;
  const int* yv_;
  LineEdits& out_;
  std::vector<std::ptrdiff_t> fdiag_, bdiag_;
  std::ptrdiff_t* fd_ = nullptr;
  std::ptrdiff_t* bd_ = nullptr;
};

// A run of deleted old lines [a0, a1) and inserted new lines [b0, b1) between equal lines.
struct ChangeRun {
  std::ptrdiff_t a0, a1, b0, b1;
};

class DiffWriter {
 public:
  void line(char prefix, std::string_view text) {
    if (written_ >= kDiffLineLimit) return;
    out_ += prefix;
    out_ += text;
    out_ += '\n';
    ++written_;
  }
  void hunk_start() {
    if (written_ < kDiffLineLimit) out_ += "@@\n";
  }
  bool full() const { return written_ >= kDiffLineLimit; }
  std::string& text() { return out_; }

 private:
  std::string out_;
  std::size_t written_ = 0;
};

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

LineEdits compare_lines(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  LineEdits edits;
  edits.deleted.assign(a.size(), 0);
  edits.inserted.assign(b.size(), 0);
  // Equal lines get equal ids.
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&](std::span<const std::string_view> lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) out.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> x = intern(a);
  const std::vector<int> y = intern(b);
  const std::size_t distinct = ids.size();
  ids = {};

  // A line that the other side lacks is in no common subsequence: it is changed whatever
  // the search finds, so only the others are searched. This keeps the result exact and
  // makes a rewritten file cost no search at all.
  std::vector<char> in_a(distinct, 0), in_b(distinct, 0);
  for (int id : x) in_a[id] = 1;
  for (int id : y) in_b[id] = 1;
  auto shared = [](const std::vector<int>& lines, const std::vector<char>& other, std::vector<char>& changed,
                   std::vector<int>& kept, std::vector<std::size_t>& at) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (other[lines[i]]) {
        kept.push_back(lines[i]);
        at.push_back(i);
      } else {
        changed[i] = 1;
      }
    }
  };
  std::vector<int> kx, ky;
  std::vector<std::size_t> at_x, at_y;
  shared(x, in_b, edits.deleted, kx, at_x);
  shared(y, in_a, edits.inserted, ky, at_y);

  LineEdits sub;
  sub.deleted.assign(kx.size(), 0);
  sub.inserted.assign(ky.size(), 0);
  Comparer(kx, ky, sub).compare(0, static_cast<std::ptrdiff_t>(kx.size()), 0, static_cast<std::ptrdiff_t>(ky.size()));
  for (std::size_t k = 0; k < kx.size(); ++k)
    if (sub.deleted[k]) edits.deleted[at_x[k]] = 1;
  for (std::size_t k = 0; k < ky.size(); ++k)
    if (sub.inserted[k]) edits.inserted[at_y[k]] = 1;
  return edits;
}

DiffSummary line_diff(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> a = split_lines(old_text);
  const std::vector<std::string_view> b = split_lines(new_text);
  const LineEdits edits = compare_lines(a, b);

  DiffSummary summary;
  summary.deletions = static_cast<std::uint64_t>(std::count(edits.deleted.begin(), edits.deleted.end(), 1));
  summary.additions = static_cast<std::uint64_t>(std::count(edits.inserted.begin(), edits.inserted.end(), 1));

  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  std::vector<ChangeRun> runs;
  for (std::ptrdiff_t i = 0, j = 0; i < n || j < m;) {
    if ((i < n && edits.deleted[i]) || (j < m && edits.inserted[j])) {
      ChangeRun run{i, i, j, j};
      while (i < n && edits.deleted[i]) ++i;
      while (j < m && edits.inserted[j]) ++j;
      run.a1 = i;
      run.b1 = j;
      runs.push_back(run);
    } else {
      ++i, ++j;
    }
  }

  DiffWriter w;
  for (std::size_t first = 0; first < runs.size() && !w.full();) {
    // A hunk takes every following run whose unchanged gap is at most twice the context.
    std::size_t last = first;
    while (last + 1 < runs.size() && runs[last + 1].a0 - runs[last].a1 <= 2 * kContext) ++last;
    w.hunk_start();
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(0, runs[first].a0 - kContext); k < runs[first].a0; ++k)
      w.line(' ', a[k]);
    for (std::size_t r = first; r <= last; ++r) {
      const ChangeRun& run = runs[r];
      for (std::ptrdiff_t k = run.a0; k < run.a1; ++k) w.line('-', a[k]);
      for (std::ptrdiff_t k = run.b0; k < run.b1; ++k) w.line('+', b[k]);
      const std::ptrdiff_t context_end = r < last ? runs[r + 1].a0 : std::min(n, run.a1 + kContext);
      for (std::ptrdiff_t k = run.a1; k < context_end; ++k) w.line(' ', a[k]);
    }
    first = last + 1;
  }
  if (!w.text().empty()) summary.diff = std::move(w.text());
  return summary;
}

}  // namespace orvo
