#pragma once
// Unsent composer drafts: one per task and one per project for its not yet created
// task. The same JSON form serves the drafts file, the draft commands and the
// composerDrafts payload.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/uuid.h"

namespace orvo {

struct ComposerDraftAttachment {
  std::filesystem::path path;
  std::string mention;
  std::string name;
  bool is_dir = false;
  bool is_image = false;
  std::optional<std::string> blob_reference;  // "orvo-blob:…" or "orvo-attachment:…"

  // Paths compare by components, so a doubled or trailing "/" makes no difference.
  friend bool operator==(const ComposerDraftAttachment& a, const ComposerDraftAttachment& b);
};

struct ComposerDraft {
  std::string text;
  std::vector<ComposerDraftAttachment> attachments;

  bool empty() const { return text.empty() && attachments.empty(); }
  friend bool operator==(const ComposerDraft&, const ComposerDraft&) = default;
};

namespace composer_draft_target {
struct NewSession {
  Uuid project_id;
  friend bool operator==(const NewSession&, const NewSession&) = default;
};
struct Session {
  Uuid session_id;
  friend bool operator==(const Session&, const Session&) = default;
};
}  // namespace composer_draft_target

struct ComposerDraftTarget {
  std::variant<composer_draft_target::NewSession, composer_draft_target::Session> value;
  friend bool operator==(const ComposerDraftTarget&, const ComposerDraftTarget&) = default;
};

struct ComposerDraftChange {
  ComposerDraftTarget target;
  std::optional<ComposerDraft> draft;  // none removes the target's draft
};

using ComposerDraftMap = std::unordered_map<Uuid, ComposerDraft, UuidHash>;

struct ComposerDrafts {
  ComposerDraftMap new_sessions;  // by project id
  ComposerDraftMap sessions;      // by task id

  // An empty draft removes the entry. Returns whether the record changed.
  bool set(const ComposerDraftTarget& target, ComposerDraft draft);
  // Returns whether there was an entry.
  bool remove(const ComposerDraftTarget& target);

  // The indented form of the drafts file (no line feed after the closing brace).
  Result<std::string> to_file_text() const;

  friend bool operator==(const ComposerDrafts&, const ComposerDrafts&) = default;
};

}  // namespace orvo

namespace orvo::json {

// A JSON object whose member names are UUIDs in any text form; a later repeat of the
// same UUID wins. Written with lower-case hyphenated names.
struct ComposerDraftMapCodec {
  static Status read(const Value& v, ComposerDraftMap& out, Ctx& cx);
  static void write(std::string& out, const ComposerDraftMap& m);
  static Value to_value(const ComposerDraftMap& m);
};

template <>
struct Record<ComposerDraftAttachment> {
  static constexpr std::string_view name = "ComposerDraftAttachment";
  static constexpr auto fields = std::tuple{
      required("path", &ComposerDraftAttachment::path),
      required("mention", &ComposerDraftAttachment::mention),
      required("name", &ComposerDraftAttachment::name),
      required("is_dir", &ComposerDraftAttachment::is_dir),
      required("is_image", &ComposerDraftAttachment::is_image),
      optional("blob_reference", &ComposerDraftAttachment::blob_reference).skip_none().no_array_default()};
};

template <>
struct Record<ComposerDraft> {
  static constexpr std::string_view name = "ComposerDraft";
  static constexpr auto fields = std::tuple{with_default("text", &ComposerDraft::text).skip_empty(),
                                            with_default("attachments", &ComposerDraft::attachments).skip_empty()};
};

template <>
struct Record<ComposerDrafts> {
  static constexpr std::string_view name = "ComposerDrafts";
  static constexpr auto fields = std::tuple{
      with_default("new_sessions", &ComposerDrafts::new_sessions).skip_empty().via<ComposerDraftMapCodec>(),
      with_default("sessions", &ComposerDrafts::sessions).skip_empty().via<ComposerDraftMapCodec>()};
};

template <>
struct Record<composer_draft_target::NewSession> {
  static constexpr std::string_view name = "variant ComposerDraftTarget::NewSession";
  static constexpr auto fields = std::tuple{required("projectId", &composer_draft_target::NewSession::project_id)};
};

template <>
struct Record<composer_draft_target::Session> {
  static constexpr std::string_view name = "variant ComposerDraftTarget::Session";
  static constexpr auto fields = std::tuple{required("sessionId", &composer_draft_target::Session::session_id)};
};

template <>
struct Union<ComposerDraftTarget> {
  static constexpr std::string_view name = "ComposerDraftTarget";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> tags = {"newSession", "session"};
  static constexpr bool numeric_tags = true;
  static auto& get(ComposerDraftTarget& t) { return t.value; }
  static const auto& get(const ComposerDraftTarget& t) { return t.value; }
};

template <>
struct Record<ComposerDraftChange> {
  static constexpr std::string_view name = "ComposerDraftChange";
  static constexpr auto fields = std::tuple{
      required("target", &ComposerDraftChange::target),
      optional("draft", &ComposerDraftChange::draft).skip_none().no_array_default()};
};

}  // namespace orvo::json
