// The OpenCode driver against the fake `opencode serve`: the session set-up for each
// mode, the stream request, a whole turn with permissions and a question, failures,
// forks, and how the driver ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/thread.h"
#include "core/backend/driver_events.h"
#include "core/driver/opencode/opencode.h"
#include "core/driver/opencode/opencode_fixture.h"
#include "core/driver/opencode/opencode_pool.h"
#include "net/socket.h"
#include "support/raw_http_server.h"
#include "support/shortage.h"
#include "support/squatter.h"

namespace orvo::driver::opencode {
namespace {

using namespace std::chrono_literals;
using driver_test::threads_named;
using opencode_test::OpenCodeFolder;
using opencode_test::process_gone;
using test_support::Squatter;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

std::string wire(const DriverEvent& e) {
  if (const auto* rich = e.get_if<event::RichActivity>())
    return "richActivity " + rich->item.title + (rich->item.complete ? " complete" : " running");
  auto encoded = backend::serialize_driver_event(DriverEvent(e));
  if (!encoded) return "ERROR: " + encoded.error().message();
  return encoded->kind + " " + json::to_string(encoded->payload);
}

// A "data:" event of session ses_1 for the fake's scripts.
std::string ev(std::string_view type, std::string_view props) {
  return R"({"type":")" + std::string(type) + R"(","properties":{"sessionID":"ses_1")" +
         (props.empty() ? "" : "," + std::string(props)) + "}}";
}

constexpr std::string_view kMetadataThread = "orvo-opencode-usage-metadata";
constexpr std::string_view kCommandThread = "orvo-opencode-driver";

class OpenCodeDriverTest : public ::testing::Test {
 protected:
  // The command loop lets the server go on its own thread: wait for that, so that no
  // server outlives the test.
  ~OpenCodeDriverTest() override {
    if (driver) stop();
  }

  DriverStartOptions options(RuntimeMode runtime = RuntimeMode::ask,
                             InteractionMode interaction = InteractionMode::build) const {
    DriverStartOptions o;
    o.binary = folder.binary();
    o.cwd = folder.cwd();
    o.model = "prov/model-a";
    o.runtime_mode = runtime;
    o.interaction_mode = interaction;
    return o;
  }
  void start(DriverStartOptions o, Timing timing = {}) {
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    auto d = opencode::start(std::move(o), std::move(tx), timing);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
  }
  std::string start_error(DriverStartOptions o) {
    auto [tx, rx] = event_channel();
    auto d = opencode::start(std::move(o), std::move(tx));
    EXPECT_FALSE(d.has_value());
    return d ? std::string() : d.error().message();
  }
  std::string next() {
    auto e = events.recv_for(10s);
    return e ? wire(*e) : "<none>";
  }
  // The next events of the given kinds, passing over the others.
  std::string next_of(std::string_view kind) {
    for (;;) {
      std::string e = next();
      if (e == "<none>" || e.starts_with(std::string(kind) + " ") || e == kind) return e;
    }
  }
  std::string port() const { return std::to_string(*folder.servers().back().find_u64("port")); }
  std::string authorization() const {
    const json::Value env = *folder.servers().back().find("env");
    return "Basic " + base64::encode("opencode:" + *env.find_text("OPENCODE_SERVER_PASSWORD"));
  }
  // Waits until the threads of the driver are those of `tasks` running tasks, whose
  // model metadata is read, and of one server: what an earlier test's task and server
  // held is closed, and a shortage of descriptors is the test's alone.
  static bool only_threads_of(std::size_t tasks) {
    return driver_test::eventually([tasks] {
      return threads_named(kMetadataThread) == 0 && threads_named(kCommandThread) == tasks &&
             threads_named("orvo-opencode-events") == tasks && threads_named("orvo-opencode-stdout") == 1;
    });
  }
  // Drops the driver and waits for its server to end, so that the next start reads the
  // script anew.
  void stop() {
    const pid_t server = static_cast<pid_t>(*folder.servers().back().find_u64("pid"));
    driver.reset();
    EXPECT_TRUE(process_gone(server));
  }

