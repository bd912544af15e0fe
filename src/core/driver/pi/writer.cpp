// The writer thread: the session start-up, then the task's requests one at a time.

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/pi/pi.h"
#include "protocol/i18n.h"

namespace orvo::driver::pi {

// Example: " openai / gpt-4 " gives ("openai", "gpt-4"), and "a/b/c" gives ("a", "b/c"). "gpt-4",
// "/x" and "x/ " all fail, and the message quotes the input as given.
Result<std::pair<std::string, std::string>> split_model(std::string_view model) {
  std::string_view text = utf8::trim(model);
  auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view provider = utf8::trim(text.substr(0, slash));
    std::string_view id = utf8::trim(text.substr(slash + 1));
    if (!provider.empty() && !id.empty()) return std::pair{std::string(provider), std::string(id)};
  }
  return fail(fmt::format("models must use provider/model format; received `{}`", model));
}

namespace {

const json::Value* at(const json::Value& v, const char* ptr) { return json::pointer(v, ptr); }

// Only a boolean true counts; a missing or non-boolean flag means the step went ahead.
bool cancelled(const json::Value& response) {
  const json::Value* c = at(response, "/data/cancelled");
  return c && c->is_bool() && c->as_bool();
}

std::optional<std::uint64_t> u64_at(const json::Value& v, const char* ptr) {
  const json::Value* n = at(v, ptr);
  // Only an unsigned-integer JSON value is taken; other kinds, or a missing value, give nothing.
  if (!n || n->kind() != json::Kind::u64) return std::nullopt;
  return n->as_u64();
}

std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> n) { return n && *n != 0 ? n : std::nullopt; }

// Takes the session file from the cursor variant of the agent in use; a cursor of the other
// variant, or one without a file, gives null.
const std::filesystem::path* own_session_file(bool oh_my_pi, const ProviderResumeCursor& c) {
  if (oh_my_pi) {
    const auto* own = std::get_if<cursor::OhMyPi>(&c.value);
    return own && own->session_file ? &*own->session_file : nullptr;
  }
  const auto* own = std::get_if<cursor::Pi>(&c.value);
  return own && own->session_file ? &*own->session_file : nullptr;
}

Error plain(std::string message) { return Error(std::move(message)); }

// Oh My Pi copies a whole session in a run of its own, started on the session file.
Result<ProviderResumeCursor> copy_run(const ForkPlace& place, const std::filesystem::path& source) {
  process::Command cmd = command_env::command(place.binary);
  cmd.cwd = place.cwd;
  // The child is started on the source file with "--fork", and its own get_state reports the
  // cursor of the copy it created.
  cmd.args = {"--mode", "rpc", "--yolo", "--fork", source.string()};
  cmd.in = cmd.out = process::Stdio::pipe;
  cmd.err = process::Stdio::null;
  auto spawned = command_env::spawn(cmd);
  if (!spawned) return fail("could not start Oh My Pi to copy the session: " + spawned.error().message());
  process::Child child = std::move(*spawned);
  process::UniqueFd in = std::move(child.stdin_pipe());
  process::UniqueFd out = std::move(child.stdout_pipe());
  // Every exit goes through here. Stdin is closed, then the child is killed and reaped, which ends
  // its output, so the reader thread can be joined rather than left blocked.
  auto finish = [&](Result<ProviderResumeCursor> result, std::jthread* reader) {
    in.reset();
    child.kill();
    (void)child.wait();
    if (reader && reader->joinable()) reader->join();
    return result;
  };
  if (!in) return finish(fail("Oh My Pi stdin unavailable"), nullptr);
  if (!out) return finish(fail("Oh My Pi stdout unavailable"), nullptr);
  auto [reply_tx, reply_rx] = make_channel<json::Value>();
  auto reader = spawn_named("orvo-ohmypi-clone", [fd = std::move(out), tx = std::move(reply_tx)]() mutable {
    read_single_reply(std::move(fd), std::move(tx));
  });
  if (!reader) return finish(fail("could not read the Oh My Pi session copy: " + reader.error().message()), nullptr);
  // Makes a write to a child that has already died come back as a write error rather than a
  // signal.
  block_pipe_signal();
  if (auto failure = write_all(in.get(), "{\"id\":\"orvo-clone\",\"type\":\"get_state\"}\n"))
    return finish(fail("could not ask Oh My Pi for the copied session: " + *failure), &*reader);
  auto reply = reply_rx.recv_for(place.copy_wait);
  if (!reply) return finish(fail("timed out waiting for Oh My Pi to copy the session"), &*reader);
  if (reply->find_bool("success") == true) {
    auto c = resume_cursor_from_state(true, *reply);
    if (!c) return finish(fail("Oh My Pi did not report the copied session cursor"), &*reader);
    return finish(std::move(*c), &*reader);
  }
  const std::string* error = reply->find_text("error");
  return finish(fail(error ? *error : std::string("Oh My Pi could not copy the session")), &*reader);
}

}  // namespace

