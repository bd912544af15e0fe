// The running driver against the fake Harness: the start's requests, events and
// failures, the DriverControl operations through the driver thread, approvals from the
// stream, fork and rollback, and the driver's end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "core/backend/driver_events.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/dsh_fixture.h"
#include "core/driver/opencode/opencode_session.h"
#include "net/socket.h"
#include "support/shortage.h"
#include "support/squatter.h"

namespace orvo::driver::deepseek {
namespace {

using namespace std::chrono_literals;
using deepseek_test::HarnessFolder;
using deepseek_test::parse_json;
using deepseek_test::process_gone;
using driver_test::threads_named;
using test_support::Squatter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fresh session id: a version-4 UUID in lower case.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

deepseek::Timing fast() {
  deepseek::Timing t;
  t.startup_kill_grace = 300ms;
  t.stop_grace = 2000ms;
  t.reconnect_delay = 20ms;
  t.monitor_poll = 20ms;
  return t;
}

// Route answers of the fake.
std::string ok(std::string_view value) { return R"({"result":{"ok":true,"value":)" + std::string(value) + "}}"; }
std::string refused(std::string_view message) {
  return R"({"result":{"ok":false,"error":{"code":"invalid","message":")" + std::string(message) + R"("}}})";
}
// A history page of the given entries, with no older page.
std::string page(std::string_view entries, std::string_view projections = "") {
  return ok(R"({"hasMore":false,"events":[)" + std::string(entries) + "]" +
            (projections.empty() ? std::string() : R"(,"projections":{"values":)" + std::string(projections) + "}") +
            "}");
}
std::string entry(std::uint64_t seq, std::string_view type, std::string_view data = "{}") {
  return R"({"event":{"seq":)" + std::to_string(seq) + R"(,"type":")" + std::string(type) + R"(","data":)" +
         std::string(data) + "}}";
}

DriverStartOptions options_for(const HarnessFolder& folder, std::optional<std::string> session_id = "s-1") {
  DriverStartOptions o;
  if (session_id) o.provider_cursor = ProviderResumeCursor{cursor::DeepSeek{*session_id}};
  o.binary = folder.binary();
  o.cwd = "/work/project";
  o.runtime_mode = RuntimeMode::ask;
  return o;
}

// A script of routes by method, each a list of answers.
std::string script_text(const std::map<std::string, std::vector<std::string>>& routes) {
  std::string text = R"({"routes":{)";
  for (const auto& [method, answers] : routes) {
    if (text.back() != '{') text += ",";
    text += "\"" + method + "\":[";
    for (std::size_t i = 0; i < answers.size(); ++i) text += (i ? "," : "") + answers[i];
    text += "]";
  }
  return text + "}}";
}

// "method payload" of each Harness RPC so far ("respond result" for answers), the event
// streams and the test's own pushes left out.
std::vector<std::string> rpcs_of(const HarnessFolder& folder) {
  std::vector<std::string> out;
  for (const json::Value& r : folder.requests()) {
    const std::string& raw = r.find("raw")->as_string();
    const std::size_t space = raw.find(' ');
    const std::string target = raw.substr(space + 1, raw.find(" HTTP/1.1") - space - 1);
    if (!target.starts_with("/api/") || target.starts_with("/api/events.")) continue;
    const json::Value body = parse_json(raw.substr(raw.find("\r\n\r\n") + 4));
    const json::Value* payload = body.find("payload");
    out.push_back(target.substr(5) + " " + json::to_string(payload ? *payload : *body.find("result")));
  }
  return out;
}

pid_t server_pid(const HarnessFolder& folder) { return static_cast<pid_t>(*folder.server().find("pid")->number_i64()); }

class DeepSeekDriverTest : public ::testing::Test {
 protected:
  // Each test drops its driver before it ends; the server goes with the driver thread's
  // lease, and the test waits for that.
  void TearDown() override {
    for (const json::Value& server : folder_.servers())
      EXPECT_TRUE(process_gone(static_cast<pid_t>(*server.find("pid")->number_i64())));
  }

  void script(const std::map<std::string, std::vector<std::string>>& routes) { folder_.script(script_text(routes)); }

