/*
 * Runs one side of a line-delimited JSON-RPC connection. Each outgoing message is built as a wire
 * record and written through a LineSink as one JSON line, in either the JSON-RPC 2.0 dialect or a
 * bare one that leaves out "jsonrpc". An outgoing request is registered in a shared Pending table,
 * keyed by its id's JSON text, before it is written. read_from splits input into frames, and
 * receive_line decodes each one: a response goes to the matching Call's channel or to the inbox,
 * and everything else goes to the inbox. end_input marks the table ended, fails every waiter and
 * closes the inbox; after that, new calls fail at once. A per-registration serial keeps a stale
 * Call or a failed write from removing a newer entry that reuses the same id.
 */
#include "rpc/rpc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/json_record.h"

namespace orvo::rpc::wire {

// The written forms. Member order is the wire order, so each dialect's request has its
// own record; the others differ only by the leading "jsonrpc", left out when none.
struct RequestLine {
  // Required, so the 2.0 request always carries "jsonrpc" first; bare requests use BareRequestLine
  // instead.
  std::string jsonrpc;
  json::Value id;
  std::string method;
  json::Value params;
};
// Its field order differs from RequestLine: method precedes id on the wire.
struct BareRequestLine {
  std::string method;
  json::Value id;
  json::Value params;
};
struct NotificationLine {
  // Optional with skip_none, so in the bare dialect, where version_of gives none, the key is
  // absent rather than null.
  std::optional<std::string> jsonrpc;
  std::string method;
  json::Value params;
};
struct ResultLine {
  std::optional<std::string> jsonrpc;
  json::Value id;
  json::Value result;
};
struct ErrorLine {
  std::optional<std::string> jsonrpc;
  json::Value id;
  ErrorObject error;
};

}  // namespace orvo::rpc::wire

namespace orvo::json {
using rpc::ErrorObject;
using rpc::wire::BareRequestLine;
using rpc::wire::ErrorLine;
using rpc::wire::NotificationLine;
using rpc::wire::RequestLine;
using rpc::wire::ResultLine;

template <>
struct Record<ErrorObject> {
  static constexpr std::string_view name = "ErrorObject";
  // code and message use defaults when missing; data is left out entirely when none.
  static constexpr auto fields = std::tuple{with_default("code", &ErrorObject::code),
                                            with_default("message", &ErrorObject::message),
                                            optional("data", &ErrorObject::data).skip_none()};
};
template <>
struct Record<RequestLine> {
  static constexpr std::string_view name = "RequestLine";
  static constexpr auto fields = std::tuple{required("jsonrpc", &RequestLine::jsonrpc),
                                            required("id", &RequestLine::id), required("method", &RequestLine::method),
                                            required("params", &RequestLine::params)};
};
template <>
struct Record<BareRequestLine> {
  static constexpr std::string_view name = "BareRequestLine";
  static constexpr auto fields = std::tuple{required("method", &BareRequestLine::method),
                                            required("id", &BareRequestLine::id),
                                            required("params", &BareRequestLine::params)};
};
template <>
struct Record<NotificationLine> {
  static constexpr std::string_view name = "NotificationLine";
  static constexpr auto fields = std::tuple{optional("jsonrpc", &NotificationLine::jsonrpc).skip_none(),
                                            required("method", &NotificationLine::method),
                                            required("params", &NotificationLine::params)};
};
template <>
struct Record<ResultLine> {
  static constexpr std::string_view name = "ResultLine";
  static constexpr auto fields = std::tuple{optional("jsonrpc", &ResultLine::jsonrpc).skip_none(),
                                            required("id", &ResultLine::id), required("result", &ResultLine::result)};
};
template <>
struct Record<ErrorLine> {
  static constexpr std::string_view name = "ErrorLine";
  static constexpr auto fields = std::tuple{optional("jsonrpc", &ErrorLine::jsonrpc).skip_none(),
                                            required("id", &ErrorLine::id), required("error", &ErrorLine::error)};
};
}  // namespace orvo::json

