// Any bytes as an OpenCode server's event stream: the event lines and the wildcard matcher
// never crash. Its HTTP framing is net::http's, fuzzed with the other HTTP readers.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/driver/opencode/opencode.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [events, received] = driver::event_channel();
  auto [commands, queued] = make_channel<driver::Request>();
  // The last field is set from the low bit of the first byte, so runs take both settings; an empty
  // input leaves it false.
  driver::opencode::EventStreamStart start{events,
                                           commands,
                                           "ses_1",
                                           std::make_shared<driver::opencode::UsageState>(),
                                           std::make_shared<driver::opencode::PermissionState>(),
                                           std::make_shared<driver::opencode::StreamHandle>(),
                                           std::make_shared<driver::opencode::TurnFlags>(),
                                           0,
                                           "",
                                           size > 0 && (data[0] & 1)};
  // Seeds a context window under "p/m", so lines naming that key take the path where an entry
  // exists.
  start.usage->context_windows["p/m"] = 1000;
  driver::opencode::EventReader reader(start);
  // Splits on line feeds without passing the '\n' itself, and a last piece with no line feed is
  // still handled, so "a\n\nb" gives "a", "", "b".
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    reader.handle_line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // Answer whatever was asked, as the user would.
  while (auto e = received.try_recv()) {
    // Only permission events get a reply, sent through the permission state the reader shares.
    if (const auto* p = e->get_if<driver::event::Permission>())
      (void)driver::opencode::permission_replies(*start.permissions, p->request_id, "always");
  }
  // Drains the queued requests so none stay behind in the channel.
  while (queued.try_recv()) {
  }

  const auto cut = text.find('\0');
  // The bytes before the first zero byte are the first argument and the rest the second; with no
  // zero byte, the matcher is skipped.
  if (cut != std::string_view::npos) (void)driver::opencode::wildcard_match(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}
