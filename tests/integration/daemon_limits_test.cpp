// The daemon under hostile or careless peers, over real sockets: peers that hold
// connection slots without authenticating, large answers remembered for repeats, and a
// client that stops reading while a task streams events. Memory is read from /proc.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "daemon_process.h"
#include "fakes/daemon_client.h"
#include "support/eventually.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::connect_tcp;
using testing::Daemon;
using testing::DaemonClient;
using testing::fake;
using testing::hello_json;
using testing::kStartCommand;
using testing::kToken;
using testing::prompt_command;
using testing::read_until;
using testing::real;
using testing::request_json;
using testing::string_at;
using testing::type_of;
using testing::u64_at;

// Resident memory of a process in bytes (0 when it cannot be read).
std::size_t rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Samples a process's resident memory until stopped; keeps the peak.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::size_t now = rss_of(pid);
            std::size_t seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  std::size_t peak() const { return peak_.load(); }

 private:
  std::atomic<std::size_t> peak_{0};
  std::jthread thread_;
};

// True when the peer closed the socket (end of stream or reset) within `limit`; what was
// sent before the end is skipped.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// True while the peer has neither closed the socket nor sent anything: a look, no wait.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

constexpr std::string_view kUpgrade =
    "GET /v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(DaemonLimits, PeersThatNeverAuthenticateCannotHoldTheSlots) {
  Daemon d(fake());
  const std::uint16_t port = d.port();
  // Half drip the upgrade request a byte a second; half finish it and then only ping
  // (a masked, empty ping) every second. Neither ever sends a hello.
  std::vector<int> drippers, pingers;
  for (int i = 0; i < 32; ++i) drippers.push_back(connect_tcp(port));
  for (int i = 0; i < 32; ++i) {
    int fd = connect_tcp(port);
    ASSERT_EQ(::write(fd, kUpgrade.data(), kUpgrade.size()), static_cast<ssize_t>(kUpgrade.size()));
    ASSERT_NE(
        read_until(fd, 60s, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }).find("101"),
        std::string::npos);
    pingers.push_back(fd);
  }
  const auto connected = std::chrono::steady_clock::now();
  std::jthread nuisance([&](std::stop_token stop) {
    const char ping[] = {'\x89', '\x80', '\x01', '\x02', '\x03', '\x04'};
    for (std::size_t byte = 0; !stop.stop_requested() && byte < kUpgrade.size(); ++byte) {
      for (int fd : drippers) (void)::send(fd, &kUpgrade[byte], 1, MSG_NOSIGNAL);
      for (int fd : pingers) (void)::send(fd, ping, sizeof ping, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    }
  });

  // The app gets in each time while the nuisances still hold the slots: it takes the
  // place of one of them at most, and did not wait for them all to be cut off. (Only
  // the drippers tell: the pingers are sent their pongs.)
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto app = DaemonClient::open(port, kToken);
    ASSERT_TRUE(app) << "attempt " << attempt;
    EXPECT_GE(std::ranges::count_if(drippers, still_open), 32 - (attempt + 1))
        << "attempt " << attempt << " got in only once the nuisances were cut off";
    const Uuid id = Uuid::new_v4();
    ASSERT_TRUE(app->send(request_json(id, Uuid::new_v4(), Uuid::new_v4(), prompt_command("x"))));
    auto reply = app->next_of("response");
    ASSERT_TRUE(reply);
    EXPECT_EQ(string_at(*reply, "/requestId"), id.to_string());
  }

  // Whatever they send, the upgrade and the hello have 5 seconds in all. A limit that
  // each byte or ping renewed would hold them for the whole drip (minutes): the bound is
  // several times the 5 seconds, for a loaded machine, and far below that.
  for (int fd : drippers) EXPECT_TRUE(closed_within(fd, 60s));
  for (int fd : pingers) EXPECT_TRUE(closed_within(fd, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - connected, 25s);
  nuisance.request_stop();
  nuisance.join();
  for (int fd : drippers) ::close(fd);
  for (int fd : pingers) ::close(fd);
}

