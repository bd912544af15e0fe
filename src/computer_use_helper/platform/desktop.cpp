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

Result<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

Result<void> update_desktop(const std::function<void(json::Value&)>& change) {
  auto folder = desktop_folder();
  if (!folder) return fail("no simulated desktop folder is set (ORVO_COMPUTER_USE_DESKTOP)");
  process::UniqueFd lock(::open((*folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(os_error(errno).context("could not open the desktop lock"));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno).context("could not lock the desktop"));
  }
  json::Value state = parse_state(read_whole(*folder / kStateFile));
  change(state);
  std::string text = json::to_string(state);
  const auto temp = *folder / (std::string(kStateFile) + ".tmp." + std::to_string(::getpid()));
  {
    process::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(os_error(errno).context("could not write the desktop state"));
    if (auto r = write_all_fd(out.get(), text); !r) {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(r.error()).context("could not write the desktop state"));
    }
  }
  if (::rename(temp.c_str(), (*folder / kStateFile).c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err).context("could not replace the desktop state"));
  }
  return {};
}

void record_event(std::string_view type, json::Object fields) {
  auto folder = desktop_folder();
  if (!folder) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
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
