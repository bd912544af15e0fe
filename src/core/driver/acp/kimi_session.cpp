// Kimi Code's wire log: where it is, how long it is, and the failure a turn logged.

#include "core/driver/acp/kimi_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "core/driver/text.h"
#include "platform/user.h"

namespace orvo::driver::acp {

namespace fs = std::filesystem;

// A non-empty KIMI_CODE_HOME wins; otherwise ~/.kimi-code. The result is none when there is no
// user home.
std::optional<fs::path> kimi_home() {
  if (const char* home = std::getenv("KIMI_CODE_HOME"); home && *home) return fs::path(home);
  auto user_home = platform::home_dir();
  if (!user_home) return std::nullopt;
  return *user_home / ".kimi-code";
}

std::optional<fs::path> kimi_wire_path(const fs::path& home, std::string_view session_id) {
  // The id comes from the agent and becomes a folder name: "." and ".." would name the
  // group folder or the sessions folder itself.
  if (session_id.empty() || session_id == "." || session_id == ".." || session_id.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  // Every group folder is tried, and the first one holding a regular wire.jsonl for the id is
  // returned. An error while listing gives none.
  fs::directory_iterator it(home / "sessions", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    fs::path candidate = it->path() / session_id / "agents" / "main" / "wire.jsonl";
    std::error_code stat_ec;
    if (fs::is_regular_file(candidate, stat_ec)) return candidate;
  }
  return std::nullopt;
}

// Also 0 when the size cannot be read, so the next turn's look reads the whole log, within its
// window.
std::uint64_t kimi_wire_offset(std::string_view session_id) {
  auto home = kimi_home();
  if (!home) return 0;
  auto log = kimi_wire_path(*home, session_id);
  if (!log) return 0;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*log, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::optional<std::string> kimi_failure_since(const fs::path& log, std::uint64_t offset) {
  process::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size <= offset) return std::nullopt;
  // Only bytes past the offset are read, and at most the last kKimiReadWindow. Example: a 300 KiB
  // log with offset 10 KiB starts at 172 KiB; with offset 250 KiB it starts at 250 KiB.
  const std::uint64_t start = std::max(offset, size > kKimiReadWindow ? size - kKimiReadWindow : 0);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  // Short reads continue and EINTR is retried; end of file or an error stops the loop and keeps
  // what was read.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return kimi_failure_in(std::move(bytes));
}

std::optional<std::string> kimi_failure_in(std::string bytes) {
  // Invalid UTF-8 is replaced rather than rejected, so one bad byte does not hide the record.
  const std::string text = utf8::is_valid(bytes) ? std::move(bytes) : utf8::lossy(bytes);
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a line holding the text (or spelling it with \u escapes) can be a turn's end:
    // the others are not worth parsing.
    if (line.find("turn.ended") == std::string_view::npos && line.find("\\u") == std::string_view::npos) continue;
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    const std::string* type = value->find_text("type");
    // The first turn.ended record decides: when it did not fail with an object error, later
    // records are not examined.
    if (!type || *type != "turn.ended") continue;
    const std::string* reason = value->find_text("reason");
    const json::Value* error = value->find("error");
    if (reason && *reason == "failed" && error && error->is_object()) return driver::trimmed_text(*error, "message");
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> kimi_turn_failure(std::string_view session_id, std::uint64_t offset,
                                             std::chrono::milliseconds deadline) {
  auto home = kimi_home();
  if (!home) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Polls because the record may be written after the turn is reported. The last sleep is cut to
  // the deadline: 1000 ms at 25 ms gives about 40 looks.
  for (;;) {
    if (auto log = kimi_wire_path(*home, session_id)) {
      if (auto failure = kimi_failure_since(*log, offset)) return failure;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kKimiRetryInterval, until - now));
  }
}

}  // namespace orvo::driver::acp