TEST(DaemonLimits, DiagnosticsOfUnauthenticatedPeersAreOneLineEachAndFew) {
  Daemon d(fake());
  const std::uint16_t port = d.port();
  // A first message whose type carries a line break and a terminal escape, from 100 peers.
  const std::string hostile = R"({"type":"x\u001b[2J\nforged line","token":"t"})";
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    auto peer = DaemonClient::connect(port);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(hostile));
    EXPECT_FALSE(peer->next());
  }
  // One more after a pause, so the count of those left out is written (the pause is the
  // input here: a second without diagnostics).
  std::this_thread::sleep_for(1100ms);
  auto peer = DaemonClient::connect(port);
  ASSERT_TRUE(peer && peer->send(hostile));
  EXPECT_FALSE(peer->next());
  ASSERT_TRUE(d.stderr_shows("diagnostics of unauthenticated connections\n"));
  const std::string& err = d.stderr_so_far();
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find("\nforged line"), std::string::npos);
  std::size_t ended = 0;
  for (std::size_t at = err.find("orvo-daemon connection ended: "); at != std::string::npos;
       at = err.find("orvo-daemon connection ended: ", at + 1)) {
    ++ended;
  }
  EXPECT_GE(ended, 1u);
  // Ten a second, in each second the peers took (a loaded machine makes them slower).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(ended, 10u * static_cast<std::size_t>(seconds.count() + 2)) << "at most ten a second are written";
}

TEST(DaemonLimits, DiagnosticsOfUnauthenticatedPeersQuoteOnlyAShortStartOfTheirText) {
  Daemon d(fake());
  auto peer = DaemonClient::connect(d.port());
  ASSERT_TRUE(peer);
  const std::string type(60000, 'A');
  ASSERT_TRUE(peer->send(R"({"type":")" + type + R"(","token":"t"})"));
  EXPECT_FALSE(peer->next());
  ASSERT_TRUE(d.stderr_shows("more bytes)"));
  ASSERT_TRUE(d.stderr_shows("\n"));
  const std::string& err = d.stderr_so_far();
  const std::size_t at = err.find("orvo-daemon connection ended: ");
  ASSERT_NE(at, std::string::npos) << err.substr(0, 2000);
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_LT(line.size(), 1024u) << line.substr(0, 2000);
  EXPECT_NE(line.find("AAAA"), std::string::npos) << "the start of what it sent is still quoted: " << line;
}

