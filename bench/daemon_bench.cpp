// Whole-process figures of orvo-daemon: start-up to the ready line (against `true`
// started the same way), idle memory, event latency and throughput to real WebSocket
// clients over loopback (against a plain WebSocket sender as the ceiling), and the cost
// of a subscription that replays 16 full streams.
//
// The daemon runs through its real entry around the backend double, whose fake driver
// sends the events ("stream N RATE" stamps each with the steady-clock send time).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include "base/process.h"
#include "core/server/event_hub.h"
#include "core/server/websocket.h"
#include "daemon_client.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;

namespace {

const std::string kBinaryDir = ORVO_BENCH_BINARY_DIR;
const std::string kDaemon = kBinaryDir + "/tests/orvo-daemon-fake-backend";
constexpr std::string_view kToken = "bench";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads until a line feed or the end of the stream.
bool read_line(int fd) {
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
  }
}
void read_to_end(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

struct Daemon {
  std::filesystem::path home;
  process::Child child;
  std::uint16_t port = 0;

  Daemon() {
    home = std::filesystem::temp_directory_path() / ("orvo-bench-" + Uuid::new_v4().simple());
    std::filesystem::create_directories(home);
    process::Command c(kDaemon);
    c.set_env("HOME", home.string()).set_env("ORVO_DAEMON_TOKEN", std::string(kToken));
    c.out = process::Stdio::pipe;
    child = std::move(*process::spawn(c));
    std::string line;
    char ch;
    while (::read(child.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(:(\d+)\")"))) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ~Daemon() {
    child.kill();
    (void)child.wait();
    std::filesystem::remove_all(home);
  }
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }
};

void startup() {
  constexpr int runs = 41;
  std::vector<double> daemon_ms, true_ms;
  for (int i = 0; i < runs; ++i) {
    {
      process::Command c("/bin/true");
      c.out = process::Stdio::pipe;
      auto t0 = steady_clock::now();
      auto child = process::spawn(c);
      read_to_end(child->stdout_pipe().get());
      true_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      (void)child->wait();
    }
    auto home = std::filesystem::temp_directory_path() / ("orvo-bench-" + Uuid::new_v4().simple());
    std::filesystem::create_directories(home);
    process::Command c(kDaemon);
    c.set_env("HOME", home.string()).set_env("ORVO_DAEMON_TOKEN", "x");
    c.out = process::Stdio::pipe;
    auto t0 = steady_clock::now();
    auto child = process::spawn(c);
    if (read_line(child->stdout_pipe().get())) {
      daemon_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    child->kill();
    (void)child->wait();
    std::filesystem::remove_all(home);
  }
  std::printf("start-up to ready line: median %.2f ms (true: %.2f ms, difference %.2f ms) over %d runs\n",
              median(daemon_ms), median(true_ms), median(daemon_ms) - median(true_ms), runs);
}

void idle_memory() {
  Daemon d;
  auto client = testing::DaemonClient::open(d.port, kToken);
  std::this_thread::sleep_for(200ms);  // let start-up settle before reading the figure
  std::printf("idle resident memory: %ld KiB (one connected client, no tasks)\n", d.rss_kib());
}

// Starts the task from a connection of its own that closes once the start is answered:
// a connection that stays open without reading would have every event queued for it.
void start_task(std::uint16_t port, const Uuid& task, const Uuid& runtime) {
  auto control = testing::DaemonClient::open(port, kToken);
  control->send(testing::request_json(Uuid::new_v4(), task, runtime, testing::kStartCommand));
  control->next_of("response");
}

// A prompt for the fake driver that is never answered (nil request id), so a measured
// client can send it and still receive nothing but events.
std::string unanswered_prompt(const Uuid& task, const Uuid& runtime, const std::string& text) {
  return testing::request_json(Uuid::nil(), task, runtime, testing::prompt_command(text));
}

std::int64_t now_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

void latency() {
  Daemon d;
  constexpr int clients = 8, events = 3000, rate = 1000;
  const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();
  start_task(d.port, task, runtime);
  std::vector<std::vector<double>> samples(clients);
  std::vector<std::thread> readers;
  std::atomic<int> ready = 0;
  for (int i = 0; i < clients; ++i) {
    readers.emplace_back([&, i] {
      auto c = testing::DaemonClient::open(d.port, kToken);
      ++ready;
      if (i == 0) {
        while (ready < clients) std::this_thread::yield();
        c->send(unanswered_prompt(task, runtime, "stream " + std::to_string(events) + " " + std::to_string(rate)));
      }
      for (int n = 0; n < events; ++n) {
        auto m = c->raw().receive();
        if (!m) return;
        auto v = json::parse(m->data);
        const auto* p = json::pointer(*v, "/event/payload");
        if (!p || !p->if_string()) continue;
        samples[i].push_back(static_cast<double>(now_ns() - std::stoll(*p->if_string())) / 1e6);
      }
    });
  }
  for (auto& t : readers) t.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::printf("event latency, %d clients at %d events/s: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu samples)\n",
              clients, rate, median(all), percentile(all, 0.99), percentile(all, 1.0), all.size());
}

// Receives `count` messages on each client; the time from `start` until the last client
// has them all. `first`, when given, runs on client 0's own reading thread once the clock
// runs, before that client reads (each client's socket is used by one thread only).
double receive_all(std::vector<websocket::Client>& clients, int count, const std::function<void()>& start,
                   const std::function<void(websocket::Client&)>& first = {}) {
  std::vector<std::thread> readers;
  std::atomic<int> finished = 0;
  std::atomic<bool> began = false;
  auto t0 = steady_clock::now();
  std::vector<steady_clock::time_point> ends(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    readers.emplace_back([&, i] {
      if (i == 0 && first) {
        while (!began) std::this_thread::yield();
        first(clients[0]);
      }
      int n = 0;
      while (n < count && clients[i].receive()) ++n;
      ends[i] = steady_clock::now();
      // A stream cut short would make the figure meaningless, not merely worse.
      if (n < count) std::fprintf(stderr, "client %zu received only %d of %d messages\n", i, n, count);
      ++finished;
    });
  }
  t0 = steady_clock::now();
  began = true;
  start();
  for (auto& t : readers) t.join();
  return duration<double>(*std::max_element(ends.begin(), ends.end()) - t0).count();
}

double daemon_throughput(int clients, int events) {
  Daemon d;
  const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();
  start_task(d.port, task, runtime);
  std::vector<websocket::Client> readers;
  for (int i = 0; i < clients; ++i) {
    auto c = websocket::Client::connect("127.0.0.1", d.port);
    if (!c || !c->send_text(testing::hello_json(kToken)) || !c->receive()) {
      throw std::runtime_error("could not greet the daemon");
    }
    readers.push_back(std::move(*c));
  }
  // The first measured client asks for the events itself.
  double seconds = receive_all(readers, events, [] {}, [&](websocket::Client& c) {
    (void)c.send_text(unanswered_prompt(task, runtime, "emit " + std::to_string(events)));
  });
  return events / seconds;
}

// The frames the daemon sends for the events of "emit N": same text, same sizes (the
// ids have the same length as real ones), and the same unmasked server frame header.
constexpr std::string_view kEventHead =
    R"({"type":"event","sessionId":"00000000-0000-0000-0000-000000000001",)"
    R"("runtimeId":"00000000-0000-0000-0000-000000000002","epoch":)"
    R"("00000000-0000-0000-0000-000000000003","sequence":)";
constexpr std::string_view kEventMiddle = R"(,"event":{"kind":"textDelta","payload":")";
constexpr std::string_view kEventTail = R"("}})";

