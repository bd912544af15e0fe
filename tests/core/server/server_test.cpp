// The server with its real parts (accept loop, connections, router, hub, event
// forwarding) over loopback sockets, with the backend double behind it.
#include "core/server/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "daemon_client.h"
#include "fake_backend.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using testing::DaemonClient;
using testing::FakeBackend;
using testing::kStartCommand;
using testing::prompt_command;
using testing::request_json;
using testing::string_at;
using testing::type_of;
using testing::u64_at;

// Both serve and DaemonClient::open are given this token, so every client opened through
// RunningServer::client() presents the one the server expects.
constexpr std::string_view kToken = "secret";

// Runs serve on its own thread over a loopback listener on a port the OS picks. Destruction sets
// the shared shutdown flag and joins, so each test ends with the server thread gone.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {}) {
    auto listener = bind_listener("127.0.0.1:0", false);
    EXPECT_TRUE(listener.has_value());
    port = static_cast<std::uint16_t>(std::stoi(listener->address().substr(listener->address().rfind(':') + 1)));
    // The lambda is mutable so the captured listener and options can be moved again into serve.
    // backend and shutdown are default member initializers, so they exist before this constructor
    // body starts the thread.
    thread_ = std::thread([this, l = std::move(*listener), options = std::move(options)]() mutable {
      // result_ is written only by the server thread. stop() reads it only after join(), and the
      // join orders that write before the read.
      result_ = serve(std::move(l), std::string(kToken), backend, shutdown, std::move(options));
    });
  }
  // Tests that care how the server ended call stop() and look.
  ~RunningServer() { join(); }
  // The destructor calls join() again after stop(); the joinable() check turns that second call
  // into a no-op.
  Result<void> stop() {
    join();
    return result_;
  }
  // The flag is set before joining, so a serve that is still looping sees it; joining without it
  // could wait for ever.
  void join() {
    shutdown->store(true);
    if (thread_.joinable()) thread_.join();
  }
  // resume_from is the JSON array of replay cursors the client sends on connect. The default "[]"
  // asks for no cursors, and the hub then replays every kept stream.
  std::optional<DaemonClient> client(std::string_view resume_from = "[]") {
    return DaemonClient::open(port, kToken, resume_from);
  }

  // Shared with the server thread, so tests can inspect the calls the double saw, and drive its
  // gates, while serve is running.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Shared with serve. Tests and join() set it; a client "shutdown" request may set it only when
  // the options allow it.
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port = 0;

 private:
  std::thread thread_;
  Result<void> result_;
};

