#include "protocol/fork_request.h"

namespace orvo::json {

Status AgentSessionCodec::read(const Value& v, AgentSession& out, Ctx&) {
  auto session = AgentSession::deserialize(v);
  if (!session) return custom_error(std::move(session.error().message));
  out = std::move(*session);
  return {};
}

Status AgentSessionListCodec::read(const Value& v, std::vector<AgentSession>& out, Ctx& cx) {
  const Array* a = v.if_array();
  if (!a) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    AgentSession session;
    if (auto st = AgentSessionCodec::read((*a)[i], session, cx); !st) return at_step(std::move(st), i);
    out.push_back(std::move(session));
  }
  return {};
}

Status Codec<ProviderSessionForkRequest>::read(const Value& v, ProviderSessionForkRequest& out, Ctx& cx) {
  return detail::read_internal(v, out, cx);
}

}  // namespace orvo::json
