#include "computer_use_helper/platform/signing.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {

std::optional<json::Value> signing_information(pid_t pid) {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  json::Value state = read_desktop();
  const json::Value* signatures = state.find("signatures");
  const json::Object* entries = signatures ? signatures->if_object() : nullptr;
  if (entries == nullptr) return std::nullopt;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (!it->value.is_object()) continue;
    // Keys are compared as real paths, so a fixture may name the file through a link.
    if (it->key == executable.string() || std::filesystem::weakly_canonical(it->key, ec) == executable)
      return it->value;
  }
  return std::nullopt;
}

}  // namespace orvo::computer_use_helper::platform