Result<ProviderResumeCursor> fork_session(bool oh_my_pi, Rpc& rpc, const ForkPlace& place,
                                          const ProviderResumeCursor& current, std::uint64_t turns,
                                          bool return_to_source) {
  const std::string name(display_name(oh_my_pi));
  // Turns the Rpc's failure text into an Error so each step below can return it as it is.
  auto request = [&](json::Value c) -> Result<json::Value> {
    auto reply = rpc.request(std::move(c));
    if (!reply) return std::unexpected(plain(std::move(reply.error())));
    return std::move(*reply);
  };
  const std::filesystem::path* source = own_session_file(oh_my_pi, current);
  // A fork must come back to its source: without the source's file it is refused before
  // the agent moves, so that it never stays behind in the copy.
  if (return_to_source && !source) return fail(name + "'s original session file is unavailable");

  auto listed = request(command(oh_my_pi ? "get_branch_messages" : "get_fork_messages"));
  if (!listed) return std::unexpected(std::move(listed.error()));
  const json::Value* messages = at(*listed, "/data/messages");
  if (!messages || !messages->is_array()) return fail(name + " returned an invalid fork-message list");

  // For Oh My Pi, removing no turns copies the whole session in a separate run; the listed
  // messages are not used then.
  if (oh_my_pi && turns == 0) {
    if (!source) return fail(name + "'s original session file is unavailable");
    return copy_run(place, *source);
  }

  const std::uint64_t count = messages->as_array().size();
  // Example: 5 messages and turns = 2 cut at index 3, the second entry from the end; turns = 5
  // cuts at index 0. Asking for 6 fails here.
  if (count < turns)
    return fail(fmt::format("{} has only {} native turns, but Orvo needs to remove {}", name, count, turns));
  json::Value cut;
  if (turns > 0) {
    const json::Value& target = messages->as_array()[count - turns];
    const std::string* entry = target.find_text("entryId");
    if (!entry) return fail(name + " returned a fork message without an entry ID");
    cut = command(oh_my_pi ? "branch" : "fork");
    cut.push("entryId", *entry);
  } else {
    // Removing no turns from Pi copies the session in place with "clone".
    cut = command("clone");
  }
  auto moved = request(std::move(cut));
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (cancelled(*moved)) return fail(name + " session fork was cancelled");

  // From here the agent may sit in the new session. A fork that fails now puts it back
  // in its source once, so later prompts do not land in the copy while the task's
  // cursor names the source.
  auto give_back = [&](Error error) -> Result<ProviderResumeCursor> {
    if (return_to_source) {
      json::Value back = command("switch_session");
      back.push("sessionPath", source->string());
      (void)rpc.request(std::move(back));
    }
    return std::unexpected(std::move(error));
  };
  auto state = request(command("get_state"));
  if (!state) return give_back(std::move(state.error()));
  auto forked = resume_cursor_from_state(oh_my_pi, *state);
  if (!forked) return give_back(plain(name + " did not report the forked session cursor"));
  // A rollback stays in the new session and returns its cursor.
  if (!return_to_source) return std::move(*forked);

  json::Value back = command("switch_session");
  back.push("sessionPath", source->string());
  auto returned = request(std::move(back));
  if (!returned) return std::unexpected(std::move(returned.error()));
  // Failures from here on are returned as they are, without another switch, since the switch
  // itself is what failed.
  if (cancelled(*returned)) return fail(name + " could not return to the source session after forking");
  auto restored_state = request(command("get_state"));
  if (!restored_state) return std::unexpected(std::move(restored_state.error()));
  auto restored = resume_cursor_from_state(oh_my_pi, *restored_state);
  if (!restored) return fail(name + " did not report the restored source session");
  // The restored state is compared with the caller's cursor by session id, so switching to some
  // other session is reported even if the switch reported success.
  if (restored->session_id() != current.session_id())
    return fail(name + " returned to the wrong source session after forking");
  return std::move(*forked);
}

