/*
 * Implements the host side that the JavaScript natives call. It provides the JSON envelopes they
 * return, a monotonic clock with absolute sleeps, the per-kernel timer table, and writers that add
 * output, response metadata and images to the active call held in KernelState. Each writer takes
 * call_mu and fails, or returns false, when no call is active, so anything written between calls
 * is dropped. Images come either from a base64 data URL, whose text is kept after it is checked,
 * or from a file URL, whose file is read within kMaxImageFile bytes and then encoded.
 * resident_bytes and allocated_bytes report the process's memory for the limit checks.
 */
#include "js_repl/host.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/base64.h"
#include "base/process.h"
#include "base/utf8.h"
#include "js_repl/computer_use_client.h"

namespace orvo::js_repl {
namespace {

// rest is the text after "data:"; for example, "image/png;base64,AAAA" yields the MIME type
// "image/png" and the payload "AAAA". The payload is decoded only to check that it is valid, and
// the payload text as given is what gets stored.
Result<ImageContent> image_from_data_url(std::string_view rest) {
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return fail("image data URL has no payload");
  const std::string_view header = rest.substr(0, comma);
  const std::string_view payload = rest.substr(comma + 1);
  constexpr std::string_view kBase64 = ";base64";
  if (header.size() < kBase64.size() || !header.ends_with(kBase64)) return fail("image data URL must use base64");
  const std::string_view mime = header.substr(0, header.size() - kBase64.size());
  if (!mime.starts_with("image/")) return fail("emitImage only accepts image data");
  if (!base64::decode(payload)) return fail("image data URL contains invalid base64");
  return ImageContent{std::string(payload), std::string(mime)};
}

// Reads a regular file of bounded size without ever blocking on it.
std::optional<std::string> read_image_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or a device, and the S_ISREG check that
  // follows then rejects such files.
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Checking the size reported by stat rejects an oversized file before any of it is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFile) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried, while any other read error fails the whole read.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read stays within the bound all the same.
    if (bytes.size() > kMaxImageFile) return std::nullopt;
  }
  return bytes;
}

std::optional<std::string_view> mime_from_bytes(std::string_view b) {
  // The type is taken from the content first, and the file extension is consulted only when no
  // signature here matches.
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // WebP needs 12 bytes because its marker sits at offset 8, after the RIFF container's size
  // field.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

Result<ImageContent> image_from_file_url(std::string_view rest) {
  std::string path;
  path.reserve(rest.size());
  // Decodes each %XX pair in place, so "a%20b.png" becomes "a b.png"; a '%' not followed by two
  // hex digits fails.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    const int hi = i + 1 < rest.size() ? utf8::hex_digit_value(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? utf8::hex_digit_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("file URL contains invalid percent encoding");
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf8::is_valid(path)) return fail("file URL is not UTF-8");
  // The system reads a path only up to a NUL: "a.txt%00.gif" would open a.txt and be
  // typed by the extension after the NUL.
  if (path.find('\0') != std::string::npos) return fail("could not read image " + path);
  auto bytes = read_image_file(path);
  if (!bytes) return fail("could not read image " + path);
  std::string mime;
  if (auto sniffed = mime_from_bytes(*bytes)) {
    mime = *sniffed;
  } else {
    // The extension of the last path component, as a path library sees it: a leading dot
    // alone ("/x/.gif") is a hidden name, not an extension.
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    const std::string ext = dot == std::string_view::npos || dot == 0 ? std::string()
                                                                      : utf8::ascii_lower(name.substr(dot + 1));
    if (ext == "gif") {
      mime = "image/gif";
    } else if (ext == "svg") {
      mime = "image/svg+xml";
    } else {
      return fail("could not determine the image MIME type");
    }
  }
  return ImageContent{base64::encode(*bytes), std::move(mime)};
}

}  // namespace

std::string envelope_ok() { return R"({"ok":true})"; }

std::string envelope_value(json::Value value) {
  json::Value v = json::Value::object();
  v.push("ok", true);
  v.push("value", std::move(value));
  return json::to_string(v);
}

std::string envelope_error(std::string_view message) {
  json::Value v = json::Value::object();
  v.push("ok", false);
  v.push("error", std::string(message));
  return json::to_string(v);
}

Instant Instant::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The 128-bit sum keeps seconds times 10^9 from overflowing.
  return Instant{static_cast<__int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec};
}

