// The ACP agents' own session files:
//   - a Grok Build fork's cut and rewrite of a history of 100,000 records per file
//     (both files streamed, cut at half the turns, into flushed temporary files that
//     replace them), as a ratio to copying the two files in the same run;
//   - the peak resident memory of a process cutting a 150 MiB chat history of small
//     records, streamed and with the whole-value pieces (both histories read into values,
//     cut, written), and both cutting a 400 MiB one under a 2 GiB address-space limit;
//   - one Kimi Code failure lookup pass on a 200 MB wire log grown by 1 MiB since the
//     prompt, against reading its last 128 KiB.
// Figures are medians of the runs.
//
//   orvo_acp_session_files_bench [runs]      (default: 7)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/driver/acp/grok_session.h"
#include "core/driver/acp/kimi_session.h"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "acp session files bench: %s\n", what.c_str());
  std::exit(1);
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kRecords = 100000;

void write_grok_session(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream chats(dir / "chat_history.jsonl"), updates(dir / "updates.jsonl");
  const std::string text(160, 'x');
  for (int i = 0; i < kRecords; ++i) {
    if (i % 2 == 0) {
      chats << R"({"type":"user","prompt_index":)" << i / 2 << R"(,"content":")" << text << "\"}\n";
      updates << R"({"params":{"update":{"sessionUpdate":"user_message_chunk","content":{"text":")" << text
              << "\"}}}}\n";
    } else {
      chats << R"({"type":"assistant","content":")" << text << "\"}\n";
      updates << R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":")" << text
              << "\"}}}}\n";
    }
  }
  std::ofstream(dir / "summary.json") << R"({"generated_title":"bench","num_messages":0})";
}

void cut_and_rewrite(const fs::path& dir) {
  if (auto cut = driver::acp::cut_grok_histories(dir, kRecords / 4); !cut) die(cut.error().message());
}

// The cut as the fork first made it: both histories whole as values, cut, then written.
void whole_value_cut(const fs::path& dir, std::uint64_t keep) {
  auto chats = driver::acp::read_grok_history(dir / "chat_history.jsonl");
  auto updates = driver::acp::read_grok_history(dir / "updates.jsonl");
  if (!chats || !updates) die("could not read the history");
  if (!driver::acp::cut_grok_history(*chats, keep, driver::acp::is_grok_user_chat_record) ||
      !driver::acp::cut_grok_history(*updates, keep, driver::acp::is_grok_user_update_record)) {
    die("could not cut the history");
  }
  if (!driver::acp::write_grok_history(dir / "chat_history.jsonl", *chats) ||
      !driver::acp::write_grok_history(dir / "updates.jsonl", *updates)) {
    die("could not write the history");
  }
}

void copy_files(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const char* name : {"chat_history.jsonl", "updates.jsonl"}) {
    fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
  }
}

void bench_grok(const fs::path& root, int runs) {
  const fs::path source = root / "grok-source";
  write_grok_session(source);
  std::vector<double> cut, copy;
  for (int i = 0; i < runs; ++i) {
    const fs::path work = root / ("grok-" + std::to_string(i));
    copy.push_back(time_ms([&] { copy_files(source, work); }));
    cut.push_back(time_ms([&] { cut_and_rewrite(work); }));
    fs::remove_all(work);
  }
  const double c = median_ms(cut), k = median_ms(copy);
  std::printf("grok fork cut and rewrite, %d records per file: %.1f ms; copying the two files: %.1f ms; ratio %.1f\n",
              kRecords, c, k, c / k);
}

// A session whose chat history is `bytes` of small records, a user prompt in every
// hundred, with a short updates file; written as it is made.
void write_large_grok_session(const fs::path& dir, std::uint64_t bytes) {
  fs::create_directories(dir);
  std::ofstream chats(dir / "chat_history.jsonl", std::ios::binary);
  std::uint64_t written = 0, prompts = 0;
  std::string line;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    line = i % 100 == 0 ? R"({"type":"user","prompt_index":)" + std::to_string(prompts++) + "}\n"
                        : R"({"type":"assistant","n":)" + std::to_string(i) + "}\n";
    chats << line;
    written += line.size();
  }
  std::ofstream(dir / "updates.jsonl") << R"({"params":{"update":{"sessionUpdate":"user_message_chunk"}}})"
                                       << "\n";
}

