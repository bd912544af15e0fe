#include "protocol/fork_request.h"

namespace orvo::json {

Status AgentSessionCodec::read(const Value& v, AgentSession& out, Ctx&) {
  // As AgentSession::deserialize, into `out` itself rather than through a copy moved in.
  Ctx buffered{Mode::buffered};
  if (auto st = Codec<AgentSession>::read(v, out, buffered); !st) {
    return custom_error(locate(std::move(st.error()), {}, Mode::buffered).message);
  }
  return {};
}

bool AgentSessionCodec::read_direct(Parser& p, AgentSession& out) { return json::read_direct(p, out); }

Status AgentSessionListCodec::read(const Value& v, std::vector<AgentSession>& out, Ctx& cx) {
  const Array* a = v.if_array();
  if (!a) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    // Read in place: a task record is large, and a save sends every task.
    if (auto st = AgentSessionCodec::read((*a)[i], out.emplace_back(), cx); !st) {
      out.pop_back();
      return at_step(std::move(st), i);
    }
  }
  return {};
}

Status Codec<ProviderSessionForkRequest>::read(const Value& v, ProviderSessionForkRequest& out, Ctx& cx) {
  return detail::read_internal(v, out, cx);
}

}  // namespace orvo::json
