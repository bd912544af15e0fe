/*
 * Describes which agent a task runs on, where it works, and the handle that resumes the agent's
 * own conversation, along with each type's JSON mapping. ProviderKind's position indexes the name
 * tables here and in provider.cpp. ProviderResumeCursor's alternatives follow a different order,
 * which provider() and the Union tags both rely on. Providers with identical cursor fields share a
 * template whose kind parameter keeps each provider a distinct type, and cursor_variant_name gives
 * each instance its record name. The workspace and the cursor are internally tagged unions, each
 * tag held in a named member.
 */
#pragma once
// Which agent a task runs on, where it works, and where the agent's own conversation
// can be picked up again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_record.h"

namespace orvo {

// The position is the stored value and the order other tables are indexed by.
enum class ProviderKind : std::uint8_t {
  // Inserting or moving an enumerator shifts every stored value and has to be matched in all,
  // kProviderCount, the Enum names and the tables in provider.cpp.
  amp,
  claude,
  codex,
  cursor,
  deep_seek,
  fx,
  open_code,
  grok,
  kimi,
  oh_my_pi,
  pi
};

// Sizes each per-provider table; it equals the enumerator count, 11, so every position indexes
// every table.
inline constexpr std::size_t kProviderCount = 11;

namespace provider_kind {
// Every kind in enum order, for loops over all providers.
inline constexpr std::array<ProviderKind, kProviderCount> all = {
    ProviderKind::amp,       ProviderKind::claude,   ProviderKind::codex,     ProviderKind::cursor,
    ProviderKind::deep_seek, ProviderKind::fx,       ProviderKind::open_code, ProviderKind::grok,
    ProviderKind::kimi,      ProviderKind::oh_my_pi, ProviderKind::pi};
// The spelling in JSON documents.
std::string_view wire_name(ProviderKind p);
// The lower-case identifier used in file and thread names.
std::string_view lower_id(ProviderKind p);
// The name by which messages refer to the provider.
std::string_view display_name(ProviderKind p);
// The provider with exactly this wire spelling, or the unknown-variant error.
json::ParseResult<ProviderKind> from_name(std::string_view name);
}  // namespace provider_kind

namespace cursor {
struct Amp {
  std::string thread_id;
  // Left out of the JSON when empty, as its record's skip_none asks.
  std::optional<std::string> fork_context;
  friend bool operator==(const Amp&, const Amp&) = default;
};
struct Claude {
  std::string session_id;
  std::optional<std::string> resume_at;
  friend bool operator==(const Claude&, const Claude&) = default;
};
struct Codex {
  std::string thread_id;
  friend bool operator==(const Codex&, const Codex&) = default;
};
struct Cursor {
  std::string session_id;
  std::optional<std::string> fork_context;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
// The providers whose cursor is a session id alone.
template <ProviderKind K>
struct SessionOnly {
  // K is not used by the fields; it only makes each alias its own type, so the variant holds no
  // duplicate alternative and each record can carry its own name.
  std::string session_id;
  friend bool operator==(const SessionOnly&, const SessionOnly&) = default;
};
using OpenCode = SessionOnly<ProviderKind::open_code>;
using DeepSeek = SessionOnly<ProviderKind::deep_seek>;
using Fx = SessionOnly<ProviderKind::fx>;
using Grok = SessionOnly<ProviderKind::grok>;
using Kimi = SessionOnly<ProviderKind::kimi>;
template <ProviderKind K>
struct WithSessionFile {
  std::string session_id;
  // Left out of the JSON when empty.
  std::optional<std::filesystem::path> session_file;
  friend bool operator==(const WithSessionFile&, const WithSessionFile&) = default;
};
using OhMyPi = WithSessionFile<ProviderKind::oh_my_pi>;
using Pi = WithSessionFile<ProviderKind::pi>;
}  // namespace cursor

// The agent's own conversation handle. The variants run in their own order, which is
// not the order of ProviderKind.
struct ProviderResumeCursor {
  // This order must match the by_variant table in provider() and the Union tags below; OpenCode
  // comes before DeepSeek here, the reverse of ProviderKind.
  std::variant<cursor::Amp, cursor::Claude, cursor::Codex, cursor::Cursor, cursor::OpenCode, cursor::DeepSeek,
               cursor::Fx, cursor::Grok, cursor::Kimi, cursor::OhMyPi, cursor::Pi>
      value;

