#include "core/driver/help_probe.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/process.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"

namespace orvo::driver {

namespace {

constexpr std::size_t kHelpCap = std::size_t{1} << 20;

// The program and the arguments it was asked with.
struct ProgramKey {
  ProgramIdentity file;
  std::vector<std::string> args;
  auto tie() const { return std::tie(file, args); }
  bool operator<(const ProgramKey& o) const { return tie() < o.tie(); }
};

std::optional<ProgramKey> key_of(const std::filesystem::path& program, const HelpProbe& probe) {
  auto file = program_identity(program);
  if (!file) return std::nullopt;
  return ProgramKey{std::move(*file), probe.args};
}

struct HelpCache {
  std::mutex mu;
  std::map<ProgramKey, std::string> texts;
};

HelpCache& cache() {
  static HelpCache c;
  return c;
}

// Both outputs of a probe that exited by itself, whatever its exit code; none when the
// program is not found (its start says so) or the probe ran past its limit (its whole
// group is killed then); the error where it could not run otherwise (a shortage of
// descriptors or processes, say) or ended by a signal (a runtime that aborts when it
// cannot make its threads, a kill for want of memory): what it printed then may be cut
// short, so it is no help text to keep.
Result<std::optional<std::string>> ask_help(const std::filesystem::path& program, const HelpProbe& probe) {
  process::Command command = command_env::command(program);
  command.args = probe.args;
  command.own_process_group = true;
  command.in = process::Stdio::null;
  command.out = command.err = process::Stdio::pipe;
  auto child = command_env::spawn(command);
  if (!child) {
    if (child.error().kind() == ErrorKind::not_found) return std::nullopt;
    return std::unexpected(std::move(child.error()).context("could not start process"));
  }
  process::CommunicateOptions options;
  options.limit = probe.limit;
  options.stdout_cap = kHelpCap;
  options.stderr_cap = kHelpCap;
  auto out = process::communicate(*child, options);
  if (!out) {
    if (out.error().stage == process::CommunicateError::Stage::timed_out) return std::nullopt;
    return std::unexpected(out.error().to_error("could not read its help"));
  }
  if (out->status.signal()) return fail("it ended by " + out->status.to_string() + " when asked for its help");
  return utf8::lossy(out->stdout_bytes) + "\n" + utf8::lossy(out->stderr_bytes);
}

bool option_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<ProgramIdentity> program_identity(const std::filesystem::path& program) {
  auto found = command_env::find_executable(program);
  if (!found) return std::nullopt;
  struct stat st = {};
  if (::stat(found->c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return ProgramIdentity{program.string(), st.st_dev, st.st_ino, st.st_size, mtime_ns};
}

bool help_names_option(std::string_view help, std::string_view option) {
  if (option.empty()) return false;
  for (std::size_t at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
    const std::size_t end = at + option.size();
    const bool starts = at == 0 || !option_char(help[at - 1]);
    const bool ends = end == help.size() || !option_char(help[end]);
    if (starts && ends) return true;
  }
  return false;
}

Result<bool> probe_option(const std::filesystem::path& program, std::string_view option, const HelpProbe& probe) {
  auto key = key_of(program, probe);
  if (key) {
    std::lock_guard lock(cache().mu);
    if (auto it = cache().texts.find(*key); it != cache().texts.end()) return help_names_option(it->second, option);
  }
  // Asked outside the lock: one slow program does not hold up the starts of others.
  auto help = ask_help(program, probe);
  if (!help) return std::unexpected(std::move(help.error()));
  if (!*help) return false;
  const bool offered = help_names_option(**help, option);
  if (key) {
    std::lock_guard lock(cache().mu);
    cache().texts.insert_or_assign(std::move(*key), std::move(**help));
  }
  return offered;
}

}  // namespace orvo::driver
