/*
 * Maps each provider kind to its names, and maps a resume cursor back to its provider and id. The
 * name tables are indexed by the enum's position, while the cursor's table is indexed by the
 * variant's alternative position.
 */
#include "protocol/model/provider.h"

namespace orvo {
namespace provider_kind {

std::string_view wire_name(ProviderKind p) { return json::enum_name(p); }

std::string_view lower_id(ProviderKind p) {
  static constexpr std::array<std::string_view, kProviderCount> ids = {
      "amp", "claude", "codex", "cursor", "deepseek", "fx", "opencode", "grok", "kimi", "ohmypi", "pi"};
  // The cast gives the enum position, so this list follows ProviderKind order with kProviderCount
  // entries.
  return ids[static_cast<std::size_t>(p)];
}

std::string_view display_name(ProviderKind p) {
  static constexpr std::array<std::string_view, kProviderCount> names = {
      "Amp",        "Claude Code", "Codex CLI", "Cursor CLI", "DeepSeek Harness", "Fx", "OpenCode",
      "Grok Build", "Kimi Code",   "Oh My Pi",  "Pi"};
  return names[static_cast<std::size_t>(p)];
}

json::ParseResult<ProviderKind> from_name(std::string_view name) {
  if (auto p = json::enum_from_name<ProviderKind>(name)) return *p;
  const auto& names = json::Enum<ProviderKind>::names;
  // The error is built from the rejected name and the list of known wire names.
  return std::unexpected(json::ParseError{json::unknown_variant(name, names.data(), names.size()).error().message});
}

}  // namespace provider_kind

ProviderKind ProviderResumeCursor::provider() const {
  static constexpr std::array<ProviderKind, 11> by_variant = {
      ProviderKind::amp,       ProviderKind::claude,    ProviderKind::codex, ProviderKind::cursor,
      ProviderKind::open_code, ProviderKind::deep_seek, ProviderKind::fx,    ProviderKind::grok,
      ProviderKind::kimi,      ProviderKind::oh_my_pi,  ProviderKind::pi};
  // Entry i is the provider of alternative i: OpenCode sits at 4 here, while open_code is 6 in the
  // enum.
  return by_variant[value.index()];
}

std::string_view ProviderResumeCursor::session_id() const {
  return std::visit(
      [](const auto& c) -> std::string_view {
        // Amp and Codex keep a thread_id; every other alternative keeps a session_id.
        if constexpr (requires { c.thread_id; }) return c.thread_id;
        else return c.session_id;
      },
      value);
}

}  // namespace orvo