  OpenCodeFolder folder;
  std::unique_ptr<OpenCodeDriver> driver;
  Receiver<DriverEvent> events;
};

TEST_F(OpenCodeDriverTest, AWholeTurnWithPermissionsAndAQuestion) {
  const std::string bash_ask = ev("permission.asked", R"("id":"per_1","permission":"bash","patterns":["ls","pwd"],)"
                                                      R"("always":["ls*","pwd"])");
  folder.script(
      R"({"routes":{
        "POST /session/ses_1/prompt_async":[{"status":204,"events":[)" +
      ev("message.part.delta", R"("partID":"r1","field":"reasoning","delta":"hmm")") + "," +
      ev("message.part.delta", R"("partID":"t1","field":"text","delta":"Hel")") + "," +
      R"({"type":"message.part.delta","properties":{"sessionID":"ses_other","field":"text","delta":"NO"}},)" +
      ev("message.part.delta", R"("partID":"t1","field":"text","delta":"lo")") + "," +
      ev("session.updated", R"("info":{"title":"New session - 2026-12-14"})") + "," +
      ev("session.updated", R"("info":{"title":"  Fix login  "})") + "," +
      ev("message.part.updated", R"("part":{"id":"p1","callID":"c1","type":"tool","tool":"bash",)"
                                 R"("state":{"status":"running","input":{"command":"ls"}}})") +
      "," +
      ev("message.part.updated", R"("part":{"id":"p1","callID":"c1","type":"tool","tool":"bash",)"
                                 R"("state":{"status":"completed","input":{"command":"ls"},"output":"a.txt"}})") +
      "," +
      ev("message.updated", R"("info":{"role":"assistant","providerID":"prov","modelID":"model-a",)"
                            R"("tokens":{"total":0,"input":5,"cache":{"read":7}}})") +
      "," + bash_ask + R"(]}],
        "POST /permission/per_1/reply":[{"events":[)" +
      ev("permission.asked", R"("id":"per_2","permission":"bash","patterns":["ls -la"])") + "," +
      ev("question.asked", R"("id":"que_1","questions":[{"question":"Pick a DB?","header":"Pick a DB",)"
                           R"("options":[{"label":"SQLite"},{"label":"Postgres"}]}])") +
      R"(]}],
        "POST /question/que_1/reply":[{"events":[)" +
      ev("session.idle", "") + "," + ev("session.idle", "") + R"(]}]}})");

  start(options());
  EXPECT_EQ(next(), R"(connected {"provider":"openCode","sessionId":"ses_1"})");
  // The window of the start's model, read from /api/model.
  EXPECT_EQ(next(), R"(usageUpdated {"contextTokens":null,"contextWindow":200000})");
  ASSERT_TRUE(folder.received("GET /permission")) << "the stream is open";
  const std::string host = "Host: 127.0.0.1:" + port() + "\r\n";
  const std::string auth = "Authorization: " + authorization() + "\r\n";
  EXPECT_THAT(folder.requests(),
              ::testing::Contains("GET /event HTTP/1.1\r\n" + host + "Accept: text/event-stream\r\n" + auth +
                                  "Connection: keep-alive\r\n\r\n"));
  for (const std::string& raw : folder.requests()) EXPECT_THAT(raw, ::testing::HasSubstr(auth));
  EXPECT_TRUE(folder.received(R"(POST /session {"agent":"build"})"));
  EXPECT_TRUE(folder.received(R"(PATCH /session/ses_1 {"permission":[{"permission":"bash","pattern":"*",)"
                              R"("action":"ask"},{"permission":"edit","pattern":"*","action":"ask"}]})"));
  EXPECT_TRUE(folder.received("GET /session/ses_1/message?limit=20"));

  EXPECT_TRUE(driver->prompt("hi"));
  EXPECT_EQ(next(), "turnStarted null");
  EXPECT_TRUE(folder.received(R"(POST /session/ses_1/prompt_async {"agent":"build","parts":[{"type":"text",)"
                              R"("text":"hi"}],"model":{"providerID":"prov","modelID":"model-a"}})"));
  EXPECT_EQ(next(), R"(reasoningDelta "hmm")");
  EXPECT_EQ(next(), R"(textDelta "Hel")");
  EXPECT_EQ(next(), R"(textDelta "lo")");
  EXPECT_EQ(next(), R"(autoTitleUpdated "Fix login")");
  EXPECT_EQ(next(), "richActivity bash running");
  EXPECT_EQ(next(), "richActivity bash complete");
  EXPECT_EQ(next(), R"(usageUpdated {"contextTokens":12,"contextWindow":200000})");
  EXPECT_EQ(next(), R"(permission {"requestId":"per_1","title":"ls, pwd","detail":"The agent is asking for the bash )"
                    R"(permission","options":[{"id":"once","label":"Allow once","allow":true},{"id":"always",)"
                    R"("label":"Always allow","allow":true},{"id":"reject","label":"Deny","allow":false}]})");

  driver->respond("per_1", "always");
  EXPECT_TRUE(folder.received(R"(POST /permission/per_1/reply {"reply":"once"})"));
  // The grant answers the next bash request without asking.
  EXPECT_TRUE(folder.received(R"(POST /permission/per_2/reply {"reply":"once"})"));
  EXPECT_EQ(next(), R"(userInputRequested {"requestId":"que_1","questions":[{"id":"question-0-pick-a-db",)"
                    R"("header":"Pick a DB","question":"Pick a DB?","options":[{"label":"SQLite"},)"
                    R"({"label":"Postgres"}],"multiSelect":false}]})");
  driver->respond_user_input("que_1", {UserInputAnswer{"question-0-pick-a-db", {"SQLite"}}});
  EXPECT_TRUE(folder.received(R"(POST /question/que_1/reply {"answers":[["SQLite"]]})"));
  EXPECT_EQ(next(), R"(turnFinished {"success":true,"summary":null})");

  // Dropping the driver closes the stream quietly and stops the server.
  const pid_t server = static_cast<pid_t>(*folder.servers().back().find_u64("pid"));
  driver.reset();
  EXPECT_TRUE(process_gone(server));
  EXPECT_THAT(folder.signals(), ::testing::StartsWith("TERM\n"));
  auto rest = events.recv_for(30s);
  while (rest && rest->get_if<event::ProcessExited>() == nullptr) rest = events.recv_for(30s);
  EXPECT_FALSE(rest) << "no processExited after the driver was dropped";
}

TEST_F(OpenCodeDriverTest, ModesChooseTheAgentAndRules) {
  start(options(RuntimeMode::plan, InteractionMode::build));
  EXPECT_TRUE(folder.received(R"(POST /session {"agent":"plan"})"));
  EXPECT_TRUE(folder.received(R"(PATCH /session/ses_1 {"permission":[{"permission":"bash","pattern":"*",)"
                              R"("action":"ask"}]})"));
  EXPECT_TRUE(driver->prompt("plan it"));
  EXPECT_TRUE(folder.received(R"(POST /session/ses_1/prompt_async {"agent":"plan","parts":[{"type":"text",)"
                              R"("text":"plan it"}],"model":{"providerID":"prov","modelID":"model-a"}})"));
  EXPECT_TRUE(driver->apply_options(SessionOptions{
      .model = "other/model", .runtime_mode = RuntimeMode::plan, .interaction_mode = InteractionMode::build}));
  EXPECT_FALSE(driver->apply_options(
      SessionOptions{.runtime_mode = RuntimeMode::ask, .interaction_mode = InteractionMode::build}));
  stop();

  folder.script(R"({"on_stream":[)" +
                ev("permission.asked", R"("id":"per_9","permission":"bash","patterns":["rm -rf x"])") + "]}");
  start(options(RuntimeMode::full_access));
  EXPECT_TRUE(folder.received(R"(PATCH /session/ses_1 {"permission":[{"permission":"*","pattern":"*",)"
                              R"("action":"allow"}]})"));
  EXPECT_TRUE(folder.received(R"(POST /permission/per_9/reply {"reply":"once"})"));
}

TEST_F(OpenCodeDriverTest, StartFailures) {
  DriverStartOptions codex = options();
  codex.provider_cursor = ProviderResumeCursor{cursor::Codex{"th_1"}};
  EXPECT_EQ(start_error(codex), "cannot resume OpenCode from a Codex CLI cursor");
  DriverStartOptions computer = options();
  computer.computer_use_enabled = true;
  EXPECT_EQ(start_error(computer), "Computer Use helper is missing from this Orvo build");
  EXPECT_TRUE(folder.servers().empty()) << "no server was started";

  folder.script(R"({"routes":{"PATCH /session/ses_old":[{"status":404,"body":{"e":1}}],)"
                R"("POST /session":[{"body":{"noid":true}}]}})");
  DriverStartOptions resumed = options();
  resumed.provider_cursor = ProviderResumeCursor{cursor::OpenCode{"ses_old"}};
  EXPECT_EQ(start_error(resumed), "could not configure OpenCode session permissions");
  EXPECT_EQ(start_error(options()), "OpenCode returned no session ID");
  EXPECT_EQ(folder.request_lines()[1], R"(PATCH /session/ses_old {"permission":[{"permission":"bash","pattern":"*",)"
                                       R"("action":"ask"},{"permission":"edit","pattern":"*","action":"ask"}]})")
      << "a resumed session opens no new one";
}

TEST_F(OpenCodeDriverTest, ARejectedPromptEndsItsTurnAndSteersNeedATurn) {
  folder.script(R"({"routes":{"POST /session/ses_1/prompt_async":[{"status":400,"body":{"e":1}}],)"
                R"("POST /session/ses_1/abort":[{"status":500,"raw":"down"}]}})");
  start(options());
  EXPECT_EQ(next(), R"(connected {"provider":"openCode","sessionId":"ses_1"})");
  EXPECT_EQ(next(), R"(usageUpdated {"contextTokens":null,"contextWindow":200000})");
  EXPECT_TRUE(driver->steer("early"));
  EXPECT_EQ(next_of("steerRejected"),
            R"(steerRejected {"message":"early","reason":"OpenCode has no active turn to steer"})");
  EXPECT_TRUE(driver->prompt("hi"));
  EXPECT_EQ(next_of("turnStarted"), "turnStarted null");
  EXPECT_EQ(next(),
            R"(error "OpenCode rejected the prompt: OpenCode session request failed with HTTP 400: {\"e\":1}")");
  EXPECT_EQ(next(), R"(turnFinished {"success":false,"summary":"OpenCode could not start the turn"})");
  driver->cancel();
  EXPECT_EQ(next(), R"(error "Could not stop OpenCode: OpenCode session request failed with HTTP 500: down")");
}

TEST_F(OpenCodeDriverTest, ForksAtATurn) {
  folder.script(R"({"routes":{
    "GET /session/ses_1/message":[{"body":[
      {"info":{"id":"m0","role":"user"},"parts":[{"type":"text","text":"a"}]},
      {"info":{"id":"a0","role":"assistant"},"parts":[{"type":"text","text":"b"}]},
      {"info":{"id":"m1","role":"user"},"parts":[{"type":"text","text":"c"}]},
      {"info":{"id":"s1","role":"user"},"parts":[{"type":"text","text":"x","synthetic":true}]},
      {"info":{"id":"m2","role":"user"},"parts":[{"type":"text","text":"d"}]}]}],
    "POST /session/ses_1/fork":[{"body":{"id":"ses_f1"}},{"body":{"data":{"id":"ses_f2"}}},{"body":{"id":""}}]}})");
  start(options());
  auto one = driver->fork(1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(std::get<cursor::OpenCode>(one->value).session_id, "ses_f1");
  EXPECT_TRUE(folder.received(R"(POST /session/ses_1/fork {"messageID":"m2"})"));
  auto all = driver->rollback(3);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(std::get<cursor::OpenCode>((*all)->value).session_id, "ses_f2");
  EXPECT_TRUE(folder.received(R"(POST /session/ses_1/fork {"messageID":"m0"})"));
  auto none = driver->rollback(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto too_many = driver->fork(4);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "OpenCode has only 3 native turns, but Orvo needs to remove 4");
  auto no_id = driver->fork(0);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "OpenCode returned no forked session ID");
  EXPECT_TRUE(folder.received("POST /session/ses_1/fork {}"));

  // The provider-native fork shares the task's server.
  auto native = opencode::fork_session_at_turn(folder.binary(), folder.cwd(), "ses_1", 4);
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message(), "OpenCode has only 3 native turns, but Orvo needs 4");
  EXPECT_EQ(folder.servers().size(), 1u);
}

TEST_F(OpenCodeDriverTest, ARefusedOrEndedStreamIsReported) {
  folder.script(R"({"event_status":500})");
  start(options());
  EXPECT_EQ(next_of("error"), R"(error "Could not read the OpenCode event stream: OpenCode event stream request )"
                              R"(failed with HTTP 500")");
  EXPECT_EQ(next_of("processExited"), "processExited null");
  stop();

  folder.script("{}");
  start(options());
  ASSERT_TRUE(folder.received("GET /permission"));
  ::kill(static_cast<pid_t>(*folder.servers().back().find_u64("pid")), SIGKILL);
  EXPECT_EQ(next_of("processExited"), "processExited null");
}

TEST_F(OpenCodeDriverTest, RequestsPendingAtConnectAreAskedAndOpenATurn) {
  folder.script(R"({"routes":{"GET /permission":[{"body":[
      {"id":"per_0","sessionID":"ses_1","permission":"edit","patterns":["a.rs"]},
      {"id":"per_x","sessionID":"ses_other","permission":"edit","patterns":["b.rs"]},
      {"sessionID":"ses_1","permission":"edit"}]}],
    "POST /permission/per_0/reply":[{"events":[)" +
                ev("session.idle", "") + "]}]}}");
  start(options());
  EXPECT_EQ(next_of("permission"), R"(permission {"requestId":"per_0","title":"a.rs","detail":"The agent is asking )"
                                   R"(for the edit permission","options":[{"id":"once","label":"Allow once",)"
                                   R"("allow":true},{"id":"always","label":"Always allow","allow":true},)"
                                   R"({"id":"reject","label":"Deny","allow":false}]})");
  driver->respond("per_0", "reject");
  EXPECT_TRUE(folder.received(R"(POST /permission/per_0/reply {"reply":"reject"})"));
  EXPECT_EQ(next_of("turnFinished"), R"(turnFinished {"success":true,"summary":null})");
}

TEST_F(OpenCodeDriverTest, AProgramSquattingOnTheServersPortGetsNeitherThePasswordNorAPrompt) {
  // The squatter holds the port the server would take first; the server is held back
  // until a second squatter can also take any port the daemon names on its command line.
  Squatter preferred;
  ASSERT_TRUE(preferred.socket.valid());
  folder.script(R"({"bind_after":"go","preferred_port":)" + std::to_string(preferred.port) + "}");
  auto started = std::async(std::launch::async, [&] { start(options()); });
  ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(folder.fake_dir() / "binding.json"); }));
  const json::Value binding = test_support::parse_json(driver_test::read_file(folder.fake_dir() / "binding.json"));
  const json::Array& argv = binding.find("argv")->as_array();
  std::optional<Squatter> named;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i].as_string() == "--port" && argv[i + 1].as_string() != "0")
      named.emplace(static_cast<std::uint16_t>(std::stoul(argv[i + 1].as_string())));
  driver_test::write_file(folder.fake_dir() / "go", "");
  started.get();
  ASSERT_TRUE(driver);

  EXPECT_TRUE(driver->prompt("secret plans"));
  EXPECT_TRUE(folder.received(R"(POST /session/ses_1/prompt_async {"agent":"build","parts":[{"type":"text",)"
                              R"("text":"secret plans"}],"model":{"providerID":"prov","modelID":"model-a"}})"));
  EXPECT_NE(*folder.servers().back().find_u64("port"), preferred.port);
  EXPECT_FALSE(preferred.reached()) << "the daemon connected to the squatter";
  EXPECT_FALSE(named && named->reached()) << "the daemon connected to the squatter";
}

