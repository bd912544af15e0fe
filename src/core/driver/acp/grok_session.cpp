// Grok Build's session folders: titles, and forks cut back to a turn.

#include "core/driver/acp/grok_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "base/channel.h"
#include "base/lines.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/command_env/command_env.h"
#include "core/driver/process_threads.h"
#include "core/driver/text.h"
#include "core/store/atomic_file.h"
#include "platform/user.h"

namespace orvo::driver::acp {

namespace fs = std::filesystem;

namespace {

// Any text that `Uuid::parse` accepts counts, whatever its spelling.
bool is_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

// A failed read of a session file as the caller sees it: the reader's own refusals (not
// a regular file, too large) name the file and the reason already; the system's errors
// get the file as their context.
Error file_error(Error error, std::string failure) {
  // `invalid_data` errors come from the reader's own refusals and already name the file, so they
  // pass through without a second context.
  if (error.kind() == ErrorKind::invalid_data) return error;
  return std::move(error).context(std::move(failure));
}

Error too_large(const fs::path& path, std::uint64_t max_bytes) {
  return Error(fmt::format("{} is larger than {} bytes", path.string(), max_bytes), ErrorKind::invalid_data);
}

Result<std::string> read_summary(const fs::path& path) {
  // The summary is read whole, up to `kMaxAgentFileBytes`.
  auto text = atomic_file::read_regular_file(path, atomic_file::kMaxAgentFileBytes);
  if (!text) return std::unexpected(file_error(std::move(text.error()), "could not read " + path.string()));
  return text;
}

// A new file beside the target, written in 8 KiB pieces, flushed to stable storage and
// renamed over the target; removed again when anything fails.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // The descriptor is closed first, then the temporary file is unlinked unless `commit` succeeded.
  // A Replacement dropped after any error therefore leaves the target as it was.
  ~Replacement() {
    fd_.reset();
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
  }

  Result<void> open(const fs::path& target) {
    const fs::path parent = target.parent_path();
    // The temporary file must sit in the target's own directory, so that the final rename replaces
    // the target within one directory.
    if (parent.empty()) return fail("Grok history path has no parent");
    target_ = target;
    // The random name together with O_EXCL means an existing file is never opened or overwritten.
    // The mode 0600 keeps the new file private to the user.
    fs::path temp = parent / (".orvo-" + Uuid::new_v4().to_string() + ".tmp");
    int fd;
    // open is retried when a signal interrupts it, and fails on any other error.
    do fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return std::unexpected(os_error(errno, OsErrorText::description).context("could not create " + temp.string()));
    }
    fd_ = process::UniqueFd(fd);
    temp_ = std::move(temp);
    buffer_.reserve(kBuffer);
    return {};
  }

  Result<void> write(std::string_view bytes) {
    buffer_.append(bytes);
    // Bytes pile up until at least `kBuffer` are pending, and then all of them are written. A
    // 20000-byte line is therefore flushed at once, whole.
    if (buffer_.size() >= kBuffer) return flush();
    return {};
  }

  Result<void> commit() {
    // Any pending bytes are written first, so that fsync covers the whole content.
    if (auto flushed = flush(); !flushed) return flushed;
    int rc;
    do rc = ::fsync(fd_.get());
    while (rc != 0 && errno == EINTR);
    // The steps short-circuit in order: fsync, close, then rename. The target is only replaced by
    // data already synced, and `errno` belongs to whichever step failed.
    if (rc != 0 || ::close(fd_.release()) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
      return std::unexpected(
          os_error(errno, OsErrorText::description).context("could not replace Grok history at " + target_.string()));
    }
    // Only after the rename does the destructor stop removing the temporary file.
    done_ = true;
    return {};
  }

 private:
  static constexpr std::size_t kBuffer = 8192;

  Result<void> flush() {
    std::string_view rest = buffer_;
    // The loop copes with partial writes. A write that returns 0 is reported as EIO, so the loop
    // cannot spin forever.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return std::unexpected(os_error(n < 0 ? errno : EIO, OsErrorText::description)
                                   .context("could not replace Grok history at " + target_.string()));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
  }

  fs::path target_;
  fs::path temp_;
  process::UniqueFd fd_;
  std::string buffer_;
  bool done_ = false;
};

