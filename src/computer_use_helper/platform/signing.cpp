#include "computer_use_helper/platform/signing.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {

std::optional<json::Value> signing_information(pid_t pid) {
  json::Value state = read_desktop();
  // An application of the desktop's "apps" carries its own "signature".
  if (const json::Value* apps = state.find("apps"); apps && apps->is_array())
    for (const json::Value& app : apps->as_array()) {
      const json::Value* p = app.find("pid");
      if (p == nullptr || p->number_i64() != std::optional<std::int64_t>(pid)) continue;
      const json::Value* signature = app.find("signature");
      if (signature && signature->is_object()) return *signature;
      return std::nullopt;
    }
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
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
