#pragma once
// The one JSON-RPC peer: newline-delimited JSON messages over a pair of byte streams.
//
// Three layers, each usable alone:
//   LineSplitter   bytes in, lines out, with a byte cap per line (base's lines::Splitter);
//   decode/encode  one line <-> one message; ids stay json::Values, so the number 1 and
//                  the string "1" never meet; `Dialect::bare` leaves out "jsonrpc";
//   Peer           a pending-request table with time limits, an inbox for what the
//                  other side sends, and one writer that puts each message on the
//                  output as one whole line.
//
// Peer contract:
//   - Output: the LineSink given at construction (FdSink owns its descriptor and closes
//     it with the peer). Any thread may send; a line is written whole, under the
//     sink's lock, so lines never interleave. A send blocks while the output is full.
//   - Input: one thread feeds the peer, either read_from(fd) (owns and closes `fd`, ends
//     at end of input, at a read error, at a line that is not UTF-8, or once `stop_fd`
//     becomes readable) or an outside line reader calling receive_line() and then
//     end_input() once. The peer outlives that thread: join it before destroying the peer.
//   - Replies to call() go to its Call. A reply to an id that nothing waits for settles
//     nothing: it is dropped, or, when it carries an error with a message, goes into the
//     inbox as a Problem (unmatched_error) for the owner to report. Requests and
//     notifications of the other side, replies to send_request(), and reading problems
//     go into the inbox, in arrival order; the owner drains it
//     (take_incoming) and answers requests with respond()/respond_error() from any
//     thread, whenever it likes. The inbox closes after end of input, once drained.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/process.h"

namespace orvo::rpc {

// ------------------------------------------------------------------ framing

// The capped splitter of base, under the names the peer's users know.
using Frame = lines::Frame;
using LineSplitter = lines::Splitter;

// ------------------------------------------------------------------ messages

enum class Dialect : std::uint8_t {
  jsonrpc2,  // every message written with "jsonrpc":"2.0" first
  bare,      // no "jsonrpc" member; requests written as {"method","id","params"}
};

struct Request {
  json::Value id;  // as received: any kind, null included
  std::string method;
  std::optional<json::Value> params;  // absent when the message had none
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
};

struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;

  // For people: the message (the code when the message is empty), then ": " and the
  // data as JSON indented by two spaces when there is some.
  std::string text() const;
};

// The answer to a request whose method this side does not serve: -32601 "Method not found".
ErrorObject method_not_found();

struct Response {
  json::Value id;
  json::Value result;                // null when absent
  std::optional<json::Value> error;  // the "error" member as received, when present

  bool ok() const { return !error.has_value(); }
  // The error read leniently: a missing or mistyped code is 0, message "".
  ErrorObject error_object() const;
};

// An object with an "id" but neither a text "method" nor a "result" or "error".
struct Malformed {
  json::Value id;
};

using Message = std::variant<Request, Notification, Response, Malformed>;

// Reads one line. Members other than these are ignored and "jsonrpc" is never looked
// at; an "id" that is present (null included) makes a request. Values that are not
// objects, and objects that are none of the above without an id, give nullopt.
json::ParseResult<std::optional<Message>> decode(std::string_view line);

// Whole lines, "\n" included, compact, members in the order the dialect writes them.
std::string encode_request(Dialect d, const json::Value& id, std::string_view method, json::Value params);
std::string encode_notification(Dialect d, std::string_view method, json::Value params);
std::string encode_result(Dialect d, const json::Value& id, json::Value result);
std::string encode_error(Dialect d, const json::Value& id, ErrorObject error);

// A request id as the text the app carries: a string as it is, anything else compact JSON.
std::string request_id_text(const json::Value& id);

// ------------------------------------------------------------------ output

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one whole line ("\n" included); thread-safe.
  virtual Result<void> write_line(std::string_view line) = 0;
};

