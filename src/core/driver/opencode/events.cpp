// The OpenCode event stream: one connection to GET /event per task, its "data:" lines
// turned into driver events.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/driver/agent_process.h"
#include "core/driver/opencode/opencode.h"
#include "core/driver/text.h"
#include "core/driver/tool_activity.h"
#include "net/http.h"
#include "net/socket.h"
#include "protocol/i18n.h"
#include "rpc/rpc.h"

namespace orvo::driver::opencode {

namespace {

const std::string* text_at(const json::Value& root, std::string_view key) {
  return root.is_object() ? root.find_text(key) : nullptr;
}

// A member that exists and is not null.
const json::Value* present(const json::Value* v) { return v && !v->is_null() ? v : nullptr; }

std::optional<std::string> label_of(const json::Value& info) {
  const std::string* provider = text_at(info, "providerID");
  const std::string* model = text_at(info, "modelID");
  if (!provider || !model) return std::nullopt;
  return *provider + "/" + *model;
}

std::string stream_request(std::uint16_t port, std::string_view authorization) {
  std::vector<net::http::Header> headers = {{"Host", fmt::format("127.0.0.1:{}", port)},
                                            {"Accept", "text/event-stream"}};
  if (!authorization.empty()) headers.push_back({"Authorization", std::string(authorization)});
  headers.push_back({"Connection", "keep-alive"});
  return net::http::request_head("GET", "/event", headers);
}

// ready: the head said yes; stopped: the driver stopped the stream; failed: reported;
// ended: the server had ended before the stream was asked for; again: nothing was sent,
// and the server may run on (a connection, its check or its second descriptor could not
// be made).
enum class Setup { ready, stopped, failed, ended, again };

}  // namespace

// ---------------------------------------------------------------------------------
// StreamHandle.

void StreamHandle::close() {
  stop_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  set_up_cv_.notify_all();
}

void StreamHandle::set_up() {
  std::lock_guard lock(mu_);
  set_up_ = true;
  set_up_cv_.notify_all();
}

bool StreamHandle::wait_set_up(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return set_up_cv_.wait_for(lock, limit, [this] { return set_up_ || stopped(); });
}

void StreamHandle::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<bool> ServerLink::running() const {
  if (ended->is_set()) return false;
  if (!process) return true;
  return process->running();
}

bool ServerLink::usable(StreamHandle& stream) const {
  if (alive()) return true;
  ended->set();
  stream.end();
  return false;
}

bool StreamHandle::attach(int fd) {
  std::lock_guard lock(mu_);
  if (stopped()) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return false;
  }
  if (ended_) ::shutdown(fd, SHUT_RDWR);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

void StreamHandle::detach() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------------
// Usage.

std::optional<std::uint64_t> context_tokens(const json::Value& info) {
  if (!info.is_object()) return std::nullopt;
  const json::Value* tokens = info.find("tokens");
  if (!tokens) return std::nullopt;
  if (const json::Value* total = tokens->is_object() ? tokens->find("total") : nullptr)
    if (auto n = total->number_u64(); n && *n != 0) return n;
  std::uint64_t sum = 0;
  for (std::string_view ptr : {"/input", "/output", "/cache/read", "/cache/write"}) {
    const json::Value* v = json::pointer(*tokens, ptr);
    auto n = v ? v->number_u64() : std::nullopt;
    if (!n) continue;
    sum = *n > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + *n;
  }
  if (sum == 0) return std::nullopt;
  return sum;
}

// ---------------------------------------------------------------------------------
// Events.

void EventReader::handle_line(std::string_view line) {
  if (!line.starts_with("data:")) return;
  auto value = json::parse(utf8::trim(line.substr(5)));
  if (!value) return;
  handle(*value);
}

void EventReader::handle(const json::Value& event) {
  if (const json::Value* sid = json::pointer(event, "/properties/sessionID"))
    if (sid->is_string() && sid->as_string() != s_.session_id) return;
  const std::string* type_text = text_at(event, "type");
  const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
  static const json::Value kNull;
  const json::Value* found = event.is_object() ? event.find("properties") : nullptr;
  const json::Value& props = found ? *found : kNull;

  if (type == "message.part.delta") return part_delta(props);
  if (type == "message.part.updated") return part_updated(props);
  if (type == "message.updated") return message_updated(props);
  if (type == "session.updated") {
    const std::string* title = pointer_text(props, "/info/title");
    if (!title) return;
    std::string_view trimmed = utf8::trim(*title);
    if (trimmed.empty() || trimmed.starts_with("New session - ")) return;
    return send(event::AutoTitleUpdated{std::string(trimmed)});
  }
  if (type == "session.idle") return session_idle();
  if (type == "session.error") {
    const json::Value* chosen = json::pointer(props, "/error/message");
    if (!chosen && props.is_object()) chosen = props.find("message");
    std::string message = chosen && chosen->is_string() ? chosen->as_string() : "OpenCode reported an error";
    return send(event::Error{std::move(message)});
  }
  if (type == "permission.replied") {
    const json::Value* id = props.is_object() ? props.find("requestID") : nullptr;
    if (!id && props.is_object()) id = props.find("id");
    if (!id || !id->is_string()) return;
    std::lock_guard lock(s_.permissions->mu);
    s_.permissions->pending.erase(id->as_string());
    s_.permissions->answered.erase(id->as_string());
    return;
  }
  if (type == "question.asked") return question_asked(props);
  if (type.starts_with("permission."))
    handle_permission_request(props, s_.events, s_.commands, *s_.permissions, s_.approve_all);
}

void EventReader::part_delta(const json::Value& props) {
  const std::string* delta = text_at(props, "delta");
  if (!delta || delta->empty()) return;
  const std::string* part = text_at(props, "partID");
  const std::string* field = text_at(props, "field");
  if (!field) return;
  if (*field == "text") {
    if (part && reasoning_parts_.contains(*part)) return send(event::ReasoningDelta{*delta});
    return send(event::TextDelta{*delta});
  }
  if (*field == "thinking" || *field == "reasoning") {
    if (part) reasoning_parts_.insert(*part);
    send(event::ReasoningDelta{*delta});
  }
}

void EventReader::part_updated(const json::Value& props) {
  static const json::Value kNull;
  const json::Value* found = props.is_object() ? props.find("part") : nullptr;
  const json::Value& part = found ? *found : kNull;
  const std::string* type = text_at(part, "type");
  if (const std::string* id = text_at(part, "id")) {
    if (type && (*type == "thinking" || *type == "reasoning")) reasoning_parts_.insert(*id);
    else reasoning_parts_.erase(*id);
  }
  if (!type || *type != "tool") return;

  const std::string* tool_text = text_at(part, "tool");
  const std::string tool = tool_text ? *tool_text : i18n::translate("activity.tool");
  const json::Value* call = part.find("callID");
  if (!call) call = part.find("id");
  std::optional<std::string> call_id;
  if (call && call->is_string()) call_id = call->as_string();
  const json::Value* input = json::pointer(part, "/state/input");
  const std::string* status = pointer_text(part, "/state/status");
  const bool final = status && (*status == "completed" || *status == "error");

  std::optional<RunningTool> stored;
  if (call_id) {
    if (auto it = running_tools_.find(*call_id); it != running_tools_.end()) {
      stored = it->second;
      if (final) running_tools_.erase(it);
    }
  }
  const ActivityKind kind = stored ? stored->kind : activity_kind::from_tool_name(tool);
  std::string title;
  if (auto own = activity::input_title(input)) title = std::move(*own);
  else if (stored) title = stored->title;
  else title = tool;
  if (call_id && !final) running_tools_[*call_id] = RunningTool{kind, title};

  const json::Value* error = present(json::pointer(part, "/state/error"));
  const bool failed = (status && *status == "error") || error;
  const json::Value* result = error ? error : present(json::pointer(part, "/state/output"));
  send(event::RichActivity{activity::tool_activity(std::move(call_id), kind, std::move(title), input, result,
                                                   part.is_object() ? part.find("state") : nullptr, failed, final)});
}

void EventReader::message_updated(const json::Value& props) {
  const json::Value* info = props.is_object() ? props.find("info") : nullptr;
  if (!info) return;
  const std::optional<std::string> label = label_of(*info);
  if (label) {
    std::lock_guard lock(s_.usage->label_mu);
    s_.usage->model_label = label;
  }
  const std::string* role = text_at(*info, "role");
  if (role && *role == "user")
    if (const std::string* id = text_at(*info, "id")) return prompt_recorded(*id);
  if (!role || *role != "assistant") return;
  std::optional<std::uint64_t> tokens = context_tokens(*info);
  std::optional<std::uint64_t> window;
  if (label) {
    std::lock_guard lock(s_.usage->windows_mu);
    if (auto it = s_.usage->context_windows.find(*label); it != s_.usage->context_windows.end()) window = it->second;
  }
  if (tokens || window) send(event::UsageUpdated{tokens, window});
}

void EventReader::session_idle() {
  reasoning_parts_.clear();
  {
    std::lock_guard lock(s_.permissions->mu);
    s_.permissions->pending.clear();
    s_.permissions->answered.clear();
  }
  bool ended = false;
  {
    std::lock_guard lock(s_.turn->mu);
    if (!s_.turn->active) return;
    if (s_.turn->may_end()) {
      s_.turn->end();
      ended = true;
    } else {
      // A cancelled prompt is still to come, or to be cancelled again: its run would
      // follow a turn the app believes over.
      s_.turn->idle_pending = true;
      if (s_.turn->to_cancel > 0) due_ = std::chrono::steady_clock::now() + s_.record_grace;
    }
  }
  if (ended) send(event::TurnFinished{true, std::nullopt});
}

void EventReader::prompt_recorded(const std::string& message_id) {
  if (!user_messages_.insert(message_id).second) return;
  bool again = false;
  {
    std::lock_guard lock(s_.turn->mu);
    if (s_.turn->unrecorded > 0) --s_.turn->unrecorded;
    if (s_.turn->to_cancel > 0) {
      --s_.turn->to_cancel;
      ++s_.turn->recancels;
      again = true;
    }
  }
  if (again) (void)s_.commands.send(Request{request::CancelAgain{}});
}

void EventReader::expire() {
  due_.reset();
  bool ended = false;
  {
    std::lock_guard lock(s_.turn->mu);
    // The prompt never came: nothing is left to wait for.
    if (s_.turn->active && s_.turn->idle_pending && s_.turn->to_cancel > 0 && s_.turn->recancels == 0) {
      s_.turn->end();
      ended = true;
    }
  }
  if (ended) send(event::TurnFinished{true, std::nullopt});
}

void EventReader::question_asked(const json::Value& props) {
  const std::string* id = text_at(props, "id");
  const json::Value* list = props.is_object() ? props.find("questions") : nullptr;
  if (!id || !list || !list->is_array()) return;
  std::span<const json::Value> rest(list->as_array());
  std::size_t position = 0;
  std::vector<UserInputQuestion> questions;
  while (auto q = parse_opencode_questions(rest, position)) questions.push_back(std::move(*q));
  if (!questions.empty()) send(event::UserInputRequested{*id, std::move(questions)});
}

// ---------------------------------------------------------------------------------
// The thread.

namespace {

// Connects, registers the socket and reads the response head. A failure's message goes
// to `failure`; what came after the head, to `rest`.
Setup open_stream(EventStreamStart& s, net::Socket& socket, std::string& failure, bool& chunked, std::string& rest) {
  if (!s.link.alive()) return Setup::ended;
  auto connected = net::connect_tcp("127.0.0.1", s.port, std::chrono::milliseconds(0));
  if (!connected) {
    failure = fmt::format("could not connect to OpenCode on local port {}", s.port);
    // While the server's own socket listens, the failure is this side's (no descriptor
    // for the connection, say), and may pass; the next attempt looks at the server first.
    return s.link.process ? Setup::again : Setup::failed;
  }
  socket = std::move(*connected);
  // Looked at again now that the connection is made: a server that ended before it did
  // may have left its port to another program.
  auto runs = s.link.running();
  if (!runs) {
    failure = runs.error().message();
    return Setup::again;
  }
  if (!*runs) return Setup::ended;
  const int second = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    failure = os_error(errno).context("could not duplicate the OpenCode event stream's socket").message();
    return Setup::again;
  }
  if (!s.stream->attach(second)) return Setup::stopped;
  if (auto w = net::http::send_all(socket.fd(), stream_request(s.port, s.authorization)); !w) {
    failure = w.error().message();
    return Setup::failed;
  }
  // No time limit: a server that is slow to answer is waited for, and a stop shuts the
  // socket down, which ends the wait.
  auto head = net::http::read_head_until(socket.fd(), net::http::max_head,
                                         std::chrono::steady_clock::time_point::max());
  if (s.stream->stopped()) return Setup::stopped;
  if (!head) {
    failure = head.error().message() == net::http::head_closed_early
                  ? std::string("OpenCode closed the event stream during setup")
                  : head.error().message();
    return Setup::failed;
  }
  // A refused stream (a wrong password, say) kept open would leave the task silent.
  auto status = net::http::head_status(head->first);
  if (!status || *status < 200 || *status > 299) {
    failure = status ? fmt::format("OpenCode event stream request failed with HTTP {}", *status)
                     : std::string("OpenCode returned an invalid HTTP status");
    return Setup::failed;
  }
  const auto coding = net::http::head_field(head->first, "transfer-encoding");
  chunked = coding && net::http::lists_token(*coding, "chunked");
  rest = std::move(head->second);
  return Setup::ready;
}

// Asks for the permission requests the session already waits on (a resumed task may
// have some). Fails only where the request could not go out at all (no descriptor for
// its connection, or the server's check could not be made); what the server answers,
// whatever it is, is the listing.
Result<void> list_pending_permissions(EventStreamStart& s) {
  bool sent = false;
  auto listed = opencode::http_request(s.port, "GET", "/permission", std::nullopt, 5, s.authorization,
                                       [&s, &sent]() -> Result<bool> {
                                         auto runs = s.link.running();
                                         sent = runs && *runs;
                                         return runs;
                                       });
  if (!listed && !sent) return std::unexpected(std::move(listed.error()));
  if (!listed || !listed->is_array()) return {};
  std::vector<const json::Value*> mine;
  for (const json::Value& e : listed->as_array()) {
    const std::string* sid = text_at(e, "sessionID");
    if (sid && *sid == s.session_id && text_at(e, "id")) mine.push_back(&e);
  }
  if (mine.empty()) return {};
  {
    std::lock_guard lock(s.turn->mu);
    s.turn->active = true;
  }
  for (const json::Value* e : mine) handle_permission_request(*e, s.events, s.commands, *s.permissions, s.approve_all);
  return {};
}

// The body's lines, the transfer coding taken off first: a line may span chunks. A line
// longer than the cap is skipped (and reported); each read is searched from where the
// last one stopped. `first` is what came with the head.
void read_lines(EventStreamStart& s, int fd, bool chunked, std::string first) {
  EventReader reader(s);
  net::http::ChunkedDecoder decoder{std::string(kProvider)};
  rpc::LineSplitter splitter(s.max_line);
  std::vector<rpc::Frame> frames;
  std::string decoded;
  // Whether to read on after these bytes.
  auto take = [&](std::string_view bytes) {
    bool more = true;
    if (chunked) {
      decoded.clear();
      auto r = decoder.feed(bytes, decoded);
      if (!r) return false;
      more = *r;
      bytes = decoded;
    }
    frames.clear();
    splitter.feed(bytes, frames);
    for (rpc::Frame& frame : frames) {
      if (s.stream->stopped()) return false;
      if (frame.kind == rpc::Frame::Kind::too_long) {
        (void)s.events.send(event::Error{overlong_line_message(kProvider, s.max_line)});
        continue;
      }
      if (!json::valid_utf8(frame.text)) return false;
      reader.handle_line(frame.text);
    }
    return more;
  };
  if (!first.empty() && !take(first)) return;
  char block[8192];
  for (;;) {
    if (auto due = reader.due()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int ready = left.count() <= 0 ? 0
                                          : ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (std::chrono::steady_clock::now() >= *due) reader.expire();
        continue;
      }
    }
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!take(std::string_view(block, static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace

namespace {

// Tells the task that its event stream could not be read, and why; not after a stop.
void report_stream_failure(EventStreamStart& s, std::string_view why) {
  if (s.stream->stopped()) return;
  (void)s.events.send(event::Error{
      i18n::translate_filled("errors.read_provider_event_stream", {"provider", "error"}, {kProvider, why})});
}

// The pause before another attempt; true when there is to be none: the driver's release
// sets the flag after its stop, as does the command loop that finds the server gone.
bool ends_before_retry(EventStreamStart& s) { return s.link.ended->wait_for(s.stream_retry) || s.stream->stopped(); }

}  // namespace

void read_events(EventStreamStart start) {
  net::Socket socket;
  std::string failure;
  bool chunked = false;
  std::string rest;
  driver::StreamRetry retry;
  Setup setup;
  for (;;) {
    setup = open_stream(start, socket, failure, chunked, rest);
    if (setup != Setup::again) break;
    socket.reset();
    if (retry.failed()) report_stream_failure(start, failure);
    if (ends_before_retry(start)) {
      setup = start.stream->stopped() ? Setup::stopped : Setup::ended;
      break;
    }
  }
  start.stream->set_up();
  switch (setup) {
    case Setup::ready:
      // A listing that could not go out for a moment goes again, as the stream's opening
      // does: a request it left unseen would hold the task's turn for good. After a run
      // of failures the task is told, and the stream is read without it.
      for (driver::StreamRetry listing; start.link.alive();) {
        auto listed = list_pending_permissions(start);
        if (listed) break;
        if (listing.failed()) {
          report_stream_failure(start, listed.error().message());
          break;
        }
        if (ends_before_retry(start)) break;
      }
      read_lines(start, socket.fd(), chunked, std::move(rest));
      break;
    case Setup::failed: report_stream_failure(start, failure); break;
    case Setup::stopped:
    case Setup::ended:
    case Setup::again: break;
  }
  socket.reset();
  start.stream->detach();
  // The stream ends with the server (or cannot go on without it): nothing more goes to
  // its port, and the command loop's request under way reports before the end does.
  start.link.ended->set();
  start.link.gate->close();
  if (!start.stream->stopped()) (void)start.events.send(event::ProcessExited{});
}

}  // namespace orvo::driver::opencode
