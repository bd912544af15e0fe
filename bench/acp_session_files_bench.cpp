// The ACP agents' own session files:
//   - a Grok Build fork's cut and rewrite of a history of 100,000 records per file
//     (both files read, cut at half the turns and replaced through flushed temporary
//     files), as a ratio to copying the two files in the same run;
//   - one Kimi Code failure lookup pass on a 200 MB wire log grown by 1 MiB since the
//     prompt, against reading its last 128 KiB.
// Figures are medians of the runs.
//
//   orvo_acp_session_files_bench [runs]      (default: 7)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  auto chats = driver::acp::read_grok_history(dir / "chat_history.jsonl");
  auto updates = driver::acp::read_grok_history(dir / "updates.jsonl");
  if (!chats || !updates) die("could not read the history");
  const std::uint64_t keep = kRecords / 4;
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
  bench_grok(root, runs);
  bench_kimi(root, runs);
  fs::remove_all(root);
  return 0;
}