// Once the server has ended its port is anyone's: the task refuses what would go there,
// and neither the command loop nor the model metadata thread sends anything more.
TEST_F(OpenCodeDriverTest, NothingMoreGoesToThePortOfAServerThatHasEnded) {
  // The model list stays empty, so the metadata thread keeps asking.
  folder.script(R"({"routes":{"GET /api/model":[{"body":{"data":[]}}]}})");
  Timing timing;
  timing.model_limits_retry = 20ms;
  timing.model_limits_total = 600s;
  start(options(), timing);
  ASSERT_TRUE(folder.received("GET /permission"));
  ASSERT_TRUE(folder.received("GET /api/model"));
  EXPECT_EQ(threads_named(kMetadataThread), 1u);
  const auto port = static_cast<std::uint16_t>(*folder.servers().back().find_u64("port"));

  ::kill(static_cast<pid_t>(*folder.servers().back().find_u64("pid")), SIGKILL);
  EXPECT_EQ(next_of("processExited"), "processExited null");
  // Another user's program takes the port; the system may have given it to someone else
  // already, and then only the refusals are seen.
  Squatter squatter(port);

  auto prompt = driver->prompt("secret plans");
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().message(), "The agent has exited");
  auto steer = driver->steer("more secrets");
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error().message(), "The agent has exited");
  auto fork = driver->fork(0);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().message(), "The agent has exited");
  // Queued, and dropped: the command loop has ended with the server.
  driver->cancel();
  driver->respond_user_input("que_1", {});
  EXPECT_TRUE(driver_test::eventually([] { return threads_named(kCommandThread) == 0; }));
  EXPECT_TRUE(driver_test::eventually([] { return threads_named(kMetadataThread) == 0; }));
  EXPECT_FALSE(squatter.reached()) << "the daemon called the dead server's port";
  if (!squatter.socket.valid()) std::cerr << "port " << port << " was taken by another program\n";
  auto after = events.recv_for(100ms);
  EXPECT_FALSE(after) << "an event after processExited: " << wire(*after);
}

