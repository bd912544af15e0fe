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

}  // namespace orvo::bench
