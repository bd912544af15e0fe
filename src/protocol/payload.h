/*
 * Each form is a struct in the payload namespace, and ResponsePayload keeps one of them in a
 * variant under aliases named after the tags. The Record specialisations give each form's JSON
 * field names. Union<ResponsePayload> pairs the variant's alternatives by position with the tags
 * and puts the tag inside the form's own object under "type". Codec<ResponsePayload> declares only
 * a writer. Adding a form takes a struct, an alias, a Record, a variant alternative and a tag, the
 * last two at the same position; BlobData alone routes its field through Base64Codec.
 */
#pragma once
// The payload of a successful response, tagged by "type": one form for each kind of
// answer. Written only; the command handler makes the values.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/uuid.h"
#include "protocol/attachment.h"
#include "protocol/composer_draft.h"
#include "protocol/helper_response.h"
#include "protocol/model/catalog.h"
#include "protocol/model/message.h"
#include "protocol/model/provider.h"
#include "protocol/model/session.h"
#include "protocol/provider_probe.h"
#include "protocol/settings.h"
#include "protocol/usage_payload.h"
#include "protocol/workspace_result.h"

namespace orvo {

// One hit of a message search: the task and the role of its matching message.
struct MessageMatch {
  // The task whose message matched.
  Uuid session_id;
  // Role of the matching message; user until set.
  MessageRole source = MessageRole::user;
  std::string snippet;
  friend bool operator==(const MessageMatch&, const MessageMatch&) = default;
};
using SessionMessageMatch = MessageMatch;

// The outcome of forking an agent's own conversation.
struct ProviderSessionForkResult {
  ProviderResumeCursor cursor;
  std::map<std::string, std::string> message_ids;  // source message id -> forked message id
  std::optional<std::string> source_resume_at;
  friend bool operator==(const ProviderSessionForkResult&, const ProviderSessionForkResult&) = default;
};

// The forms of a payload; they stand outside the union so that they are complete where
// the variant needs them.
namespace payload {
// Has no fields of its own, so only its "type" tag is written.
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct SessionRuntime {
  std::optional<Uuid> runtime_id;  // none when the task has no live driver
  bool supports_steer = false;
  friend bool operator==(const SessionRuntime&, const SessionRuntime&) = default;
};
struct Started {
  bool supports_steer = false;
  friend bool operator==(const Started&, const Started&) = default;
};
struct OptionsApplied {
  bool applied = false;
  friend bool operator==(const OptionsApplied&, const OptionsApplied&) = default;
};
struct Cursor {
  json::Value cursor;  // the resume cursor's JSON value; null when there is none
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
struct Settings {
  DaemonSettings settings;
  friend bool operator==(const Settings&, const Settings&) = default;
};
struct Probe {
  ProviderProbe probe;
  std::optional<std::string> version;
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct Plan {
  std::optional<PlanUsage> usage;  // none when the provider has nothing to show
  friend bool operator==(const Plan&, const Plan&) = default;
};
struct Permissions {
  ComputerPermissions permissions;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
struct History {
  UsageHistory history;
  friend bool operator==(const History&, const History&) = default;
};
struct SkillsCatalog {
  json::Value catalog;  // the skills catalogue as its owner writes it, beginning with "skills"
  friend bool operator==(const SkillsCatalog&, const SkillsCatalog&) = default;
};
struct TaskState {
  std::vector<Project> projects;
  std::vector<AgentSession> sessions;
  std::filesystem::path default_cwd;
  std::optional<std::filesystem::path> projectless_root;
  friend bool operator==(const TaskState&, const TaskState&) = default;
};
struct TaskStateSaved {
  std::vector<AgentSession> sessions;
  friend bool operator==(const TaskStateSaved&, const TaskStateSaved&) = default;
};
struct Session {
  std::optional<AgentSession> session;  // none when the store has no such task
  friend bool operator==(const Session&, const Session&) = default;
};
struct SessionMessageMatches {
  std::vector<MessageMatch> matches;
  friend bool operator==(const SessionMessageMatches&, const SessionMessageMatches&) = default;
};
struct Drafts {
  ComposerDrafts drafts;
  friend bool operator==(const Drafts&, const Drafts&) = default;
};
struct BlobStored {
  std::string reference;  // "orvo-blob:" and the blob's file name
  std::filesystem::path path;
  friend bool operator==(const BlobStored&, const BlobStored&) = default;
};
struct AttachmentStored {
  StoredAttachment attachment;
  friend bool operator==(const AttachmentStored&, const AttachmentStored&) = default;
};
struct BlobData {
  std::string bytes;  // raw content, written as Base64
  friend bool operator==(const BlobData&, const BlobData&) = default;
};
struct ProviderSessionForked {
  ProviderSessionForkResult result;
  friend bool operator==(const ProviderSessionForked&, const ProviderSessionForked&) = default;
};
struct SessionForked {
  AgentSession session;
  std::optional<std::string> checkpoint_warning;
  friend bool operator==(const SessionForked&, const SessionForked&) = default;
};
struct SessionRewound {
  AgentSession session;
  std::optional<std::string> cleanup_warning;
  friend bool operator==(const SessionRewound&, const SessionRewound&) = default;
};
struct Workspace {
  WorkspaceResult result;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
}  // namespace payload

// The aliases rename five forms after their tags: Probe as ProviderProbe, Plan as PlanUsage,
// Permissions as ComputerPermissions, History as UsageHistory and Drafts as ComposerDrafts.
// Callers build values through these names.
struct ResponsePayload {
  using Ack = payload::Ack;
  using SessionRuntime = payload::SessionRuntime;
  using Started = payload::Started;
  using OptionsApplied = payload::OptionsApplied;
  using Cursor = payload::Cursor;
  using Settings = payload::Settings;
  using ProviderProbe = payload::Probe;
  using PlanUsage = payload::Plan;
  using ComputerPermissions = payload::Permissions;
  using UsageHistory = payload::History;
  using SkillsCatalog = payload::SkillsCatalog;
  using TaskState = payload::TaskState;
  using TaskStateSaved = payload::TaskStateSaved;
  using Session = payload::Session;
  using SessionMessageMatches = payload::SessionMessageMatches;
  using ComposerDrafts = payload::Drafts;
  using BlobStored = payload::BlobStored;
  using AttachmentStored = payload::AttachmentStored;
  using BlobData = payload::BlobData;
  using ProviderSessionForked = payload::ProviderSessionForked;
  using SessionForked = payload::SessionForked;
  using SessionRewound = payload::SessionRewound;
  using Workspace = payload::Workspace;