// A server that has died is never handed to the next task of its folder: its port is
// anyone's from then on, and the task's requests carry the server's password. Its end
// counts at once, even while its guardian has not seen it (stopped here, as a guardian
// that is not scheduled for a while on a loaded machine is).
TEST_F(OpenCodeDriverTest, ASecondTaskOnTheFolderOfADeadServerGetsANewOne) {
  for (const bool guardian_stopped : {false, true}) {
    SCOPED_TRACE(guardian_stopped ? "guardian stopped" : "guardian running");
    start(options());
    ASSERT_TRUE(folder.received("GET /permission"));
    const std::size_t started = folder.servers().size();
    const json::Value first = folder.servers().back();
    const auto port = static_cast<std::uint16_t>(*first.find_u64("port"));
    const auto guardian = static_cast<pid_t>(*first.find_u64("ppid"));
    if (guardian_stopped) ::kill(guardian, SIGSTOP);
    ::kill(static_cast<pid_t>(*first.find_u64("pid")), SIGKILL);
    // Another user's program takes the port as soon as it is free.
    std::optional<Squatter> squatter;
    ASSERT_TRUE(driver_test::eventually([&] { return squatter.emplace(port).socket.valid(); }, 30s));
    std::unique_ptr<OpenCodeDriver> first_task = std::move(driver);

    auto [tx, rx] = event_channel();
    auto second = opencode::start(options(), std::move(tx));
    const std::string sent = squatter->sent();
    EXPECT_EQ(sent, "") << "a request went to the dead server's port";
    EXPECT_EQ(sent.find("Authorization"), std::string::npos) << "with the password";
    if (guardian_stopped) ::kill(guardian, SIGCONT);
    ASSERT_TRUE(second) << second.error().message();
    driver = std::move(*second);
    events = std::move(rx);
    ASSERT_EQ(folder.servers().size(), started + 1);
    EXPECT_TRUE(driver->prompt("secret plans"));
    EXPECT_TRUE(folder.received(R"(POST /session/ses_1/prompt_async {"agent":"build","parts":[{"type":"text",)"
                                R"("text":"secret plans"}],"model":{"providerID":"prov","modelID":"model-a"}})"));
    EXPECT_EQ(squatter->sent(), "");
    stop();
    first_task.reset();
    std::filesystem::remove(folder.fake_dir() / "requests.jsonl");
  }
}

