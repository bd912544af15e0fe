/*
 * Each deserialize forwards to the generic json::deserialize for its type, which reads through the
 * json::Record tables declared in the header; the list helper reads a whole array of answers, and
 * the provider helper reads a ProviderKind.
 */
#include "protocol/start_options.h"

namespace orvo {

json::ParseResult<WireDriverStartOptions> WireDriverStartOptions::deserialize(const json::Value& v) {
  return json::deserialize<WireDriverStartOptions>(v);
}

json::ParseResult<WireSessionOptions> WireSessionOptions::deserialize(const json::Value& v) {
  return json::deserialize<WireSessionOptions>(v);
}

json::ParseResult<WireComputerToolRequest> WireComputerToolRequest::deserialize(const json::Value& v) {
  return json::deserialize<WireComputerToolRequest>(v);
}

json::ParseResult<std::vector<UserInputAnswer>> UserInputAnswer::deserialize_list(const json::Value& v) {
  return json::deserialize<std::vector<UserInputAnswer>>(v);
}

json::ParseResult<ProviderKind> deserialize_provider(const json::Value& v) {
  return json::deserialize<ProviderKind>(v);
}

}  // namespace orvo