  Result<std::unique_ptr<DeepSeekDriver>> start(DriverStartOptions options) {
    auto [tx, rx] = event_channel();
    rx_ = std::move(rx);
    return driver::deepseek::start(std::move(options), std::move(tx), fast());
  }
  std::unique_ptr<DeepSeekDriver> started(DriverStartOptions options) {
    auto d = start(std::move(options));
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  static std::string encode(DriverEvent e) {
    auto encoded = backend::serialize_driver_event(std::move(e));
    return encoded ? encoded->kind + " " + json::to_string(encoded->payload) : "?";
  }
  // The events sent so far, without waiting.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto e = rx_.try_recv()) out.push_back(encode(std::move(*e)));
    return out;
  }
  // The next `n` events, waiting for each.
  std::vector<std::string> next(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto e = rx_.recv_for(10s);
      if (!e) break;
      out.push_back(encode(std::move(*e)));
    }
    return out;
  }

  std::vector<std::string> rpcs() const { return rpcs_of(folder_); }
  // Waits until the Harness has had `n` RPCs.
  std::vector<std::string> rpcs_when(std::size_t n) const {
    EXPECT_TRUE(driver_test::eventually([&] { return rpcs().size() >= n; })) << ::testing::PrintToString(rpcs());
    return rpcs();
  }

  // Pushes messages on the server's mux stream once it is connected.
  void emit(std::string_view messages) const {
    const std::uint16_t port = static_cast<std::uint16_t>(*folder_.server().find("port")->number_i64());
    const json::Value body = parse_json(R"({"stream":"mux","messages":[)" + std::string(messages) + "]}");
    EXPECT_TRUE(driver_test::eventually([&] {
      auto sent = driver::opencode::http_request(port, "POST", "/fake/emit", body, 5);
      const json::Value* streams = sent ? sent->find("streams") : nullptr;
      return streams && streams->number_i64().value_or(0) > 0;
    }));
  }

  HarnessFolder folder_;
  Receiver<DriverEvent> rx_;
};

// ---------------------------------------------------------------------------------
// Start.

TEST_F(DeepSeekDriverTest, ANewSessionIsCreatedUnderAFreshIdConfiguredAndReported) {
  script(
      {{"session.create", {R"({"echo":["sessionId"]})"}},
       {"session.history",
        {page(entry(3, "turn/end"), R"({"permissions":{"currentValue":"workspace-write"}})"),
         page(entry(3, "turn/end") + "," + entry(4, "turn/start"), R"({"contextPressure":{"pressureTokens":900}})")}},
       {"commands/list", {ok(R"([{"name":"review","description":"Review"},{"name":"plan"},{"x":1}])")}},
       {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}}});
  DriverStartOptions o = options_for(folder_, std::nullopt);
  o.agent_preset = "coder";
  auto d = started(std::move(o));
  ASSERT_TRUE(d);
  // The first history's projections decide what is configured (the permission is in
  // place already); the refreshed history's are reported.
  const std::string& id = d->session_id();
  EXPECT_TRUE(std::regex_match(id, std::regex(kUuid))) << id;
  EXPECT_EQ(d->agent_preset(), "coder");
  EXPECT_THAT(rpcs(),
              ElementsAre(R"(session.create {"cwd":"/work/project","sessionId":")" + id + R"(","agentPreset":"coder"})",
                          R"(session.history {"sessionId":")" + id + R"(","maxMessages":200})",
                          R"(commands/list {"args":{"agentId":")" + id + R"("}})",
                          R"(commands/execute {"args":{"agentId":")" + id + R"(","line":"/plan off","images":[]}})",
                          R"(session.history {"sessionId":")" + id + R"(","maxMessages":200})"));
  EXPECT_THAT(sent(), ElementsAre(R"(connected {"provider":"deepSeek","sessionId":")" + id + R"("})",
                                  R"(agentPresetSelected "coder")",
                                  R"(availableCommands [{"name":"review","description":"Review"},{"name":"plan"}])",
                                  R"(usageUpdated {"contextTokens":900,"contextWindow":null})", "turnStarted null"));
}

