// Any bytes as the Computer Use helper's request input (one-shot input, a frame's
// payload): decoding never crashes, an accepted request is an object, and every answer
// is one compact JSON object with a boolean "success". The same bytes as an MCP line:
// the bridge's decision to wait for an answer never crashes either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "computer_use_helper/mcp_server.h"
#include "computer_use_helper/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // No simulated desktop: the handler reads an empty one and records nothing.
  ::unsetenv("ORVO_COMPUTER_USE_DESKTOP");
  auto request = computer_use_helper::Request::decode(bytes);
  if (request) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) std::abort();
  }
  const auto answer = computer_use_helper::answer(bytes, std::nullopt).encode();
  auto written = json::parse(answer);
  if (!written || !written->is_object() || !written->find_bool("success")) std::abort();
  (void)computer_use_helper::mcp_expects_answer(bytes);
  return 0;
}
