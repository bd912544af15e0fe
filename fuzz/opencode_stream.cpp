// Any bytes as an OpenCode server's answer and as its event stream: the HTTP response
// reader, the chunk decoder, the event lines and the wildcard matcher never crash, and a
// response the completeness test accepts parses without a fault.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/driver/opencode/opencode.h"
#include "core/driver/opencode/opencode_session.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The response as it arrives in two reads, and whole.
  (void)opencode_session::response_complete(text.substr(0, size / 2));
  if (auto complete = opencode_session::response_complete(text); complete && *complete)
    (void)opencode_session::parse_response(text);
  (void)opencode_session::parse_response(text);
  (void)opencode_session::find_header(text, "content-length");

  // The event stream's body as chunks cut at two points: never more than the bytes given.
  {
    opencode_session::ChunkedDecoder decoder;
    std::string body;
    bool more = true;
    for (std::string_view piece :
         {text.substr(0, size / 3), text.substr(size / 3, size / 3), text.substr(2 * (size / 3))}) {
      if (!more) break;
      auto r = decoder.feed(piece, body);
      if (!r) break;
      more = *r;
    }
    if (body.size() > size) __builtin_trap();
  }

  auto [events, received] = driver::event_channel();
  auto [commands, queued] = make_channel<driver::opencode::OpenCodeCommand>();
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
  start.usage->context_windows["p/m"] = 1000;
  driver::opencode::EventReader reader(start);
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    reader.handle_line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // Answer whatever was asked, as the user would.
  while (auto e = received.try_recv()) {
    if (const auto* p = e->get_if<driver::event::Permission>())
      (void)driver::opencode::permission_replies(*start.permissions, p->request_id, "always");
  }
  while (queued.try_recv()) {
  }

  const auto cut = text.find('\0');
  if (cut != std::string_view::npos) (void)driver::opencode::wildcard_match(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}