TEST_F(DeepSeekDriverTest, AResumedSessionSendsNoPresetAndTakesTheOneTheHarnessNames) {
  struct Case {
    std::string_view name;
    std::string create;
    std::string preset;
  };
  const Case cases[] = {
      {"the reply names one", ok(R"({"sessionId":"s-1","agentPreset":"writer"})"), "writer"},
      {"the reply names none: the options' stays", ok(R"({"sessionId":"s-1"})"), "coder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessFolder folder;
    folder.script(
        script_text({{"session.create", {c.create}}, {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}}}));
    DriverStartOptions o = options_for(folder);
    o.agent_preset = "coder";
    auto [tx, rx] = event_channel();
    auto d = driver::deepseek::start(std::move(o), std::move(tx), fast());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(rpcs_of(folder).front(), R"(session.create {"cwd":"/work/project","sessionId":"s-1"})");
    EXPECT_EQ((*d)->agent_preset(), c.preset);
    rx.recv_for(10s);  // connected
    EXPECT_EQ(encode(std::move(*rx.recv_for(10s))), R"(agentPresetSelected ")" + c.preset + "\"");
    d->reset();
    EXPECT_TRUE(process_gone(server_pid(folder)));
  }
}

TEST_F(DeepSeekDriverTest, StartFailuresCarryTheirTextsAndLeaveNoServer) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::vector<std::string>> routes;
    std::optional<std::string> session;  // the cursor's id
    std::string error;
  };
  const std::string configured = ok(R"({"result":{"kind":"success"}})");
  const Case cases[] = {
      {"another id",
       {{"session.create", {ok(R"({"sessionId":"s-2"})")}}},
       "s-1",
       "DeepSeek Harness returned a different session ID than requested"},
      {"no id", {{"session.create", {ok(R"({"sessionId":7})")}}}, "s-1", "DeepSeek Harness returned no session ID"},
      {"create refused", {{"session.create", {refused("no room")}}}, "s-1", "could not open a DeepSeek Harness session"},
      {"history",
       {{"session.create", {ok(R"({"sessionId":"s-1"})")}}, {"session.history", {refused("gone")}}},
       "s-1",
       "could not read DeepSeek Harness session history"},
      {"commands",
       {{"session.create", {ok(R"({"sessionId":"s-1"})")}}, {"commands/list", {refused("gone")}}},
       "s-1",
       "could not read DeepSeek Harness commands"},
      {"configure",
       {{"session.create", {ok(R"({"sessionId":"s-1"})")}}, {"commands/execute", {refused("no")}}},
       "s-1",
       "could not configure the DeepSeek Harness session"},
      {"refresh",
       {{"session.create", {ok(R"({"sessionId":"s-1"})")}},
        {"session.history", {page(""), refused("gone")}},
        {"commands/execute", {configured}}},
       "s-1",
       "could not refresh DeepSeek Harness session history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessFolder folder;
    folder.script(script_text(c.routes));
    auto [tx, rx] = event_channel();
    auto d = driver::deepseek::start(options_for(folder, c.session), std::move(tx), fast());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
    EXPECT_FALSE(rx.try_recv()) << "no event before the session is reported";
    EXPECT_TRUE(process_gone(server_pid(folder)));
  }

  // Cursors that cannot be resumed fail before a server is started.
  const std::pair<ProviderResumeCursor, std::string_view> cursors[] = {
      {ProviderResumeCursor{cursor::Claude{"c-1", std::nullopt}}, "Claude Code"},
      {ProviderResumeCursor{cursor::DeepSeek{""}}, "DeepSeek Harness"},
  };
  for (const auto& [cursor, name] : cursors) {
    DriverStartOptions o = options_for(folder_);
    o.provider_cursor = cursor;
    auto d = start(std::move(o));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), fmt::format("cannot resume DeepSeek Harness from a {} cursor", name));
  }
  EXPECT_THAT(folder_.servers(), IsEmpty());
}

// ---------------------------------------------------------------------------------
// The running driver.

