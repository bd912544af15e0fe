/*
 * Reads and writes the simulated desktop's files in the folder named by the environment.
 * read_whole and parse_state turn a missing file, bad JSON or a non-object into an empty object.
 * update_desktop makes writers take turns with flock on a separate lock file, then writes a
 * temporary file and renames it over the state. record_event appends timestamped lines to the
 * events log.
 */
#include "computer_use_helper/platform/desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process.h"

namespace orvo::computer_use_helper::platform {
namespace {

constexpr std::string_view kStateFile = "desktop.json";
constexpr std::string_view kLockFile = "desktop.lock";
constexpr std::string_view kEventsFile = "events.jsonl";

// Gives none only when the file cannot be opened.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::Value parse_state(const std::optional<std::string>& text) {
  if (!text) return json::Value::object();
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return std::move(*parsed);
}

}  // namespace

std::optional<std::filesystem::path> desktop_folder() {
  const char* value = std::getenv("ORVO_COMPUTER_USE_DESKTOP");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

json::Value read_desktop() {
  auto folder = desktop_folder();
  if (!folder) return json::Value::object();
  return parse_state(read_whole(*folder / kStateFile));
}

Result<void> update_desktop(const std::filesystem::path& desktop, const std::function<void(json::Value&)>& change) {
  // The lock lives in its own file because the state file is replaced by rename. A lock on the old
  // state's inode would not exclude a writer that opens the new one.
  process::UniqueFd lock(::open((desktop / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(os_error(errno).context("could not open the desktop lock"));
  // Retries when a signal interrupts the wait. The lock is held until the lock descriptor is
  // closed.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno).context("could not lock the desktop"));
  }
  json::Value state = parse_state(read_whole(desktop / kStateFile));
  change(state);
  std::string text = json::to_string(state);
  // The pid in the temporary name keeps two processes from writing the same temporary file.
  const auto temp = desktop / (std::string(kStateFile) + ".tmp." + std::to_string(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is checked after close so that a failed final flush also counts as a failed
    // write.
    if (!out) {
      ::unlink(temp.c_str());
      return fail("could not write the desktop state " + temp.string());
    }
  }
  // rename within one folder replaces the old state in a single step, so readers see either the
  // old whole file or the new one.
  if (::rename(temp.c_str(), (desktop / kStateFile).c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err).context("could not replace the desktop state"));
  }
  return {};
}

std::uint64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // tv_sec 2 and tv_nsec 345678901 give 2000 + 345 = 2345 ms.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void record_event(std::string_view type, json::Object fields) {
  auto folder = desktop_folder();
  if (!folder) return;
  const std::uint64_t ms = monotonic_ms();
  json::Value event = json::Value::object();
  event.push("type", json::Value(type));
  event.push("t", json::Value(ms));
  for (auto& member : fields) event.push(std::move(member.key), std::move(member.value));
  std::string line = json::to_string(event);
  line.push_back('\n');
  process::UniqueFd out(::open((*folder / kEventsFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!out) return;
  // One write: with O_APPEND the line lands whole after whatever another process wrote.
  (void)!::write(out.get(), line.data(), line.size());
}

}  // namespace orvo::computer_use_helper::platform