// Writes lines to a descriptor it owns, each with one write call (repeated only for
// the rest of a partial write), retrying on EINTR. The caller ignores SIGPIPE, so a
// closed reading end shows as an error.
class FdSink final : public LineSink {
 public:
  explicit FdSink(process::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> write_line(std::string_view line) override;
  // Closes the descriptor, so that the other side sees end of input; later writes fail.
  void close();

 private:
  std::mutex mu_;
  process::UniqueFd fd_;
};

// ------------------------------------------------------------------ the peer

struct Problem {
  enum class Kind : std::uint8_t {
    line_too_long,  // the line was dropped; reading goes on
    invalid_json,   // message: the reader's text with its position; reading goes on
    malformed,      // `id`: the id of a Malformed object; reading goes on
    input_failed,   // a read error or a line that is not UTF-8; reading has ended
    // An error reply to an id that nothing waits for: `message` is the text of its
    // error's "message", `id` the reply's id; reading goes on.
    unmatched_error,
  };
  Kind kind;
  std::string message;
  json::Value id;
};

using Incoming = std::variant<Request, Notification, Response, Problem>;

inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

struct PeerOptions {
  Dialect dialect = Dialect::jsonrpc2;
  std::size_t max_line = std::size_t{16} << 20;
  bool skip_blank_lines = true;  // false: a blank line is reported as invalid JSON
  std::uint64_t first_id = 1;    // what next_id() gives first
};

namespace detail {
struct Pending;
}

// One request waiting for its reply. Dropping it forgets the request; a later reply
// is then ignored.
class Call {
 public:
  Call(Call&&) noexcept = default;
  Call& operator=(Call&&) noexcept = default;
  ~Call();

  // Waits once for the reply; or an error: ErrorKind::timed_out once the time limit has
  // passed, ErrorKind::io when the input ended first or the request could not be
  // written, ErrorKind::invalid_input when a request with the same id still waits.
  Result<Response> wait();

 private:
  friend class Peer;
  Call() = default;
  std::shared_ptr<detail::Pending> table_;
  std::string key_;
  std::uint64_t serial_ = 0;
  std::string method_;
  std::chrono::steady_clock::time_point deadline_;
  bool limited_ = false;
  Receiver<Result<Response>> reply_;
};

class Peer {
 public:
  Peer(std::unique_ptr<LineSink> out, PeerOptions options = {});
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // The inbox, handed out once.
  Receiver<Incoming> take_incoming();

  // Ids from a counter starting at options.first_id; callers may use ids of their own.
  json::Value next_id();

  // Sends a request whose reply goes to the returned Call, which fails with timed_out
  // when no reply came within `limit`. When the input has already ended nothing is
  // written and the Call fails at once.
  Call call(json::Value id, std::string_view method, json::Value params, std::chrono::milliseconds limit);
  // Sends a request whose reply goes into the inbox, in order with everything else; it
  // has no time limit (its entry goes with its reply or the end of input).
  Result<void> send_request(json::Value id, std::string_view method, json::Value params);
  Result<void> notify(std::string_view method, json::Value params);
  // Answers a request of the other side, with its id as received.
  Result<void> respond(const json::Value& id, json::Value result);
  Result<void> respond_error(const json::Value& id, ErrorObject error);
  // Writes a line built elsewhere (with encode_*).
  Result<void> write_line(std::string_view line) { return out_->write_line(line); }

  // Input, from one thread at a time. See the contract above.
  void read_from(process::UniqueFd in, int stop_fd = -1);
  void receive_line(std::string_view line);
  void receive_frame(Frame frame);
  // Ends the input: waiting calls fail, the inbox closes after `problem` (if any).
  void end_input(std::optional<Problem> problem = std::nullopt);

  Dialect dialect() const { return options_.dialect; }

 private:
  void deliver(Incoming item);

  std::unique_ptr<LineSink> out_;
  PeerOptions options_;
  std::shared_ptr<detail::Pending> pending_;
  Sender<Incoming> inbox_;
  Receiver<Incoming> inbox_receiver_;
  std::mutex id_mu_;
  std::uint64_t next_id_;
};

}  // namespace orvo::rpc
