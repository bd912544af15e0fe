// Keys of the pools of shared agent servers.

#include "core/driver/server_pool.h"

namespace orvo::driver {

std::filesystem::path key_path(const std::filesystem::path& p) {
  std::filesystem::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace orvo::driver
