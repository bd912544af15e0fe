/*
 * Keeps composer drafts in two maps keyed by UUID: new-session drafts keyed by project id and
 * session drafts keyed by session id. set and remove choose the map and key through map_of. The
 * codec reads and writes a map as a JSON object whose keys are UUID strings. set reports whether
 * anything changed, so callers can tell a real edit from a repeat.
 */
#include "protocol/composer_draft.h"

#include "protocol/path_components.h"

namespace orvo {

namespace {

// Hands back the map and writes the key into the out-parameter: the project id for a NewSession
// target, otherwise the session id.
ComposerDraftMap& map_of(ComposerDrafts& d, const ComposerDraftTarget& t, Uuid& key) {
  if (auto* n = std::get_if<composer_draft_target::NewSession>(&t.value)) {
    key = n->project_id;
    return d.new_sessions;
  }
  key = std::get<composer_draft_target::Session>(t.value).session_id;
  return d.sessions;
}

}  // namespace

// Paths are compared with paths::same_path rather than by plain string; every other field must
// match exactly.
bool operator==(const ComposerDraftAttachment& a, const ComposerDraftAttachment& b) {
  return a.is_dir == b.is_dir && a.is_image == b.is_image && paths::same_path(a.path, b.path) &&
         a.mention == b.mention && a.name == b.name && a.blob_reference == b.blob_reference;
}

bool ComposerDrafts::set(const ComposerDraftTarget& target, ComposerDraft draft) {
  Uuid key;
  ComposerDraftMap& map = map_of(*this, target, key);
  // An empty draft erases the entry, and the result is true only if one was there.
  if (draft.empty()) return map.erase(key) > 0;
  auto it = map.find(key);
  // An equal draft counts as no change and returns false.
  if (it != map.end() && it->second == draft) return false;
  map.insert_or_assign(key, std::move(draft));
  return true;
}

bool ComposerDrafts::remove(const ComposerDraftTarget& target) {
  Uuid key;
  return map_of(*this, target, key).erase(key) > 0;
}

Result<std::string> ComposerDrafts::to_file_text() const {
  auto v = json::to_value(*this);
  if (!v) return std::unexpected(std::move(v.error()));
  return json::to_pretty_string(*v);
}

}  // namespace orvo

namespace orvo::json {

Status ComposerDraftMapCodec::read(const Value& v, ComposerDraftMap& out, Ctx& cx) {
  const Object* o = v.if_object();
  if (!o) return invalid_type(v, "a map");
  // Cleared first, so the map ends up with only this object's entries. If two keys parse to the
  // same UUID, insert_or_assign keeps the later one.
  out.clear();
  for (std::size_t i = 0; i < o->size(); ++i) {
    const Member& m = (*o)[i];
    auto id = Uuid::parse(m.key);
    if (!id) {
      // The error is anchored after the key and carries the member's index.
      return at_step(custom_error("UUID parsing failed: " + id.error(), Anchor::after_key), i);
    }
    ComposerDraft draft;
    if (auto st = Codec<ComposerDraft>::read(m.value, draft, cx); !st) return at_step(std::move(st), i);
    out.insert_or_assign(*id, std::move(draft));
  }
  return {};
}

void ComposerDraftMapCodec::write(std::string& out, const ComposerDraftMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [id, draft] : m) {
    if (!first) out.push_back(',');
    first = false;
    Codec<Uuid>::write(out, id);
    out.push_back(':');
    Codec<ComposerDraft>::write(out, draft);
  }
  out.push_back('}');
}

Value ComposerDraftMapCodec::to_value(const ComposerDraftMap& m) {
  Object o;
  o.reserve(m.size());
  // Each UUID key is turned back into its string form with to_string, matching what read parses.
  for (const auto& [id, draft] : m) o.push_back(Member{id.to_string(), Codec<ComposerDraft>::to_value(draft)});
  return Value(std::move(o));
}

}  // namespace orvo::json
