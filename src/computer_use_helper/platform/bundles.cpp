#include "computer_use_helper/platform/bundles.h"

#include <fstream>
#include <sstream>

namespace orvo::computer_use_helper::platform {

std::optional<json::Value> bundle_information(const std::filesystem::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json::parse(ss.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::filesystem::path bundle_executable(const std::filesystem::path& bundle) {
  auto info = bundle_information(bundle);
  const std::string* name = info ? info->find_text("CFBundleExecutable") : nullptr;
  const auto macos = bundle / "Contents" / "MacOS";
  if (name != nullptr && !name->empty()) return macos / *name;
  return macos / bundle.stem();
}

}  // namespace orvo::computer_use_helper::platform