namespace orvo::rpc {
namespace {

using namespace wire;

constexpr std::string_view kVersion = "2.0";

// For example, jsonrpc2 gives "2.0", and the bare dialect gives none, which drops the "jsonrpc"
// key through skip_none.
std::optional<std::string> version_of(Dialect d) {
  if (d == Dialect::jsonrpc2) return std::string(kVersion);
  return std::nullopt;
}

// Serialising these records cannot fail: they hold no paths.
template <class T>
std::string line_of(const T& record) {
  std::string out;
  (void)json::serialize(out, record);
  // The trailing newline is the frame boundary: one message per line.
  out.push_back('\n');
  return out;
}

// An empty line also counts as blank, since find_first_not_of on an empty view returns npos.
bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The compact JSON text keeps number and string ids apart: 7 gives the key 7, and "7" gives the
// quoted key "7".
std::string id_key(const json::Value& id) { return json::to_string(id); }

Error io_error(std::string message) { return Error(std::move(message), ErrorKind::io); }

// Gives a one-item channel that already holds `item`.
template <class T>
Receiver<T> ready(T item) {
  auto [tx, rx] = make_channel<T>();
  tx.send(std::move(item));
  return std::move(rx);
}

}  // namespace

// ------------------------------------------------------------------ messages

std::string ErrorObject::text() const {
  // Falls back to the numeric code when the message is empty. For example, code -32601 with no
  // message and no data gives "-32601"; with data, its pretty-printed JSON follows ": ".
  std::string out = message.empty() ? std::to_string(code) : message;
  if (data) out += ": " + json::to_pretty_string(*data);
  return out;
}

// -32601 is the JSON-RPC 2.0 code for an unknown method.
ErrorObject method_not_found() { return ErrorObject{-32601, "Method not found", std::nullopt}; }

// Returns a default ErrorObject when there is no error. Otherwise it tries a typed decode first,
// and if that fails it salvages fields one by one. A non-integer code becomes 0, a non-string
// message is ignored, and a null data is treated as absent.
ErrorObject Response::error_object() const {
  if (!error) return {};
  if (auto typed = json::deserialize<ErrorObject>(*error)) return std::move(*typed);
  ErrorObject e;
  if (const json::Value* code = error->find("code")) e.code = code->number_i64().value_or(0);
  if (const json::Value* message = error->find("message"); message && message->is_string()) {
    e.message = message->as_string();
  }
  if (const json::Value* data = error->find("data"); data && !data->is_null()) e.data = *data;
  return e;
}

// Only text that is not JSON returns an error. A JSON value that is not an object, or an object
// with neither a string method nor an id, gives an empty optional that callers ignore. A string
// method makes the message a Request if an id key exists, otherwise a Notification. An id with no
// method needs result or error, or it becomes Malformed.
json::ParseResult<std::optional<Message>> decode(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Value& v = *parsed;
  if (!v.is_object()) return std::optional<Message>();
  json::Value* method = v.find("method");
  json::Value* id = v.find("id");
  json::Value* params = v.find("params");
  // Moves params out of the parsed tree, so the lambda must run at most once per decode.
  auto take_params = [&]() -> std::optional<json::Value> {
    if (!params) return std::nullopt;
    return std::move(*params);
  };
  // A method that is not a string does not count: {"id":1,"method":5,"result":2} is decoded as a
  // Response.
  if (method && method->is_string()) {
    if (id) return std::optional<Message>(Request{std::move(*id), std::move(method->as_string()), take_params()});
    return std::optional<Message>(Notification{std::move(method->as_string()), take_params()});
  }
  if (!id) return std::optional<Message>();
  json::Value* result = v.find("result");
  json::Value* error = v.find("error");
  if (!result && !error) return std::optional<Message>(Malformed{std::move(*id)});
  // With only "error" present, result holds a default json::Value and the raw error object is kept
  // for error_object().
  Response r{std::move(*id), result ? std::move(*result) : json::Value(), std::nullopt};
  if (error) r.error = std::move(*error);
  return std::optional<Message>(std::move(r));
}

std::string encode_request(Dialect d, const json::Value& id, std::string_view method, json::Value params) {
  // Only the bare dialect omits "jsonrpc"; every other dialect takes the 2.0 record with kVersion.
  if (d == Dialect::bare) return line_of(BareRequestLine{std::string(method), id, std::move(params)});
  return line_of(RequestLine{std::string(kVersion), id, std::string(method), std::move(params)});
}

std::string encode_notification(Dialect d, std::string_view method, json::Value params) {
  return line_of(NotificationLine{version_of(d), std::string(method), std::move(params)});
}

std::string encode_result(Dialect d, const json::Value& id, json::Value result) {
  return line_of(ResultLine{version_of(d), id, std::move(result)});
}

std::string encode_error(Dialect d, const json::Value& id, ErrorObject error) {
  return line_of(ErrorLine{version_of(d), id, std::move(error)});
}

// String ids are given without quotes and any other id as JSON text, so the id "7" and the id 7
// both read 7.
std::string request_id_text(const json::Value& id) {
  if (const std::string* s = id.if_string()) return *s;
  return json::to_string(id);
}

// ------------------------------------------------------------------ output

Result<void> FdSink::write_line(std::string_view line) {
  // Holding the lock for the whole loop keeps concurrent writers from interleaving parts of their
  // lines.
  std::lock_guard lock(mu_);
  // After close() resets fd_, every later write fails here instead of touching a stale descriptor.
  if (!fd_) return std::unexpected(io_error("the output is closed"));
  std::size_t done = 0;
  while (done < line.size()) {
    // write may accept only part of the buffer, so the loop resumes from done until the whole line
    // is out; EINTR simply retries.
    const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, OsErrorText::description));
    }
    // A zero-byte write would never make progress, so it is reported instead of looping.
    if (n == 0) return std::unexpected(io_error("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void FdSink::close() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

// ------------------------------------------------------------------ pending requests

namespace detail {

struct Entry {
  std::optional<Sender<Result<Response>>> waiter;  // none: the reply goes into the inbox
  // Distinguishes successive registrations of the same id key, so only the registration that
  // created an entry may remove it.
  std::uint64_t serial = 0;
  std::string method;
};

struct Pending {
  std::mutex mu;
  // Holds at most one entry per key; call() and send_request() refuse a second request with an id
  // that is still waiting.
  std::unordered_map<std::string, Entry> entries;  // by the id's compact JSON text
  std::uint64_t serial = 0;
  // Set once by end_input and never cleared; from then on no entry can be registered.
  bool ended = false;
};

}  // namespace detail

namespace {

Error closed_before(std::string_view method) {
  return io_error("the connection closed before the reply to " + std::string(method));
}

}  // namespace

// Dropping an unanswered Call removes its entry only if the serial still matches. A reply that
// arrives afterwards is then unmatched and is reported only if it carries an error message.
Call::~Call() {
  if (!table_) return;
  std::lock_guard lock(table_->mu);
  if (auto it = table_->entries.find(key_); it != table_->entries.end() && it->second.serial == serial_) {
    table_->entries.erase(it);
  }
}

Result<Response> Call::wait() {
  // With no time limit, recv blocks until a reply arrives or the channel closes; closing is
  // reported as the connection ending.
  if (!limited_) {
    if (auto r = reply_.recv()) return std::move(*r);
    return std::unexpected(closed_before(method_));
  }
  const auto now = std::chrono::steady_clock::now();
  // Rounded up so a remaining 0.4 ms waits 1 ms rather than 0; a passed deadline waits 0 ms.
  const auto left = deadline_ > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now)
                                    : std::chrono::milliseconds(0);
  auto r = reply_.recv_for(left);
  if (r) return std::move(*r);
  // table_ is null for outcomes built with ready(). Removing the entry under the lock ensures a
  // reply can no longer be routed to this call once the timeout is reported.
  if (r.error() == RecvError::timeout && table_) {
    std::lock_guard lock(table_->mu);
    if (auto it = table_->entries.find(key_); it != table_->entries.end() && it->second.serial == serial_) {
      table_->entries.erase(it);
      return std::unexpected(Error("no reply to " + method_ + " in time", ErrorKind::timed_out));
    }
  }
  // The reply was handed over (under the table's lock) just as the time ran out.
  if (auto late = reply_.try_recv()) return std::move(*late);
  return std::unexpected(closed_before(method_));
}

// ------------------------------------------------------------------ the peer

Peer::Peer(std::unique_ptr<LineSink> out, PeerOptions options)
    : out_(std::move(out)),
      options_(options),
      pending_(std::make_shared<detail::Pending>()),
      next_id_(options.first_id) {
  // Incoming messages and problems pass from the reader side to whoever holds inbox_receiver_.
  auto [tx, rx] = make_channel<Incoming>();
  inbox_ = std::move(tx);
  inbox_receiver_ = std::move(rx);
}

// Ending input here fails every waiting Call with a closed-connection error instead of leaving it
// blocked.
Peer::~Peer() { end_input(); }

// Moves the receiver out, so only the first caller gets a working one.
Receiver<Incoming> Peer::take_incoming() { return std::move(inbox_receiver_); }

// Ids are consecutive numbers from options.first_id, handed out under id_mu_ so concurrent callers
// never share one.
json::Value Peer::next_id() {
  std::lock_guard lock(id_mu_);
  return json::Value(next_id_++);
}

// Failures never return directly: each one arrives as the Call's reply, so callers always go
// through wait().
Call Peer::call(json::Value id, std::string_view method, json::Value params, std::chrono::milliseconds limit) {
  Call c;
  c.method_ = std::string(method);
  c.key_ = id_key(id);
  auto [tx, rx] = make_channel<Result<Response>>();
  {
    std::lock_guard lock(pending_->mu);
    if (pending_->ended) {
      c.reply_ = ready<Result<Response>>(std::unexpected(closed_before(method)));
      return c;
    }
    if (pending_->entries.contains(c.key_)) {
      c.reply_ = ready<Result<Response>>(
          std::unexpected(Error("a request with the id " + c.key_ + " is already waiting", ErrorKind::invalid_input)));
      return c;
    }
    // Serials start at 1 and increase across both call() and send_request(), so each registration
    // gets a fresh serial.
    c.serial_ = ++pending_->serial;
    pending_->entries.emplace(c.key_, detail::Entry{tx, c.serial_, c.method_});
  }
  c.table_ = pending_;
  c.reply_ = std::move(rx);
  // Only a finite limit sets a deadline; with kNoTimeLimit, wait() blocks without one.
  if (limit != kNoTimeLimit) {
    c.limited_ = true;
    c.deadline_ = std::chrono::steady_clock::now() + limit;
  }
  // Registered before the write, so that no reply can come before its entry.
  if (auto w = out_->write_line(encode_request(options_.dialect, id, method, std::move(params))); !w) {
    std::lock_guard lock(pending_->mu);
    // If the entry is gone, end_input or a reply has already sent this Call an outcome, so the
    // write error is not sent as a second one.
    if (auto it = pending_->entries.find(c.key_); it != pending_->entries.end() && it->second.serial == c.serial_) {
      pending_->entries.erase(it);
      tx.send(std::unexpected(std::move(w.error())));
    }
  }
  return c;
}

// Registers the request with no waiter, so its reply is delivered to the inbox as a Response
// instead of to a Call.
Result<void> Peer::send_request(json::Value id, std::string_view method, json::Value params) {
  const std::string key = id_key(id);
  std::uint64_t serial;
  {
    std::lock_guard lock(pending_->mu);
    if (pending_->ended) return std::unexpected(closed_before(method));
    if (pending_->entries.contains(key)) {
      return fail("a request with the id " + key + " is already waiting", ErrorKind::invalid_input);
    }
    serial = ++pending_->serial;
    pending_->entries.emplace(key, detail::Entry{std::nullopt, serial, std::string(method)});
  }
  auto w = out_->write_line(encode_request(options_.dialect, id, method, std::move(params)));
  // On a failed write the entry is removed only if it is still this registration, matching
  // call()'s cleanup.
  if (!w) {
    std::lock_guard lock(pending_->mu);
    if (auto it = pending_->entries.find(key); it != pending_->entries.end() && it->second.serial == serial) {
      pending_->entries.erase(it);
    }
  }
  return w;
}

// Notifications expect no reply, so nothing is registered and the write result is returned as is.
Result<void> Peer::notify(std::string_view method, json::Value params) {
  return out_->write_line(encode_notification(options_.dialect, method, std::move(params)));
}

Result<void> Peer::respond(const json::Value& id, json::Value result) {
  return out_->write_line(encode_result(options_.dialect, id, std::move(result)));
}

Result<void> Peer::respond_error(const json::Value& id, ErrorObject error) {
  return out_->write_line(encode_error(options_.dialect, id, std::move(error)));
}

void Peer::deliver(Incoming item) {
  // Nobody left to read it: dropped.
  (void)inbox_.send(std::move(item));
}

void Peer::receive_frame(Frame frame) {
  // An overlong line is reported as a problem but does not end the input; reading continues with
  // the next line.
  if (frame.kind == Frame::Kind::too_long) {
    if (!inbox_) return;
    deliver(Problem{Problem::Kind::line_too_long,
                    "a line of more than " + std::to_string(options_.max_line) + " bytes was skipped", json::Value()});
    return;
  }
  receive_line(frame.text);
}

void Peer::receive_line(std::string_view line) {
  if (!inbox_) return;  // the input has ended
  // Invalid UTF-8 ends the whole input, failing every waiting call, instead of skipping the line.
  if (!json::valid_utf8(line)) {
    end_input(Problem{Problem::Kind::input_failed, "stream did not contain valid UTF-8", json::Value()});
    return;
  }
  if (options_.skip_blank_lines && blank(line)) return;
  auto decoded = decode(line);
  // Invalid JSON is reported, and the connection keeps reading.
  if (!decoded) {
    deliver(Problem{Problem::Kind::invalid_json, decoded.error().to_string(), json::Value()});
    return;
  }
  if (!*decoded) return;
  Message& m = **decoded;
  if (auto* r = std::get_if<Response>(&m)) {
    // The lookup and the send to the waiter happen under the table lock. This is what lets
    // Call::wait find a late reply with try_recv after its own lookup fails.
    std::unique_lock lock(pending_->mu);
    auto it = pending_->entries.find(id_key(r->id));
    if (it == pending_->entries.end()) {
      lock.unlock();
      // A response with no matching entry is surfaced only when it is an error with a message
      // text; an unmatched result is dropped silently.
      const std::string* message = r->error ? r->error->find_text("message") : nullptr;
      if (message) deliver(Problem{Problem::Kind::unmatched_error, *message, std::move(r->id)});
      return;
    }
    // The entry is moved out and erased before the reply is sent, so a later timeout or Call
    // destructor finds nothing to remove.
    detail::Entry entry = std::move(it->second);
    pending_->entries.erase(it);
    if (entry.waiter) {
      entry.waiter->send(std::move(*r));
      return;
    }
    // The lock is released before inbox delivery because no table state is needed for it.
    lock.unlock();
    deliver(std::move(*r));
  } else if (auto* q = std::get_if<Request>(&m)) {
    deliver(std::move(*q));
  } else if (auto* n = std::get_if<Notification>(&m)) {
    deliver(std::move(*n));
  } else {
    deliver(Problem{Problem::Kind::malformed, "the message has no method, result or error",
                    std::move(std::get<Malformed>(m).id)});
  }
}

// Runs at most once; a later call returns at once because ended is already set. Entries are
// swapped out under the lock and failed outside it. Any problem is delivered before the inbox
// closes, so it is the last item a reader sees.
void Peer::end_input(std::optional<Problem> problem) {
  std::unordered_map<std::string, detail::Entry> entries;
  {
    std::lock_guard lock(pending_->mu);
    if (pending_->ended) return;
    pending_->ended = true;
    entries.swap(pending_->entries);
  }
  for (auto& [key, entry] : entries) {
    if (entry.waiter) entry.waiter->send(std::unexpected(closed_before(entry.method)));
  }
  if (problem) deliver(std::move(*problem));
  inbox_.reset();
}

void Peer::read_from(process::UniqueFd in, int stop_fd) {
  LineSplitter splitter(options_.max_line);
  std::vector<Frame> frames;
  // The input is read in 64 KiB chunks; LineSplitter joins lines that span chunks and enforces
  // max_line.
  std::string buffer(64 * 1024, '\0');
  std::optional<Problem> failure;
  bool at_end = false;
  // The loop also stops once inbox_ is gone, which happens when receive_line ends the input on
  // invalid UTF-8.
  while (!at_end && inbox_) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{in.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // A negative stop_fd disables polling; reads then block directly on the input.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failure = Problem{Problem::Kind::input_failed, std::strerror(errno), json::Value()};
        break;
      }
      // Any event on stop_fd, including an error or hangup, stops reading without recording a
      // failure.
      if (fds[1].revents != 0) break;
    }
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Problem{Problem::Kind::input_failed, std::strerror(errno), json::Value()};
      break;
    }
    // End of file flushes any last line without a trailing newline through finish() before the
    // loop stops.
    if (n == 0) {
      splitter.finish(frames);
      at_end = true;
    } else {
      splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), frames);
    }
    for (Frame& f : frames) {
      // Frames left in a batch after the input has ended are not processed.
      if (!inbox_) break;
      receive_frame(std::move(f));
    }
    frames.clear();
  }
  // Called whether the loop ended by end of file, stop request or read error; it does nothing if
  // the input had already ended.
  end_input(std::move(failure));
}

}  // namespace orvo::rpc
