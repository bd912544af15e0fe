#pragma once
// The daemon's own settings record, as "settings.json" holds it and as updateSettings
// and the settings payload carry it. Keys the record does not know are kept in `extra`
// and handed back.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "protocol/model/provider.h"

namespace orvo {

// Keys that older versions of the app kept in the same file, in removal order.
inline constexpr std::array<std::string_view, 4> kLegacyAppKeys = {"analytics_enabled", "favorite_models", "theme",
                                                                   "language"};

// One application that Computer Use may operate.
struct ComputerAppGrant {
  std::string bundle_id;
  std::string app_name;
  friend bool operator==(const ComputerAppGrant&, const ComputerAppGrant&) = default;
};

struct DaemonSettings {
  bool computer_use_enabled = false;
  std::vector<ComputerAppGrant> computer_use_allowed_apps;
  std::vector<ProviderKind> disabled_providers;  // order and repetitions as read
  std::map<ProviderKind, std::string> provider_binary_overrides;
  // Every other top-level key with its value, ordered by key.
  std::map<std::string, json::Value> extra;

  // Drops the legacy app keys from `extra`.
  void discard_legacy_app_keys();
  // Reads the file's whole text.
  static json::ParseResult<DaemonSettings> deserialize(std::string_view text);
  // Compact form (settings payload) or the two-space indented form of the file.
  Result<std::string> serialize(bool pretty) const;

  friend bool operator==(const DaemonSettings&, const DaemonSettings&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<ComputerAppGrant> {
  static constexpr std::string_view name = "ComputerAppGrant";
  static constexpr auto fields = std::tuple{required("bundleId", &ComputerAppGrant::bundle_id),
                                            required("appName", &ComputerAppGrant::app_name)};
};

// Object form only; known keys by name, every other key into `extra`.
template <>
struct Codec<DaemonSettings> {
  static Status read(const Value& v, DaemonSettings& out, Ctx& cx);
  static void write(std::string& out, const DaemonSettings& s);
  static Value to_value(const DaemonSettings& s);
};

}  // namespace orvo::json