// Whatever takes a server's port once the server's socket no longer listens gets nothing,
// another user's program too: whether the server died while its guardian is held back,
// as a loaded machine may hold it, or closed its socket and runs on, which its process's
// state cannot tell. The task ends, and the next task of the folder gets a new server.
TEST_F(OpenCodeDriverTest, NothingReachesWhatTakesThePortAServerNoLongerListensOn) {
  for (const driver_test::PortLoss& c : {driver_test::PortLoss{"closed its socket", true, false},
                                         driver_test::PortLoss{"closed its socket, another user", true, true},
                                         driver_test::PortLoss{"killed, another user", false, true}}) {
    SCOPED_TRACE(c.name);
    if (!c.runs_here()) continue;
    start(options());
    ASSERT_TRUE(folder.received("GET /permission"));
    const json::Value first = folder.servers().back();
    const auto port = static_cast<std::uint16_t>(*first.find_u64("port"));
    const auto server = static_cast<pid_t>(*first.find_u64("pid"));
    const auto guardian = static_cast<pid_t>(*first.find_u64("ppid"));
    c.cause(server, guardian);
    std::optional<Squatter> squatter = c.squatter_on(port);
    ASSERT_TRUE(squatter);

    auto prompt = driver->prompt("secret plans");
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().message(), "The agent has exited");
    EXPECT_EQ(next_of("processExited"), "processExited null");
    std::unique_ptr<OpenCodeDriver> first_task = std::move(driver);
    auto [tx, rx] = event_channel();
    auto second = opencode::start(options(), std::move(tx));
    EXPECT_EQ(squatter->sent(), "") << "a request went to the port the server no longer listens on";
    if (!c.closes_socket) ::kill(guardian, SIGCONT);
    ASSERT_TRUE(second) << second.error().message();
    driver = std::move(*second);
    EXPECT_NE(*folder.servers().back().find_u64("pid"), static_cast<std::uint64_t>(server));
    EXPECT_TRUE(driver->prompt("more secret plans"));
    EXPECT_TRUE(folder.received(R"(POST /session/ses_1/prompt_async {"agent":"build","parts":[{"type":"text",)"
                                R"("text":"more secret plans"}],"model":{"providerID":"prov","modelID":"model-a"}})"));
    EXPECT_EQ(squatter->sent(), "");
    stop();
    first_task.reset();
    EXPECT_TRUE(process_gone(server));
    std::filesystem::remove(folder.fake_dir() / "requests.jsonl");
  }
}

// A guardian that is gone (killed from outside; the server itself runs on): the task
// ends, and nothing more is sent.
TEST_F(OpenCodeDriverTest, AServerWhoseGuardianIsGoneEndsTheTask) {
  // Whichever command comes first sees the guardian's end: a prompt on the caller's
  // thread, a cancel in the command loop.
  for (const bool prompt_first : {true, false}) {
    SCOPED_TRACE(prompt_first ? "prompt first" : "cancel first");
    start(options());
    ASSERT_TRUE(folder.received("GET /permission"));
    const pid_t guardian = static_cast<pid_t>(*folder.servers().back().find_u64("ppid"));
    ::kill(guardian, SIGKILL);
    ASSERT_TRUE(driver_test::eventually([&] { return test_support::process_ended(guardian); }));
    if (prompt_first) {
      auto prompt = driver->prompt("secret plans");
      ASSERT_FALSE(prompt);
      EXPECT_EQ(prompt.error().message(), "The agent has exited");
    } else {
      driver->cancel();
    }
    EXPECT_EQ(next_of("processExited"), "processExited null");
    EXPECT_FALSE(driver->prompt("more"));
    // The loop has ended on the cancel it did not send.
    if (!prompt_first) {
      EXPECT_TRUE(driver_test::eventually([] { return threads_named(kCommandThread) == 0; }));
    }
    for (const std::string& line : folder.request_lines()) {
      EXPECT_EQ(line.find("prompt_async"), std::string::npos);
      EXPECT_EQ(line.find("abort"), std::string::npos);
    }

    // The server outlived its guardian; its group goes with the task.
    const pid_t server = static_cast<pid_t>(*folder.servers().back().find_u64("pid"));
    driver.reset();
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(server); }));
    std::filesystem::remove(folder.fake_dir() / "requests.jsonl");
  }
}

