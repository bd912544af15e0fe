#pragma once
// What a provider-native fork of a task needs, per agent kind: the agent's own session
// or thread and the turn at which the copy ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "protocol/model/session.h"

namespace orvo {

// The variants stand outside the union so that they are complete (with their member
// initializers) where the variant needs them.
namespace fork_request {
struct Claude {
  std::string session_id;
  std::optional<std::string> resume_at;  // none: look the turn up by turn_count
  std::uint64_t turn_count = 0;
  std::string title;
};
struct Amp {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string thread_id;
  std::optional<std::string> fork_context;
  std::uint64_t turn_count = 0;
};
// This agent has no native fork: the source task's messages become the context.
struct Cursor {
  AgentSession source;
  std::uint64_t turn_count = 0;
};
struct OpenCode {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string session_id;
  std::uint64_t turn_count = 0;
};
struct Grok {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string session_id;
  std::uint64_t turn_count = 0;
};
}  // namespace fork_request

struct ProviderSessionForkRequest {
  using Claude = fork_request::Claude;
  using Amp = fork_request::Amp;
  using Cursor = fork_request::Cursor;
  using OpenCode = fork_request::OpenCode;
  using Grok = fork_request::Grok;

  std::variant<Claude, Amp, Cursor, OpenCode, Grok> value;
};

}  // namespace orvo

namespace orvo::json {

// Task records inside commands are read by the task model's own reader, which is
// instantiated once, with the model.
struct AgentSessionCodec {
  static Status read(const Value& v, AgentSession& out, Ctx& cx);
  // Straight from the text, as read_direct: true when it read the task exactly as
  // read() would read its parsed value; false (nothing to say) on anything else.
  static bool read_direct(Parser& p, AgentSession& out);
};
struct AgentSessionListCodec {
  static Status read(const Value& v, std::vector<AgentSession>& out, Ctx& cx);
};

template <>
struct Record<ProviderSessionForkRequest::Claude> {
  using T = ProviderSessionForkRequest::Claude;
  static constexpr std::string_view name = "variant ProviderSessionForkRequest::Claude";
  static constexpr auto fields = std::tuple{required("session_id", &T::session_id),
                                            optional("resume_at", &T::resume_at).no_array_default(),
                                            required("turn_count", &T::turn_count), required("title", &T::title)};
};

template <>
struct Record<ProviderSessionForkRequest::Amp> {
  using T = ProviderSessionForkRequest::Amp;
  static constexpr std::string_view name = "variant ProviderSessionForkRequest::Amp";
  static constexpr auto fields = std::tuple{
      required("binary", &T::binary), required("cwd", &T::cwd), required("thread_id", &T::thread_id),
      optional("fork_context", &T::fork_context).no_array_default(), required("turn_count", &T::turn_count)};
};

template <>
struct Record<ProviderSessionForkRequest::Cursor> {
  using T = ProviderSessionForkRequest::Cursor;
  static constexpr std::string_view name = "variant ProviderSessionForkRequest::Cursor";
  static constexpr auto fields = std::tuple{required("source", &T::source).via<AgentSessionCodec>(),
                                            required("turn_count", &T::turn_count)};
};

template <>
struct Record<ProviderSessionForkRequest::OpenCode> {
  using T = ProviderSessionForkRequest::OpenCode;
  static constexpr std::string_view name = "variant ProviderSessionForkRequest::OpenCode";
  static constexpr auto fields = std::tuple{required("binary", &T::binary), required("cwd", &T::cwd),
                                            required("session_id", &T::session_id),
                                            required("turn_count", &T::turn_count)};
};

template <>
struct Record<ProviderSessionForkRequest::Grok> {
  using T = ProviderSessionForkRequest::Grok;
  static constexpr std::string_view name = "variant ProviderSessionForkRequest::Grok";
  static constexpr auto fields = std::tuple{required("binary", &T::binary), required("cwd", &T::cwd),
                                            required("session_id", &T::session_id),
                                            required("turn_count", &T::turn_count)};
};

template <>
struct Union<ProviderSessionForkRequest> {
  static constexpr std::string_view name = "ProviderSessionForkRequest";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "provider";
  static constexpr std::array<std::string_view, 5> tags = {"claude", "amp", "cursor", "openCode", "grok"};
  static constexpr bool numeric_tags = true;
  static auto& get(ProviderSessionForkRequest& r) { return r.value; }
  static const auto& get(const ProviderSessionForkRequest& r) { return r.value; }
};

// Only read; the reader is instantiated once, in the module's source.
template <>
struct Codec<ProviderSessionForkRequest> {
  static Status read(const Value& v, ProviderSessionForkRequest& out, Ctx& cx);
};

}  // namespace orvo::json