TEST_F(DeepSeekDriverTest, CommandsReachTheHarnessThroughTheDriverThreadInOrder) {
  script({{"session.create", {ok(R"({"sessionId":"s-1"})")}},
          {"commands/list", {ok(R"([{"name":"review"}])")}},
          {"commands/execute",
           {ok(R"({"result":{"kind":"success"}})"), ok(R"({"result":{"kind":"success","text":"Looks fine"}})")}},
          {"session.prompt", {ok("{}"), refused("busy")}},
          {"session.cancel", {refused("nothing to cancel")}}});
  auto d = started(options_for(folder_));
  ASSERT_TRUE(d);
  sent();
  const std::size_t before = rpcs().size();
  EXPECT_TRUE(d->prompt("hi"));
  EXPECT_TRUE(d->steer("faster"));
  d->cancel();
  EXPECT_TRUE(d->prompt("/review now"));  // the turn of "hi" still runs: no second turnStarted
  EXPECT_THAT(next(4), ElementsAre("turnStarted null",
                                   R"(steerRejected {"message":"faster","reason":)"
                                   R"("DeepSeek Harness session.prompt failed (invalid): busy"})",
                                   R"(error "DeepSeek Harness could not cancel the turn: )"
                                   R"(DeepSeek Harness session.cancel failed (invalid): nothing to cancel")",
                                   R"(turnFinished {"success":true,"summary":"Looks fine"})"));
  auto all = rpcs_when(before + 4);
  EXPECT_THAT(
      std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
      ElementsAre(R"(session.prompt {"sessionId":"s-1","mode":"queue","content":[{"type":"text","text":"hi"}]})",
                  R"(session.prompt {"sessionId":"s-1","mode":"steer","content":[{"type":"text","text":"faster"}]})",
                  R"(session.cancel {"sessionId":"s-1"})",
                  R"(commands/execute {"args":{"agentId":"s-1","line":"/review now","images":[]}})"));
}