// Waits until the backend has begun a call with that request id.
bool wait_started(const FakeBackend& backend, const Uuid& request_id) {
  // Polls the backend's started calls for up to 10 s, yielding between scans. On timeout it
  // returns false, so callers can ASSERT instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& c : backend.started_calls()) {
      if (c.request_id == request_id) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(ServerRouting, OneTaskRunsInArrivalOrderAcrossConnectionsWhileAnotherTaskRuns) {
  RunningServer server;
  auto a = server.client();
  auto b = server.client();
  ASSERT_TRUE(a && b);
  const Uuid task = Uuid::new_v4(), other_task = Uuid::new_v4(), runtime = Uuid::new_v4();
  const Uuid first = Uuid::new_v4(), second = Uuid::new_v4(), meanwhile = Uuid::new_v4();

  // A "gate:first" prompt holds its backend call until open_gate("first"), so this task's queue
  // stays busy while the rest of the test runs.
  ASSERT_TRUE(a->send(request_json(first, task, runtime, prompt_command("gate:first"))));
  ASSERT_TRUE(wait_started(*server.backend, first));
  // Another connection and another runtime, but the same task: it must queue behind the held
  // prompt, since ordering is by task, not by connection or runtime.
  ASSERT_TRUE(b->send(request_json(second, task, Uuid::new_v4(), prompt_command("second"))));
  ASSERT_TRUE(a->send(request_json(meanwhile, other_task, runtime, prompt_command("meanwhile"))));

  // The other task is answered while the first prompt is still held.
  auto reply = a->next_of("response");
  ASSERT_TRUE(reply);
  EXPECT_EQ(string_at(*reply, "/requestId"), meanwhile.to_string());
  // Checked after the meanwhile answer arrives, so the other task has been served while the second
  // request is still waiting.
  for (const auto& c : server.backend->started_calls()) EXPECT_NE(c.request_id, second) << "ran before the first ended";

  server.backend->open_gate("first");
  reply = a->next_of("response");
  ASSERT_TRUE(reply);
  EXPECT_EQ(string_at(*reply, "/requestId"), first.to_string());
  reply = b->next_of("response");
  ASSERT_TRUE(reply);
  EXPECT_EQ(string_at(*reply, "/requestId"), second.to_string());
  EXPECT_EQ(string_at(*reply, "/outcome/status"), "ok");

  std::vector<Uuid> order;
  for (const auto& c : server.backend->finished_calls()) order.push_back(c.request_id);
  // The finish order proves it: the other task finished first, then the held prompt, then the
  // queued prompt of the same task.
  EXPECT_EQ(order, (std::vector<Uuid>{meanwhile, first, second}));
}

TEST(ServerRouting, NilAndRepeatedRequestIds) {
  RunningServer server;
  auto client = server.client();
  ASSERT_TRUE(client);
  const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();
  auto calls_of = [&](const Uuid& request_id) {
    int n = 0;
    for (const auto& c : server.backend->finished_calls()) n += c.request_id == request_id;
    return n;
  };

  // The nil id runs but gets no answer: the next message is the later request's.
  ASSERT_TRUE(client->send(request_json(Uuid::nil(), task, runtime, prompt_command("silent"))));
  const Uuid later = Uuid::new_v4();
  ASSERT_TRUE(client->send(request_json(later, task, runtime, prompt_command("later"))));
  // next() takes any message, so an answer to the nil request would show up here instead of the
  // later one.
  auto reply = client->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(string_at(*reply, "/requestId"), later.to_string());
  // Both requests share the task and run in arrival order, so the nil one has finished by the time
  // the later one is answered.
  EXPECT_EQ(calls_of(Uuid::nil()), 1);

  // A repeated id is answered from memory, for a failure as for a success.
  const Uuid repeated = Uuid::new_v4();
  std::string first_text, second_text;
  for (std::string* text : {&first_text, &second_text}) {
    ASSERT_TRUE(client->send(request_json(repeated, task, runtime, prompt_command("fail"))));
    reply = client->next_of("response");
    ASSERT_TRUE(reply);
    *text = json::to_string(*reply);
  }
  // The whole text must match, so the replayed answer carries the same error outcome as the first
  // run.
  EXPECT_EQ(first_text, R"({"type":"response","requestId":")" + repeated.to_string() +
                            R"(","outcome":{"status":"error","error":{"message":"scripted failure"}}})");
  EXPECT_EQ(second_text, first_text);
  // One backend call for two sends: the second answer came from the hub's remembered outcomes.
  EXPECT_EQ(calls_of(repeated), 1);

  // 2048 newer outcomes push it out of the memory; then it runs again.
  for (int i = 0; i < 2048; ++i) {
    // 2048 fresh ids: with room for the newest 2048 outcomes, these push the repeated id's outcome
    // out.
    ASSERT_TRUE(client->send(request_json(Uuid::new_v4(), task, runtime, prompt_command("x"))));
  }
  // All 2048 answers are awaited before the repeat is sent, so the repeat arrives after every
  // newer request has run.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(client->next_of("response"));
  ASSERT_TRUE(client->send(request_json(repeated, task, runtime, prompt_command("fail"))));
  ASSERT_TRUE(client->next_of("response"));
  EXPECT_EQ(calls_of(repeated), 2);
}

// A saveTaskState command with one project and one session. Only the session's title and
// updated_at change, so the tests can vary one field at a time.
std::string save_command(std::string_view title, std::uint64_t updated_at, const Uuid& task, const Uuid& project) {
  return R"({"type":"saveTaskState","projects":[{"id":")" + project.to_string() +
         R"(","name":"web","path":"/w","created_at":1}],"liveSessionIds":[],"sessions":[{"id":")" + task.to_string() +
         R"(","title":")" + std::string(title) + R"(","project_id":")" + project.to_string() +
         R"(","provider":"claude","runtime_mode":"fullAccess","status":"idle","created_at":1,"updated_at":)" +
         std::to_string(updated_at) + "}]}";
}

