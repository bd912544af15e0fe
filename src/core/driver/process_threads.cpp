/*
 * Runs the helper threads that sit beside an agent program. StopFlag pairs an atomic flag with an
 * optional eventfd, so a thread can sleep on it or poll it next to a pipe. LineReader polls a pipe
 * together with that descriptor and feeds each read into a lines::Splitter. The JSON and text
 * readers and both standard-error collectors are built on LineReader, and the collectors fill a
 * shared StderrDetail that watch_exit reads after joining them. watch_exit reaps the child, joins
 * the readers, closes the writer gate and then reports, always sending ProcessExited last;
 * follow_task_output polls an output file until its stop flag is set.
 */
#include "core/driver/process_threads.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver {
namespace fs = std::filesystem;

// If the eventfd cannot be created, the constructor does not fail: the error is kept in refused_,
// and ready() reports it later.
StopFlag::StopFlag() {
  if (auto wake = process::EventFd::create()) {
    wake_.emplace(std::move(*wake));
  } else {
    refused_ = std::move(wake.error());
  }
}

Result<void> StopFlag::ready() const {
  if (!refused_) return {};
  return std::unexpected(Error(*refused_).context("could not create the stop flag's eventfd"));
}

void StopFlag::set() {
  // The exchange makes set() idempotent: only the first caller signals the descriptor.
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  if (wake_) wake_->signal();
}

bool StopFlag::wait_for(std::chrono::milliseconds limit) const {
  if (is_set()) return true;
  // The descriptor is signalled only by set() and never cleared.
  if (wake_) {
    // The wait's own result is ignored and is_set() is read again afterwards, because the wait may
    // end either on the signal or on the limit.
    wake_->wait_for(limit);
  } else {
    // Without a descriptor, a set() that happens during this sleep is only noticed once the full
    // limit has passed.
    std::this_thread::sleep_for(limit);
  }
  return is_set();
}

// ---------------------------------------------------------------------------------

LineReader::LineReader(process::UniqueFd fd, std::shared_ptr<const StopFlag> stop, std::size_t max_line_bytes)
    : fd_(std::move(fd)),
      stop_(std::move(stop)),
      splitter_(max_line_bytes, lines::Splitter::Policy{.report = lines::Splitter::Report::at_line_end,
                                                        .strip_cr_of_unterminated = false}) {}

// Reads once into the splitter; false at the end of the pipe, a read error or stop.
bool LineReader::fill() {
  char buf[8192];
  for (;;) {
    if (stop_) {
      if (stop_->is_set()) return false;
      // The poll has no timeout, so a blocked pipe cannot outlast a stop. When fd() is -1, poll
      // ignores that entry, and a stop is then noticed only once the pipe becomes readable.
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Both descriptors may be ready at once; the stop wins over pending data.
      if (stop_->is_set()) return false;
    }
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      // Complete lines become frames in frames_, while a partial line stays inside the splitter
      // until more bytes arrive.
      splitter_.feed(std::string_view(buf, static_cast<std::size_t>(n)), frames_);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // failure_ is set only for a real read error; an end of pipe leaves it empty.
    if (n < 0) failure_ = std::strerror(errno);
    return false;  // end of the pipe or a read error
  }
}

// After end() runs, every later read() returns nothing at once, and the memory held by frames_ is
// released.
std::optional<LineReader::Read> LineReader::end() {
  ended_ = true;
  fd_.reset();
  frames_.clear();
  frames_.shrink_to_fit();
  return std::nullopt;
}

std::optional<LineReader::Read> LineReader::read() {
  if (ended_) return std::nullopt;
  for (;;) {
    if (next_ < frames_.size()) {
      // Frames are consumed by index, and the vector is emptied once the last one is taken, so it
      // does not grow across fills.
      lines::Frame frame = std::move(frames_[next_++]);
      if (next_ == frames_.size()) {
        frames_.clear();
        next_ = 0;
      }
      if (frame.kind == lines::Frame::Kind::too_long) return Read{{}, true};
      // A line that is not valid UTF-8 ends the reading, unless read_lossily() was called first.
      if (!utf8::is_valid(frame.text)) {
        if (!lossy_) {
          failure_ = "stream did not contain valid UTF-8";
          return end();
        }
        frame.text = utf8::lossy(frame.text);
      }
      return Read{std::move(frame.text), false};
    }
    // Reaching this point with drained_ set means the frames that finish() produced have all been
    // delivered.
    if (drained_) return end();
    if (!fill()) {
      // Once stopped, a line cut off by the stop is neither read nor reported.
      if (stop_ && stop_->is_set()) return end();
      // finish() flushes an unterminated last line, or an overlong line still pending, into
      // frames_; the loop then returns those frames before ending.
      splitter_.finish(frames_);
      drained_ = true;
      fd_.reset();
    }
  }
}

