#pragma once
// The error value a failed client request carries back to the app.

#include <string>
#include <utility>

#include "base/error.h"

namespace orvo {

struct RpcError {
  std::string message;

  // Keeps only the outermost message: the causes beneath it stay in the daemon.
  static RpcError from(Error error) { return RpcError{error.message()}; }

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

}  // namespace orvo