  // The order is part of the wire format: the alternative at index i is written with tags[i] of
  // Union<ResponsePayload>, so reordering either list alone changes the tags sent. A
  // default-constructed payload holds Ack.
  std::variant<Ack, SessionRuntime, Started, OptionsApplied, Cursor, Settings, ProviderProbe, PlanUsage,
               ComputerPermissions, UsageHistory, SkillsCatalog, TaskState, TaskStateSaved, Session,
               SessionMessageMatches, ComposerDrafts, BlobStored, AttachmentStored, BlobData, ProviderSessionForked,
               SessionForked, SessionRewound, Workspace>
      value;
  // Equal only with the same active alternative and equal values.
  friend bool operator==(const ResponsePayload&, const ResponsePayload&) = default;
};

// The payload as compact JSON text. A path that is not UTF-8 fails with "path contains
// invalid UTF-8 characters" and nothing is written: the caller answers the request with
// that error instead of losing the connection.
Result<std::string> encode_payload(const ResponsePayload& payload);

}  // namespace orvo

namespace orvo::json {

// Raw bytes as standard Base64 with padding.
struct Base64Codec {
  // Appends the Base64 text of the bytes through write_string, so "hi" is written as "aGk=".
  static void write(std::string& out, const std::string& bytes);
  // The same Base64 text as a string Value, for building JSON trees rather than text.
  static Value to_value(const std::string& bytes);
};

// Its keys are snake_case, unlike the camelCase keys of the tagged forms.
template <>
struct Record<MessageMatch> {
  static constexpr std::string_view name = "MessageMatch";
  static constexpr auto fields = std::tuple{required("session_id", &MessageMatch::session_id),
                                            required("source", &MessageMatch::source),
                                            required("snippet", &MessageMatch::snippet)};
};

template <>
struct Record<ProviderSessionForkResult> {
  static constexpr std::string_view name = "ProviderSessionForkResult";
  // messageIds is left out of the written object when the map is empty, and sourceResumeAt when it
  // is none; the cursor is always written.
  static constexpr auto fields = std::tuple{
      required("cursor", &ProviderSessionForkResult::cursor),
      with_default("messageIds", &ProviderSessionForkResult::message_ids).skip_empty(),
      optional("sourceResumeAt", &ProviderSessionForkResult::source_resume_at).skip_none()};
};

// Each form is named after its tag, as in "variant ResponsePayload::ProviderProbe".
#define ORVO_RESPONSE_PAYLOAD(Alt, Name, ...)                                   \
  template <>                                                                   \
  struct Record<payload::Alt> {                                                 \
    using T = payload::Alt;                                                     \
    static constexpr std::string_view name = "variant ResponsePayload::" #Name; \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                     \
  };

// Each line defines Record<payload::Alt>. The second argument is the tag-cased alias, so the
// record name reads "variant ResponsePayload::ProviderProbe" although the struct is
// payload::Probe. Inside the field list, T names the form.
ORVO_RESPONSE_PAYLOAD(Ack, Ack)
ORVO_RESPONSE_PAYLOAD(SessionRuntime, SessionRuntime, optional("runtimeId", &T::runtime_id),
                      required("supportsSteer", &T::supports_steer))
ORVO_RESPONSE_PAYLOAD(Started, Started, required("supportsSteer", &T::supports_steer))
ORVO_RESPONSE_PAYLOAD(OptionsApplied, OptionsApplied, required("applied", &T::applied))
ORVO_RESPONSE_PAYLOAD(Cursor, Cursor, required("cursor", &T::cursor))
ORVO_RESPONSE_PAYLOAD(Settings, Settings, required("settings", &T::settings))
ORVO_RESPONSE_PAYLOAD(Probe, ProviderProbe, required("probe", &T::probe), optional("version", &T::version))
ORVO_RESPONSE_PAYLOAD(Plan, PlanUsage, optional("usage", &T::usage))
ORVO_RESPONSE_PAYLOAD(Permissions, ComputerPermissions, required("permissions", &T::permissions))
ORVO_RESPONSE_PAYLOAD(History, UsageHistory, required("history", &T::history))
ORVO_RESPONSE_PAYLOAD(SkillsCatalog, SkillsCatalog, required("catalog", &T::catalog))
ORVO_RESPONSE_PAYLOAD(TaskState, TaskState, required("projects", &T::projects), required("sessions", &T::sessions),
                      required("defaultCwd", &T::default_cwd), optional("projectlessRoot", &T::projectless_root))
ORVO_RESPONSE_PAYLOAD(TaskStateSaved, TaskStateSaved, required("sessions", &T::sessions))
ORVO_RESPONSE_PAYLOAD(Session, Session, optional("session", &T::session))
ORVO_RESPONSE_PAYLOAD(SessionMessageMatches, SessionMessageMatches, required("matches", &T::matches))
ORVO_RESPONSE_PAYLOAD(Drafts, ComposerDrafts, required("drafts", &T::drafts))
ORVO_RESPONSE_PAYLOAD(BlobStored, BlobStored, required("reference", &T::reference), required("path", &T::path))
ORVO_RESPONSE_PAYLOAD(AttachmentStored, AttachmentStored, required("attachment", &T::attachment))
ORVO_RESPONSE_PAYLOAD(BlobData, BlobData, required("bytes", &T::bytes).via<Base64Codec>())
ORVO_RESPONSE_PAYLOAD(ProviderSessionForked, ProviderSessionForked, required("result", &T::result))
ORVO_RESPONSE_PAYLOAD(SessionForked, SessionForked, required("session", &T::session),
                      optional("checkpointWarning", &T::checkpoint_warning))
ORVO_RESPONSE_PAYLOAD(SessionRewound, SessionRewound, required("session", &T::session),
                      optional("cleanupWarning", &T::cleanup_warning))
ORVO_RESPONSE_PAYLOAD(Workspace, Workspace, required("result", &T::result))

#undef ORVO_RESPONSE_PAYLOAD

template <>
struct Union<ResponsePayload> {
  static constexpr std::string_view name = "ResponsePayload";
  // Internal tagging writes the tag as a key inside the form's own object, so no form may have a
  // field called "type". A SessionRuntime comes out as one object holding "type":"sessionRuntime"
  // beside runtimeId and supportsSteer.
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "type";
  // Twenty-three tags, one per variant alternative in the same order, each the alias name with a
  // lower-case first letter.
  static constexpr std::array<std::string_view, 23> tags = {"ack",
                                                            "sessionRuntime",
                                                            "started",
                                                            "optionsApplied",
                                                            "cursor",
                                                            "settings",
                                                            "providerProbe",
                                                            "planUsage",
                                                            "computerPermissions",
                                                            "usageHistory",
                                                            "skillsCatalog",
                                                            "taskState",
                                                            "taskStateSaved",
                                                            "session",
                                                            "sessionMessageMatches",
                                                            "composerDrafts",
                                                            "blobStored",
                                                            "attachmentStored",
                                                            "blobData",
                                                            "providerSessionForked",
                                                            "sessionForked",
                                                            "sessionRewound",
                                                            "workspace"};
  // Both overloads expose the variant so the union writer can find the active alternative and its
  // index.
  static auto& get(ResponsePayload& p) { return p.value; }
  static const auto& get(const ResponsePayload& p) { return p.value; }
};

// Written only; the writer is instantiated once, in payload.cpp. Throws WriteFailure
// for a path that is not UTF-8.
template <>
struct Codec<ResponsePayload> {
  // Only declared for writing, so a ResponsePayload can be written but not read. The definition in
  // payload.cpp hands the work to detail::write_internal.
  static void write(std::string& out, const ResponsePayload& payload);
};

}  // namespace orvo::json