// A save is announced to the other connections, never to the one that made it, and only when it
// changes the catalogue.
TEST(ServerRouting, TaskStateChangesAreAnnouncedToTheOtherConnections) {
  RunningServer server;
  auto requester = server.client();
  auto other = server.client();
  ASSERT_TRUE(requester && other);
  const Uuid task = Uuid::new_v4(), project = Uuid::new_v4(), runtime = Uuid::new_v4();

  // Saves use the nil task id. The requester's next message must be the ok response, which shows
  // it received no announcement first.
  auto save = [&](std::string_view title, std::uint64_t updated_at) {
    const Uuid id = Uuid::new_v4();
    EXPECT_TRUE(
        requester->send(request_json(id, Uuid::nil(), runtime, save_command(title, updated_at, task, project))));
    auto reply = requester->next();  // the requester is never told of its own change
    EXPECT_TRUE(reply && type_of(*reply) == "response" && string_at(*reply, "/outcome/status") == "ok");
  };
  // The other connection's next message after a marker request of its own.
  auto next_for_other = [&] {
    // An announcement from an earlier save is queued to this connection before the marker's
    // answer, so its next message reveals whether one was sent.
    EXPECT_TRUE(other->send(request_json(Uuid::new_v4(), Uuid::new_v4(), runtime, prompt_command("marker"))));
    auto v = other->next();
    return v ? json::to_string(*v) : std::string("nothing");
  };

  save("Draft", 1);
  EXPECT_EQ(next_for_other(), R"({"type":"taskStateChanged","revision":1})");
  EXPECT_EQ(type_of(*other->next()), "response");  // then the marker's answer

  save("Draft", 2);  // only the update time differs: nothing is announced
  EXPECT_TRUE(next_for_other().starts_with(R"({"type":"response")"));

  // Revision 2, not 3: only announced changes advance it, and the update-time-only save was not
  // one.
  save("Renamed", 3);
  EXPECT_EQ(next_for_other(), R"({"type":"taskStateChanged","revision":2})");
}

TEST(ServerEvents, DriverEventsReachEveryConnectionAndReconnectsReplayWhatWasMissed) {
  RunningServer server;
  auto a = server.client();
  ASSERT_TRUE(a);
  const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();
  // The start claims the task's streams for this runtime; events published without a claim would
  // be dropped unnumbered.
  ASSERT_TRUE(a->send(request_json(Uuid::new_v4(), task, runtime, std::string(kStartCommand))));
  auto started = a->next_of("response");
  ASSERT_TRUE(started);
  EXPECT_EQ(json::to_string(*json::pointer(*started, "/outcome/payload")),
            R"({"type":"started","supportsSteer":true})");

  // "emit 15" makes the double emit 15 text deltas whose payloads are "0" to "14", numbered 1 to
  // 15.
  ASSERT_TRUE(a->send(request_json(Uuid::new_v4(), task, runtime, prompt_command("emit 15"))));
  std::string epoch;
  for (std::uint64_t seq = 1; seq <= 15; ++seq) {
    auto event = a->next_of("event");
    ASSERT_TRUE(event);
    ASSERT_EQ(u64_at(*event, "/sequence"), seq);
    EXPECT_EQ(json::to_string(*json::pointer(*event, "/event")),
              R"({"kind":"textDelta","payload":")" + std::to_string(seq - 1) + R"("})");
    // Every event carries the hub's epoch; it is kept for the resume cursor below.
    epoch = string_at(*event, "/epoch");
  }
  // The cursor array matches one stream by session id, runtime id and epoch; sequence is the last
  // event the client already has.
  auto cursor = [&](std::string_view epoch_text, int sequence) {
    return R"([{"sessionId":")" + task.to_string() + R"(","runtimeId":")" + runtime.to_string() + R"(","epoch":")" +
           std::string(epoch_text) + R"(","sequence":)" + std::to_string(sequence) + "}]";
  };
  // A cursor in this epoch at 10 replays 11 to 15. A cursor with an unknown epoch cannot be
  // trusted, so it gets the whole kept stream, 1 to 15.
  auto resumed = server.client(cursor(epoch, 10));
  auto stranger = server.client(cursor(Uuid::new_v4().to_string(), 10));
  ASSERT_TRUE(resumed && stranger);
  for (std::uint64_t seq = 11; seq <= 15; ++seq) ASSERT_EQ(u64_at(*resumed->next(), "/sequence"), seq);
  for (std::uint64_t seq = 1; seq <= 15; ++seq) ASSERT_EQ(u64_at(*stranger->next(), "/sequence"), seq);

  ASSERT_TRUE(a->send(request_json(Uuid::new_v4(), task, runtime, prompt_command("emit 1"))));
  // After replay each client is live; the next event, 16, reaches all three.
  for (auto* c : {&*a, &*resumed, &*stranger}) {
    auto live = c->next_of("event");
    ASSERT_TRUE(live);
    EXPECT_EQ(u64_at(*live, "/sequence"), 16u);
  }

  // Another app runtime starts the task: the old streams go and numbering restarts.
  const Uuid runtime_b = Uuid::new_v4();
  // A start from another runtime reclaims the task: runtime's stream is dropped and runtime_b's
  // stream begins at sequence 1.
  ASSERT_TRUE(a->send(request_json(Uuid::new_v4(), task, runtime_b, std::string(kStartCommand))));
  ASSERT_TRUE(a->next_of("response"));
  ASSERT_TRUE(a->send(request_json(Uuid::new_v4(), task, runtime_b, prompt_command("emit 1"))));
  auto restarted = resumed->next_of("event");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(u64_at(*restarted, "/sequence"), 1u);
  EXPECT_EQ(string_at(*restarted, "/runtimeId"), runtime_b.to_string());
  auto late = server.client();
  ASSERT_TRUE(late);
  ASSERT_TRUE(a->send(request_json(Uuid::new_v4(), task, runtime_b, prompt_command("emit 1"))));
  // The first event late sees is runtime_b's sequence 1, replayed on connect ahead of the live
  // sequence 2; nothing of the old runtime's stream is replayed.
  auto first_seen = late->next_of("event");
  ASSERT_TRUE(first_seen);
  EXPECT_EQ(u64_at(*first_seen, "/sequence"), 1u) << "the replay holds only the new runtime's stream";
}