void sleep_until(Instant until) {
  // timespec seconds hold far more than any uptime plus a timeout a caller could wait out,
  // but the clamp keeps the conversion defined for the largest deadlines.
  constexpr __int128 kMaxSeconds = std::numeric_limits<std::int32_t>::max();
  const __int128 seconds = std::min(until.ns / 1'000'000'000, kMaxSeconds);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  // Once the seconds are clamped, the nanoseconds are zeroed so the target is exactly the clamped
  // second and not a value past it.
  ts.tv_nsec = seconds == kMaxSeconds ? 0 : static_cast<long>(until.ns % 1'000'000'000);
  // Because the deadline is absolute, retrying after a signal resumes the same wait instead of
  // starting it again.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

KernelState::KernelState() = default;
KernelState::~KernelState() = default;

std::optional<Instant> KernelState::current_deadline() {
  std::lock_guard lock(deadline_mu);
  return deadline;
}

// Starts at next_id_ and moves past 0 and any ID still in use, wrapping from the maximum back to
// 1. For example, with next_id_ at the maximum the new ID is the maximum and next_id_ becomes 1.
std::uint32_t TimerTable::schedule(std::uint32_t delay_ms, bool repeat, Instant now) {
  std::lock_guard lock(mu_);
  std::uint32_t id = 0;
  for (;;) {
    const std::uint32_t candidate = next_id_;
    next_id_ = candidate == std::numeric_limits<std::uint32_t>::max() ? 1 : candidate + 1;
    if (candidate != 0 && !timers_.contains(candidate)) {
      id = candidate;
      break;
    }
  }
  // The timer falls due delay_ms after now and keeps delay_ms as its interval for repeats and
  // refreshes.
  timers_[id] = Entry{now.plus_ms(delay_ms), delay_ms, repeat};
  return id;
}

void TimerTable::clear(std::uint32_t id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

void TimerTable::refresh(std::uint32_t id, Instant now) {
  std::lock_guard lock(mu_);
  // Reschedules the timer one interval from now; an ID that is not in the table is ignored.
  if (auto it = timers_.find(id); it != timers_.end()) it->second.due = now.plus_ms(it->second.interval_ms);
}

// Repeating timers are rescheduled from now, not from their old due time, so a late one fires
// once. For example, with an interval of 10 ms, a due time of 100 and now at 135, the timer fires
// once and is next due at 145. One-shot timers are removed.
std::vector<std::uint32_t> TimerTable::take_due(Instant now) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<Instant, std::uint32_t>> due;
  for (const auto& [id, entry] : timers_) {
    if (entry.due <= now) due.emplace_back(entry.due, id);
  }
  // Sorting the (due, id) pairs returns the timers in order of their due time, with ties broken by
  // the lower ID.
  std::sort(due.begin(), due.end());
  std::vector<std::uint32_t> ids;
  ids.reserve(due.size());
  for (const auto& [when, id] : due) {
    auto it = timers_.find(id);
    if (it->second.repeat) {
      it->second.due = now.plus_ms(it->second.interval_ms);
    } else {
      timers_.erase(it);
    }
    ids.push_back(id);
  }
  return ids;
}

std::optional<Instant> TimerTable::earliest() {
  std::lock_guard lock(mu_);
  std::optional<Instant> best;
  for (const auto& [id, entry] : timers_) {
    if (!best || entry.due < *best) best = entry.due;
  }
  // The result is nullopt when no timers are scheduled.
  return best;
}

void TimerTable::set_next_id(std::uint32_t id) {
  std::lock_guard lock(mu_);
  // The next call to schedule tries this ID first; 0 is still skipped there.
  next_id_ = id;
}

bool host_write(KernelState& state, std::string_view text, bool newline) {
  std::lock_guard lock(state.call_mu);
  // Without an active call the text is dropped and the caller gets false.
  if (!state.active_call) return false;
  state.active_call->output.append(text);
  if (newline) state.active_call->output.push_back('\n');
  return true;
}

std::string host_set_response_meta(KernelState& state, std::string_view json_text) {
  // The JSON is parsed and checked before call_mu is taken, so the lock covers only the merge.
  auto parsed = json::parse(json_text);
  if (!parsed) return envelope_error("response metadata is invalid JSON");
  json::Object* members = parsed->if_object();
  if (!members) return envelope_error("response metadata must be an object");
  std::lock_guard lock(state.call_mu);
  if (!state.active_call) return envelope_error("no JavaScript execution is active");
  // Each member is passed to set on the call's metadata in turn.
  for (json::Member& m : *members) state.active_call->response_meta.set(m.key, std::move(m.value));
  return envelope_ok();
}

std::string host_emit_image(KernelState& state, std::string_view url) {
  // The URL is resolved, including any file read, before call_mu is taken.
  auto image = image_from_url(url);
  if (!image) return envelope_error(image.error().message());
  std::lock_guard lock(state.call_mu);
  if (!state.active_call) return envelope_error("no JavaScript execution is active");
  state.active_call->images.push_back(std::move(*image));
  return envelope_ok();
}

Result<ImageContent> image_from_url(std::string_view url) {
  if (url.starts_with("data:")) return image_from_data_url(url.substr(5));
  if (url.starts_with("file://")) return image_from_file_url(url.substr(7));
  return fail("emitImage expects a base64 data URL or file URL");
}

std::uint64_t resident_bytes() {
  // The second field of statm is the resident size in pages, so it is multiplied by the page size;
  // 0 is returned on any failure.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t allocated_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  // uordblks counts bytes in use in the malloc arenas and hblkhd counts bytes in mmap'd blocks, so
  // the sum counts allocations whether or not their pages have been touched.
  return static_cast<std::uint64_t>(m.uordblks) + static_cast<std::uint64_t>(m.hblkhd);
}

}  // namespace orvo::js_repl