std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Runs one cut of a copy of the session in a child (under an address-space limit when
// one is given) and says how it went: its peak resident memory, or how it died.
std::string measured_cut(const fs::path& source, const fs::path& work, bool streamed, rlim_t address_space) {
  fs::remove_all(work);
  fs::create_directories(work);
  for (const char* name : {"chat_history.jsonl", "updates.jsonl"}) fs::copy_file(source / name, work / name);
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    // What the C++ runtime says as it aborts is not a figure.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    if (address_space != 0) {
      const rlimit limit{address_space, address_space};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    // The peak starts at what the child holds now, whatever the parent had held.
    std::ofstream("/proc/self/clear_refs") << "5";
    if (streamed) {
      if (auto cut = driver::acp::cut_grok_histories(work, 1); !cut) die(cut.error().message());
    } else {
      whole_value_cut(work, 1);
    }
    const std::uint64_t peak = status_kib("VmHWM");
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint64_t peak = 0;
  const bool reported = ::read(fds[0], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(work);
  if (reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::to_string(peak / 1024) + " MiB";
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return std::string("killed by SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

void bench_grok_memory(const fs::path& root) {
  struct Size {
    std::uint64_t mib;
    rlim_t address_space;
  };
  for (const Size size : {Size{150, 0}, Size{400, rlim_t{2} << 30}}) {
    const fs::path source = root / "grok-large";
    write_large_grok_session(source, size.mib << 20);
    const std::string limit = size.address_space ? ", under a 2 GiB address-space limit" : "";
    std::printf("grok fork cut of a %llu MiB chat history of small records%s: streamed %s; whole values %s\n",
                static_cast<unsigned long long>(size.mib), limit.c_str(),
                measured_cut(source, root / "grok-measured", true, size.address_space).c_str(),
                measured_cut(source, root / "grok-measured", false, size.address_space).c_str());
    fs::remove_all(source);
  }
}

void bench_kimi(const fs::path& root, int runs) {
  const fs::path log = root / "kimi" / "sessions" / "g" / "s" / "agents" / "main" / "wire.jsonl";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    const std::string line = R"({"type":"step","text":")" + std::string(200, 'y') + "\"}\n";
    for (std::uint64_t written = 0; written < (200u << 20); written += line.size()) out << line;
  }
  const std::uint64_t offset = fs::file_size(log);
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    const std::string line = R"({"type":"step","text":")" + std::string(200, 'z') + "\"}\n";
    for (std::uint64_t written = 0; written + line.size() < (1u << 20); written += line.size()) out << line;
    out << R"({"type":"turn.ended","reason":"failed","error":{"message":"quota"}})"
        << "\n";
  }
  std::vector<double> pass, raw;
  for (int i = 0; i < runs; ++i) {
    pass.push_back(time_ms([&] {
      if (driver::acp::kimi_failure_since(log, offset) != std::optional<std::string>("quota")) die("no failure found");
    }));
    raw.push_back(time_ms([&] {
      int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      std::string buffer(driver::acp::kKimiReadWindow, '\0');
      const off_t size = ::lseek(fd, 0, SEEK_END);
      if (::pread(fd, buffer.data(), buffer.size(), size - static_cast<off_t>(buffer.size())) <= 0) die("read");
      ::close(fd);
    }));
  }
  const double p = median_ms(pass), r = median_ms(raw);
  std::printf("kimi lookup pass, 200 MB log grown by 1 MiB: %.3f ms; reading 128 KiB: %.3f ms; ratio %.1f\n", p, r,
              p / r);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path root = fs::temp_directory_path() / ("orvo-acp-files-bench-" + Uuid::new_v4().to_string());
  fs::create_directories(root);
  bench_grok_memory(root);  // first: nothing freed by the other runs hides a peak
  bench_grok(root, runs);
  bench_kimi(root, runs);
  fs::remove_all(root);
  return 0;
}
