#pragma once
// A daemon program started for a benchmark: in a fresh home that is removed afterwards,
// or in a given home that is kept, with the benchmark's token; its port is read from
// the ready line it prints.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/process.h"
#include "base/uuid.h"

namespace orvo::bench {

struct BenchDaemon {
  std::filesystem::path home;
  bool own_home = true;
  process::Child child;
  std::uint16_t port = 0;

  BenchDaemon(const std::string& binary, std::string_view token, std::filesystem::path given_home = {}) {
    own_home = given_home.empty();
    home = own_home ? std::filesystem::temp_directory_path() / ("orvo-bench-" + Uuid::new_v4().simple())
                    : std::move(given_home);
    std::filesystem::create_directories(home);
    process::Command c(binary);
    c.set_env("HOME", home.string()).set_env("ORVO_DAEMON_TOKEN", std::string(token));
    c.out = process::Stdio::pipe;
    auto spawned = process::spawn(c);
    if (!spawned) {
      std::fprintf(stderr, "could not start %s: %s\n", binary.c_str(), spawned.error().chain_text().c_str());
      std::exit(1);
    }
    child = std::move(*spawned);
    // {"address":"127.0.0.1:PORT",...}
    std::string line;
    char ch;
    while (::read(child.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const std::size_t address = line.find("\"address\":\"");
    const std::size_t address_end = address == std::string::npos ? address : line.find('"', address + 11);
    const std::size_t colon = address_end == std::string::npos ? address_end : line.rfind(':', address_end);
    if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  ~BenchDaemon() {
    child.kill();
    (void)child.wait();
    if (own_home) {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    }
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  // The processor time the daemon has used so far, user and system, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

}  // namespace orvo::bench