// A moment's shortage of descriptors: no descriptor to spare (for the check of the server
// before the connection), or one (taken by the connection, none left for its check). The
// prompt fails alone with the check's own error and nothing sent; the task is not ended,
// and once the shortage has passed its next prompt runs.
TEST_F(OpenCodeDriverTest, APromptTheServerCannotBeCheckedForFailsAloneUnsent) {
  folder.script(R"({"routes":{"POST /session/ses_1/prompt_async":[{"status":204,"events":[)" +
                ev("message.part.delta", R"("partID":"t1","field":"text","delta":"ran")") + "," +
                ev("session.idle", "") + "]}]}}");
  start(options());
  ASSERT_TRUE(folder.received("GET /permission"));
  ASSERT_TRUE(only_threads_of(1));
  while (events.try_recv()) {
  }
  const std::size_t quiet = test_support::open_descriptors();
  const std::string cannot_check = "could not check that the agent server still listens on local port " + port();
  // Every event up to the end of the next turn.
  auto turn = [&] {
    std::vector<std::string> got;
    while (got.empty() || !got.back().starts_with("turnFinished ")) {
      got.push_back(next());
      if (got.back() == "<none>") break;
    }
    return got;
  };
  for (const int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    // The last turn's request may still be closing its connection.
    ASSERT_TRUE(driver_test::eventually([&] { return test_support::open_descriptors() <= quiet; }))
        << test_support::open_descriptors() << " descriptors, " << quiet << " before";
    std::vector<std::string> got;
    {
      test_support::DescriptorShortage shortage(spare);
      EXPECT_TRUE(shortage.active());
      auto prompt = driver->prompt("in a shortage");
      got = turn();
      shortage.end();
      ASSERT_TRUE(prompt) << prompt.error().message();
    }
    EXPECT_THAT(got, ElementsAre("turnStarted null", R"(error "OpenCode rejected the prompt: )" + cannot_check + "\"",
                                 R"(turnFinished {"success":false,"summary":"OpenCode could not start the turn"})"));
    for (const std::string& line : folder.request_lines())
      EXPECT_EQ(line.find("in a shortage"), std::string::npos) << "sent: " << line;

    ASSERT_TRUE(driver->prompt("after it"));
    EXPECT_THAT(turn(), ElementsAre("turnStarted null", R"(textDelta "ran")",
                                    R"(turnFinished {"success":true,"summary":null})"));
  }
  auto after = events.try_recv();
  EXPECT_FALSE(after) << "an event after the turns: " << wire(*after);
}

// Closing a task ends its metadata thread, even while the server runs on for another task.
TEST_F(OpenCodeDriverTest, TheModelMetadataThreadEndsWithItsTask) {
  folder.script(R"({"routes":{"GET /api/model":[{"body":{"data":[]}}]}})");
  Timing timing;
  timing.model_limits_retry = 20ms;
  timing.model_limits_total = 600s;
  start(options(), timing);
  auto [tx, rx] = event_channel();
  auto other = opencode::start(options(), std::move(tx), timing);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(folder.servers().size(), 1u) << "one server for both";
  ASSERT_TRUE(driver_test::eventually([] { return threads_named(kMetadataThread) == 2; }));

  driver.reset();
  EXPECT_TRUE(driver_test::eventually([] { return threads_named(kMetadataThread) == 1; }));
  const std::size_t asked = folder.request_lines().size();
  EXPECT_TRUE(driver_test::eventually([&] { return folder.request_lines().size() > asked; }))
      << "the other task's thread asks on";

  const pid_t server = static_cast<pid_t>(*folder.servers().back().find_u64("pid"));
  other->reset();
  EXPECT_TRUE(process_gone(server));
  EXPECT_TRUE(driver_test::eventually([] { return threads_named(kMetadataThread) == 0; }));
}

TEST_F(OpenCodeDriverTest, EventsCutAcrossChunksArriveWholeAndOverlongLinesAreSkipped) {
  folder.script(R"({"routes":{"POST /session/ses_1/prompt_async":[{"status":204,"events":[)"
                R"({"event":)" +
                ev("message.part.delta", R"("partID":"t1","field":"text","delta":"SPLIT-IN-TWO")") +
                R"(,"pieces":2},)"
                R"({"event":)" +
                ev("message.part.delta", R"("partID":"t1","field":"text","delta":"SPLIT-IN-THREE")") +
                R"(,"pieces":3},)"
                R"({"long":300000},)" +
                ev("message.part.delta", R"("partID":"t1","field":"text","delta":"AFTER")") + "," +
                ev("session.idle", "") + "]}]}}");
  Timing timing;
  timing.max_event_line = 65536;
  start(options(), timing);
  // The model's window comes from a thread of its own, at any point of the turn: taken
  // first, so that what follows is the stream's alone.
  EXPECT_EQ(next_of("usageUpdated"), R"(usageUpdated {"contextTokens":null,"contextWindow":200000})");
  ASSERT_TRUE(folder.received("GET /permission"));
  EXPECT_TRUE(driver->prompt("go"));
  EXPECT_EQ(next_of("turnStarted"), "turnStarted null");
  EXPECT_EQ(next(), R"(textDelta "SPLIT-IN-TWO")");
  EXPECT_EQ(next(), R"(textDelta "SPLIT-IN-THREE")");
  EXPECT_EQ(next(), R"(error "OpenCode: agent output line exceeded 65536 bytes and was skipped")");
  EXPECT_EQ(next(), R"(textDelta "AFTER")");
  EXPECT_EQ(next(), R"(turnFinished {"success":true,"summary":null})");
  EXPECT_EQ(kMaxEventLine, std::size_t{16} << 20);
}

// The server keeps nothing for a stream that is not open yet: a prompt made straight after
// the start waits for the stream, or its turn would be seen neither to run nor to end.
TEST_F(OpenCodeDriverTest, APromptMadeBeforeTheEventStreamIsOpenIsPostedOnceItIs) {
  folder.script(R"({"event_delay_ms":500,"routes":{"POST /session/ses_1/prompt_async":[{"status":204,"events":[)" +
                ev("message.part.delta", R"("partID":"t1","field":"text","delta":"seen")") + "," +
                ev("session.idle", "") + "]}]}}");
  start(options());
  EXPECT_TRUE(driver->prompt("at once"));
  EXPECT_EQ(next_of("turnStarted"), "turnStarted null");
  EXPECT_EQ(next_of("textDelta"), R"(textDelta "seen")");
  EXPECT_EQ(next_of("turnFinished"), R"(turnFinished {"success":true,"summary":null})");
}

