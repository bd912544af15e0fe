/*
 * Reads and writes DaemonSettings by hand instead of through a Record table, so unknown top-level
 * keys survive a round trip. Reading walks the object's members once, sending the four known keys
 * to their codecs and every other key into extra. Writing emits the known keys first in a fixed
 * order, then extra in key order. deserialize and serialize wrap this codec for the whole file
 * text.
 */
#include "protocol/settings.h"

namespace orvo {

namespace {

constexpr std::string_view kEnabled = "computer_use_enabled";
constexpr std::string_view kAllowedApps = "computer_use_allowed_apps";
constexpr std::string_view kDisabled = "disabled_providers";
constexpr std::string_view kOverrides = "provider_binary_overrides";

// Each key is wrapped as a JSON string and read as a ProviderKind; on failure the error's path is
// cleared and anchored after the key, so it points at member i's key rather than inside a value.
// Two keys naming the same provider leave the later program, because insert_or_assign overwrites.
json::Status read_overrides(const json::Value& v, std::map<ProviderKind, std::string>& out, json::Ctx& cx) {
  const json::Object* o = v.if_object();
  if (!o) return json::invalid_type(v, "a map");
  out.clear();
  for (std::size_t i = 0; i < o->size(); ++i) {
    const json::Member& m = (*o)[i];
    ProviderKind kind{};
    if (auto st = json::Codec<ProviderKind>::read(json::Value(m.key), kind, cx); !st) {
      st.error().path.clear();
      st.error().anchor = json::Anchor::after_key;
      return json::at_step(std::move(st), i);
    }
    std::string program;
    if (auto st = json::Codec<std::string>::read(m.value, program, cx); !st) return json::at_step(std::move(st), i);
    out.insert_or_assign(kind, std::move(program));
  }
  return {};
}

}  // namespace

void DaemonSettings::discard_legacy_app_keys() {
  for (std::string_view key : kLegacyAppKeys) {
    // The lookup builds a std::string because extra is keyed by std::string; keys that are absent
    // are skipped.
    if (auto it = extra.find(std::string(key)); it != extra.end()) extra.erase(it);
  }
}

json::ParseResult<DaemonSettings> DaemonSettings::deserialize(std::string_view text) {
  // Values the record does not know are handed back as they were written.
  return json::deserialize_json<DaemonSettings>(text, json::BigIntegers::keep);
}

Result<std::string> DaemonSettings::serialize(bool pretty) const {
  auto v = json::to_value(*this);
  if (!v) return std::unexpected(std::move(v.error()));
  return pretty ? json::to_pretty_string(*v) : json::to_string(*v);
}

}  // namespace orvo

namespace orvo::json {

Status Codec<DaemonSettings>::read(const Value& v, DaemonSettings& out, Ctx& cx) {
  const Object* o = v.if_object();
  if (!o) return invalid_type(v, "struct DaemonSettings");
  // Resets out, so keys missing from the text keep their defaults rather than values from an
  // earlier read.
  out = DaemonSettings{};
  // One flag per known key, in the slot order enabled, allowed apps, disabled, overrides. A known
  // key seen twice fails with duplicate_field at that member's index, while a repeated unknown key
  // just overwrites its entry in extra.
  std::array<bool, 4> seen{};
  for (std::size_t i = 0; i < o->size(); ++i) {
    const Member& m = (*o)[i];
    auto known = [&](std::size_t slot) -> Status {
      if (seen[slot]) return duplicate_field(m.key, static_cast<std::uint32_t>(i));
      seen[slot] = true;
      return {};
    };
    Status st;
    if (m.key == kEnabled) {
      st = known(0);
      if (st) st = at_step(Codec<bool>::read(m.value, out.computer_use_enabled, cx), i);
    } else if (m.key == kAllowedApps) {
      st = known(1);
      if (st) st = at_step(Codec<std::vector<ComputerAppGrant>>::read(m.value, out.computer_use_allowed_apps, cx), i);
    } else if (m.key == kDisabled) {
      st = known(2);
      if (st) st = at_step(Codec<std::vector<ProviderKind>>::read(m.value, out.disabled_providers, cx), i);
    } else if (m.key == kOverrides) {
      st = known(3);
      if (st) st = at_step(read_overrides(m.value, out.provider_binary_overrides, cx), i);
    } else {
      out.extra.insert_or_assign(m.key, m.value);
    }
    // The first failing member ends the read and leaves out partly filled.
    if (!st) return st;
  }
  return {};
}

Value Codec<DaemonSettings>::to_value(const DaemonSettings& s) {
  Object o;
  o.push_back(Member{std::string(kEnabled), Value(s.computer_use_enabled)});
  o.push_back(
      Member{std::string(kAllowedApps), Codec<std::vector<ComputerAppGrant>>::to_value(s.computer_use_allowed_apps)});
  o.push_back(Member{std::string(kDisabled), Codec<std::vector<ProviderKind>>::to_value(s.disabled_providers)});
  // Overrides are written only when present, while the other three known keys are always written;
  // an empty overrides object therefore reads back the same but is saved without the key.
  if (!s.provider_binary_overrides.empty()) {
    Object overrides;
    for (const auto& [kind, program] : s.provider_binary_overrides) {
      overrides.push_back(Member{std::string(enum_name(kind)), Value(program)});
    }
    o.push_back(Member{std::string(kOverrides), Value(std::move(overrides))});
  }
  // extra comes last in map order, so the written key order does not depend on the order the file
  // had.
  for (const auto& [key, value] : s.extra) o.push_back(Member{key, value});
  return Value(std::move(o));
}

void Codec<DaemonSettings>::write(std::string& out, const DaemonSettings& s) { json::write(out, to_value(s)); }

}  // namespace orvo::json
