// Whole-process figures of orvo-daemon: start-up to the ready line (against `true`
// started the same way) and idle memory of the shipped daemon with 0, 1,000 and 10,000
// stored tasks; event latency and throughput to real WebSocket clients over loopback
// (against a plain WebSocket sender as the ceiling), and the cost of a subscription that
// replays 16 full streams.
//
// Start-up and memory run the shipped orvo-daemon on a task store written beforehand.
// The event figures run the daemon's real entry around the backend double, whose fake
// driver sends the events ("stream N RATE" stamps each with the steady-clock send time).
// Throughput is counted by readers that only walk frame headers, for the daemon and for
// its ceiling alike, so neither is bound by the reader's own decoding.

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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bench_daemon.h"
#include "core/server/event_hub.h"
#include "core/store/persistence.h"
#include "daemon_client.h"
#include "net/http.h"
#include "net/socket.h"
#include "net/websocket.h"
#include "stats.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;

namespace {

const std::string kBinaryDir = ORVO_BENCH_BINARY_DIR;
// ORVO_BENCH_DAEMON and ORVO_BENCH_SHIPPED_DAEMON name other builds of the two programs, so
// that another commit's daemon can be measured by this same benchmark, beside this one's.
std::string binary_from_env(const char* name, std::string otherwise) {
  const char* given = std::getenv(name);
  return given && *given ? std::string(given) : otherwise;
}
const std::string kDaemon = binary_from_env("ORVO_BENCH_DAEMON", kBinaryDir + "/tests/orvo-daemon-fake-backend");
const std::string kShippedDaemon = binary_from_env("ORVO_BENCH_SHIPPED_DAEMON", kBinaryDir + "/src/orvo-daemon");
constexpr std::string_view kToken = "bench";

using orvo::bench::median;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void read_to_end(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// The daemon double in a fresh home, or `binary` in the given one (kept afterwards).
struct Daemon : bench::BenchDaemon {
  explicit Daemon(const std::string& binary = kDaemon, std::filesystem::path given_home = {})
      : BenchDaemon(binary, kToken, std::move(given_home)) {}
};

// A home whose task store holds `tasks` tasks of four messages each, as the app would
// have left them; written once per count and kept for the runs.
std::filesystem::path home_with_tasks(int tasks) {
  static const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                            ("orvo-bench-homes-" + Uuid::new_v4().simple());
  const std::filesystem::path home = root / std::to_string(tasks);
  const std::filesystem::path db = home / "Library/Application Support/Orvo/app.db";
  if (std::filesystem::exists(db)) return home;
  std::filesystem::create_directories(db.parent_path());
  persistence::StateStore store(db);
  persistence::PersistedState state;
  const Uuid project = Uuid::new_v4();
  state.projects.push_back(Project{project, "web", "/tmp/orvo-bench-project", 1});
  for (int i = 0; i < tasks; ++i) {
    AgentSession s;
    s.id = Uuid::new_v4();
    s.project_id = project;
    s.title = "Task " + std::to_string(i);
    s.created_at = s.updated_at = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
    for (int m = 0; m < 4; ++m) {
      Message msg;
      msg.id = Uuid::new_v4();
      msg.role = m % 2 == 0 ? MessageRole::user : MessageRole::assistant;
      msg.content = "message " + std::to_string(m) + " of task " + std::to_string(i) + ": " + std::string(80, 'x');
      s.messages.push_back(std::move(msg));
    }
    state.push_session(std::move(s));
  }
  if (auto r = store.save(state); !r) {
    std::fprintf(stderr, "could not write the task store: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return home;
}

void remove_homes() {
  std::error_code ec;
  std::filesystem::remove_all(home_with_tasks(0).parent_path(), ec);
}

// The shipped daemon from spawn to its ready line (written before the task store is
// read) and to the answer of its first loadTaskState (the tasks read and listed).
void startup() {
  constexpr int runs = 21;
  std::vector<double> true_ms;
  for (int i = 0; i < runs; ++i) {
    process::Command c("/bin/true");
    c.out = process::Stdio::pipe;
    auto t0 = steady_clock::now();
    auto child = process::spawn(c);
    read_to_end(child->stdout_pipe().get());
    true_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    (void)child->wait();
  }
  std::printf("start-up of true: median %.2f ms over %d runs\n", median(true_ms), runs);
  for (int tasks : {0, 1000, 10000}) {
    const std::filesystem::path home = home_with_tasks(tasks);
    std::vector<double> ready_ms, listed_ms;
    for (int i = 0; i < runs; ++i) {
      auto t0 = steady_clock::now();
      Daemon d(kShippedDaemon, home);
      ready_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      auto client = testing::DaemonClient::open(d.port, kToken);
      if (!client ||
          !client->send(testing::request_json(Uuid::new_v4(), Uuid(), Uuid::new_v4(), R"({"type":"loadTaskState"})")) ||
          !client->next_of("response")) {
        std::fprintf(stderr, "the daemon did not list its tasks\n");
        continue;
      }
      listed_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    std::printf(
        "shipped daemon, %5d stored tasks: ready line median %.2f ms (%.2f ms past true), "
        "first loadTaskState answered at %.2f ms\n",
        tasks, median(ready_ms), median(ready_ms) - median(true_ms), median(listed_ms));
  }
}

// Resident memory of the shipped daemon with one connected client, once the tasks are
// read (the hello is answered after that), and again after the app's first load.
void idle_memory() {
  for (int tasks : {0, 1000, 10000}) {
    Daemon d(kShippedDaemon, home_with_tasks(tasks));
    auto client = testing::DaemonClient::open(d.port, kToken);
    if (!client) {
      std::fprintf(stderr, "no hello from the daemon\n");
      continue;
    }
    std::this_thread::sleep_for(200ms);  // let start-up settle before reading the figure
    const long idle = d.rss_kib();
    client->send(testing::request_json(Uuid::new_v4(), Uuid(), Uuid::new_v4(), R"({"type":"loadTaskState"})"));
    client->next_of("response");
    std::printf("shipped daemon, %5d stored tasks: idle resident memory %ld KiB, after one loadTaskState %ld KiB\n",
                tasks, idle, d.rss_kib());
  }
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

// A client connection whose reader only walks frame headers: it counts the messages as
// they arrive, without decoding, copying or checking a payload. The daemon's measured
// clients and the ceiling's readers are both of this kind, so the reader never bounds
// either figure and the daemon cannot beat its ceiling by the reader's cost.
class FrameCounter {
 public:
  static FrameCounter connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (!net::write_all(fd, net::websocket::client_handshake_request(host, "/v1", net::websocket::new_client_key()))) {
      std::abort();
    }
    auto head = net::http::read_head(fd, net::http::max_head, 5000ms);
    if (!head) std::abort();
    auto response = net::http::parse_response_head(head->first);
    if (!response || response->status != 101) std::abort();
    return FrameCounter(fd, std::move(head->second));
  }
  FrameCounter(FrameCounter&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), begin_(o.begin_), end_(o.end_) {}
  FrameCounter& operator=(FrameCounter&&) = delete;
  ~FrameCounter() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A text message, masked as a client sends it.
  bool send_text(std::string_view text) {
    net::websocket::Session session(fd_, net::websocket::Role::client);
    return session.send_text(text).has_value();
  }

  // Reads until `count` more messages are complete; false when the stream ends first.
  bool skip(int count) {
    while (count > 0) {
      while (count > 0) {
        const std::size_t frame = complete_frame();
        if (frame == 0) break;
        const auto first = static_cast<std::uint8_t>(buffer_[begin_]);
        // A final frame of a data message (not a control frame) ends a message.
        if ((first & 0x80) != 0 && (first & 0x0F) < 0x8) --count;
        begin_ += frame;
      }
      if (count == 0) break;
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  FrameCounter(int fd, const std::string& pending) : fd_(fd), buffer_(1 << 20) {
    if (pending.size() > buffer_.size()) buffer_.resize(pending.size());
    std::memcpy(buffer_.data(), pending.data(), pending.size());
    end_ = pending.size();
  }

  // The size of the frame at the front when all of it has arrived, else 0.
  std::size_t complete_frame() const {
    const std::size_t have = end_ - begin_;
    if (have < 2) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.data() + begin_);
    std::uint64_t size = p[1] & 0x7F;
    std::size_t head = 2;
    if (size == 126) {
      if (have < 4) return 0;
      size = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (size == 127) {
      if (have < 10) return 0;
      size = 0;
      for (int i = 2; i < 10; ++i) size = (size << 8) | p[i];
      head = 10;
    }
    if ((p[1] & 0x80) != 0) head += 4;
    return have >= head + size ? head + static_cast<std::size_t>(size) : 0;
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Receives `count` messages on each client; the time from `start` until the last client
// has them all. `first`, when given, runs on client 0's own reading thread once the clock
// runs, before that client reads (each client's socket is used by one thread only).
double receive_all(std::vector<FrameCounter>& clients, int count, const std::function<void()>& start,
                   const std::function<void(FrameCounter&)>& first = {}) {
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
      const bool all = clients[i].skip(count);
      ends[i] = steady_clock::now();
      // A stream cut short would make the figure meaningless, not merely worse.
      if (!all) std::fprintf(stderr, "client %zu did not receive all %d messages\n", i, count);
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
  std::vector<FrameCounter> readers;
  for (int i = 0; i < clients; ++i) {
    FrameCounter c = FrameCounter::connect(d.port);
    if (!c.send_text(testing::hello_json(kToken)) || !c.skip(1)) {  // the daemon's hello
      throw std::runtime_error("could not greet the daemon");
    }
    readers.push_back(std::move(c));
  }
  // The first measured client asks for the events itself.
  double seconds = receive_all(
      readers, events, [] {},
      [&](FrameCounter& c) { (void)c.send_text(unanswered_prompt(task, runtime, "emit " + std::to_string(events))); });
  return events / seconds;
}

// The frames the daemon sends for the events of "emit N": same text, same sizes (the
// ids have the same length as real ones), and the same unmasked server frame header.
constexpr std::string_view kEventHead = R"({"type":"event","sessionId":"00000000-0000-0000-0000-000000000001",)"
                                        R"("runtimeId":"00000000-0000-0000-0000-000000000002","epoch":)"
                                        R"("00000000-0000-0000-0000-000000000003","sequence":)";
constexpr std::string_view kEventMiddle = R"(,"event":{"kind":"textDelta","payload":")";
constexpr std::string_view kEventTail = R"("}})";

// Appends the frame of event `n` (sequence n + 1, payload "n") to `out`.
void append_event_frame(std::string& out, int n) {
  char sequence[16], payload[16];
  char* sequence_end = std::to_chars(sequence, sequence + sizeof sequence, n + 1).ptr;
  char* payload_end = std::to_chars(payload, payload + sizeof payload, n).ptr;
  const std::size_t size = kEventHead.size() + static_cast<std::size_t>(sequence_end - sequence) + kEventMiddle.size() +
                           static_cast<std::size_t>(payload_end - payload) + kEventTail.size();
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(net::websocket::Opcode::text)));
  if (size <= 125) {
    out.push_back(static_cast<char>(size));
  } else {  // an event frame is far below 64 KiB
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  }
  out.append(kEventHead)
      .append(sequence, sequence_end)
      .append(kEventMiddle)
      .append(payload, payload_end)
      .append(kEventTail);
}

// The ceiling: one thread per client writing frames with no encoding or routing at all.
// One write's worth of frames is laid out before the clock runs (the frames of the last
// events, so none is shorter than the daemon's) and written again and again to every
// client: the bytes stay in the cache and nothing is built per event. A write holds as
// many frames as the daemon's largest gathered write.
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

  std::string batch, last;
  for (int n = std::max(0, events - kFramesPerWrite); n < events; ++n) append_event_frame(batch, n);
  for (int n = events - events % kFramesPerWrite; n < events; ++n) append_event_frame(last, n);
  std::vector<std::string_view> batches(static_cast<std::size_t>(events / kFramesPerWrite), batch);
  if (!last.empty()) batches.push_back(last);
  std::vector<std::thread> senders;
  std::atomic<bool> go = false;
  std::vector<FrameCounter> readers;
  for (int i = 0; i < clients; ++i) {
    std::thread accept_and_answer([&] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      auto head = net::http::read_head(fd, net::http::max_head, 5000ms);
      auto request = net::websocket::parse_handshake_request(head->first);
      (void)net::write_all(fd, net::websocket::switching_protocols_response(request->key));
      senders.emplace_back([fd, &batches, &go] {
        while (!go) std::this_thread::yield();
        for (std::string_view bytes : batches) {
          if (!net::write_all(fd, bytes)) break;
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      });
    });
    FrameCounter c = FrameCounter::connect(port);
    accept_and_answer.join();
    readers.push_back(std::move(c));
  }
  double seconds = receive_all(readers, events, [&] { go = true; });
  for (auto& t : senders) t.join();
  ::close(listener);
  return events / seconds;
}

// ORVO_BENCH_EVENTS sets the number of events per client (by default 1,000,000 for one
// client: a run of 100,000 lasts some 5 ms, in which the plain sender's own rate swings
// between 12 and 30 million events a second, more than any change in the daemon; 100,000
// for 16, already a long run, where more would outgrow what the daemon keeps for a slow
// reader) and ORVO_BENCH_CLIENTS
// runs only that client count, for longer runs under a profiler.
int env_number(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : otherwise;
}

// A run lasts a fraction of a second, so one run says more about the machine's other
// load than about the daemon: each figure is the median of several runs, each pairing the
// daemon with the plain sender back to back.
void throughput() {
  const int given_events = env_number("ORVO_BENCH_EVENTS", 0);
  const int only_clients = env_number("ORVO_BENCH_CLIENTS", 0);
  constexpr int runs = 7;
  for (int clients : {1, 16}) {
    if (only_clients != 0 && only_clients != clients) continue;
    const int events = given_events != 0 ? given_events : clients == 1 ? 1'000'000 : 100'000;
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
      hub->publish(streams.back().first, streams.back().second, RuntimeEvent{"textDelta", json::Value("some text")},
                   true);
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
  remove_homes();
  return 0;
}