// Hands each line of the history to `take` as the file streams in, holding no more than
// the line at hand: a file past its bound, a line past its bound, a failed read or a
// failure of `take` ends the reading with that error.
template <class Take>
Result<void> read_history_lines(const fs::path& path, GrokHistoryLimits limits, Take&& take) {
  // Opening goes through `open_regular_file`, whose own refusals keep their message by way of
  // `file_error`.
  auto fd = atomic_file::open_regular_file(path);
  if (!fd) return std::unexpected(file_error(std::move(fd.error()), "could not open Grok history at " + path.string()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(
        os_error(errno, OsErrorText::description).context("could not read Grok history at " + path.string()));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_file_bytes) {
    return std::unexpected(too_large(path, limits.max_file_bytes));
  }
  // A carriage return ends a line only before its line feed.
  lines::Splitter splitter(limits.max_line_bytes, lines::Splitter::Policy{.strip_cr_of_unterminated = false});
  std::vector<lines::Frame> frames;
  // The frames are handed on in order. The first frame marked too long ends the read with
  // `invalid_data`, even if `take` accepted the lines before it.
  auto hand_on = [&]() -> Result<void> {
    for (lines::Frame& frame : frames) {
      if (frame.kind == lines::Frame::Kind::too_long) {
        return fail(fmt::format("{} has a line longer than {} bytes", path.string(), limits.max_line_bytes),
                    ErrorKind::invalid_data);
      }
      if (auto taken = take(std::string_view(frame.text)); !taken) return taken;
    }
    frames.clear();
    return {};
  };
  // The file is read in 64 KiB chunks; only the splitter's partial line carries over from one
  // chunk to the next.
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          os_error(errno, OsErrorText::description).context("could not read Grok history at " + path.string()));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limits.max_file_bytes) return std::unexpected(too_large(path, limits.max_file_bytes));  // it grew
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), frames);
    if (auto handed = hand_on(); !handed) return handed;
  }
  // `finish` emits a last line that has no line feed, so a history without a trailing newline
  // still yields its final record.
  splitter.finish(frames);
  return hand_on();
}

// One history cut back as it streams in: each record is read and checked, and those
// before the cut are written at once to the replacement, so that only the line at hand
// is ever held. A failure to write is kept until commit(): the whole history is still
// read first, so that a fork fails with the same error as when histories were read
// whole, then cut, then written.
class HistoryCut {
 public:
  // `is_user_prompt` decides which records begin a turn; each history file has its own test.
  HistoryCut(std::uint64_t turn_count, bool (*is_user_prompt)(const json::Value&))
      : turn_count_(turn_count), is_user_prompt_(is_user_prompt) {}

  // Fails only as reading the history fails.
  Result<void> read(const fs::path& path, GrokHistoryLimits limits) {
    // An open failure is recorded rather than returned, so the history is still read and checked
    // before the error appears at `commit`.
    if (auto opened = out_.open(path); !opened) write_error_ = std::move(opened.error());
    std::string line;
    return read_history_lines(path, limits, [&](std::string_view text) -> Result<void> {
      auto value = parse_grok_history_line(text);
      if (!value) return std::unexpected(std::move(value.error()));
      // Records after the cut are still parsed, so invalid JSON anywhere in the file fails the
      // read, but they are not kept.
      if (cut_) return {};
      if (is_user_prompt_(*value)) {
        // The user prompt that would begin turn `turn_count + 1` starts the cut. With a
        // `turn_count` of 2, prompts P1 and P2 and the records after them are kept; P3 and
        // everything from it on are dropped.
        if (seen_ == turn_count_) {
          cut_ = true;
          return {};
        }
        ++seen_;
      }
      ++kept_;
      if (write_error_) return {};
      line.clear();
      // The record is written from its parsed value, re-serialised onto one line, not copied as
      // the original bytes.
      json::write(line, *value);
      line += '\n';
      if (auto written = out_.write(line); !written) write_error_ = std::move(written.error());
      return {};
    });
  }

