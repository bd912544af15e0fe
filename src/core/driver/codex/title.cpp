// A generated title for a new Codex task, asked of a second, short-lived app server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "core/driver/text.h"

namespace orvo::driver::codex {
namespace {

// Asks a separate, short-lived Codex app server for a short title for the user's first prompt, and
// hands the title back as a SetTitle command. run_title_generation spawns the server, starts a
// reader thread that turns its standard output into JSON messages on a channel, and calls
// generate_title. generate_title writes initialize, initialized and thread/start, sends turn/start
// once the thread id arrives, and waits for the turn to complete. The agent's last message then
// goes through clean_title. The life's stop flag bounds every write, and end_title_server ends the
// server's whole process group before it is reaped.
constexpr std::string_view kTitleModel = "gpt-5.6-luna";
constexpr std::string_view kInstructions =
    "Generate a concise title for the user's coding task. Return only a plain title of at most six words. Do not "
    "use tools, quotes, markdown, labels, or ending punctuation.";
// Length in characters: sent as the schema's maxLength and used again by clean_title to cut
// whatever comes back.
constexpr std::size_t kLongestTitle = 80;

// Quote and markdown marks peeled off either end of a title; the same marks inside it are kept.
bool is_strip_char(char c) { return c == '"' || c == '#' || c == '\'' || c == '*' || c == '_' || c == '`'; }

// A thread that cannot change anything: read-only sandbox, no approval requests, ephemeral, with
// the same instructions given both as base and as developer instructions.
json::Value title_thread_params(std::string_view cwd) {
  json::Value params = json::Value::object();
  params.push("cwd", utf8::lossy(cwd));
  params.push("approvalPolicy", "never");
  params.push("approvalsReviewer", "user");
  params.push("sandbox", "read-only");
  params.push("model", kTitleModel);
  params.push("serviceName", "orvo-title");
  params.push("baseInstructions", kInstructions);
  params.push("developerInstructions", kInstructions);
  params.push("ephemeral", true);
  return params;
}

// Asks for structured output: an object with exactly one required string title of 1 to
// kLongestTitle characters, which clean_title unwraps.
json::Value title_turn_params(std::string_view thread_id, std::string_view prompt) {
  json::Value text = json::Value::object();
  text.push("type", "text");
  text.push("text", prompt);
  json::Value sandbox = json::Value::object();
  sandbox.push("type", "readOnly");
  json::Value title = json::Value::object();
  title.push("type", "string");
  title.push("minLength", 1);
  title.push("maxLength", kLongestTitle);
  json::Value properties = json::Value::object();
  properties.push("title", std::move(title));
  json::Value schema = json::Value::object();
  schema.push("type", "object");
  schema.push("properties", std::move(properties));
  schema.push("required", json::Array{json::Value("title")});
  schema.push("additionalProperties", false);
  json::Value params = json::Value::object();
  params.push("threadId", thread_id);
  params.push("input", json::Array{std::move(text)});
  params.push("approvalPolicy", "never");
  params.push("approvalsReviewer", "user");
  params.push("sandboxPolicy", std::move(sandbox));
  params.push("effort", "low");
  params.push("summary", "none");
  params.push("outputSchema", std::move(schema));
  return params;
}

// Each attempt uses the fixed ids 0, 1 and 2; generate_title reads only the answer to id 1.
Result<void> request(rpc::LineSink& out, std::uint64_t id, std::string_view method, json::Value params) {
  return out.write_line(rpc::encode_request(rpc::Dialect::bare, json::Value(id), method, std::move(params)));
}

// Ends the title app server with everything it started (the npm `codex` is a script
// whose native server runs as its child, and that server starts helpers of its own):
// SIGTERM to its group; SIGKILL to the group when the server has not ended after the
// grace; then SIGKILL to what is left of the group, which the server, ended but not yet
// reaped, still keeps ours to signal. Only then is it reaped.
void end_title_server(process::Child& child, std::chrono::milliseconds grace) {
  // The negated pid addresses the server's group; the wait result is ignored because the kill
  // below runs in either case.
  if (!child.reaped() && child.owns_group()) {
    ::kill(-child.pid(), SIGTERM);
    (void)child.wait_ended_within(grace);
  }
  child.kill();
  (void)child.wait();
}

// The title server's standard input, written without blocking: a server that stops
// reading holds a write only until the attempt ends, which then ends the server.
class TitleInput final : public rpc::LineSink {
 public:
  // O_NONBLOCK is added to the existing flags, so a full pipe makes write return EAGAIN instead of
  // blocking the attempt.
  TitleInput(process::UniqueFd fd, std::shared_ptr<const StopFlag> stop) : fd_(std::move(fd)), stop_(std::move(stop)) {
    if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }

  Result<void> write_line(std::string_view line) override {
    while (!line.empty()) {
      // Checked before every write, so a stop that comes between partial writes leaves the line
      // unfinished.
      if (stop_->is_set()) return fail("the title attempt has ended");
      if (!fd_) return fail("the output is closed");
      const ssize_t n = ::write(fd_.get(), line.data(), line.size());
      if (n > 0) {
        line.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Sleeps until the pipe takes more or the stop flag's descriptor turns readable; the loop
        // then checks the flag before writing again.
        pollfd wait[2] = {{fd_.get(), POLLOUT, 0}, {stop_->fd(), POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0 && errno != EINTR) return std::unexpected(os_error(errno));
        continue;
      }
      // A zero-byte write of a non-empty buffer would otherwise repeat without end, so it counts
      // as failure.
      if (n == 0) return fail("failed to write whole buffer");
      return std::unexpected(os_error(errno, OsErrorText::description));
    }
    return {};
  }
  // Later writes fail with the output-closed error.
  void close() { fd_.reset(); }

 private:
  process::UniqueFd fd_;
  std::shared_ptr<const StopFlag> stop_;
};

}  // namespace

// Accepts a JSON string, an object with a title field, or plain text, keeps the first line that is
// not empty, not a code fence and not just json, then strips a Title: label and outer marks. e.g.
// "```\nTitle: **Fix  login\tbug**" skips the fence, drops the label and the stars, and collapses
// the whitespace to give "Fix login bug".
std::optional<std::string> clean_title(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  std::string candidate(t);
  if (auto parsed = json::parse(t)) {
    if (parsed->is_string()) {
      candidate = parsed->as_string();
    } else if (const std::string* title = parsed->is_object() ? parsed->find_text("title") : nullptr) {
      candidate = *title;
    }
  }
  std::optional<std::string_view> chosen;
  std::string_view rest = candidate;
  for (;;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = utf8::trim(line);
    // Any line starting with three backticks counts as a fence, so "```json" is skipped as well.
    const bool fence = trimmed.starts_with("```") && utf8::char_count(trimmed) >= 3;
    if (!trimmed.empty() && !fence && trimmed != "json") {
      chosen = trimmed;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!chosen) return std::nullopt;
  std::string_view line = *chosen;
  // Only these two spellings of the label are removed, along with the whitespace after it.
  if (line.size() > 5 && (line.starts_with("Title:") || line.starts_with("title:"))) line = utf8::trim(line.substr(6));
  while (!line.empty() && is_strip_char(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_strip_char(line.back())) line.remove_suffix(1);

  std::string words;
  std::size_t word_start = std::string::npos;
  std::size_t pos = 0;
  // Appends the word from word_start to end, joining words with one space, so runs of any
  // whitespace collapse to a single space.
  auto end_word = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!words.empty()) words.push_back(' ');
    words.append(line.substr(word_start, end - word_start));
    word_start = std::string::npos;
  };
  for (auto it = utf8::code_points(line).begin(), e = utf8::code_points(line).end(); it != e; ++it) {
    if (utf8::is_whitespace(*it)) {
      end_word(pos);
    } else if (word_start == std::string::npos) {
      word_start = pos;
    }
    // pos advances by each code point's byte length, so word bounds are byte offsets into line.
    pos += it.length();
  }
  end_word(line.size());

  std::string_view result = words;
  // Trailing commas, periods, colons and semicolons are trimmed only from the end of the joined
  // title.
  while (!result.empty() &&
         (result.back() == ',' || result.back() == '.' || result.back() == ':' || result.back() == ';'))
    result.remove_suffix(1);
  result = utf8::trim(result);
  if (result.empty()) return std::nullopt;
  // Truncation counts characters, not bytes; a cut that lands after a space leaves trailing
  // whitespace, which trim_end removes.
  result = utf8::trim_end(utf8::truncate_chars(result, kLongestTitle));
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

Result<std::string> generate_title(rpc::LineSink& out, std::string_view cwd, Receiver<json::Value>& messages,
                                   std::string_view prompt, std::chrono::milliseconds limit) {
  if (auto w = request(out, 0, "initialize", initialize_params("orvo-title", "Orvo Title")); !w) {
    return std::unexpected(w.error());
  }
  if (auto w = out.write_line(rpc::encode_notification(rpc::Dialect::bare, "initialized", json::Value::object())); !w) {
    return std::unexpected(w.error());
  }
  if (auto w = request(out, 1, "thread/start", title_thread_params(cwd)); !w) return std::unexpected(w.error());

  // One deadline covers the whole exchange; each receive waits only for the time left, rounded up
  // to whole milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> thread_id;
  std::string candidate;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("Codex title generation timed out");
    auto next = messages.recv_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!next) {
      return std::unexpected(Error(next.error() == RecvError::timeout ? "timed out waiting on channel"
                                                                      : "channel is empty and disconnected")
                                 .context("Codex title generation stopped before completion"));
    }
    const json::Value& message = *next;
    if (!message.is_object()) continue;
    const json::Value* method = message.find("method");
    if (!method) {
      // Responses carry no method. Only the thread/start answer matters, and turn/start goes out
      // only after it because it needs the thread id.
      if (auto id = message.find_u64("id"); id && *id == 1) {
        if (const std::string* error = pointer_text(message, "/error/message"))
          return fail("Codex could not open a title thread: " + *error);
        const std::string* id_text = pointer_text(message, "/result/thread/id");
        if (!id_text) return fail("Codex returned no title thread ID");
        thread_id = *id_text;
        if (auto w = request(out, 2, "turn/start", title_turn_params(*thread_id, prompt)); !w) {
          return std::unexpected(w.error());
        }
      }
      continue;
    }
    if (!method->is_string()) continue;
    const std::string* about = pointer_text(message, "/params/threadId");
    // Until the thread id is known, only notifications without a threadId are taken; after that,
    // only those naming this thread.
    const bool ours = thread_id ? (about && *about == *thread_id) : about == nullptr;
    if (!ours) continue;
    if (method->as_string() == "item/completed") {
      const std::string* type = pointer_text(message, "/params/item/type");
      const std::string* text = pointer_text(message, "/params/item/text");
      // Each completed agent message replaces the previous one, so the candidate is the last one
      // before turn/completed.
      if (type && *type == "agentMessage" && text) candidate = *text;
    } else if (method->as_string() == "turn/completed") {
      const std::string* status = pointer_text(message, "/params/turn/status");
      // A completed turn whose text cleans to nothing still fails; any other status fails with the
      // server's error message when one is given.
      if (status && *status == "completed") {
        if (auto title = clean_title(candidate)) return *title;
        return fail("Codex returned an empty task title");
      }
      const std::string* error = pointer_text(message, "/params/turn/error/message");
      return fail("Codex title generation failed: " +
                  (error ? *error : std::string("the title turn did not complete")));
    }
  }
}

void run_title_generation(TitleJob job) {
  block_pipe_signal();
  process::Command cmd = command_env::command(job.binary);
  cmd.args = {"app-server", "--stdio"};
  cmd.cwd = job.cwd;
  cmd.in = process::Stdio::pipe;
  cmd.out = process::Stdio::pipe;
  // Standard error is discarded, so failures show only through the Result of generate_title.
  cmd.err = process::Stdio::null;
  // Its own group (the life starts it so), so that it ends with whatever it started;
  // nothing is started once the attempt has ended.
  auto spawned = job.life->spawn(cmd);
  if (!spawned) return;  // failed to start Codex title generation: best effort, nothing reported
  process::Child child = std::move(*spawned);
  const std::chrono::milliseconds grace = job.timing.title_stop_grace;
  // Without both pipes there is no way to talk to the server, so it is ended at once.
  if (!child.stdin_pipe() || !child.stdout_pipe()) return end_title_server(child, grace);
  TitleInput in(std::move(child.stdin_pipe()), job.life->stop());
  process::UniqueFd out = std::move(child.stdout_pipe());

  // The reader closes the channel when the output ends or the attempt does, so that
  // nothing keeps the conversation waiting.
  auto [values_tx, values_rx] = make_channel<json::Value>();
  auto started = spawn_named("orvo-codex-title-reader",
                             [fd = std::move(out), tx = std::move(values_tx), stop = job.life->stop()]() mutable {
                               // tx is moved into the reader call, so this copy is what closes the
                               // channel when that call returns.
                               Sender<json::Value> closing = tx;
                               read_child_json_lines(std::move(fd), std::move(tx), WhenUnheard::drain, stop);
                               closing.close();
                             });
  std::optional<Result<std::string>> title;
  // If the reader thread did not start, no title is asked for, but the server is still ended
  // below.
  if (started) title = generate_title(in, job.cwd.string(), values_rx, job.prompt, job.timing.title_limit);

  // The server sees the end of its input before any signal arrives.
  in.close();
  if (job.life->ended()) {
    // Codex or the task has ended: the server goes at once, whatever it was doing.
    child.kill();
    (void)child.wait();
  } else {
    end_title_server(child, grace);
  }
  // Joined only after the server is ended, since the reader returns once the output closes or the
  // stop flag is set.
  if (started && started->joinable()) started->join();
  // Only a successful title is passed on, through the life's report; a failed attempt is dropped
  // without a message.
  if (title && *title) {
    job.life->report([&] { (void)job.commands.send(CodexCommand{command::SetTitle{*std::move(*title)}}); });
  }
}

}  // namespace orvo::driver::codex
