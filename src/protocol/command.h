/*
 * Defines the Command variant and, for each alternative, a Record listing its wire keys, which the
 * generic record reader uses. Union<Command> maps the "type" tag to a variant index by position,
 * and Codec<Command> routes reading through detail::read_internal. Fields marked via<> use a named
 * codec instead of their type's default one. Adding a command needs a struct, a variant entry, an
 * ORVO_COMMAND line and a tag at the same position, the array's size of 47 raised to match, and,
 * if it has fields, an entry in one of the reader groups.
 */
#pragma once
// The command a request carries: everything the app can ask of the daemon. Commands
// are only read, never written. Tagged by "type", in the declaration order below; a
// numeric tag selects the command at that position.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/uuid.h"
#include "protocol/attachment.h"
#include "protocol/composer_draft.h"
#include "protocol/fork_request.h"
#include "protocol/model/catalog.h"
#include "protocol/model/provider.h"
#include "protocol/model/session.h"
#include "protocol/settings.h"
#include "protocol/start_options.h"
#include "protocol/usage_window.h"
#include "protocol/workspace_operation.h"

namespace orvo {

// A project whose skill folders are scanned: [name, root].
struct SkillProject {
  std::string name;
  std::filesystem::path root;
  // Path equality here is lexical, element by element, not by what the paths resolve to on disk.
  friend bool operator==(const SkillProject&, const SkillProject&) = default;
};

// Each nested struct is one alternative. Those with no members carry nothing but their tag, and
// the default member values below only hold until a read fills the required fields.
struct Command {
  // Session runtime.
  struct AttachSession {};
  struct Start {
    WireDriverStartOptions options;
  };
  struct Prompt {
    std::string prompt;
  };
  struct Steer {
    std::string prompt;
  };
  struct Cancel {};
  struct CancelComputerUse {};
  struct RefreshBackgroundWork {};
  struct StopBackgroundWork {
    json::Value key;  // turned into a BackgroundWorkKey when carried out
    std::string control_id;
  };
  struct Respond {
    std::string request_id;
    std::string option_id;
  };
  struct RespondUserInput {
    std::string request_id;
    std::vector<UserInputAnswer> answers;
  };
  struct RunComputerTool {
    WireComputerToolRequest request;
  };
  struct RejectComputerTool {
    WireComputerToolRequest request;
    std::string reason;
  };
  struct ApplyOptions {
    WireSessionOptions options;
  };
  struct Rollback {
    // Unsigned, so the turn count can never be negative once read.
    std::uint64_t turns = 0;
  };
  struct Fork {
    std::uint64_t turns_to_remove = 0;
  };
  // Services.
  struct GetSettings {};
  struct UpdateSettings {
    DaemonSettings settings;
  };
  struct ProbeProvider {
    // The claude default is only what a default-constructed command holds; "provider" is required,
    // so a read always replaces it.
    ProviderKind provider = ProviderKind::claude;
    // Optional key: when it is absent the field stays empty rather than failing the read.
    std::optional<std::string> binary_override;
    bool discover_models = false;
    bool probe_version = false;
  };
  struct FetchPlanUsage {
    ProviderKind provider = ProviderKind::claude;
    std::optional<std::string> binary_override;
    std::optional<std::string> cli_version;
  };
  struct ProbeComputerPermissions {
    // Required even though it is a flag: a probe without "prompt" fails instead of defaulting to
    // false.
    bool prompt = false;
  };
  struct LoadUsageHistory {
    UsageWindow window;
    std::vector<std::filesystem::path> project_roots;
  };
  struct LoadSkills {
    std::vector<SkillProject> projects;
  };
  struct SetSkillsEnabled {
    std::vector<std::filesystem::path> dirs;
    bool enabled = false;
  };
  struct TrashSkills {
    std::vector<std::filesystem::path> dirs;
  };
  // Task state, blobs and attachments.
  struct LoadTaskState {};
  struct SaveTaskState {
    std::vector<Project> projects;
    std::vector<Uuid> live_session_ids;
    // On the tree path this list is filled by AgentSessionListCodec. ClientMessage::parse may
    // instead read it straight from the text and move it in after the tree read has left it empty.
    std::vector<AgentSession> sessions;
  };
  struct RemoveSession {};
  struct HydrateSession {
    Uuid session_id;
  };
  struct SearchSessionMessages {
    std::string query;
    std::uint64_t limit = 0;
  };
  struct LoadComposerDrafts {};
  struct SaveComposerDrafts {
    ComposerDrafts drafts;
    std::uint64_t generation = 0;
  };
  struct ApplyComposerDraftChanges {
    std::vector<ComposerDraftChange> changes;
  };
  struct StoreBlob {
    std::string mime_type;
    // Holds raw bytes, which may include any value, zero among them, not text.
    std::string bytes;  // decoded from the Base64 text while reading
  };
  struct ImportAttachment {
    std::string name;
    AttachmentUpload upload;
  };
  struct ImportPathAttachment {
    std::filesystem::path path;
  };
  struct ReadBlob {
    std::string reference;
  };
  struct ReadAttachment {
    std::string reference;
    std::filesystem::path path;
  };
  struct SweepBlobs {};
  struct ForkSessionFromResponse {
    std::uint64_t turn_count = 0;
  };
  struct RewindSessionToMessage {
    std::uint64_t turn_count = 0;
  };
  struct ForkProviderSession {
    ProviderSessionForkRequest request;
  };
  struct Workspace {
    WorkspaceOperation operation;
  };
  // Terminal and the task's connection.
  struct OpenTerminal {
    std::filesystem::path cwd;
    // Both sizes are 16-bit, so they range from 0 to 65535.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct WriteTerminal {
    std::string data;  // decoded from the Base64 text while reading
  };
  struct ResizeTerminal {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct CloseTerminal {};
  struct CloseSession {};