  // Whether the history held the turns to keep.
  Result<void> check() const {
    // A history that ends just after its last kept turn, with no further prompt, has `seen_ ==
    // turn_count_` and passes.
    if (!cut_ && seen_ < turn_count_) {
      return fail(fmt::format("Grok has only {} native turns, but Orvo needs {}", seen_, turn_count_));
    }
    return {};
  }

  // The records kept.
  std::uint64_t kept() const { return kept_; }

  // Puts the kept records in place of the history.
  Result<void> commit() {
    // A write error recorded during `read` surfaces here. The Replacement's destructor then
    // removes its temporary file.
    if (write_error_) return std::unexpected(std::move(*write_error_));
    return out_.commit();
  }

 private:
  std::uint64_t turn_count_;
  bool (*is_user_prompt_)(const json::Value&);
  Replacement out_;
  std::optional<Error> write_error_;
  std::uint64_t seen_ = 0;  // user prompts before the cut
  std::uint64_t kept_ = 0;
  bool cut_ = false;
};

// The sessions of a group, each as its UUID in the one written form: a folder may be
// spelt in another case, or form, than Grok answers and still be the same session.
Result<std::set<std::string>> session_ids_in(const fs::path& group) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(group, ec);
  // Entries whose names do not parse as UUIDs are skipped, and each name that does is stored in
  // the form `to_string` gives.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto id = Uuid::parse(it->path().filename().string())) out.insert(id->to_string());
  }
  if (ec) {
    return std::unexpected(
        os_error(ec, OsErrorText::description).context("could not read Grok sessions at " + group.string()));
  }
  return out;
}

// The Grok Build agent of one fork, with the thread that reads its output.
class ForkAgent {
 public:
  ~ForkAgent() { stop(); }

  Result<void> start(const fs::path& program) {
    process::Command command = command_env::command(program);
    // The agent runs in stdio mode. Its stderr is discarded and its stdout is read as JSON lines
    // on a thread of its own.
    command.args = {"agent", "--always-approve", "--no-leader", "stdio"};
    command.in = command.out = process::Stdio::pipe;
    command.err = process::Stdio::null;
    auto child = command_env::spawn(command);
    if (!child) return std::unexpected(std::move(child.error()).context("failed to start Grok's ACP server"));
    guard_.emplace(std::move(*child));
    if (!guard_->child.stdin_pipe()) return fail("Grok ACP stdin is unavailable");
    process::UniqueFd out = std::move(guard_->child.stdout_pipe());
    if (!out) return fail("Grok ACP stdout is unavailable");
    auto [tx, rx] = make_channel<json::Value>();
    guard_->lines = std::move(rx);
    // The stop flag is shared with the reader thread so that `stop` can signal it.
    stop_flag_ = std::make_shared<driver::StopFlag>();
    auto reader = spawn_named(
        "orvo-grok-fork", [out = std::move(out), tx = std::move(tx), flag = stop_flag_]() mutable {
          driver::read_child_json_lines(std::move(out), std::move(tx), driver::WhenUnheard::drain, flag);
        });
    if (!reader) return std::unexpected(std::move(reader.error()).context("failed to start Grok's ACP server"));
    reader_ = std::move(*reader);
    return {};
  }

