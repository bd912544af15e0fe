// Any bytes, cut into chunks at points the input chooses: the line splitter never
// yields a line with a line feed or over its cap, and splitting does not depend on
// where the chunks end; each line either fails to decode cleanly or decodes to a
// message whose encoding decodes back to the same message. The peer then takes the
// same frames, as it would from an agent.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "rpc/rpc.h"

namespace {

using namespace orvo;

class NullSink final : public rpc::LineSink {
 public:
  Result<void> write_line(std::string_view) override { return {}; }
};

void check_round_trip(const rpc::Message& m) {
  std::string line;
  for (rpc::Dialect d : {rpc::Dialect::jsonrpc2, rpc::Dialect::bare}) {
    if (const auto* q = std::get_if<rpc::Request>(&m)) {
      line = rpc::encode_request(d, q->id, q->method, q->params.value_or(json::Value()));
    } else if (const auto* n = std::get_if<rpc::Notification>(&m)) {
      line = rpc::encode_notification(d, n->method, n->params.value_or(json::Value()));
    } else if (const auto* r = std::get_if<rpc::Response>(&m)) {
      line = r->error ? rpc::encode_error(d, r->id, r->error_object()) : rpc::encode_result(d, r->id, r->result);
    } else {
      return;
    }
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    auto again = rpc::decode(std::string_view(line).substr(0, line.size() - 1));
    if (!again || !*again || (*again)->index() != m.index()) std::abort();
    if (const auto* q = std::get_if<rpc::Request>(&m)) {
      const auto& q2 = std::get<rpc::Request>(**again);
      if (!(q2.id == q->id) || q2.method != q->method) std::abort();
    } else if (const auto* r = std::get_if<rpc::Response>(&m)) {
      if (!(std::get<rpc::Response>(**again).id == r->id)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = 1 + data[0] % 96;
  const std::size_t chunk = 1 + data[1] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<rpc::Frame> whole, pieces;
  rpc::LineSplitter a(cap), b(cap);
  a.feed(bytes, whole);
  a.finish(whole);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) b.feed(bytes.substr(at, chunk), pieces);
  b.finish(pieces);
  if (whole.size() != pieces.size()) std::abort();

  // Keeping prefixes changes only the text of the too-long reports: the line's first
  // `cap` bytes, wherever the chunks end. (A report's length is the bytes seen when the
  // cap was passed, so it is compared with the same chunking.)
  std::vector<rpc::Frame> kept;
  rpc::LineSplitter c(cap, rpc::LineSplitter::Overlong::keep_prefix);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) c.feed(bytes.substr(at, chunk), kept);
  c.finish(kept);
  if (kept.size() != pieces.size()) std::abort();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].kind != pieces[i].kind || kept[i].length != pieces[i].length) std::abort();
    if (kept[i].kind == rpc::Frame::Kind::line ? kept[i].text != pieces[i].text : kept[i].text.size() != cap)
      std::abort();
  }

  // Holding a report to the line's end, or keeping the "\r" of an unterminated last
  // line, changes neither which frames come nor their order; only the last line's text
  // may gain that "\r".
  std::vector<rpc::Frame> held;
  rpc::LineSplitter d(cap, rpc::LineSplitter::Policy{.report = rpc::LineSplitter::Report::at_line_end,
                                                     .strip_cr_of_unterminated = false});
  for (std::size_t at = 0; at < bytes.size(); at += chunk) d.feed(bytes.substr(at, chunk), held);
  d.finish(held);
  if (held.size() != pieces.size()) std::abort();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].kind != pieces[i].kind || held[i].length < pieces[i].length) std::abort();
    if (held[i].text != pieces[i].text && !(i + 1 == held.size() && held[i].text == pieces[i].text + "\r"))
      std::abort();
  }

  for (std::size_t i = 0; i < whole.size(); ++i) {
    const rpc::Frame& f = whole[i];
    if (f.kind != pieces[i].kind || f.text != pieces[i].text) std::abort();
    if (f.kind == rpc::Frame::Kind::too_long) {
      if (f.length <= cap) std::abort();
      continue;
    }
    if (f.text.size() > cap || f.text.find('\n') != std::string::npos) std::abort();
    auto m = rpc::decode(f.text);
    if (!m) {
      (void)m.error().to_string();
      continue;
    }
    if (*m) check_round_trip(**m);
  }

  rpc::Peer peer(std::make_unique<NullSink>(), rpc::PeerOptions{.max_line = cap});
  auto inbox = peer.take_incoming();
  rpc::Call waiting = peer.call(json::Value(1), "m", json::Value::object(), rpc::kNoTimeLimit);
  for (rpc::Frame& f : whole) peer.receive_frame(std::move(f));
  peer.end_input();
  (void)waiting.wait();
  std::vector<rpc::Incoming> items;
  while (inbox.recv_all(items)) items.clear();
  return 0;
}
