// Any bytes as Amp's output lines, as the text of an exported user prompt, and as an
// exported message list: the reader and the branch-envelope reader never crash, and an
// envelope written around any context and prompt reads back to exactly that prompt.
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/utf8.h"
#include "core/driver/amp/amp.h"
#include "core/driver/amp/amp_session.h"

namespace {

using namespace orvo;

json::Value user_message(std::string_view text) {
  json::Value block = json::Value::object();
  block.push("type", json::Value("text"));
  block.push("text", json::Value(text));
  json::Value message = json::Value::object();
  message.push("role", json::Value("user"));
  message.push("content", json::Value(json::Array{std::move(block)}));
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [events, received] = driver::event_channel();
  driver::amp::TitleLookup title;
  title.state->store(driver::amp::TitleState::found);  // no lookups run here
  auto turn = std::make_shared<driver::TurnFlag>();
  driver::amp::StreamReader reader(events, turn, title, std::nullopt);
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    turn->open();
    reader.handle_line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  while (received.try_recv()) {
  }

  (void)driver::amp::expand_branch_messages(json::Array{user_message(text)});
  if (auto list = json::parse(text); list && list->is_array())
    (void)driver::amp::expand_branch_messages(list->as_array());

  // Split the input into a context (a JSON array) and a prompt at its first 0 byte.
  const auto cut = text.find('\0');
  if (cut != std::string_view::npos) {
    // Contexts are JSON the daemon wrote from parsed values: always UTF-8.
    std::string context = "[" + json::to_string(json::Value(utf8::lossy(text.substr(0, cut)))) + "]";
    const std::string_view prompt = text.substr(cut + 1);
    auto read = driver::amp::expand_branch_messages(
        json::Array{user_message(driver::amp::branch_envelope(context, prompt))});
    if (!read || read->size() != 2 || *read->back().find("content")->at(0)->find("text") != json::Value(prompt)) {
      __builtin_trap();
    }
  }
  return 0;
}