  // Forty-seven alternatives, in the same order as Union<Command>::tags. A numeric tag is this
  // index: 0 selects AttachSession and 25 selects SaveTaskState. Moving an entry shifts the
  // meaning of every numeric tag after it.
  std::variant<AttachSession, Start, Prompt, Steer, Cancel, CancelComputerUse, RefreshBackgroundWork,
               StopBackgroundWork, Respond, RespondUserInput, RunComputerTool, RejectComputerTool, ApplyOptions,
               Rollback, Fork, GetSettings, UpdateSettings, ProbeProvider, FetchPlanUsage, ProbeComputerPermissions,
               LoadUsageHistory, LoadSkills, SetSkillsEnabled, TrashSkills, LoadTaskState, SaveTaskState, RemoveSession,
               HydrateSession, SearchSessionMessages, LoadComposerDrafts, SaveComposerDrafts, ApplyComposerDraftChanges,
               StoreBlob, ImportAttachment, ImportPathAttachment, ReadBlob, ReadAttachment, SweepBlobs,
               ForkSessionFromResponse, RewindSessionToMessage, ForkProviderSession, Workspace, OpenTerminal,
               WriteTerminal, ResizeTerminal, CloseTerminal, CloseSession>
      value;

  // Reads the parsed value of a request's "command"; the error is one text.
  static json::ParseResult<Command> deserialize(const json::Value& v);
};

}  // namespace orvo

namespace orvo::json {

// Base64 text (standard alphabet, strict padding) read into its bytes.
struct Base64BytesCodec {
  // A value that is not a string fails as an invalid type. A decode failure is reported at the
  // value with the decoder's own message, and only on success is out replaced.
  static Status read(const Value& v, std::string& out, Ctx& cx);
};

// [name, root]: a two-element array.
template <>
struct Codec<SkillProject> {
  // An array shorter than two elements fails before any element is read; a longer one fails after
  // both are read. Element errors carry their index.
  static Status read(const Value& v, SkillProject& out, Ctx& cx);
};

// T lets each field list name members as &T::field. The name is the stringized alternative, so
// Prompt gets "variant Command::Prompt".
#define ORVO_COMMAND(Alt, ...)                                         \
  template <>                                                          \
  struct Record<Command::Alt> {                                        \
    using T [[maybe_unused]] = Command::Alt;                           \
    static constexpr std::string_view name = "variant Command::" #Alt; \
    static constexpr auto fields = std::tuple{__VA_ARGS__};            \
  };

// Commands without arguments get an empty field tuple. The via<> codecs replace the field type's
// own reader: Base64BytesCodec turns the "bytes" and "data" strings into bytes, and
// AgentSessionListCodec reads a save's sessions. The wire keys are camelCase while the members are
// snake_case, so each key must be spelled here.
ORVO_COMMAND(AttachSession)
ORVO_COMMAND(Start, required("options", &T::options))
ORVO_COMMAND(Prompt, required("prompt", &T::prompt))
ORVO_COMMAND(Steer, required("prompt", &T::prompt))
ORVO_COMMAND(Cancel)
ORVO_COMMAND(CancelComputerUse)
ORVO_COMMAND(RefreshBackgroundWork)
ORVO_COMMAND(StopBackgroundWork, required("key", &T::key), required("controlId", &T::control_id))
ORVO_COMMAND(Respond, required("requestId", &T::request_id), required("optionId", &T::option_id))
ORVO_COMMAND(RespondUserInput, required("requestId", &T::request_id), required("answers", &T::answers))
ORVO_COMMAND(RunComputerTool, required("request", &T::request))
ORVO_COMMAND(RejectComputerTool, required("request", &T::request), required("reason", &T::reason))
ORVO_COMMAND(ApplyOptions, required("options", &T::options))
ORVO_COMMAND(Rollback, required("turns", &T::turns))
ORVO_COMMAND(Fork, required("turnsToRemove", &T::turns_to_remove))
ORVO_COMMAND(GetSettings)
ORVO_COMMAND(UpdateSettings, required("settings", &T::settings))
ORVO_COMMAND(ProbeProvider, required("provider", &T::provider),
             optional("binaryOverride", &T::binary_override).no_array_default(),
             required("discoverModels", &T::discover_models), required("probeVersion", &T::probe_version))
ORVO_COMMAND(FetchPlanUsage, required("provider", &T::provider),
             optional("binaryOverride", &T::binary_override).no_array_default(),
             optional("cliVersion", &T::cli_version).no_array_default())
ORVO_COMMAND(ProbeComputerPermissions, required("prompt", &T::prompt))
ORVO_COMMAND(LoadUsageHistory, required("window", &T::window), required("projectRoots", &T::project_roots))
ORVO_COMMAND(LoadSkills, required("projects", &T::projects))
ORVO_COMMAND(SetSkillsEnabled, required("dirs", &T::dirs), required("enabled", &T::enabled))
ORVO_COMMAND(TrashSkills, required("dirs", &T::dirs))
ORVO_COMMAND(LoadTaskState)
ORVO_COMMAND(SaveTaskState, required("projects", &T::projects), required("liveSessionIds", &T::live_session_ids),
             required("sessions", &T::sessions).via<AgentSessionListCodec>())
ORVO_COMMAND(RemoveSession)
ORVO_COMMAND(HydrateSession, required("sessionId", &T::session_id))
ORVO_COMMAND(SearchSessionMessages, required("query", &T::query), required("limit", &T::limit))
ORVO_COMMAND(LoadComposerDrafts)
ORVO_COMMAND(SaveComposerDrafts, required("drafts", &T::drafts), required("generation", &T::generation))
ORVO_COMMAND(ApplyComposerDraftChanges, required("changes", &T::changes))
ORVO_COMMAND(StoreBlob, required("mimeType", &T::mime_type), required("bytes", &T::bytes).via<Base64BytesCodec>())
ORVO_COMMAND(ImportAttachment, required("name", &T::name), required("upload", &T::upload))
ORVO_COMMAND(ImportPathAttachment, required("path", &T::path))
ORVO_COMMAND(ReadBlob, required("reference", &T::reference))
ORVO_COMMAND(ReadAttachment, required("reference", &T::reference), required("path", &T::path))
ORVO_COMMAND(SweepBlobs)
ORVO_COMMAND(ForkSessionFromResponse, required("turnCount", &T::turn_count))
ORVO_COMMAND(RewindSessionToMessage, required("turnCount", &T::turn_count))
ORVO_COMMAND(ForkProviderSession, required("request", &T::request))
ORVO_COMMAND(Workspace, required("operation", &T::operation))
ORVO_COMMAND(OpenTerminal, required("cwd", &T::cwd), required("cols", &T::cols), required("rows", &T::rows))
ORVO_COMMAND(WriteTerminal, required("data", &T::data).via<Base64BytesCodec>())
ORVO_COMMAND(ResizeTerminal, required("cols", &T::cols), required("rows", &T::rows))
ORVO_COMMAND(CloseTerminal)
ORVO_COMMAND(CloseSession)

#undef ORVO_COMMAND

template <>
struct Union<Command> {
  // Used as the union's name, and the tag is read from the "type" member as in ClientMessage.
  static constexpr std::string_view name = "Command";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "type";
  // The array's size must equal the variant's alternative count, since a tag's index here is the
  // alternative it selects.
  static constexpr std::array<std::string_view, 47> tags = {"attachSession",
                                                            "start",
                                                            "prompt",
                                                            "steer",
                                                            "cancel",
                                                            "cancelComputerUse",
                                                            "refreshBackgroundWork",
                                                            "stopBackgroundWork",
                                                            "respond",
                                                            "respondUserInput",
                                                            "runComputerTool",
                                                            "rejectComputerTool",
                                                            "applyOptions",
                                                            "rollback",
                                                            "fork",
                                                            "getSettings",
                                                            "updateSettings",
                                                            "probeProvider",
                                                            "fetchPlanUsage",
                                                            "probeComputerPermissions",
                                                            "loadUsageHistory",
                                                            "loadSkills",
                                                            "setSkillsEnabled",
                                                            "trashSkills",
                                                            "loadTaskState",
                                                            "saveTaskState",
                                                            "removeSession",
                                                            "hydrateSession",
                                                            "searchSessionMessages",
                                                            "loadComposerDrafts",
                                                            "saveComposerDrafts",
                                                            "applyComposerDraftChanges",
                                                            "storeBlob",
                                                            "importAttachment",
                                                            "importPathAttachment",
                                                            "readBlob",
                                                            "readAttachment",
                                                            "sweepBlobs",
                                                            "forkSessionFromResponse",
                                                            "rewindSessionToMessage",
                                                            "forkProviderSession",
                                                            "workspace",
                                                            "openTerminal",
                                                            "writeTerminal",
                                                            "resizeTerminal",
                                                            "closeTerminal",
                                                            "closeSession"};
  // Lets the tag also be a number standing for a position in tags: 13 selects rollback. Reordering
  // tags or the variant changes what every such number means.
  static constexpr bool numeric_tags = true;
  // Both overloads give the variant itself, which the generic union reader fills once it has
  // chosen an index.
  static auto& get(Command& c) { return c.value; }
  static const auto& get(const Command& c) { return c.value; }
};

// Commands are only read; the reader of all 47 is instantiated once, in command.cpp.
template <>
struct Codec<Command> {
  // Declared here only; its single definition in command.cpp is where the reader of all
  // alternatives is built.
  static Status read(const Value& v, Command& out, Ctx& cx);
};

}  // namespace orvo::json