// Appends the frame of event `n` (sequence n + 1, payload "n") to `out`.
void append_event_frame(std::string& out, int n) {
  char sequence[16], payload[16];
  char* sequence_end = std::to_chars(sequence, sequence + sizeof sequence, n + 1).ptr;
  char* payload_end = std::to_chars(payload, payload + sizeof payload, n).ptr;
  const std::size_t size = kEventHead.size() + static_cast<std::size_t>(sequence_end - sequence) +
                           kEventMiddle.size() + static_cast<std::size_t>(payload_end - payload) + kEventTail.size();
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(websocket::Opcode::text)));
  if (size <= 125) {
    out.push_back(static_cast<char>(size));
  } else {  // an event frame is far below 64 KiB
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  }
  out.append(kEventHead).append(sequence, sequence_end).append(kEventMiddle).append(payload, payload_end).append(kEventTail);
}

// The ceiling: one thread per client sending those frames as a good sender would, with
// no encoding or routing: each batch of frames is laid out in one buffer and written with
// one call. A batch is as large as the daemon's largest gathered write.
constexpr int kFramesPerWrite = 256;

double plain_throughput(int clients, int events) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  std::vector<std::thread> senders;
  std::atomic<bool> go = false;
  std::vector<websocket::Client> readers;
  for (int i = 0; i < clients; ++i) {
    std::thread accept_and_answer([&] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      auto head = websocket::read_head(fd, websocket::max_request_head, 5000ms);
      auto request = websocket::parse_handshake_request(head->first);
      (void)websocket::write_all(fd, websocket::switching_protocols_response(request->key));
      senders.emplace_back([fd, events, &go] {
        std::string batch;
        batch.reserve(kFramesPerWrite * 256);
        while (!go) std::this_thread::yield();
        for (int n = 0; n < events;) {
          batch.clear();
          for (const int end = std::min(events, n + kFramesPerWrite); n < end; ++n) append_event_frame(batch, n);
          if (!websocket::write_all(fd, batch)) break;
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      });
    });
    auto c = websocket::Client::connect("127.0.0.1", port);
    accept_and_answer.join();
    readers.push_back(std::move(*c));
  }
  double seconds = receive_all(readers, events, [&] { go = true; });
  for (auto& t : senders) t.join();
  ::close(listener);
  return events / seconds;
}