  // Sends the request and waits for its reply: at most `limit` in all, however many
  // other lines the agent prints meanwhile.
  Result<json::Value> request(std::uint64_t id, std::string_view method, json::Value params,
                              std::chrono::milliseconds limit) {
    json::Value message = json::Value::object();
    message.push("jsonrpc", json::Value("2.0"));
    message.push("id", json::Value(id));
    message.push("method", json::Value(method));
    message.push("params", std::move(params));
    std::string line = json::to_string(message);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      // The request line is written in full despite partial writes; an EINTR is retried.
      const ssize_t n = ::write(guard_->child.stdin_pipe().get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO, OsErrorText::description));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The deadline starts after the write, so time spent writing is not counted against `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      // A deadline already passed becomes a zero wait, so a line already queued can still be
      // taken.
      auto value = guard_->lines.recv_for(std::max(left, std::chrono::milliseconds(0)));
      if (!value) return fail(fmt::format("timed out waiting for Grok {}", method));
      const json::Value* got = value->is_object() ? value->find("id") : nullptr;
      // Lines that are not objects, lack an id, or carry another id are discarded while the wait
      // goes on.
      if (!got || got->number_u64() != std::optional<std::uint64_t>(id)) continue;
      // A reply with an `error` member fails with that member as JSON, even when it also has a
      // result.
      if (const json::Value* error = value->find("error")) {
        return fail(fmt::format("Grok {} failed: {}", method, json::to_string(*error)));
      }
      return std::move(*value);
    }
  }

  // Kills and reaps the agent, then lets its reader end.
  void stop() {
    // Each step checks its own state, so calling `stop` on an agent that never started, or calling
    // it twice, only does what remains.
    if (stop_flag_) stop_flag_->set();
    guard_.reset();
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::optional<command_env::ChildProcessGuard> guard_;
  std::shared_ptr<driver::StopFlag> stop_flag_;
  std::jthread reader_;
};

std::string rfc3339_micros(std::chrono::system_clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Before the epoch, the remainder is negative: -1.5 s gives -1 s and -500000 µs, and borrowing a
  // second turns that into -2 s and 500000 µs.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// Steps 8 to 12 of a fork, on the copy's folder.
Result<void> cut_copy(const fs::path& dir, std::uint64_t turn_count) {
  // Both histories are replaced before the summary is read. A failure after that leaves the copy
  // part-cut, and `fork_grok_session_at_turn` then removes it.
  auto kept = cut_grok_histories(dir, turn_count);
  if (!kept) return std::unexpected(std::move(kept.error()));
  const fs::path summary_path = dir / "summary.json";
  auto text = read_summary(summary_path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The kept update records become `num_messages`, and the kept chat records become
  // `num_chat_messages`.
  auto summary = updated_grok_summary(*text, kept->updates, kept->chats, std::chrono::system_clock::now());
  if (!summary) return std::unexpected(std::move(summary.error()));
  return write_grok_summary(summary_path, *summary);
}

}  // namespace

Result<fs::path> grok_home_path() {
  // A set but empty GROK_HOME counts as unset, and the home directory falls back to `.grok` under
  // the user's home.
  if (const char* dir = std::getenv("GROK_HOME"); dir && *dir) return fs::path(dir);
  auto user_home = platform::home_dir();
  if (!user_home) return fail("Grok's home directory could not be located", ErrorKind::not_found);
  return *user_home / ".grok";
}

Result<fs::path> grok_session_dir(const fs::path& home, std::string_view session_id) {
  const fs::path sessions = home / "sessions";
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) {
    return std::unexpected(
        Error(ec.message(), ErrorKind::io).context("could not read Grok sessions at " + sessions.string()));
  }
  // Each group folder under `sessions` is searched for a folder named exactly `session_id` that
  // holds a regular `summary.json`. The first match wins.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while iterating ends the search, which is then reported as not found.
    if (ec) break;
    fs::path candidate = it->path() / session_id;
    std::error_code stat_ec;
    // A stat error on a candidate counts as no match.
    if (fs::is_regular_file(candidate / "summary.json", stat_ec)) return candidate;
  }
  return fail(fmt::format("Grok session {} was not found on disk", session_id), ErrorKind::not_found);
}

Result<std::optional<std::string>> grok_generated_title_in(const fs::path& home, std::string_view session_id) {
  // The ID is checked before it is joined to a path.
  if (!is_uuid(session_id)) return fail("Grok returned an invalid session ID", ErrorKind::invalid_input);
  auto dir = grok_session_dir(home, session_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto text = read_summary(*dir / "summary.json");
  if (!text) return std::unexpected(std::move(text.error()));
  auto summary = json::parse(*text);
  if (!summary) return fail("Grok's session summary is invalid JSON", ErrorKind::invalid_data);
  // A summary that is valid JSON but not an object means no title, not an error.
  if (!summary->is_object()) return std::optional<std::string>();
  return driver::trimmed_text(*summary, "generated_title");
}

Result<json::Value> parse_grok_history_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return fail("Grok's history contains invalid JSON", ErrorKind::invalid_data);
  return std::move(*value);
}

// The whole history is held in memory, one parsed value per line.
Result<std::vector<json::Value>> read_grok_history(const fs::path& path, GrokHistoryLimits limits) {
  std::vector<json::Value> records;
  auto read = read_history_lines(path, limits, [&](std::string_view line) -> Result<void> {
    auto value = parse_grok_history_line(line);
    if (!value) return std::unexpected(std::move(value.error()));
    records.push_back(std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return records;
}

// A user record counts as a chat prompt only when `prompt_index` is a non-negative integer. Big
// integers are judged by the sign of their text.
bool is_grok_user_chat_record(const json::Value& record) {
  const std::string* type = record.find_text("type");
  if (!type || *type != "user") return false;
  const json::Value* index = record.find("prompt_index");
  if (!index) return false;
  switch (index->kind()) {
    case json::Kind::u64: return true;
    case json::Kind::i64: return index->as_i64() >= 0;
    case json::Kind::big_integer: return !index->if_big_integer()->text.starts_with('-');
    default: return false;
  }
}

bool is_grok_user_update_record(const json::Value& record) {
  const std::string* kind = driver::pointer_text(record, "/params/update/sessionUpdate");
  return kind && *kind == "user_message_chunk";
}

// This is the in-memory form of the HistoryCut rule: the prompt that would begin turn `turn_count
// + 1` and everything after it are removed.
Result<void> cut_grok_history(std::vector<json::Value>& records, std::uint64_t turn_count,
                              bool (*is_user_prompt)(const json::Value&)) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!is_user_prompt(records[i])) continue;
    if (seen == turn_count) {
      records.resize(i);
      return {};
    }
    ++seen;
  }
  // Having exactly `turn_count` prompts and no further one keeps every record.
  if (seen < turn_count) return fail(fmt::format("Grok has only {} native turns, but Orvo needs {}", seen, turn_count));
  return {};
}