namespace {

class Writer {
 public:
  explicit Writer(WriterStart s)
      : s_(std::move(s)), rpc_(s_.in.get(), s_.pending, s_.timing.request_timeout), name_(display_name(s_.oh_my_pi)) {}

  void run() {
    block_pipe_signal();
    // Requests are served only after a successful start-up, which is also the only place
    // `current_` is set, so the Rollback and Fork handlers can dereference it.
    if (s_.gate->serve([this] { return start_up(); })) {
      serve_requests(s_.commands, [this](Request r) {
        return s_.gate->serve(
            [&] { return std::visit([this](auto&& c) { return on(std::move(c)); }, std::move(r.value)); });
      });
    }
    // Closing the agent's input once serving stops tells the agent no more commands are coming.
    s_.in.reset();
  }

 private:
  void send(DriverEvent e) { (void)s_.events.send(std::move(e)); }
  std::string filled(std::string_view key) { return i18n::translate_filled(key, {"provider"}, {name_}); }
  std::string filled(std::string_view key, std::string_view error) {
    return i18n::translate_filled(key, {"provider", "error"}, {name_, error});
  }

  // Every request of the start-up may wait for the program's own start.
  Reply startup_request(json::Value command) { return rpc_.request(std::move(command), s_.timing.startup_timeout); }

  // The order matters. Oh My Pi's protocol is negotiated first. The first get_state waits for the
  // program to start. Any switch to a resumed session comes before the model and thinking level
  // are set. A second get_state then reads the cursor of the session actually in use.
  bool start_up() {
    auto failed = [&](std::string error) {
      send(event::Error{filled("errors.initialize_provider", error)});
      send(event::TurnFinished{false, filled("errors.provider_initialize_session")});
      return false;
    };
    if (s_.oh_my_pi) {
      json::Value c = command("negotiate_protocol");
      c.push("protocolVersion", 2);
      if (auto r = startup_request(std::move(c)); !r) return failed(r.error());
    }
    if (auto r = startup_request(command("get_state")); !r) return failed(r.error());
    if (s_.resume_session_file) {
      json::Value c = command("switch_session");
      c.push("sessionPath", *s_.resume_session_file);
      auto r = startup_request(std::move(c));
      if (!r) return failed(r.error());
      if (cancelled(*r)) return failed(name_ + " session switch was cancelled");
    }
    if (s_.model) {
      auto split = split_model(*s_.model);
      if (!split) return failed(split.error().message());
      json::Value c = command("set_model");
      c.push("provider", split->first);
      c.push("modelId", split->second);
      if (auto r = startup_request(std::move(c)); !r) return failed(r.error());
    }
    if (s_.reasoning_effort) {
      json::Value c = command("set_thinking_level");
      c.push("level", *s_.reasoning_effort);
      if (auto r = startup_request(std::move(c)); !r) return failed(r.error());
    }
    auto state = startup_request(command("get_state"));
    if (!state) return failed(state.error());
    auto cursor = resume_cursor_from_state(s_.oh_my_pi, *state);
    if (!cursor) {
      send(event::Error{filled("errors.provider_no_session_id")});
      send(event::TurnFinished{false, filled("errors.provider_initialize_session")});
      return false;
    }
    current_ = *cursor;
    std::optional<std::uint64_t> tokens, window;
    // Statistics are optional; if they fail, the context window falls back to the model's window
    // in the state, and a zero window counts as unknown.
    if (auto stats = startup_request(command("get_session_stats"))) {
      tokens = u64_at(*stats, "/data/contextUsage/tokens");
      window = nonzero(u64_at(*stats, "/data/contextUsage/contextWindow"));
    }
    if (!window) window = nonzero(u64_at(*state, "/data/model/contextWindow"));
    // Connected goes out before usage and title, which refer to the connected session.
    send(event::Connected{std::move(*cursor)});
    if (tokens || window) send(event::UsageUpdated{tokens, window});
    const json::Value* title = at(*state, "/data/sessionName");
    if (title && title->is_string() && !utf8::trim(title->as_string()).empty())
      send(event::AutoTitleUpdated{title->as_string()});
    return true;
  }