// ORVO_BENCH_EVENTS sets the number of events (100,000 by default) and ORVO_BENCH_CLIENTS
// runs only that client count, for longer runs under a profiler.
int env_number(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : otherwise;
}

// A run lasts a fraction of a second, so one run says more about the machine's other
// load than about the daemon: each figure is the median of several runs, each pairing the
// daemon with the plain sender back to back.
void throughput() {
  const int events = env_number("ORVO_BENCH_EVENTS", 100000);
  const int only_clients = env_number("ORVO_BENCH_CLIENTS", 0);
  constexpr int runs = 7;
  for (int clients : {1, 16}) {
    if (only_clients != 0 && only_clients != clients) continue;
    std::vector<double> daemon, ceiling, ratio;
    for (int run = 0; run < runs; ++run) {
      daemon.push_back(daemon_throughput(clients, events));
      ceiling.push_back(plain_throughput(clients, events));
      ratio.push_back(daemon.back() / ceiling.back());
    }
    std::printf(
        "throughput to %2d clients (median of %d): daemon %.0f events/s per client, plain sender %.0f, ratio %.2f "
        "(runs %.2f to %.2f)\n",
        clients, runs, median(daemon), median(ceiling), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
        *std::max_element(ratio.begin(), ratio.end()));
  }
}

void replay_subscribe() {
  auto hub = std::make_shared<server::RuntimeEventHub>(Uuid::new_v4());
  std::vector<std::pair<Uuid, Uuid>> streams;
  for (int s = 0; s < 16; ++s) {
    streams.emplace_back(Uuid::new_v4(), Uuid::new_v4());
    hub->claim_session(streams.back().first, streams.back().second);
    for (int i = 0; i < 4096; ++i) {
      hub->publish(streams.back().first, streams.back().second, RuntimeEvent{"textDelta", json::Value("some text")}, true);
    }
  }
  std::atomic<bool> stop = false;
  std::vector<double> waits;
  std::thread publisher([&] {
    while (!stop) {
      auto t0 = steady_clock::now();
      hub->publish(streams[0].first, streams[0].second, RuntimeEvent{"textDelta", json::Value("x")}, true);
      waits.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
  });
  std::this_thread::sleep_for(20ms);
  auto box = server::make_outbox<server::OutboundMessage>();
  auto t0 = steady_clock::now();
  hub->subscribe({}, box->first);
  double took = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::this_thread::sleep_for(20ms);
  stop = true;
  publisher.join();
  std::printf("subscribe with replay of 16 x 4096 events: %.2f ms; longest publisher wait meanwhile %.2f ms\n", took,
              percentile(waits, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "startup") startup();
  if (only.empty() || only == "memory") idle_memory();
  if (only.empty() || only == "latency") latency();
  if (only.empty() || only == "throughput") throughput();
  if (only.empty() || only == "replay") replay_subscribe();
  return 0;
}