  // The kind is taken from the alternative held, not stored separately.
  ProviderKind provider() const;
  // The agent's own id: the thread id of Amp and Codex, the session id of the others.
  std::string_view session_id() const;
  friend bool operator==(const ProviderResumeCursor&, const ProviderResumeCursor&) = default;
};

namespace workspace {
struct Local {
  friend bool operator==(const Local&, const Local&) = default;
};
struct NewWorktree {
  std::optional<std::string> base_branch;
  friend bool operator==(const NewWorktree&, const NewWorktree&) = default;
};
struct Worktree {
  // The worktree's folder and branch, both required in its JSON.
  std::filesystem::path path;
  std::string branch;
  friend bool operator==(const Worktree&, const Worktree&) = default;
};
}  // namespace workspace

// Where a task works: its project folder, a worktree still to be made, or a worktree.
struct SessionWorkspace {
  // Local is alternative 0, so a default-constructed workspace is local, and is_local tests index
  // 0.
  std::variant<workspace::Local, workspace::NewWorktree, workspace::Worktree> value;
  bool is_local() const { return value.index() == 0; }
  friend bool operator==(const SessionWorkspace&, const SessionWorkspace&) = default;
};

// The agent program, model and effort of a one-shot job. Read only.
struct AgentInvocation {
  // Defaults to amp, the first ProviderKind.
  ProviderKind provider = ProviderKind::amp;
  std::filesystem::path binary;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Enum<ProviderKind> {
  static constexpr std::string_view name = "ProviderKind";
  // Wire spellings in ProviderKind order; lower_id in provider.cpp differs only for the multi-word
  // names, e.g. deepSeek against deepseek.
  static constexpr std::array<std::string_view, kProviderCount> names = {
      "amp", "claude", "codex", "cursor", "deepSeek", "fx", "openCode", "grok", "kimi", "ohMyPi", "pi"};
};

template <>
struct Record<cursor::Amp> {
  static constexpr std::string_view name = "variant ProviderResumeCursor::Amp";
  static constexpr auto fields = std::tuple{required("threadId", &cursor::Amp::thread_id),
                                            optional("forkContext", &cursor::Amp::fork_context).skip_none()};
};
template <>
struct Record<cursor::Claude> {
  static constexpr std::string_view name = "variant ProviderResumeCursor::Claude";
  static constexpr auto fields = std::tuple{required("sessionId", &cursor::Claude::session_id),
                                            optional("resumeAt", &cursor::Claude::resume_at).skip_none()};
};
template <>
struct Record<cursor::Codex> {
  static constexpr std::string_view name = "variant ProviderResumeCursor::Codex";
  static constexpr auto fields = std::tuple{required("threadId", &cursor::Codex::thread_id)};
};
template <>
struct Record<cursor::Cursor> {
  static constexpr std::string_view name = "variant ProviderResumeCursor::Cursor";
  static constexpr auto fields = std::tuple{required("sessionId", &cursor::Cursor::session_id),
                                            optional("forkContext", &cursor::Cursor::fork_context).skip_none()};
};

// Names the record of each templated cursor alternative; kinds without such an alternative fall to
// the generic union name.
constexpr std::string_view cursor_variant_name(ProviderKind k) {
  switch (k) {
    case ProviderKind::open_code: return "variant ProviderResumeCursor::OpenCode";
    case ProviderKind::deep_seek: return "variant ProviderResumeCursor::DeepSeek";
    case ProviderKind::fx: return "variant ProviderResumeCursor::Fx";
    case ProviderKind::grok: return "variant ProviderResumeCursor::Grok";
    case ProviderKind::kimi: return "variant ProviderResumeCursor::Kimi";
    case ProviderKind::oh_my_pi: return "variant ProviderResumeCursor::OhMyPi";
    case ProviderKind::pi: return "variant ProviderResumeCursor::Pi";
    default: return "variant ProviderResumeCursor";
  }
}

template <ProviderKind K>
struct Record<cursor::SessionOnly<K>> {
  // Evaluated at compile time for each K, so OpenCode's record reads "variant
  // ProviderResumeCursor::OpenCode".
  static constexpr std::string_view name = cursor_variant_name(K);
  static constexpr auto fields = std::tuple{required("sessionId", &cursor::SessionOnly<K>::session_id)};
};
template <ProviderKind K>
struct Record<cursor::WithSessionFile<K>> {
  static constexpr std::string_view name = cursor_variant_name(K);
  static constexpr auto fields = std::tuple{
      required("sessionId", &cursor::WithSessionFile<K>::session_id),
      optional("sessionFile", &cursor::WithSessionFile<K>::session_file).skip_none()};
};

template <>
struct Union<ProviderResumeCursor> {
  static constexpr std::string_view name = "ProviderResumeCursor";
  // With the internal style, the tag is written as a member named "provider" next to the
  // alternative's own fields.
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "provider";
  // Tag i names alternative i, so index 4 is "openCode" here, while deep_seek is 4 in
  // ProviderKind.
  static constexpr std::array<std::string_view, 11> tags = {"amp", "claude", "codex", "cursor", "openCode", "deepSeek",
                                                            "fx",  "grok",   "kimi",  "ohMyPi", "pi"};
  static constexpr bool numeric_tags = true;
  static auto& get(ProviderResumeCursor& c) { return c.value; }
  static const auto& get(const ProviderResumeCursor& c) { return c.value; }
};

template <>
struct Record<workspace::Local> {
  static constexpr std::string_view name = "variant SessionWorkspace::Local";
  // No fields; a local workspace carries nothing but its tag.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<workspace::NewWorktree> {
  static constexpr std::string_view name = "variant SessionWorkspace::NewWorktree";
  static constexpr auto fields = std::tuple{optional("baseBranch", &workspace::NewWorktree::base_branch).skip_none()};
};
template <>
struct Record<workspace::Worktree> {
  static constexpr std::string_view name = "variant SessionWorkspace::Worktree";
  static constexpr auto fields = std::tuple{required("path", &workspace::Worktree::path),
                                            required("branch", &workspace::Worktree::branch)};
};

template <>
struct Union<SessionWorkspace> {
  static constexpr std::string_view name = "SessionWorkspace";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> tags = {"local", "newWorktree", "worktree"};
  static constexpr bool numeric_tags = true;
  static auto& get(SessionWorkspace& w) { return w.value; }
  static const auto& get(const SessionWorkspace& w) { return w.value; }
};

template <>
struct Record<AgentInvocation> {
  static constexpr std::string_view name = "AgentInvocation";
  // These field names are snake_case, unlike the camelCase cursor and workspace fields.
  static constexpr auto fields = std::tuple{
      required("provider", &AgentInvocation::provider), required("binary", &AgentInvocation::binary),
      optional("model", &AgentInvocation::model).no_array_default(),
      optional("reasoning_effort", &AgentInvocation::reasoning_effort).no_array_default()};
};

}  // namespace orvo::json