TEST_F(DeepSeekDriverTest, ApprovalsFollowTheRuntimeModeTheOptionsLeave) {
  script({{"session.create", {ok(R"({"sessionId":"s-1"})")}},
          {"commands/execute", {ok(R"({"result":{"kind":"success"}})"), ok(R"({"result":{"kind":"success"}})")}}});
  auto d = started(options_for(folder_));  // ask
  ASSERT_TRUE(d);
  sent();
  const std::string approval =
      R"({"type":"server-request","rpcId":"R","method":"approval/requested","payload":{"type":"approval/requested",)"
      R"("sessionId":"s-1","approvalId":"A","toolName":"bash","reason":"runs ls"}})";
  auto numbered = [&](int n) {
    std::string m = std::regex_replace(approval, std::regex("\"R\""), "\"r" + std::to_string(n) + "\"");
    return std::regex_replace(m, std::regex("\"A\""), "\"a" + std::to_string(n) + "\"");
  };
  emit(numbered(1) + "," + numbered(2));
  EXPECT_THAT(
      next(2),
      ElementsAre(R"(permission {"requestId":"r1","title":"Allow bash?","detail":"runs ls","options":[)"
                  R"({"id":"allow","label":"Allow once","allow":true},{"id":"reject","label":"Deny","allow":false}]})",
                  ::testing::StartsWith(R"(permission {"requestId":"r2")")));
  const std::size_t before = rpcs().size();
  d->respond("r1", "allow");
  d->respond("r2", "allow-always");

  // Plan mode cannot be had (no "plan" command, no plan projection): the options fail
  // and approvals still go to the user.
  SessionOptions plan;
  plan.runtime_mode = RuntimeMode::plan;
  EXPECT_TRUE(d->apply_options(plan));
  EXPECT_THAT(next(1), ElementsAre(R"(error "DeepSeek Harness could not apply the session options: )"
                                   R"(the selected Harness agent preset does not support Plan mode")"));
  emit(numbered(3));
  EXPECT_THAT(next(1), ElementsAre(::testing::StartsWith(R"(permission {"requestId":"r3")")));

  SessionOptions full;
  full.runtime_mode = RuntimeMode::full_access;
  EXPECT_TRUE(d->apply_options(full));
  emit(numbered(4));  // handled after the options: answered at once
  auto all = rpcs_when(before + 7);
  EXPECT_THAT(
      std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
      ElementsAre(R"(respond {"ok":true,"value":{"sessionId":"s-1","approvalId":"a1","outcome":"allowed-once"}})",
                  R"(respond {"ok":true,"value":{"sessionId":"s-1","approvalId":"a2","outcome":"rejected"}})",
                  R"(session.history {"sessionId":"s-1","maxMessages":200})",
                  R"(commands/execute {"args":{"agentId":"s-1","line":"/permission workspace-write","images":[]}})",
                  R"(session.history {"sessionId":"s-1","maxMessages":200})",
                  R"(commands/execute {"args":{"agentId":"s-1","line":"/permission danger-full-access","images":[]}})",
                  R"(respond {"ok":true,"value":{"sessionId":"s-1","approvalId":"a4","outcome":"allowed-once"}})"));
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(DeepSeekDriverTest, ForkAndRollbackCountTurnsBackFromTheEnd) {
  const std::string history = page(entry(12, "turn/end") + "," + entry(40, "turn/end") + "," + entry(77, "turn/end"));
  script({{"session.create", {ok(R"({"sessionId":"s-1"})"), ok(R"({"sessionId":"n-1"})")}},
          {"session.history", {history}},
          {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}},
          {"session.fork",
           {ok(R"({"sessionId":"f-1"})"), ok(R"({"sessionId":"f-2"})"), ok(R"({"sessionId":"f-3"})"),
            ok(R"({"sessionId":"f-4"})")}}});
  DriverStartOptions o = options_for(folder_);
  o.agent_preset = "coder";
  auto d = started(std::move(o));
  ASSERT_TRUE(d);
  sent();
  const std::size_t before = rpcs().size();

  auto cursor_id = [](const Result<ProviderResumeCursor>& c) {
    if (!c) return "error: " + c.error().message();
    const auto* own = std::get_if<cursor::DeepSeek>(&c->value);
    return own ? own->session_id : std::string("another provider");
  };
  EXPECT_EQ(cursor_id(d->fork(1)), "f-1");
  EXPECT_EQ(cursor_id(d->fork(0)), "f-2");
  EXPECT_EQ(cursor_id(d->fork(3)), "n-1");
  EXPECT_EQ(cursor_id(d->fork(5)), "error: cannot remove 5 turns from a 3-turn DeepSeek Harness session");
  auto none = d->rollback(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto rolled = d->rollback(2);
  ASSERT_TRUE(rolled && *rolled);
  EXPECT_EQ(cursor_id(**rolled), "f-3");

  // A turn ending while the driver runs is counted too.
  emit(R"({"type":"event","payload":{"type":"session/event","sessionId":"s-1","event":)"
       R"({"seq":90,"type":"turn/end","data":{"reason":{"kind":"completed"}}}}},)"
       R"({"type":"event","payload":{"type":"session/event","sessionId":"s-1","event":)"
       R"({"seq":91,"type":"session/title","data":{"title":"T"}}}})");
  EXPECT_THAT(next(1), ElementsAre(R"(autoTitleUpdated "T")"));
  EXPECT_EQ(cursor_id(d->fork(0)), "f-4");

  auto all = rpcs();
  ASSERT_EQ(all.size(), before + 5);
  const std::string fresh = all[before + 2];
  EXPECT_THAT(
      std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
      ElementsAre(R"(session.fork {"sessionId":"s-1","atSeq":40})", R"(session.fork {"sessionId":"s-1","atSeq":77})",
                  fresh, R"(session.fork {"sessionId":"s-1","atSeq":12})",
                  R"(session.fork {"sessionId":"s-1","atSeq":90})"));
  EXPECT_TRUE(std::regex_match(fresh, std::regex(R"(session\.create \{"cwd":"/work/project","sessionId":")" + kUuid +
                                                 R"(","agentPreset":"coder"\})")))
      << fresh;

  // Once the driver is shutting down, forks fail and posts go nowhere; the thread ends
  // and with the last lease the server stops.
  const pid_t pid = server_pid(folder_);
  d->shut_down();
  EXPECT_EQ(cursor_id(d->fork(1)), "error: DeepSeek Harness driver is shutting down");
  EXPECT_FALSE(d->apply_options({}));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(rx_.recv_for(10s)) << "the thread ended and dropped its event sender";
}

TEST_F(DeepSeekDriverTest, TheThreadGoesOnFromTheHistorysLastSeqAndRecoversMissedEvents) {
  const std::string recovered = page(entry(50, "session/title", R"({"title":"Old"})") + "," +
                                     entry(51, "assistant/chunk", R"({"chunk":{"type":"text-delta","text":"new"}})") +
                                     "," + entry(57, "session/title", R"({"title":"Done"})"));
  script({{"session.create", {ok(R"({"sessionId":"s-1"})")}},
          {"session.history",
           {page(entry(50, "session/title", R"({"title":"Old"})")),
            page(entry(50, "session/title", R"({"title":"Old"})")), recovered}},
          {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}}});
  auto d = started(options_for(folder_));
  ASSERT_TRUE(d);
  sent();
  emit(R"({"type":"event","payload":{"type":"session/event","sessionId":"s-1","event":)"
       R"({"seq":50,"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":"again"}}}}},)"
       R"({"type":"event","payload":{"type":"session/subscribed","sessionId":"s-1","lastSeq":57}})");
  EXPECT_THAT(next(2), ElementsAre(R"(textDelta "new")", R"(autoTitleUpdated "Done")"));
}