TEST(ServerShutdown, ClientShutdownOnlyWhenAllowed) {
  {
    RunningServer server;
    auto client = server.client();
    ASSERT_TRUE(client);
    // With default options a client may not stop the daemon. The request is rejected, and the flag
    // below stays unset.
    ASSERT_TRUE(client->send(R"({"type":"shutdown"})"));
    auto reply = client->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::to_string(*reply),
              R"({"type":"rejected","message":"daemon shutdown is managed by its service owner"})");
    // The connection lives on.
    ASSERT_TRUE(client->send(request_json(Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), prompt_command("x"))));
    EXPECT_TRUE(client->next_of("response"));
    EXPECT_FALSE(server.shutdown->load());
  }
  // The second ServerOptions member set to true lets a client request stop the server.
  RunningServer server(ServerOptions{{}, true});
  auto client = server.client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(R"({"type":"shutdown"})"));
  auto reply = client->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_string(*reply), R"({"type":"shuttingDown"})");
  // serve ends with success after the client's shutdown request, and the backend was shut down
  // exactly once.
  EXPECT_TRUE(server.stop().has_value());
  EXPECT_EQ(server.backend->shutdown_count(), 1);
}

TEST(ServerShutdown, AFlagSetBeforeServingShutsTheBackendDownAtOnce) {
  auto listener = bind_listener("127.0.0.1:0", false);
  ASSERT_TRUE(listener);
  auto backend = std::make_shared<FakeBackend>();
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // The flag is already true, so serve returns with success at once, yet it still shuts the
  // backend down once.
  EXPECT_TRUE(serve(std::move(*listener), "t", backend, flag, {}).has_value());
  EXPECT_EQ(backend->shutdown_count(), 1);
}

// ---- mailboxes, without sockets ----

class RouterTest : public ::testing::Test {
 protected:
  // The router and hub are driven directly, with no sockets; box is the outbox that responses are
  // written to.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<RuntimeEventHub> hub = std::make_shared<RuntimeEventHub>(Uuid::new_v4());
  RequestRouter router{backend, hub};
  std::pair<OutboundSender, OutboundReceiver> box = *make_outbox<OutboundMessage>();
  Uuid task = Uuid::new_v4(), owner = Uuid::new_v4();

