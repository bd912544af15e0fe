/*
 * Builds new process items and converts background-work keys and items to and from JSON through
 * the field lists declared in their json::Record specialisations.
 */
#include "protocol/model/background.h"

namespace orvo {

json::ParseResult<BackgroundWorkKey> BackgroundWorkKey::deserialize(const json::Value& value) {
  return json::from_value<BackgroundWorkKey>(value);
}

json::Value BackgroundWorkKey::to_value() const { return json::Codec<BackgroundWorkKey>::to_value(*this); }

// The kind is always process, and both timestamps start at now_ms; every other field keeps its
// default.
BackgroundWorkItem BackgroundWorkItem::create(std::string provider_id, std::string title, BackgroundWorkStatus status,
                                              std::uint64_t now_ms) {
  BackgroundWorkItem item;
  item.key = BackgroundWorkKey{BackgroundWorkKind::process, std::move(provider_id)};
  item.title = std::move(title);
  item.status = status;
  item.started_at_ms = now_ms;
  item.updated_at_ms = now_ms;
  return item;
}

json::Value BackgroundWorkItem::to_value() const { return json::Codec<BackgroundWorkItem>::to_value(*this); }

}  // namespace orvo
