// Lines an app server might print, through the Codex reader's path: the JSON-RPC peer
// decodes them and the driver's dispatch turns them into events, items into rows,
// citations into links and replies into settled requests. Nothing may crash, hang or
// leak, whatever the members hold.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/driver/codex/codex.h"

namespace {

using namespace orvo;
using namespace orvo::driver;

class NullSink final : public rpc::LineSink {
 public:
  Result<void> write_line(std::string_view) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rpc::PeerOptions options;
  options.dialect = rpc::Dialect::bare;
  auto peer = std::make_shared<rpc::Peer>(std::make_unique<NullSink>(), options);
  auto state = std::make_shared<codex::CodexThreadState>();
  // Requests waiting for their replies, of every kind the reader settles.
  std::vector<Receiver<codex::RollbackReply>> rollbacks;
  std::vector<Receiver<codex::ForkReply>> forks;
  for (std::uint64_t id = 0; id <= 16; ++id) (void)peer->send_request(json::Value(id), "x", json::Value());
  state->pending_steers.value[11] = "steer";
  auto [rtx, rrx] = make_channel<codex::RollbackReply>();
  state->pending_rollbacks.value.emplace(12, codex::PendingRollback{2, rtx});
  rollbacks.push_back(std::move(rrx));
  auto [ftx, frx] = make_channel<codex::ForkReply>();
  state->pending_forks.value.emplace(13, ftx);
  forks.push_back(std::move(frx));
  state->background_terminals.value.pending_lists.insert(14);
  state->background_terminals.value.pending_terminates[15] = BackgroundWorkKey{BackgroundWorkKind::process, "p"};
  state->turn_ids.value = {"a", "b", "c"};

  auto [events, received] = event_channel();
  codex::ReaderContext cx{events, state, peer, std::nullopt};
  codex::CodexStreamState stream;
  Receiver<rpc::Incoming> inbox = peer->take_incoming();
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    peer->receive_line(input.substr(0, nl));
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    while (auto message = inbox.try_recv()) codex::dispatch_message(std::move(*message), cx, stream);
  }
  peer->end_input();
  while (auto message = inbox.try_recv()) codex::dispatch_message(std::move(*message), cx, stream);
  while (received.try_recv()) {
  }
  return 0;
}