// OpenCode may record a prompt seconds after accepting it; a cancel in between leaves the
// session idle, and the prompt then runs anyway.
TEST_F(OpenCodeDriverTest, APromptRecordedAfterACancelIsCancelledAgainAndTheTurnEndsOnce) {
  // Starts, prompts, cancels once OpenCode has accepted the prompt, and waits for the end
  // of the turn.
  auto cancelled_turn = [&](const std::string& text, Timing timing) {
    start(options(), timing);
    ASSERT_TRUE(folder.received("GET /permission"));
    EXPECT_TRUE(driver->prompt(text));
    EXPECT_EQ(next_of("turnStarted"), "turnStarted null");
    ASSERT_TRUE(folder.received(R"(POST /session/ses_1/prompt_async {"agent":"build","parts":[{"type":"text",)"
                                R"("text":")" +
                                text + R"("}],"model":{"providerID":"prov","modelID":"model-a"}})"));
    driver->cancel();
    EXPECT_EQ(next_of("turnFinished"), R"(turnFinished {"success":true,"summary":null})");
  };
  folder.script(R"({"record_delay_ms":1000,"routes":{"POST /session/ses_1/fork":[{"body":{"id":"ses_f"}}]}})");
  cancelled_turn("slow", Timing{});
  // By then OpenCode has recorded the prompt and stopped its run: the turn is there to
  // roll back, and nothing runs.
  EXPECT_EQ(test_support::file_lines(folder.fake_dir() / "status.log").back(), "idle ses_1");
  auto rolled = driver->rollback(1);
  EXPECT_TRUE(rolled) << rolled.error().message();
  EXPECT_TRUE(folder.received(R"(POST /session/ses_1/fork {"messageID":"msg_1"})"));

  // A prompt that never comes ends the cancelled turn after the grace.
  stop();
  // The next server's requests alone: its stream is open once it is asked for permissions.
  fs::remove(folder.fake_dir() / "requests.jsonl");
  folder.script(R"({"record_delay_ms":600000})");
  Timing timing;
  timing.record_grace = 200ms;
  cancelled_turn("never", timing);
  EXPECT_EQ(Timing{}.record_grace, 30s);
}

TEST(OpenCodeEventStream, AStopWhileTheHeadIsAwaitedEndsTheThreadQuietly) {
  // A listener that never accepts: the connection completes in its backlog and no
  // answer ever comes.
  test_support::LoopbackListener listener = test_support::listen_on_loopback();
  ASSERT_NE(listener.port, 0);

  auto [tx, rx] = event_channel();
  auto [commands, queued] = make_channel<Request>();
  auto stream = std::make_shared<StreamHandle>();
  EventStreamStart s{tx,
                     commands,
                     "ses_1",
                     std::make_shared<UsageState>(),
                     std::make_shared<PermissionState>(),
                     stream,
                     std::make_shared<TurnFlags>(),
                     listener.port,
                     "",
                     false};
  tx = DriverEventSender();
  std::thread reader([s = std::move(s)]() mutable { read_events(std::move(s)); });
  // Connected (the listener shows the pending connection): the thread is in its set-up.
  auto pending = net::wait_readable(listener.socket.fd(), -1, std::chrono::steady_clock::now() + 10s);
  stream->close();
  reader.join();
  ASSERT_TRUE(pending && pending->socket);
  auto e = rx.recv_for(30s);
  ASSERT_FALSE(e) << wire(*e);
  EXPECT_EQ(e.error(), RecvError::closed);
}

// The event stream of session "ses_1" on a pooled server of `folder`, read by a thread of
// its own once started, and stopped and waited for whatever path the test takes.
class PooledStream {
 public:
  PooledStream(OpenCodeFolder& folder, std::chrono::milliseconds retry) {
    lease_ = opencode::acquire(folder.binary(), folder.cwd());
    if (!lease_) return;
    OpenCodeServer& server = (*lease_)->server();
    port_ = server.port();
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    std::tie(commands_, queued_) = make_channel<Request>();
    start_.emplace(EventStreamStart{tx, commands_, "ses_1", std::make_shared<UsageState>(),
                                    std::make_shared<PermissionState>(), stream_, std::make_shared<TurnFlags>(),
                                    server.port(), server.authorization(), false});
    start_->link.process = server.process();
    start_->stream_retry = retry;
  }
  PooledStream(const PooledStream&) = delete;
  PooledStream& operator=(const PooledStream&) = delete;
  ~PooledStream() { stop(); }

  // The server's start failed otherwise.
  bool ready() const { return lease_.has_value() && start_.has_value(); }
  std::uint16_t port() const { return port_; }
  void start() {
    reader_.emplace([s = std::move(*start_)]() mutable { read_events(std::move(s)); });
  }
  void stop() {
    stream_->close();
    if (reader_ && reader_->joinable()) reader_->join();
  }

  Receiver<DriverEvent> events;

 private:
  Result<opencode::Lease> lease_ = fail("not acquired");
  std::uint16_t port_ = 0;
  Sender<Request> commands_;
  Receiver<Request> queued_;
  std::shared_ptr<StreamHandle> stream_ = std::make_shared<StreamHandle>();
  std::optional<EventStreamStart> start_;
  std::optional<std::thread> reader_;
};