  // Whether the request's outcome is a success.
  bool run(Command command, Uuid runtime) {
    // Each run uses a fresh request id, and every queued message whose requestId differs is
    // skipped.
    const Uuid id = Uuid::new_v4();
    submit_request(router, Request{id, task, runtime, std::move(command)}, box.first, 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{box.second.wake_fd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      // The wake is cleared before draining, so a message queued during the drain sets it again
      // and is not missed.
      box.second.clear_wake();
      while (auto m = box.second.try_recv()) {
        auto v = json::parse(m->texts()->at(0));
        // json::to_string of a string value includes its quotes, hence the id is wrapped in '"'
        // before comparing.
        if (v && json::to_string(*json::pointer(*v, "/requestId")) == '"' + id.to_string() + '"') {
          return json::to_string(*json::pointer(*v, "/outcome/status")) == R"("ok")";
        }
      }
    }
    ADD_FAILURE() << "no response";
    return false;
  }
  // Whether the task's mailbox becomes (or stays) present: a retiring worker removes it
  // right after answering, so absence is waited for.
  bool mailbox_gone() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The mailbox map is read under its own mutex, held only for the check so a retiring
        // worker can take it to remove its entry.
        std::lock_guard lock(router.mailboxes->mutex);
        if (!router.mailboxes->map.contains(task)) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  bool mailbox_present() {
    // Checked once, without waiting: a live task's worker stays after answering, so the entry is
    // already there.
    std::lock_guard lock(router.mailboxes->mutex);
    return router.mailboxes->map.contains(task);
  }
};

TEST_F(RouterTest, WorkersRetireWhenTheTaskIsNotLive) {
  // A prompt before any start fails while the task is not live, which retires its worker.
  EXPECT_FALSE(run(Command{Command::Prompt{"fail"}}, owner));
  EXPECT_TRUE(mailbox_gone()) << "a failed request while not live retires the worker";

  ASSERT_TRUE(run(Command{Command::Start{}}, owner));
  EXPECT_TRUE(mailbox_present());
  ASSERT_TRUE(run(Command{Command::Prompt{"fail"}}, owner) == false);
  EXPECT_TRUE(mailbox_present()) << "a live task keeps its worker";
  // A close from a runtime that is not the owner succeeds but leaves the task live, so the worker
  // stays.
  ASSERT_TRUE(run(Command{Command::CloseSession{}}, Uuid::new_v4()));
  EXPECT_TRUE(mailbox_present()) << "another runtime's close leaves the task live";

  // The owner's close releases the streams and retires the worker.
  auto events = *make_outbox<OutboundMessage>();
  // Subscribed before the first publish, so that owner event is delivered live and counted.
  hub->subscribe({}, events.first);
  hub->publish(task, owner, RuntimeEvent{"x", {}}, true);
  ASSERT_TRUE(run(Command{Command::CloseSession{}}, owner));
  EXPECT_TRUE(mailbox_gone());
  // Published after the owner's close released the session, so it is dropped and reaches no
  // subscriber.
  hub->publish(task, owner, RuntimeEvent{"x", {}}, true);
  int count = 0;
  while (auto m = events.second.try_recv()) {
    auto texts = m->texts();
    for (std::string_view text : *texts) count += text.starts_with(R"({"type":"event",)");
  }
  EXPECT_EQ(count, 1) << "after the release the owner's events reach nobody";
}

TEST_F(RouterTest, OneOffCommandsRunOutsideTheMailbox) {
  // Commands that act on a task's session go through its mailbox; settings and workspace requests
  // are one-offs.
  EXPECT_TRUE(routes_to_mailbox(Command{Command::RemoveSession{}}));
  EXPECT_TRUE(routes_to_mailbox(Command{Command::WriteTerminal{}}));
  EXPECT_FALSE(routes_to_mailbox(Command{Command::GetSettings{}}));
  EXPECT_FALSE(routes_to_mailbox(Command{Command::Workspace{}}));
  ASSERT_TRUE(run(Command{Command::Start{}}, owner));
  // A one-off request for the task runs while its worker is held by a prompt.
  const Uuid held = Uuid::new_v4();
  // This gated prompt occupies the task's worker until open_gate("held").
  submit_request(router, Request{held, task, owner, Command{Command::Prompt{"gate:held"}}}, box.first, 0);
  ASSERT_TRUE(wait_started(*backend, held));
  // Answered while the worker is still held, so the load ran outside the task's mailbox.
  EXPECT_TRUE(run(Command{Command::LoadTaskState{}}, owner));
  backend->open_gate("held");
  // The gate is opened so the held prompt can finish; the test then waits until the double reports
  // three finished calls.
  EXPECT_TRUE(backend->wait_for_finished(3));
}

}  // namespace
}  // namespace orvo::server
