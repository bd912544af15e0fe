// Any frame text: the client message reader either fails with one error text or yields
// a message; it never crashes, leaks or overflows the stack. A save's tasks, which are
// read straight from the text, are the tasks the tree reader makes of the command.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ClientMessage::parse(text);
  if (!m) {
    (void)m.error().to_string();
    return 0;
  }
  const auto* request = std::get_if<Request>(&m->value);
  const auto* save = request ? std::get_if<Command::SaveTaskState>(&request->command.value) : nullptr;
  if (save == nullptr) return 0;
  json::Parser p(text);
  p.keep_big_integers();
  auto tree = p.value();
  const json::Value* command = tree ? tree->find("command") : nullptr;
  if (command == nullptr) return 0;  // the array form of the envelope
  auto whole = Command::deserialize(*command);
  if (!whole) __builtin_trap();
  const auto& expected = std::get<Command::SaveTaskState>(whole->value).sessions;
  if (expected.size() != save->sessions.size()) __builtin_trap();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string a, b;
    if (save->sessions[i].serialize(a).has_value() != expected[i].serialize(b).has_value() || a != b) __builtin_trap();
  }
  return 0;
}