// A task's event stream that cannot be opened for a moment (one descriptor to spare: the
// connection takes it, and none is left for its check) tries again, says so after a run
// of failures, and opens once the shortage has passed; the task is never taken as ended.
TEST(OpenCodeEventStream, AStreamOpenedInAShortageOfDescriptorsOpensOnceItPasses) {
  OpenCodeFolder folder;
  folder.script(R"({"on_stream":[)" + ev("message.part.delta", R"("partID":"t1","field":"text","delta":"seen")") +
                "]}");
  PooledStream stream(folder, 1ms);
  ASSERT_TRUE(stream.ready());
  ASSERT_TRUE(driver_test::eventually([] { return threads_named("orvo-opencode-stdout") == 1; }));
  std::optional<DriverEvent> first;
  {
    test_support::DescriptorShortage shortage(1);
    EXPECT_TRUE(shortage.active());
    stream.start();
    auto e = stream.events.recv_for(20s);
    shortage.end();
    if (e) first = std::move(*e);
  }
  ASSERT_TRUE(first) << "no event in the shortage";
  EXPECT_EQ(wire(*first), R"(error "Could not read the OpenCode event stream: could not check that the agent )"
                          R"(server still listens on local port )" +
                              std::to_string(stream.port()) + "\"");
  auto e = stream.events.recv_for(20s);
  ASSERT_TRUE(e);
  EXPECT_EQ(wire(*e), R"(textDelta "seen")");
  EXPECT_TRUE(folder.received("GET /permission"));
  stream.stop();
  auto last = stream.events.recv_for(20s);
  EXPECT_FALSE(last) << "after the stop: " << wire(*last);
}

// The permission requests a session already waits on are asked for once its stream is
// open; a listing that cannot go out for a moment (two descriptors to spare: the stream's
// connection and its second descriptor take them) goes again once the shortage has passed,
// and the request is not left unseen.
TEST(OpenCodeEventStream, PendingRequestsAreAskedForAgainWhenTheListingCouldNotGoOut) {
  OpenCodeFolder folder;
  folder.script(R"({"routes":{"GET /permission":[{"body":[
      {"id":"per_0","sessionID":"ses_1","permission":"edit","patterns":["a.rs"]}]}]}})");
  // Room (25 s) for the test to see the stream open and end the shortage before the
  // listing's run of failures is over, on a loaded machine too.
  PooledStream stream(folder, 1s);
  ASSERT_TRUE(stream.ready());
  ASSERT_TRUE(driver_test::eventually([] { return threads_named("orvo-opencode-stdout") == 1; }));
  // Opened before the shortage, which leaves none for the test to read it with.
  process::UniqueFd requests(::open((folder.fake_dir() / "requests.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(requests);
  const auto stream_asked = [&] {
    std::string text(1 << 20, '\0');
    const ssize_t n = ::pread(requests.get(), text.data(), text.size(), 0);
    return n > 0 && text.substr(0, static_cast<std::size_t>(n)).find("GET /event ") != std::string::npos;
  };
  {
    test_support::DescriptorShortage shortage(2);
    EXPECT_TRUE(shortage.active());
    stream.start();
    ASSERT_TRUE(driver_test::eventually(stream_asked)) << "the stream was not opened in the shortage";
  }
  std::optional<DriverEvent> permission;
  for (auto e = stream.events.recv_for(20s); e; e = stream.events.recv_for(20s)) {
    if (wire(*e).starts_with("permission ")) {
      permission = std::move(*e);
      break;
    }
    EXPECT_TRUE(wire(*e).starts_with("error ")) << wire(*e);
  }
  ASSERT_TRUE(permission) << "the waiting request was never asked for";
  EXPECT_TRUE(wire(*permission).starts_with(R"(permission {"requestId":"per_0")")) << wire(*permission);
}

// The response head, read with net::http's limits; what came after it is the stream's.
TEST(OpenCodeEventStream, TheResponseHead) {
  const std::string delta = R"(data: {"type":"message.part.delta","properties":{"sessionID":"ses_1",)"
                            R"("partID":"t1","field":"text","delta":"hi"}})"
                            "\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", delta.size());
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> events;
  };
  const std::string failed = R"(error "Could not read the OpenCode event stream: )";
  const std::vector<Case> cases = {
      {"refused",
       "HTTP/1.1 401 Unauthorized\r\n\r\n",
       {failed + R"(OpenCode event stream request failed with HTTP 401")", "processExited null"}},
      {"no status", "nonsense\r\n\r\n", {failed + R"(OpenCode returned an invalid HTTP status")", "processExited null"}},
      {"cut short",
       "HTTP/1.1 200 OK\r\nContent-",
       {failed + R"(OpenCode closed the event stream during setup")", "processExited null"}},
      {"too long",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       {failed + R"(the HTTP head is longer than 65536 bytes")", "processExited null"}},
      {"events in the head's read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + delta + "\r\n0\r\n\r\n",
       {R"(textDelta "hi")", "processExited null"}},
  };
  for (const Case& c : cases) {
    test_support::RawHttpServer server(c.answer);
    auto [tx, rx] = event_channel();
    auto [commands, queued] = make_channel<Request>();
    read_events(EventStreamStart{tx, commands, "ses_1", std::make_shared<UsageState>(),
                                 std::make_shared<PermissionState>(), std::make_shared<StreamHandle>(),
                                 std::make_shared<TurnFlags>(), server.port(), "", false});
    std::vector<std::string> got;
    while (auto e = rx.try_recv()) got.push_back(wire(*e));
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST(OpenCodeEventStream, NoServerIsASetUpFailure) {
  std::uint16_t port = 0;
  {
    net::Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  auto [tx, rx] = event_channel();
  auto [commands, queued] = make_channel<Request>();
  read_events(EventStreamStart{tx, commands, "ses_1", std::make_shared<UsageState>(),
                               std::make_shared<PermissionState>(), std::make_shared<StreamHandle>(),
                               std::make_shared<TurnFlags>(), port, "", false});
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(wire(*first), R"(error "Could not read the OpenCode event stream: could not connect to OpenCode on )"
                          R"(local port )" +
                              std::to_string(port) + "\"");
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(wire(*second), "processExited null");
}

}  // namespace
}  // namespace orvo::driver::opencode
