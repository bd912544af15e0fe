#pragma once
// Figures of a benchmark's samples.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvo::bench {

// The sample at fraction `p` (0 to 1) of the sorted samples; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The middle sample (the upper one of an even count); 0 when there are none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace orvo::bench