TEST_F(DeepSeekDriverTest, AHarnessThatDiesIsReportedAndEndsTheThread) {
  script({{"session.create", {ok(R"({"sessionId":"s-1"})")}},
          {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}}});
  auto d = started(options_for(folder_));
  ASSERT_TRUE(d);
  sent();
  ::kill(server_pid(folder_), SIGKILL);
  // The streams may report their failed reconnects first.
  std::vector<std::string> got;
  while (got.empty() || got.back() != "processExited null") {
    auto more = next(1);
    if (more.empty()) break;
    got.push_back(more.front());
  }
  ASSERT_GE(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[got.size() - 2].starts_with(R"(error "DeepSeek Harness exited ()")) << got[got.size() - 2];
  EXPECT_EQ(got.back(), "processExited null");
  EXPECT_TRUE(driver_test::eventually([&] { return !d->apply_options({}); }));
}

// Whether both event streams of the Harness are open, as the fake counts them.
bool streams_open(std::uint16_t port) {
  for (const char* stream : {"mux", "host"}) {
    json::Value body = json::Value::object();
    body.push("stream", stream);
    body.push("messages", json::Value::array());
    auto sent = driver::opencode::http_request(port, "POST", "/fake/emit", body, 5);
    const json::Value* streams = sent ? sent->find("streams") : nullptr;
    if (!streams || streams->number_i64().value_or(0) == 0) return false;
  }
  return true;
}

// Waits until the threads of the driver are those of one task and one server: what an
// earlier test's task and server held is closed, and a shortage of descriptors is the
// test's alone.
bool only_threads_of_one_task() {
  return driver_test::eventually([] {
    for (std::string_view name : {"orvo-deepseek-driver", "orvo-deepseek-mux-events", "orvo-deepseek-host-events",
                                  "orvo-deepseek-process-monitor"})
      if (threads_named(name) != 1) return false;
    // The readers of the Harness's output and its errors, whose names the system cuts
    // to the same.
    return threads_named("orvo-deepseek-stdout") == 2;
  });
}

// Every event up to the end of the next turn.
std::vector<std::string> turn_events(const std::function<std::vector<std::string>(std::size_t)>& next) {
  std::vector<std::string> got;
  while (got.empty() || !got.back().starts_with("turnFinished ")) {
    auto more = next(1);
    if (more.empty()) break;
    got.push_back(more.front());
  }
  return got;
}

// A moment's shortage of descriptors: one to spare, taken by the connection, and none left
// for its check. The prompt fails alone, with nothing sent; the task goes on, and once the
// shortage has passed its next prompt runs.
TEST_F(DeepSeekDriverTest, APromptTheHarnessCannotBeCheckedForFailsAloneUnsent) {
  script({{"session.create", {ok(R"({"sessionId":"s-1"})")}},
          {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}}});
  auto d = started(options_for(folder_));
  ASSERT_TRUE(d);
  const auto port = static_cast<std::uint16_t>(*folder_.server().find("port")->number_i64());
  // The streams take no descriptor meanwhile.
  ASSERT_TRUE(driver_test::eventually([&] { return streams_open(port); }));
  ASSERT_TRUE(only_threads_of_one_task());
  sent();
  auto next_events = [this](std::size_t n) { return next(n); };
  std::vector<std::string> got;
  {
    test_support::DescriptorShortage shortage(1);
    EXPECT_TRUE(shortage.active());
    auto prompt = d->prompt("in a shortage");
    got = turn_events(next_events);
    shortage.end();
    ASSERT_TRUE(prompt) << prompt.error().message();
  }
  // The process monitor may hold the one descriptor for its own look at that moment.
  const std::string rejected = R"(error "DeepSeek Harness rejected the prompt: )";
  EXPECT_THAT(got,
              ElementsAre("turnStarted null",
                          ::testing::AnyOf(rejected +
                                               "could not check that the agent server still listens on "
                                               "local port " +
                                               std::to_string(port) + "\"",
                                           rejected + "could not connect to DeepSeek Harness on local port " +
                                               std::to_string(port) + "\""),
                          R"(turnFinished {"success":false,"summary":"DeepSeek Harness could not start the turn"})"));
  for (const std::string& rpc : rpcs()) EXPECT_EQ(rpc.find("in a shortage"), std::string::npos) << rpc;

  ASSERT_TRUE(d->prompt("after it"));
  got = turn_events(next_events);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), ::testing::StartsWith(R"(turnFinished {"success":true)"));
  EXPECT_THAT(got, ::testing::Not(::testing::Contains("processExited null")));
  EXPECT_TRUE(driver_test::eventually([&] {
    for (const std::string& rpc : rpcs())
      if (rpc.find("after it") != std::string::npos) return true;
    return false;
  }));
}

