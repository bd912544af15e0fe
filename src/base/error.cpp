#include "base/error.h"

#include <fmt/format.h>

namespace orvo {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) { chain_.push_back(std::move(message)); }

Error& Error::context(std::string message) & {
  chain_.push_back(std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.push_back(std::move(message));
  return std::move(*this);
}

std::string Error::chain_text() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::string Error::fatal_report() const {
  std::string out = "Error: " + message();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  std::size_t n = 0;
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it, ++n) {
    out += numbered ? fmt::format("\n{:>5}: {}", n, *it) : fmt::format("\n    {}", *it);
  }
  return out;
}

}  // namespace orvo