TEST(DaemonLimits, LargeAnswersAreNotAllRememberedAndSmallOnesStillAre) {
  Daemon d(real());
  const std::uint16_t port = d.port();
  // Answers of 8 MiB are slow on a loaded machine: the wait for each only guards a hang.
  const net::websocket::Client::Options patient{.timeout = testing::kStateLimit};
  auto app = DaemonClient::open(port, kToken, "[]", patient);
  ASSERT_TRUE(app);
  const Uuid runtime = Uuid::new_v4();
  auto call = [&](const Uuid& id, const std::string& command) -> std::optional<json::Value> {
    if (!app->send(request_json(id, Uuid::new_v4(), runtime, command))) return std::nullopt;
    for (;;) {
      auto m = app->next_of("response");
      if (!m) return std::nullopt;
      if (string_at(*m, "/requestId") == id.to_string()) return m;
    }
  };
  std::string blob(8u << 20, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + (i >> 12));
  auto stored = call(Uuid::new_v4(), R"({"type":"storeBlob","mimeType":"application/octet-stream","bytes":")" +
                                         base64::encode(blob) + R"("})");
  ASSERT_TRUE(stored);
  const std::string reference = string_at(*stored, "/outcome/payload/reference");
  ASSERT_FALSE(reference.empty());
  const std::string read_blob = R"({"type":"readBlob","reference":")" + reference + R"("})";
  blob = std::string();
  auto first = call(Uuid::new_v4(), read_blob);
  ASSERT_TRUE(first);
  const std::size_t idle = rss_of(d.pid());

  RssWatch watch(d.pid());
  std::vector<Uuid> small;  // small answers among the large ones
  for (int i = 0; i < 200; ++i) {
    auto answer = call(Uuid::new_v4(), read_blob);
    ASSERT_TRUE(answer);
    ASSERT_EQ(string_at(*answer, "/outcome/status"), "ok");
    if (i % 10 == 0) {
      const Uuid id = Uuid::new_v4();
      ASSERT_TRUE(call(id, R"({"type":"readBlob","reference":"orvo-attachment:x"})"));
      small.push_back(id);
    }
  }
  const std::size_t grown = watch.peak() > idle ? watch.peak() - idle : 0;
  RecordProperty("rss_growth_mib", static_cast<int>(grown >> 20));
  std::cerr << "daemon RSS grew by " << (grown >> 20) << " MiB over 200 answers of an 8 MiB blob\n";
  EXPECT_LT(grown, 100u << 20) << "idle " << (idle >> 20) << " MiB, peak " << (watch.peak() >> 20) << " MiB";

  // Kept for the next request while they come, the pages go back once the daemon has
  // been quiet for a second. A loaded machine may give it that second before the last
  // answer is even read here, so what it holds while busy is the peak the answers took.
  const std::size_t busy = watch.peak();
  std::size_t quiet = busy;
  const bool handed_back = test_support::eventually(
      [&] {
        quiet = rss_of(d.pid());
        return quiet != 0 && quiet + (16u << 20) < busy;
      },
      60s);
  EXPECT_TRUE(handed_back) << "peak while the answers came " << (busy >> 20) << " MiB, quiet " << (quiet >> 20)
                           << " MiB";
  std::cerr << "daemon RSS at its peak " << (busy >> 20) << " MiB, once quiet " << (quiet >> 20) << " MiB\n";

  // A client that lost its connection asks again: the small answers come back as they
  // were, not from a new run of what is sent now.
  app.reset();
  auto again = DaemonClient::open(port, kToken, "[]", patient);
  ASSERT_TRUE(again);
  app = std::move(again);
  for (const Uuid& id : small) {
    auto answer = call(id, R"({"type":"readBlob","reference":"orvo-blob:nonsense"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(string_at(*answer, "/outcome/error/message"), "invalid blob reference");
  }
}

TEST(DaemonLimits, AClientThatStopsReadingIsClosedAndResumesFromItsCursor) {
  Daemon d(fake());
  const std::uint16_t port = d.port();
  const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();
  auto stalled = DaemonClient::open(port, kToken);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->send(request_json(Uuid::new_v4(), task, runtime, kStartCommand)));
  ASSERT_TRUE(stalled->next_of("response"));
  const std::size_t idle = rss_of(d.pid());
  RssWatch watch(d.pid());

  constexpr std::uint64_t kEvents = 1'000'000;
  ASSERT_TRUE(stalled->send(request_json(Uuid::new_v4(), task, runtime, prompt_command("emit 1000000"))));
  auto event = stalled->next_of("event");
  ASSERT_TRUE(event);
  const std::string epoch = string_at(*event, "/epoch");
  const std::uint64_t seen = u64_at(*event, "/sequence");
  // From here on it reads nothing.

  ASSERT_TRUE(d.stderr_shows("closing its connection"));
  // What was on its way is delivered, then the stream ends.
  EXPECT_TRUE(closed_within(stalled->raw().fd(), 10s)) << "the stalled connection is closed";

  // A fresh connection resumes from the last event the stalled one read: it gets the
  // newest events the buffer keeps, in order, through the last one.
  const std::string cursor = R"([{"sessionId":")" + task.to_string() + R"(","runtimeId":")" + runtime.to_string() +
                             R"(","epoch":")" + epoch + R"(","sequence":)" + std::to_string(seen) + "}]";
  // Resumes with the cursor; the events received until the last one, which must follow
  // each other without a gap.
  struct Run {
    std::uint64_t first = 0, last = 0, count = 0;
  };
  auto resume = [&]() -> Run {
    Run run;
    auto fresh = DaemonClient::open(port, kToken, cursor);
    EXPECT_TRUE(fresh);
    if (!fresh) return run;
    while (auto e = fresh->next_of("event")) {
      const std::uint64_t sequence = u64_at(*e, "/sequence");
      if (run.count == 0) run.first = sequence;
      if (run.count > 0 && sequence != run.last + 1) {
        ADD_FAILURE() << "gap after " << run.last << ": " << sequence;
        return run;
      }
      run.last = sequence;
      ++run.count;
      if (sequence == kEvents) break;
    }
    return run;
  };
  // The first resumes while the task may still be streaming: replay, then live events.
  EXPECT_EQ(resume().last, kEvents);
  // Once it is done, a resume is the buffer alone: its newest events, through the last.
  const Run replay = resume();
  EXPECT_EQ(replay.last, kEvents);
  EXPECT_GT(replay.first, seen + 1) << "events dropped from the buffer are not sent";
  EXPECT_LE(replay.count, 4096u);
  const std::size_t grown = watch.peak() > idle ? watch.peak() - idle : 0;
  RecordProperty("rss_growth_mib", static_cast<int>(grown >> 20));
  std::cerr << "daemon RSS grew by " << (grown >> 20) << " MiB while 1,000,000 events streamed\n";
  EXPECT_LT(grown, 200u << 20);
}

}  // namespace
}  // namespace orvo