Result<GrokKeptRecords> cut_grok_histories(const fs::path& dir, std::uint64_t turn_count, GrokHistoryLimits limits) {
  HistoryCut chats(turn_count, is_grok_user_chat_record);
  HistoryCut updates(turn_count, is_grok_user_update_record);
  // Both files are read in full before either is checked or committed, so a read error in either
  // file leaves both files untouched.
  if (auto read = chats.read(dir / "chat_history.jsonl", limits); !read)
    return std::unexpected(std::move(read.error()));
  if (auto read = updates.read(dir / "updates.jsonl", limits); !read) return std::unexpected(std::move(read.error()));
  if (auto checked = chats.check(); !checked) return std::unexpected(std::move(checked.error()));
  if (auto checked = updates.check(); !checked) return std::unexpected(std::move(checked.error()));
  // The chat history is replaced before the updates. If the second commit fails, the chat history
  // is already cut.
  if (auto done = chats.commit(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = updates.commit(); !done) return std::unexpected(std::move(done.error()));
  return GrokKeptRecords{.chats = chats.kept(), .updates = updates.kept()};
}

Result<void> write_grok_history(const fs::path& path, const std::vector<json::Value>& records) {
  Replacement out;
  if (auto opened = out.open(path); !opened) return opened;
  std::string line;
  for (const json::Value& record : records) {
    line.clear();
    json::write(line, record);
    line += '\n';
    if (auto written = out.write(line); !written) return written;
  }
  return out.commit();
}

Result<void> write_grok_summary(const fs::path& path, const json::Value& summary) {
  Replacement out;
  if (auto opened = out.open(path); !opened) return opened;
  // The summary is written pretty-printed, with a trailing newline.
  if (auto written = out.write(json::to_pretty_string(summary) + "\n"); !written) return written;
  return out.commit();
}

Result<json::Value> updated_grok_summary(std::string_view text, std::uint64_t updates, std::uint64_t chats,
                                         std::chrono::system_clock::time_point now) {
  auto summary = json::parse(text);
  if (!summary) return fail("Grok's fork summary is invalid JSON", ErrorKind::invalid_data);
  // A summary file holding `null` is treated as an empty object; any other non-object is refused.
  if (summary->is_null()) *summary = json::Value::object();
  if (!summary->is_object()) return fail("Grok's fork summary is invalid JSON", ErrorKind::invalid_data);
  // The three fields are set whether or not the summary already had them.
  summary->set("num_messages", json::Value(updates));
  summary->set("num_chat_messages", json::Value(chats));
  summary->set("updated_at", json::Value(rfc3339_micros(now)));
  return std::move(*summary);
}

Result<ProviderResumeCursor> fork_grok_session_at_turn(const fs::path& program, const fs::path& cwd,
                                                       std::string_view session_id, std::uint64_t turn_count,
                                                       std::chrono::milliseconds limit) {
  auto source = Uuid::parse(session_id);
  if (!source) return fail("Grok returned an invalid source session ID", ErrorKind::invalid_input);
  auto root = grok_home_path();
  if (!root) return std::unexpected(std::move(root.error()));
  auto source_dir = grok_session_dir(*root, session_id);
  if (!source_dir) return std::unexpected(std::move(source_dir.error()));
  const std::string cwd_text = cwd.string();
  // The working directory goes into the fork request as a JSON string, so it must be valid UTF-8.
  if (!utf8::is_valid(cwd_text)) return fail("the Grok working directory is not valid UTF-8");
  const fs::path parent = source_dir->parent_path();
  if (parent.empty()) return fail("Grok's source session directory has no parent");
  // The sessions beside the source before the agent runs: the copy the fork cuts (and
  // removes on failure) must be a folder the fork made, never a session already there.
  auto before = session_ids_in(parent);
  if (!before) return std::unexpected(std::move(before.error()));

  std::string new_id;
  {
    // The agent lives only within this block, so it is killed and reaped before any file in the
    // copy is touched.
    ForkAgent agent;
    if (auto started = agent.start(program); !started) return std::unexpected(std::move(started.error()));
    json::Value fs_caps = json::Value::object();
    fs_caps.push("readTextFile", json::Value(true));
    fs_caps.push("writeTextFile", json::Value(true));
    json::Value caps = json::Value::object();
    caps.push("fs", std::move(fs_caps));
    caps.push("terminal", json::Value(true));
    json::Value init = json::Value::object();
    // Protocol version 1 is requested, with file read and write and terminal capabilities.
    init.push("protocolVersion", json::Value(1));
    init.push("clientCapabilities", std::move(caps));
    // Request ids 1 and 2 are fixed, and each request waits up to the whole `limit`.
    if (auto r = agent.request(1, "initialize", std::move(init), limit); !r)
      return std::unexpected(std::move(r.error()));
    json::Value params = json::Value::object();
    // The fork reuses the same working directory as the source.
    params.push("sourceSessionId", json::Value(session_id));
    params.push("sourceCwd", json::Value(cwd_text));
    params.push("newCwd", json::Value(cwd_text));
    auto reply = agent.request(2, "_x.ai/session/fork", std::move(params), limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json::Value* id = json::pointer(*reply, "/result/newSessionId");
    if (!id || !id->is_string() || id->as_string().empty()) return fail("Grok returned no forked session ID");
    auto parsed = Uuid::parse(id->as_string());
    // The source itself under any spelling would have its history cut, and removed on
    // a later failure.
    if (!parsed || *parsed == *source) return fail("Grok returned an invalid forked session ID");
    // The check compares canonical forms, so an existing session under another spelling is still
    // caught.
    if (before->contains(parsed->to_string())) {
      return fail("Grok returned an existing session ID for the fork");
    }
    // The ID is kept in the spelling Grok gave, since it names the copy's folder beside the
    // source.
    new_id = id->as_string();
  }  // the agent is gone before any file is touched

  const fs::path copy = parent / new_id;
  // On failure the copy is removed; any error from the removal is ignored, and the error from the
  // cut is returned.
  if (auto cut = cut_copy(copy, turn_count); !cut) {
    std::error_code ec;
    fs::remove_all(copy, ec);
    return std::unexpected(std::move(cut.error()));
  }
  return ProviderResumeCursor{cursor::Grok{new_id}};
}

}  // namespace orvo::driver::acp