// The event streams that lose their connections in a moment's shortage of descriptors
// try again (and say so after a run of failures) until it has passed: the task's events
// reach it again.
TEST_F(DeepSeekDriverTest, TheEventStreamsTryAgainThroughAShortageOfDescriptors) {
  script({{"session.create", {ok(R"({"sessionId":"s-1"})")}},
          {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}}});
  // The lowest free descriptors are held while the task starts, so the ones the streams
  // free later are above the limit of the shortage and cannot be taken again in it.
  std::vector<process::UniqueFd> low;
  for (int i = 0; i < 64; ++i) low.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto d = started(options_for(folder_));
  ASSERT_TRUE(d);
  const auto port = static_cast<std::uint16_t>(*folder_.server().find("port")->number_i64());
  ASSERT_TRUE(driver_test::eventually([&] { return streams_open(port); }));
  ASSERT_TRUE(only_threads_of_one_task());
  std::vector<net::Socket> drops;
  for (int i = 0; i < 2; ++i) {
    auto c = net::connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(c) << c.error().message();
    drops.push_back(std::move(*c));
  }
  sent();
  low.clear();
  std::vector<std::string> got;
  {
    test_support::DescriptorShortage shortage(0);
    EXPECT_TRUE(shortage.active());
    for (std::size_t i = 0; i < drops.size(); ++i) {
      const std::string body = fmt::format(R"({{"stream":"{}"}})", i == 0 ? "mux" : "host");
      const std::string request = fmt::format(
          "POST /fake/drop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      ASSERT_TRUE(net::write_all(drops[i].fd(), request));
    }
    // Each stream says so after its run of failures; one that a descriptor another
    // thread closed meanwhile let through says nothing.
    while (got.size() < 2) {
      auto more = next(1);
      if (more.empty()) break;
      got.push_back(more.front());
    }
    shortage.end();
  }
  ASSERT_FALSE(got.empty()) << "no stream tried again in the shortage";
  for (const std::string& e : got)
    EXPECT_THAT(e, ::testing::AnyOf(R"(error "DeepSeek Harness mux event stream could not reconnect")",
                                    R"(error "DeepSeek Harness host event stream could not reconnect")"));
  emit(R"({"type":"event","payload":{"type":"session/event","sessionId":"s-1","event":)"
       R"({"seq":5,"type":"session/title","data":{"title":"Back"}}}})");
  EXPECT_THAT(next(1), ElementsAre(R"(autoTitleUpdated "Back")"));
}

