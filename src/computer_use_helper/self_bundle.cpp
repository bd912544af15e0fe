/*
 * Locates the helper's own .app bundle from the running executable. It reads that bundle's
 * information to give the display name and the bundle identifier.
 */
#include "computer_use_helper/self_bundle.h"

#include <system_error>

#include "base/utf8.h"
#include "computer_use_helper/platform/bundles.h"
#include "computer_use_helper/wire.h"
#include "platform/process_info.h"

namespace orvo::computer_use_helper {
namespace {

std::optional<json::Value> own_information() {
  auto bundle = containing_application_bundle();
  if (!bundle) return std::nullopt;
  return platform::bundle_information(*bundle);
}

}  // namespace

// Expects <bundle>.app/Contents/<folder>/<exe>. For example,
// /Apps/Helper.app/Contents/MacOS/helper gives Contents at /Apps/Helper.app/Contents and the
// bundle at /Apps/Helper.app. The extension is compared without regard to case, and the bundle
// must exist. An unknown executable becomes an empty path, which fails the check.
Result<std::filesystem::path> containing_application_bundle() {
  const auto executable = orvo::platform::current_executable().value_or(std::filesystem::path());
  const auto contents = executable.parent_path().parent_path();
  const auto bundle = contents.parent_path();
  std::error_code ec;
  if (contents.filename() == "Contents" && utf8::ascii_lower(bundle.extension().string()) == ".app" &&
      std::filesystem::exists(bundle, ec))
    return bundle;
  return HelperError::ipc("could not resolve the Computer Use app bundle from " + executable.string());
}

const std::string& helper_display_name() {
  // The lambda runs once, on the first call, so later changes to the bundle are not seen.
  static const std::string name = [] {
    auto info = own_information();
    const std::string* text = info ? info->find_text("CFBundleDisplayName") : nullptr;
    return text ? *text : std::string("Orvo Computer Use");
  }();
  return name;
}

std::optional<std::string> own_bundle_identifier() {
  // Unlike the display name, this is reread on every call.
  auto info = own_information();
  const std::string* text = info ? info->find_text("CFBundleIdentifier") : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace orvo::computer_use_helper
