// Commands out, responses back, and the agent's chunked frames joined again.

#include "base/base64.h"
#include "base/utf8.h"
#include "core/driver/pi/pi.h"
#include "core/driver/process_threads.h"

namespace orvo::driver::pi {

std::string_view display_name(bool oh_my_pi) { return oh_my_pi ? "Oh My Pi" : "Pi"; }

json::Value command(std::string_view type) {
  json::Value c = json::Value::object();
  c.push("type", type);
  return c;
}

// ---------------------------------------------------------------------------------
// Chunked frames.

Reassembled reassemble_chunk(std::optional<ChunkAssembly>& assembly, json::Value value) {
  // Any message other than "rpc_chunk" passes straight through while no frame is being joined.
  // Arriving mid-frame, it discards the partial frame, is itself dropped, and is reported as an
  // interruption.
  const std::string* type = value.find_text("type");
  if (!type || *type != "rpc_chunk") {
    if (!assembly) return {std::move(value), std::nullopt};
    assembly.reset();
    return {std::nullopt, "chunked frame was interrupted"};
  }
  const std::string* chunk_id = value.find_text("chunkId");
  auto index = value.find_u64("index");
  auto count = value.find_u64("count");
  auto byte_length = value.find_u64("byteLength");
  const std::string* data = value.find_text("data");
  // A chunk missing any field is reported without touching a frame already being joined.
  if (!chunk_id || !index || !count || !byte_length || !data) return {std::nullopt, "chunk frame was malformed"};
  // An index at or past its own count can never complete, so the partial frame is discarded.
  if (*index >= *count) {
    assembly.reset();
    return {std::nullopt, "chunk frame was malformed"};
  }
  if (*byte_length > kMaxChunkedFrame) {
    assembly.reset();
    return {std::nullopt, "chunked frame exceeds the reassembly limit"};
  }
  auto decoded = base64::decode(*data);
  if (!decoded) return {std::nullopt, "chunk payload was not valid base64: " + decoded.error()};

  std::optional<ChunkAssembly> taken = std::exchange(assembly, std::nullopt);
  if (!taken) {
    // A frame must begin at index 0. A later index with nothing under way is reported and
    // forgotten.
    if (*index != 0) return {std::nullopt, "chunked frame started mid-sequence"};
    taken.emplace();
    taken->chunk_id = *chunk_id;
    taken->count = *count;
    taken->byte_length = *byte_length;
    taken->bytes.reserve(*byte_length);
  } else if (taken->chunk_id != *chunk_id || taken->count != *count || taken->byte_length != *byte_length ||
             taken->next_index != *index) {
    return {std::nullopt, "chunked frame was interrupted"};
  }
  taken->bytes.append(*decoded);
  taken->next_index = *index + 1;
  if (taken->bytes.size() > taken->byte_length) return {std::nullopt, "chunked frame overran its declared length"};
  // With count 3, indices 0 and 1 are stored and return nothing, and index 2 goes on to the checks
  // that finish the frame.
  if (*index + 1 < *count) {
    assembly = std::move(taken);
    return {};
  }
  if (taken->bytes.size() != taken->byte_length)
    return {std::nullopt, "chunked frame did not match its declared length"};
  if (!utf8::is_valid(taken->bytes)) return {std::nullopt, "chunked frame was not valid UTF-8"};
  auto parsed = json::parse(taken->bytes);
  if (!parsed) return {std::nullopt, "chunked frame was not valid JSON: " + parsed.error().to_string()};
  return {std::move(*parsed), std::nullopt};
}

// ---------------------------------------------------------------------------------
// Requests and their responses.

void route_response(PendingRequests& pending, const json::Value& response, bool oh_my_pi) {
  // Responses without an id, or whose request has already timed out or been answered, are dropped.
  const std::string* id = response.find_text("id");
  if (!id) return;
  Sender<Reply> slot;
  {
    std::lock_guard lock(pending.mu);
    auto it = pending.slots.find(*id);
    if (it == pending.slots.end()) return;
    // The slot is removed under the lock, so each request gets at most one reply, even if the same
    // id came back twice.
    slot = std::move(it->second);
    pending.slots.erase(it);
  }
  // Only an explicit true counts as success; a missing "success" flag fails the request with the
  // response's error text or a generic one.
  if (response.find_bool("success") == true) {
    (void)slot.send(response);
    return;
  }
  const std::string* error = response.find_text("error");
  (void)slot.send(std::unexpected(error ? *error : std::string(display_name(oh_my_pi)) + " RPC command failed"));
}

void fail_pending(PendingRequests& pending, const std::string& text) {
  std::map<std::string, Sender<Reply>> taken;
  {
    std::lock_guard lock(pending.mu);
    taken.swap(pending.slots);
    pending.ended = text;
  }
  for (auto& [id, slot] : taken) (void)slot.send(std::unexpected(text));
}

std::optional<std::string> Rpc::write_line(const json::Value& message) {
  std::string line = json::to_string(message);
  line.push_back('\n');
  return write_all(fd_, line);
}

Reply Rpc::request(json::Value cmd) { return request(std::move(cmd), timeout_); }

Reply Rpc::request(json::Value cmd, std::chrono::milliseconds timeout) {
  // Ids run "orvo-1", "orvo-2" and so on for this Rpc; the copy run's fixed "orvo-clone" is read
  // by another reader on another process.
  std::string id = "orvo-" + std::to_string(++counter_);
  cmd.set("id", json::Value(id));
  auto [tx, rx] = make_channel<Reply>();
  {
    std::lock_guard lock(pending_->mu);
    if (pending_->ended) return std::unexpected(*pending_->ended);
    // The slot is registered before the line is written, so a response that arrives at once still
    // finds its request.
    pending_->slots.insert_or_assign(id, std::move(tx));
  }
  auto forget = [&] {
    std::lock_guard lock(pending_->mu);
    pending_->slots.erase(id);
  };
  if (auto failure = write_line(cmd)) {
    forget();
    return std::unexpected("transport write failed: " + *failure);
  }
  auto reply = rx.recv_for(timeout);
  if (reply) return std::move(*reply);
  // After a timeout the slot is removed, so a late response finds no slot and route_response drops
  // it.
  forget();
  const std::string* type = cmd.find_text("type");
  // The error names the command's type, e.g. "get_state timed out".
  return std::unexpected((type ? *type : std::string("request")) + " timed out");
}

// ---------------------------------------------------------------------------------
// The copy run's one reply.

void read_single_reply(process::UniqueFd out, Sender<json::Value> reply) {
  // Reads until the reply with id "orvo-clone" or the end of output. Lines that are not JSON,
  // framing errors and other messages are skipped; if the output ends first, nothing is sent.
  LineReader lines(std::move(out));
  std::optional<ChunkAssembly> assembly;
  while (auto line = lines.next()) {
    if (utf8::trim(*line).empty()) continue;
    auto value = json::parse(*line);
    if (!value) continue;
    auto joined = reassemble_chunk(assembly, std::move(*value));
    if (!joined.message) continue;
    const std::string* id = joined.message->find_text("id");
    if (id && *id == "orvo-clone") {
      (void)reply.send(std::move(*joined.message));
      return;
    }
  }
}

}  // namespace orvo::driver::pi