// Whatever takes the Harness's port once its socket no longer listens gets nothing,
// another user's program too: whether the Harness died while its guardian is held back,
// as a loaded machine may hold it, or closed its socket and runs on (and the task is told
// it has ended). Its event streams end instead of connecting again, and the task's
// requests are refused unsent.
TEST_F(DeepSeekDriverTest, NothingReachesWhatTakesThePortTheHarnessNoLongerListensOn) {
  constexpr std::string_view kStreams[] = {"orvo-deepseek-mux-events", "orvo-deepseek-host-events"};
  for (const driver_test::PortLoss& c :
       {driver_test::PortLoss{"killed", false, false}, driver_test::PortLoss{"closed its socket", true, false},
        driver_test::PortLoss{"killed, another user", false, true}}) {
    SCOPED_TRACE(c.name);
    if (!c.runs_here()) continue;
    script({{"session.create", {ok(R"({"sessionId":"s-1"})")}},
            {"commands/execute", {ok(R"({"result":{"kind":"success"}})")}}});
    auto d = started(options_for(folder_));
    ASSERT_TRUE(d);
    const json::Value server = folder_.servers().back();
    const auto port = static_cast<std::uint16_t>(*server.find("port")->number_i64());
    const auto pid = static_cast<pid_t>(*server.find("pid")->number_i64());
    const auto guardian = static_cast<pid_t>(*server.find("pgid")->number_i64());
    // Each stream's thread names itself once it runs.
    for (std::string_view stream : kStreams)
      ASSERT_TRUE(driver_test::eventually([&] { return threads_named(stream) == 1; })) << stream;
    c.cause(pid, guardian);
    std::optional<Squatter> squatter = c.squatter_on(port);
    ASSERT_TRUE(squatter);
    sent();

    // Refused at once, and again once the streams have had every chance to reconnect.
    auto prompt_refused = [&](const std::string& text) {
      ASSERT_TRUE(d->prompt(text));
      std::vector<std::string> got;
      while (got.empty() || !got.back().starts_with("turnFinished ")) {
        auto more = next(1);
        ASSERT_FALSE(more.empty()) << ::testing::PrintToString(got);
        got.push_back(more.front());
      }
      EXPECT_THAT(got, ::testing::Contains(R"(error "DeepSeek Harness rejected the prompt: The agent has exited")"));
      EXPECT_EQ(got.back(), R"(turnFinished {"success":false,"summary":"DeepSeek Harness could not start the turn"})");
    };
    if (c.closes_socket) {
      // A Harness that runs on without its socket has ended all the same: the task is told
      // so, and refuses prompts; a request of its own is refused unsent.
      std::vector<std::string> got;
      while (got.empty() || got.back() != "processExited null") {
        auto more = next(1);
        ASSERT_FALSE(more.empty()) << ::testing::PrintToString(got);
        got.push_back(more.front());
      }
      EXPECT_THAT(got, ElementsAre(R"(error "DeepSeek Harness no longer listens on its port")", "processExited null"));
      auto refused = d->prompt("secret plans");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "The agent has exited");
      auto forked = d->fork(0);
      ASSERT_FALSE(forked);
      EXPECT_EQ(forked.error().message(), "The agent has exited");
    } else {
      prompt_refused("secret plans");
      EXPECT_TRUE(driver_test::eventually([&] {
        return threads_named(kStreams[0]) == 0 && threads_named(kStreams[1]) == 0;
      })) << "an event stream goes on after the server's end";
      prompt_refused("more secret plans");
    }
    EXPECT_EQ(squatter->sent(), "") << "the port the server no longer listens on was sent to";

    if (!c.closes_socket) {
      ::kill(guardian, SIGCONT);
      // The task learns of the end once the guardian has seen it.
      std::vector<std::string> got;
      while (got.empty() || got.back() != "processExited null") {
        auto more = next(1);
        ASSERT_FALSE(more.empty()) << ::testing::PrintToString(got);
        got.push_back(more.front());
      }
    }
    d.reset();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(squatter->sent(), "");
  }
}

}  // namespace
}  // namespace orvo::driver::deepseek