std::optional<std::string> LineReader::next() {
  while (auto r = read()) {
    // Overlong lines carry no text and are skipped here, so next() returns only real lines.
    if (!r->overlong) return std::move(r->line);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------

void read_child_json_lines(process::UniqueFd out, Sender<json::Value> values, WhenUnheard when,
                           std::shared_ptr<const StopFlag> stop) {
  LineReader lines(std::move(out), std::move(stop));
  while (auto line = lines.next()) {
    auto value = json::parse(*line);
    // Lines that do not parse as JSON are dropped without any report.
    if (!value) continue;
    // A true result from send() means the value came back unheard; the reader ends on it only
    // under WhenUnheard::stop, and under drain it keeps reading so the child never blocks.
    if (values.send(std::move(*value)) && when == WhenUnheard::stop) return;
  }
}

void read_child_text_lines(process::UniqueFd out, Sender<std::string> sink, std::shared_ptr<const StopFlag> stop) {
  LineReader lines(std::move(out), std::move(stop));
  while (auto line = lines.next()) (void)sink.send(std::move(*line));
}

void StderrDetail::store(std::string m) {
  std::lock_guard lock(mu);
  message = std::move(m);
}

std::optional<std::string> StderrDetail::load() {
  std::lock_guard lock(mu);
  return message;
}

void StderrTail::add(std::string_view line) {
  // Control sequences are removed before trimming; blank lines are dropped, and each kept line is
  // cut to kChars characters.
  std::string clean = process::strip_ansi(line);
  std::string_view kept = utf8::trim(clean);
  if (kept.empty()) return;
  kept = utf8::truncate_chars(kept, kChars);
  // The deque stays at no more than kLines entries by dropping the oldest line.
  if (lines_.size() == kLines) lines_.pop_front();
  lines_.emplace_back(kept);
}

std::optional<std::string> StderrTail::text() const {
  // The newest lines count first: older ones are dropped once the text is full.
  std::size_t first = lines_.size();
  std::size_t chars = 0;
  while (first > 0) {
    // Each line costs its character count plus one for the line feed that joins it to the next
    // kept line. The newest line is always kept. For example, with lines of 500 and 400
    // characters, the 400 is taken, then 400+501 exceeds 800, so only the newest line is returned.
    const std::size_t more = utf8::char_count(lines_[first - 1]) + (first < lines_.size() ? 1 : 0);
    if (chars + more > kChars && first < lines_.size()) break;
    chars += more;
    --first;
  }
  if (first == lines_.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = first; i < lines_.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines_[i];
  }
  return out;
}

void TurnFlag::open() {
  std::lock_guard lock(mu_);
  active_ = true;
}

bool TurnFlag::is_open() {
  std::lock_guard lock(mu_);
  return active_;
}

bool TurnFlag::take() {
  std::lock_guard lock(mu_);
  // Reading and clearing in one step means that, among several enders, only one sees true.
  return std::exchange(active_, false);
}

void WriterGate::close() {
  std::lock_guard lock(mu_);
  // serve() holds mu_ while it runs, so close() waits for a request under way before the gate
  // shuts.
  closed_ = true;
}

// ---------------------------------------------------------------------------------

void LookupLife::end() {
  // The flag is set first. Taking spawn_mu_ afterwards, with an empty critical section, waits out
  // a spawn already inside the lock; any later spawn sees ended().
  stop_->set();
  // A program being started is started whole; its starter sees the flag and ends it.
  std::lock_guard lock(spawn_mu_);
}

void LookupLife::end_with_agent() {
  end();
  // The empty lock on report_mu_ waits for a report already under way; any later report() sees
  // ended() and returns false.
  std::lock_guard lock(report_mu_);
}

Result<process::Child> LookupLife::spawn(process::Command command) {
  // A group of its own lets the starter kill the program together with everything it started.
  command.own_process_group = true;
  std::lock_guard lock(spawn_mu_);
  // Checking under spawn_mu_ pairs with end(): either this call sees the flag, or end() waits
  // until the spawn has finished.
  if (ended()) return fail("the lookup has ended");
  return command_env::spawn(command);
}

Result<process::Output> LookupLife::output(process::Command command, std::chrono::milliseconds limit) {
  command.in = process::Stdio::null;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  auto child = spawn(std::move(command));
  if (!child) return std::unexpected(std::move(child.error()));
  // The stop descriptor lets collect_output end the program as soon as the lookups end.
  return command_env::collect_output(*child, limit, stop_->fd());
}

namespace {

// This is a case-insensitive substring match, so "stderror" and "Errors:" also count.
bool mentions_error(std::string_view line) { return utf8::ascii_lower(line).find("error") != std::string::npos; }

}  // namespace

void collect_stderr_at_end(process::UniqueFd err, std::string prefix, std::shared_ptr<StderrDetail> detail,
                           DriverEventSender events, std::shared_ptr<const StopFlag> stop) {
  StderrErrorDetail error;
  StderrTail tail;
  {
    // The scope destroys the reader, closing the pipe, before anything is reported.
    LineReader lines(std::move(err), std::move(stop));
    lines.read_lossily();
    while (auto line = lines.next()) {
      if (utf8::trim(*line).empty()) continue;
      tail.add(*line);
      error.add(*line);
    }
  }
  if (auto last = tail.text()) {
    std::lock_guard lock(detail->mu);
    detail->last_lines = std::move(last);
  }
  auto found = error.text();
  // When no error detail is found, nothing is sent and message is left unchanged.
  if (!found) return;
  std::string message = prefix + *found;
  detail->store(message);
  (void)events.send(event::Error{std::move(message)});
}

void collect_stderr_error_lines(process::UniqueFd err, std::string display_name, std::shared_ptr<StderrDetail> detail,
                                DriverEventSender events, std::shared_ptr<const StopFlag> stop) {
  LineReader lines(std::move(err), std::move(stop));
  lines.read_lossily();
  StderrTail tail;
  while (auto line = lines.next()) {
    // Every line reaches the tail, which drops blank lines itself.
    tail.add(*line);
    if (!mentions_error(*line)) continue;
    std::string message = display_name + ": " + std::string(utf8::trim(*line));
    // Each matching line replaces the stored message, so detail ends up holding the last one.
    detail->store(message);
    (void)events.send(event::Error{std::move(message)});
  }
  if (auto last = tail.text()) {
    std::lock_guard lock(detail->mu);
    detail->last_lines = std::move(last);
  }
}

void watch_exit(ExitWatch w) {
  // Dropping standard input lets the agent see the end of its input before the wait starts.
  w.child.stdin_pipe().reset();
  // The child ends, or is ended; it stays unreaped meanwhile, so its pid and its group's
  // id are not handed to another process.
  const bool ended = w.child.wait_ended(w.ending ? w.ending->fd() : -1, w.grace).has_value();
  // A cancel that holds the cell finishes signalling the ended child before it is
  // reaped; any later one finds the cell empty.
  if (w.pid_cell) w.pid_cell->clear();
  // What the agent leaves running in its group would hold its pipes open for ever.
  if (ended) w.child.kill();
  // This wait reaps the child; it yields either an exit status or the error of the wait.
  auto status = w.child.wait();
  // From here on nothing will run a prompt: it is refused rather than taken.
  if (w.exited) w.exited->set();
  // Nor is anything looked up for a task whose agent is gone; a report under way is
  // let through first, so that it comes before processExited.
  if (w.lookups) w.lookups->end_with_agent();
  // The reader is joined only after the group was killed, so nothing still holds its pipe open.
  if (w.reader.joinable()) w.reader.join();
  if (w.collector.joinable()) w.collector.join();
  // What the writer reports about the end (a request that failed with it) comes first.
  if (w.writer_gate) w.writer_gate->close();

  if (!status) {
    if (w.wait_failure_provider) {
      (void)w.events.send(event::Error{i18n::translate_filled("errors.read_provider_exit_status", {"provider", "error"},
                                                              {*w.wait_failure_provider, status.error().message()})});
    }
  } else if (!status->success()) {
    auto& detail = w.stderr_detail;
    // The lock stays empty when there is no detail; otherwise it is held while the exit error is
    // sent.
    std::unique_lock<std::mutex> lock;
    if (detail) lock = std::unique_lock(detail->mu);
    // When the collector already stored a message, nothing is sent here, because the collector has
    // reported it. Without a message, the exit is reported with the last lines if there are any,
    // and with the plain exit key if not.
    if (detail && !detail->message && detail->last_lines) {
      (void)w.events.send(event::Error{i18n::translate_filled(w.exit_reason_key, {"provider", "status", "reason"},
                                                              {w.provider, status->to_string(), *detail->last_lines})});
    } else if (!detail || !detail->message) {
      (void)w.events.send(
          event::Error{i18n::translate_filled(w.exit_key, {"provider", "status"}, {w.provider, status->to_string()})});
    }
  }
  // take() ensures an unfinished turn is closed once, even if the driver is ending it at the same
  // time.
  if (w.turn && w.turn->take()) (void)w.events.send(event::TurnFinished{false, w.unfinished_turn_summary});
  (void)w.events.send(event::ProcessExited{});
}

// ---------------------------------------------------------------------------------

namespace {

std::optional<fs::path> locate_task_output(const TaskOutputFollow& f) {
  // Ids containing a slash or backslash are refused, so neither can add path components.
  auto unsafe = [](const std::string& id) { return id.find_first_of("/\\") != std::string::npos; };
  if (unsafe(f.session_id) || unsafe(f.task_id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(f.temp_root / ("claude-" + std::to_string(::geteuid())), ec);
  if (ec) return std::nullopt;
  // The first session directory holding the file wins; the order in which entries are visited is
  // not specified.
  for (const auto& entry : it) {
    fs::path candidate = entry.path() / f.session_id / "tasks" / (f.task_id + ".output");
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// How many leading bytes of `bytes` are whole characters, and whether what follows is
// only the start of a character that more bytes may complete.
struct Utf8Split {
  std::size_t valid = 0;
  bool incomplete_tail = false;
  bool invalid = false;
};

Utf8Split split_utf8(std::string_view bytes) {
  Utf8Split s;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = utf8::decode_next(bytes.substr(pos));
    if (!d.valid) {
      auto lead = static_cast<unsigned char>(bytes[pos]);
      // An ill-formed sequence is treated as an incomplete tail only when it runs to the end of
      // the bytes and starts with a lead byte in 0xC2..0xF4. For example, "ab\xE2\x82" gives
      // valid=2 with incomplete_tail set.
      if (pos + d.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4) s.incomplete_tail = true;
      else s.invalid = true;
      break;
    }
    pos += d.length;
  }
  s.valid = pos;
  return s;
}

}  // namespace

void follow_task_output(TaskOutputFollow f) {
  // With no task id, nothing is followed; the thread only waits for the stop.
  if (f.task_id.empty()) {
    while (!f.stop->wait_for(f.interval)) {
    }
    return;
  }

  std::optional<fs::path> file;
  while (!(file = locate_task_output(f))) {
    if (f.stop->is_set()) return;
    f.stop->wait_for(f.interval);
  }

  std::ifstream in(*file, std::ios::binary);
  // If the file cannot be opened, the thread ends without any report.
  if (!in) return;
  std::string pending;
  bool stop_seen = false;
  for (;;) {
    char buf[8192];
    for (;;) {
      in.read(buf, sizeof buf);
      pending.append(buf, static_cast<std::size_t>(in.gcount()));
      // A stream error ends the follower without sending what is pending.
      if (in.bad()) return;
      if (in.eof()) {
        in.clear();  // later appends are read on the next pass
        break;
      }
    }
    // The pass after the one that first saw the stop is the final one, so text appended just
    // before the stop is still read.
    bool final_pass = stop_seen;
    bool stop_now = f.stop->is_set();

    std::string text;
    auto split = split_utf8(pending);
    if (!split.invalid && !split.incomplete_tail) {
      text = std::move(pending);
      pending.clear();
    } else if (split.incomplete_tail && !final_pass) {
      text = pending.substr(0, split.valid);
      pending.erase(0, split.valid);
    } else {
      // Ill-formed bytes, or an incomplete tail on the final pass, are sent lossily so that
      // nothing stays pending.
      text = utf8::lossy(pending);
      pending.clear();
    }
    if (!text.empty()) {
      (void)f.events.send(event::BackgroundWork{BackgroundWorkEvent{background::OutputDelta{f.key, std::move(text)}}});
    }
    if (final_pass) return;
    // Once the stop is set, the wait returns at once and the final pass follows immediately.
    stop_seen = stop_now;
    f.stop->wait_for(f.interval);
  }
}

}  // namespace orvo::driver