  bool on(request::Prompt c) {
    json::Value cmd = command("prompt");
    cmd.push("message", c.text);
    // A rejected prompt never starts a turn, so a failed TurnFinished is sent here to close the
    // turn the task is waiting on.
    if (auto r = rpc_.request(std::move(cmd)); !r) {
      send(event::Error{filled("errors.provider_rejected_prompt_detail", r.error())});
      send(event::TurnFinished{false, filled("errors.provider_rejected_prompt")});
    }
    return true;
  }

  bool on(request::Steer c) {
    json::Value cmd = command("steer");
    cmd.push("message", c.text);
    if (auto r = rpc_.request(std::move(cmd)); !r) send(event::SteerRejected{std::move(c.text), std::move(r.error())});
    else send(event::SteerAccepted{std::move(c.text)});
    return true;
  }

  bool on(request::Cancel) {
    if (auto r = rpc_.request(command("abort")); !r) send(event::Error{filled("errors.stop_provider", r.error())});
    return true;
  }

  bool on(request::CancelUiRequest c) {
    json::Value answer = json::Value::object();
    answer.push("type", "extension_ui_response");
    answer.push("id", c.id);
    answer.push("cancelled", true);
    // Written without an id and without waiting: the agent is not sent a response for this. The
    // handler's result is false only when the write failed.
    return !rpc_.write_line(answer).has_value();
  }

  bool on(request::ApplyOptions c) {
    SessionOptions& o = c.options;
    // Only changes from the last applied value are sent. The new value is recorded even when
    // applying it failed, so the same value is not retried on every call; clearing a setting sends
    // nothing.
    if (o.model != model_) {
      if (o.model) {
        if (auto split = split_model(*o.model); !split) {
          send(event::Error{split.error().message()});
        } else {
          json::Value cmd = command("set_model");
          cmd.push("provider", split->first);
          cmd.push("modelId", split->second);
          auto r = rpc_.request(std::move(cmd));
          if (!r) {
            send(event::Error{filled("errors.switch_provider_model", r.error())});
          } else if (auto window = nonzero(u64_at(*r, "/data/contextWindow"))) {
            send(event::UsageUpdated{std::nullopt, window});
          }
        }
      }
      model_ = o.model;
    }
    if (o.reasoning_effort != effort_) {
      if (o.reasoning_effort) {
        json::Value cmd = command("set_thinking_level");
        cmd.push("level", *o.reasoning_effort);
        if (auto r = rpc_.request(std::move(cmd)); !r)
          send(event::Error{filled("errors.change_provider_thinking", r.error())});
      }
      effort_ = o.reasoning_effort;
    }
    return true;
  }

  bool on(request::Rollback c) {
    // A rollback does not return to the source, so the agent now sits in the new session and
    // `current_` follows it, keeping later forks and rollbacks based on it.
    auto result = fork_session(s_.oh_my_pi, rpc_, place(), *current_, c.turns, false);
    if (result) current_ = *result;
    (void)c.reply.send(result ? Result<std::optional<ProviderResumeCursor>>(*result)
                              : std::unexpected(std::move(result.error())));
    return true;
  }

  bool on(request::Fork c) {
    (void)c.reply.send(fork_session(s_.oh_my_pi, rpc_, place(), *current_, c.turns_to_remove, true));
    return true;
  }

  // Requests this agent has no use for (it never asks for permission or answers).
  template <class Other>
  bool on(Other&&) {
    return true;
  }

  ForkPlace place() const { return ForkPlace{s_.binary, s_.cwd, s_.timing.copy_wait}; }

  WriterStart s_;
  Rpc rpc_;
  std::string name_;
  std::optional<std::string> model_ = s_.model;
  std::optional<std::string> effort_ = s_.reasoning_effort;
  std::optional<ProviderResumeCursor> current_;
};

}  // namespace

void run_writer(WriterStart start) { Writer(std::move(start)).run(); }

}  // namespace orvo::driver::pi
