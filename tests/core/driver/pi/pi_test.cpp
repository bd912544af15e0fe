// The Pi and Oh My Pi driver against the fake `pi`: start-up, turns, chunked frames,
// standard error and exits, forks and rollbacks.

#include "core/driver/pi/pi.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/driver/fakes.h"
#include "support/shortage.h"

namespace orvo::driver::pi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using driver_test::read_file;

// A short, comparable description of an event.
std::string describe(const DriverEvent& e) {
  // Absent numbers print as "null", so "usage 125 null" tells a known token count with an unknown
  // window apart from other cases.
  auto opt = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("null"); };
  if (auto* c = e.get_if<event::Connected>())
    return "connected " + std::string(c->cursor ? c->cursor->session_id() : "none");
  if (auto* t = e.get_if<event::AutoTitleUpdated>()) return "title " + t->title.value_or("null");
  if (e.get_if<event::TurnStarted>()) return "turnStarted";
  if (auto* t = e.get_if<event::TextDelta>()) return "text " + t->text;
  if (auto* t = e.get_if<event::ReasoningDelta>()) return "reasoning " + t->text;
  if (auto* a = e.get_if<event::RichActivity>())
    return "row " + a->item.title + (a->item.complete ? " complete" : " incomplete");
  if (auto* s = e.get_if<event::SteerAccepted>()) return "steerAccepted " + s->message;
  if (auto* s = e.get_if<event::SteerRejected>()) return "steerRejected " + s->message + ": " + s->reason;
  if (auto* u = e.get_if<event::UsageUpdated>())
    return "usage " + opt(u->context_tokens) + " " + opt(u->context_window);
  if (auto* t = e.get_if<event::TurnFinished>())
    return std::string("turnFinished ") + (t->success ? "true " : "false ") + t->summary.value_or("null");
  if (auto* x = e.get_if<event::Error>()) return "error " + x->message;
  if (e.get_if<event::ProcessExited>()) return "processExited";
  return "other";
}

// Owns the temporary directory, the cleared environment, the event receiver and the driver for one
// test.
class PiRun {
 public:
  // The fake records the variables of Pi's and the daemon's prefixes it was given: only
  // those the driver sets are there.
  PiRun() {
    env_.unset_prefixed("ORVO_").unset_prefixed("PI_");
    fs::create_directories(fake_dir());
  }
  ~PiRun() {
    // The driver is reset first so that its senders go away; the drain can then end on a closed
    // channel instead of waiting out the timeout.
    driver.reset();
    if (started_) (void)drain();
  }

  fs::path cwd() const { return dir_ / "work"; }
  fs::path fake_dir() const { return cwd() / "fake-pi"; }
  // The fake reads script.json to decide its replies, its events and its stderr output.
  void script(std::string_view json) { driver_test::write_file(fake_dir() / "script.json", json); }

  DriverStartOptions options() const {
    DriverStartOptions o;
    o.binary = binary_;
    o.cwd = cwd();
    return o;
  }
  // Starts the fake through a program of this run's own (so that its help is asked
  // anew), with `env` ("NAME=value ...") set; the fake then keeps its files in
  // fake_dir() for the help probe too.
  void wrap(const std::string& env) {
    // The wrapper lives at a new path for each run, so the driver's per-program help cache is
    // asked anew. FAKE_PI_DIR points the help probe at fake_dir() as well.
    binary_ = dir_.path() / "pi";
    driver_test::write_file(binary_, "#!/bin/sh\nFAKE_PI_DIR='" + fake_dir().string() + "' " + env +
                                         " exec /usr/bin/python3 '" + driver_test::fake("fake_pi.py").string() +
                                         "' \"$@\"\n");
    // owner_all includes execute, which the driver needs to run the script.
    fs::permissions(binary_, fs::perms::owner_all);
  }
  // The fields are, in order: request_timeout, startup_timeout, reply_wait and copy_wait. Tests
  // lower the first two before starting.
  Timing timing{5s, 15s, 15s, 5s};

  // Returns the result without asserting, for tests that expect a refused start. Each call
  // replaces `events` with the new channel.
  Result<std::unique_ptr<PiDriver>> try_start(bool oh_my_pi, DriverStartOptions o) {
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    return pi::start(oh_my_pi, std::move(o), std::move(tx), timing);
  }
  void start(bool oh_my_pi, DriverStartOptions o) {
    auto d = try_start(oh_my_pi, std::move(o));
    // ASSERT in a void helper only returns from it, so started_ stays false and the destructor
    // skips the drain.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    started_ = true;
  }
  void start(bool oh_my_pi = false) { start(oh_my_pi, options()); }

  // Descriptions of the next `n` events.
  std::vector<std::string> next(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      // Waits up to 30 s for each event. On a timeout it records a failure and returns the shorter
      // list, so the caller's comparison shows what did arrive.
      auto e = events.recv_for(30s);
      if (!e) {
        ADD_FAILURE() << "only " << out.size() << " events";
        break;
      }
      out.push_back(describe(*e));
    }
    return out;
  }
  // Every event until the driver's last sender is gone.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = events.recv_for(10s)) out.push_back(describe(*e));
    return out;
  }
  // Polls the file the fake logs its input to until it has at least n lines. It can return more
  // than n, so tests that check the exact count compare lines.size().
  std::vector<std::string> stdin_lines(std::size_t n, const char* file = "stdin.jsonl") {
    std::vector<std::string> lines;
    bool ok = driver_test::eventually([&] {
      lines = split(read_file(fake_dir() / file));
      return lines.size() >= n;
    });
    EXPECT_TRUE(ok) << "the fake received " << lines.size() << " lines, expected " << n;
    if (lines.size() < n) lines.resize(n);  // so that a failed wait cannot index past the end
    return lines;
  }
  // A trailing newline adds no empty element: "a\nb\n" gives {"a","b"}. An empty line in the
  // middle, as in "a\n\nb", is kept.
  static std::vector<std::string> split(const std::string& all) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < all.size()) {
      auto nl = all.find('\n', at);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  std::unique_ptr<PiDriver> driver;
  Receiver<DriverEvent> events;

 private:
  driver_test::TempDir dir_;
  driver_test::ScopedEnv env_;
  // By default the fake script is run directly; wrap() replaces it with a shell wrapper.
  fs::path binary_ = driver_test::fake("fake_pi.py");
  bool started_ = false;
};

// A fragment without braces, spliced into scripts: the fake's current session file and its map
// from session paths to ids.
constexpr const char* kSession = R"("current":"/s/old.jsonl","sessions":{"/s/old.jsonl":"old"})";

TEST(PiStart, RefusedStartsSpawnNothing) {
  struct Case {
    bool oh_my_pi;
    RuntimeMode mode;
    InteractionMode interaction;
    std::optional<std::string> model;
    std::optional<ProviderResumeCursor> cursor;
    bool computer_use;
    std::string error;
  };
  // Covers the refusals: a mode other than Build with Full access, a model without both a provider
  // and a name around the slash, a cursor of another agent, and a Pi cursor without a session
  // file.
  const std::vector<Case> cases = {
      {false,
       RuntimeMode::auto_,
       InteractionMode::build,
       {},
       {},
       false,
       "Pi currently supports Build with Full access only"},
      {true,
       RuntimeMode::full_access,
       InteractionMode::plan,
       {},
       {},
       false,
       "Oh My Pi currently supports Build with Full access only"},
      {false,
       RuntimeMode::full_access,
       InteractionMode::build,
       "gpt",
       {},
       false,
       "models must use provider/model format; received `gpt`"},
      {false,
       RuntimeMode::full_access,
       InteractionMode::build,
       "/gpt",
       {},
       false,
       "models must use provider/model format; received `/gpt`"},
      {false,
       RuntimeMode::full_access,
       InteractionMode::build,
       "zururu/",
       {},
       false,
       "models must use provider/model format; received `zururu/`"},
      {false,
       RuntimeMode::full_access,
       InteractionMode::build,
       {},
       ProviderResumeCursor{cursor::OhMyPi{"s", "/f"}},
       false,
       "cannot resume Pi from a Oh My Pi cursor"},
      {true,
       RuntimeMode::full_access,
       InteractionMode::build,
       {},
       ProviderResumeCursor{cursor::Claude{"s", {}}},
       false,
       "cannot resume Oh My Pi from a Claude Code cursor"},
      {false,
       RuntimeMode::full_access,
       InteractionMode::build,
       {},
       ProviderResumeCursor{cursor::Pi{"s", {}}},
       false,
       "cannot resume Pi because its native session file is missing"},
  };
  // Each case gets a fresh PiRun, so an argv.json can only come from that case's own start.
  for (const Case& c : cases) {
    PiRun run;
    DriverStartOptions o = run.options();
    o.runtime_mode = c.mode;
    o.interaction_mode = c.interaction;
    o.model = c.model;
    o.provider_cursor = c.cursor;
    o.computer_use_enabled = c.computer_use;
    auto d = run.try_start(c.oh_my_pi, o);
    ASSERT_FALSE(d.has_value()) << c.error;
    EXPECT_EQ(d.error().message(), c.error);
    EXPECT_FALSE(fs::exists(run.fake_dir() / "argv.json")) << c.error;
  }
  // Only the first slash separates the provider: "anthropic/claude/x" gives "anthropic" and
  // "claude/x".
  auto split = split_model("anthropic/claude/x");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "anthropic");
  EXPECT_EQ(split->second, "claude/x");
}

TEST(PiStart, CommandLinesOfBothAgents) {
  DriverStartOptions o;
  o.binary = "/bin/pi";
  o.cwd = "/w";
  // The fields are, in order: extension, skill, JS REPL server, Computer Use helper and process
  // directory. The environment assertions below rely on this order.
  ComputerUsePaths cu{"/app/pi-extension.ts", "/app/SKILL.md", "/app/orvo_js_repl", "/app/orvo-computer-use",
                      "/tmp/cu"};
  auto env_of = [](const process::Command& c, const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : c.env)
      if (k == name) return v;
    return std::nullopt;
  };
  // command_line only builds the command, so these paths need not exist.
  auto pi = command_line(false, o, cu);
  EXPECT_EQ(pi.args, (std::vector<std::string>{"--mode", "rpc", "--approve", "--extension", "/app/pi-extension.ts",
                                               "--skill", "/app/SKILL.md"}));
  EXPECT_EQ(env_of(pi, "PI_SKIP_VERSION_CHECK"), "1");
  EXPECT_EQ(env_of(pi, "ORVO_JS_REPL_SERVER"), "/app/orvo_js_repl");
  EXPECT_EQ(env_of(pi, "ORVO_COMPUTER_USE_SERVER"), "/app/orvo-computer-use");
  EXPECT_EQ(env_of(pi, "ORVO_COMPUTER_USE_PROCESS_DIRECTORY"), "/tmp/cu");
  EXPECT_EQ(pi.cwd, fs::path("/w"));

  auto omp = command_line(true, o, cu);
  EXPECT_EQ(omp.args, (std::vector<std::string>{"--mode", "rpc", "--yolo"}));
  for (const char* name : {"PI_SKIP_VERSION_CHECK", "ORVO_JS_REPL_SERVER", "ORVO_COMPUTER_USE_SERVER",
                           "ORVO_COMPUTER_USE_PROCESS_DIRECTORY"})
    EXPECT_FALSE(env_of(omp, name)) << name;
}

TEST(PiSession, ResumedStartUpSelectsModelAndEffortThenReports) {
  PiRun run;
  // The script gives the fake a current session, a session name, a context window and a context
  // usage that the start-up reports back.
  run.script(std::string("{") + kSession + R"(,"sessionName":"Fix tests","contextWindow":200000,
      "stats":{"contextUsage":{"tokens":1200}}})");
  DriverStartOptions o = run.options();
  o.model = "anthropic/claude-x";
  o.reasoning_effort = "high";
  o.provider_cursor = ProviderResumeCursor{cursor::Pi{"old", "/s/old.jsonl"}};
  run.start(false, o);
  // The usage event pairs the 1200 tokens from stats with the 200000 window from the state.
  EXPECT_EQ(run.next(3), (std::vector<std::string>{"connected old", "usage 1200 200000", "title Fix tests"}));
  // Ids count up from orvo-1 in send order. The model "anthropic/claude-x" is sent split as
  // provider and modelId, and the effort is sent as the thinking level.
  EXPECT_EQ(run.stdin_lines(6), (std::vector<std::string>{
                                    R"({"type":"get_state","id":"orvo-1"})",
                                    R"({"type":"switch_session","sessionPath":"/s/old.jsonl","id":"orvo-2"})",
                                    R"({"type":"set_model","provider":"anthropic","modelId":"claude-x","id":"orvo-3"})",
                                    R"({"type":"set_thinking_level","level":"high","id":"orvo-4"})",
                                    R"({"type":"get_state","id":"orvo-5"})",
                                    R"({"type":"get_session_stats","id":"orvo-6"})",
                                }));
  // With Computer Use off and the ORVO_ and PI_ variables cleared by PiRun, only the version-check
  // variable remains.
  EXPECT_EQ(read_file(run.fake_dir() / "argv.json"), R"(["--mode", "rpc", "--approve"])");
  EXPECT_EQ(read_file(run.fake_dir() / "env.json"), R"({"PI_SKIP_VERSION_CHECK": "1"})");
}

TEST(PiSession, OhMyPiNegotiatesFirstAndIgnoresComputerUse) {
  PiRun run;
  run.script(R"({"stats":null})");
  DriverStartOptions o = run.options();
  o.computer_use_enabled = true;
  run.start(true, o);
  EXPECT_EQ(run.next(1), (std::vector<std::string>{"connected new"}));
  auto lines = run.stdin_lines(4);
  // Oh My Pi's first request is the protocol negotiation, which shifts every later id up by one
  // compared with Pi.
  EXPECT_EQ(lines[0], R"({"type":"negotiate_protocol","protocolVersion":2,"id":"orvo-1"})");
  EXPECT_EQ(lines[1], R"({"type":"get_state","id":"orvo-2"})");
  EXPECT_EQ(read_file(run.fake_dir() / "argv.json"), R"(["--mode", "rpc", "--yolo"])");
  // Oh My Pi gets no variables at all, not even PI_SKIP_VERSION_CHECK.
  EXPECT_EQ(read_file(run.fake_dir() / "env.json"), "{}");
}

TEST(PiStart, ApproveOnlyForAPiThatOffersIt) {
  // Newer Pi releases stop at "--approve": their help does not offer it. The help is
  // asked once per program.
  PiRun run;
  // Makes the fake's help leave out --approve, so the driver has to start it without that flag.
  run.wrap("FAKE_PI_NO_APPROVE=1");
  run.start();
  EXPECT_EQ(run.next(1), (std::vector<std::string>{"connected new"}));
  EXPECT_EQ(read_file(run.fake_dir() / "argv.json"), R"(["--mode", "rpc"])");
  // The second start runs the same program, and probes.jsonl still holds one line: its help was
  // not asked again.
  run.driver.reset();
  EXPECT_EQ(run.drain(), (std::vector<std::string>{"processExited"}));
  run.start();
  EXPECT_EQ(run.next(1), (std::vector<std::string>{"connected new"}));
  EXPECT_EQ(PiRun::split(read_file(run.fake_dir() / "probes.jsonl")).size(), 1u);

  // A Pi that offers it gets it. One whose help cannot be asked (a moment's shortage) is
  // not started without it, as an older Pi needs it: that start fails alone, and the next
  // asks again.
  PiRun old;
  old.wrap("");
  // Starts as a failure so that it can be assigned inside the shortage's scope and checked after
  // that scope ends.
  Result<std::unique_ptr<PiDriver>> during = fail("not started");
  {
    // While the shortage is active, the help probe cannot open descriptors. The error's root
    // carries the system's "Too many open files".
    test_support::DescriptorShortage shortage(0);
    ASSERT_TRUE(shortage.active());
    during = old.try_start(false, old.options());
  }
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), "could not ask Pi for its options");
  EXPECT_EQ(during.error().root(), "Too many open files") << during.error().chain_text();
  EXPECT_FALSE(fs::exists(old.fake_dir() / "argv.json"));
  // Once the shortage has ended, this start asks for help again. probes.jsonl holds one line
  // because the failed probe never reached the fake.
  old.start();
  EXPECT_EQ(old.next(1), (std::vector<std::string>{"connected new"}));
  EXPECT_EQ(read_file(old.fake_dir() / "argv.json"), R"(["--mode", "rpc", "--approve"])");
  EXPECT_EQ(PiRun::split(read_file(old.fake_dir() / "probes.jsonl")).size(), 1u);
}

TEST(PiSession, TheStartUpWaitsForAProgramThatStartsSlowly) {
  // Real programs answer their first request after seconds; later requests keep their
  // own deadline.
  PiRun run;
  // The fake delays its first answer by 1.5 s, longer than this 300 ms deadline. The start-up
  // still connects, so the first request is not held to request_timeout.
  run.timing.request_timeout = 300ms;
  run.script(R"({"firstAnswerDelay":1.5,"on":{"prompt":[{"sleep":3}]}})");
  run.start();
  EXPECT_EQ(run.next(1), (std::vector<std::string>{"connected new"}));
  EXPECT_TRUE(run.driver->steer("a"));
  EXPECT_TRUE(run.driver->steer("b"));
  EXPECT_EQ(run.next(2), (std::vector<std::string>{"steerAccepted a", "steerAccepted b"}));
  EXPECT_TRUE(run.driver->prompt("p"));
  // The fake sleeps 3 s after the prompt, so this steer's answer comes after its 300 ms deadline.
  EXPECT_TRUE(run.driver->steer("c"));
  EXPECT_EQ(run.next(1), (std::vector<std::string>{"steerRejected c: steer timed out"}));
}

TEST(PiSession, AnAgentThatNeverAnswersFailsTheStartUp) {
  PiRun run;
  // With both timeouts at 200 ms and a fake that never answers, start() still returns a driver.
  // The failure arrives as an error event followed by a failed turnFinished.
  run.timing.request_timeout = 200ms;
  run.timing.startup_timeout = 200ms;
  run.script(R"({"silent":true})");
  run.start();
  EXPECT_EQ(run.next(2), (std::vector<std::string>{"error Could not initialize Pi: get_state timed out",
                                                   "turnFinished false Pi could not initialize this session"}));
  // The writer closed the agent's input: the agent ends and so does the driver.
  run.driver.reset();
  EXPECT_EQ(run.drain(), (std::vector<std::string>{"processExited"}));
}

// The turn repeats turn_start, sends an empty text delta, has one tool that finishes and one that
// never does, and has a name padded with spaces and an empty title.
constexpr const char* kTurn = R"([
  {"type":"agent_start"},{"type":"turn_start"},{"type":"turn_start"},
  {"type":"message_start","message":{"role":"assistant"}},
  {"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hmm"}},
  {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hel"}},
  {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":""}},
  {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"lo"}},
  {"type":"message_end","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},
    {"type":"text","text":"Hello"}],"usage":{"input":100,"output":20,"cacheRead":5,"cacheWrite":0}}},
  {"type":"tool_execution_start","toolCallId":"t1","toolName":"Bash","args":{"command":"ls"}},
  {"type":"tool_execution_end","toolCallId":"t1","result":{"content":[{"type":"text","text":"a"}]}},
  {"type":"tool_execution_start","toolCallId":"t2","toolName":"web_fetch"},
  {"type":"session_info_changed","name":"  Fix tests  "},{"type":"session_info_update","title":""},
  {"type":"agent_end"},{"type":"agent_settled"}])";

TEST(PiTurn, OneTurnFromStartToTheAgentsTurnEnd) {
  for (bool oh_my_pi : {false, true}) {
    SCOPED_TRACE(oh_my_pi ? "Oh My Pi" : "Pi");
    PiRun run;
    run.script(std::string(R"({"on":{"prompt":)") + kTurn + "}}");
    run.start(oh_my_pi);
    run.next(1);
    EXPECT_TRUE(run.driver->prompt("hi"));
    // The repeated turn_start yields one turnStarted and the empty delta yields no event. The
    // usage is 100 input + 20 output + 5 cacheRead + 0 cacheWrite = 125, with no window known.
    // Bash shows as "Run command". Pi takes the trimmed name, while Oh My Pi reports a null title.
    EXPECT_EQ(run.next(10), (std::vector<std::string>{
                                "turnStarted", "reasoning hmm", "text Hel", "text lo", "usage 125 null",
                                "row Run command incomplete", "row Run command complete", "row web_fetch incomplete",
                                oh_my_pi ? "title null" : "title Fix tests", "turnFinished true null"}));
    // The prompt is the fourth request for Pi and the fifth for Oh My Pi, because of the protocol
    // negotiation.
    auto lines = run.stdin_lines(oh_my_pi ? 5 : 4);
    EXPECT_EQ(lines.back(),
              std::string(R"({"type":"prompt","message":"hi","id":"orvo-)") + (oh_my_pi ? "5" : "4") + R"("})");
    run.driver.reset();
    EXPECT_EQ(run.drain(), (std::vector<std::string>{"processExited"}));
  }
}

TEST(PiTurn, APiThatNeverSettlesEndsItsTurnsAtAgentEnd) {
  // Pi releases that never send "agent_settled" end a run with "agent_end"; once a Pi
  // has sent "agent_settled", its turns end there.
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> first, second;
  };
  const std::vector<Case> cases = {
      {"never settles",
       R"({"on":{"prompt#1":[{"type":"agent_start"},
           {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a"}},
           {"type":"agent_end"}],
         "prompt#2":[{"type":"agent_start"},{"type":"agent_end"},
           {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"late"}}]}})",
       {"turnStarted", "text a", "turnFinished true null"},
       {"turnStarted", "turnFinished true null", "text late"}},
      {"settles",
       R"({"on":{"prompt#1":[{"type":"agent_start"},{"type":"agent_end"},{"type":"agent_settled"}],
         "prompt#2":[{"type":"agent_start"},{"type":"agent_end"},
           {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"late"}},
           {"type":"agent_settled"}]}})",
       {"turnStarted", "turnFinished true null"},
       {"turnStarted", "text late", "turnFinished true null"}},
  };
  // For a Pi that never settles, the second turn ends at agent_end, so the late text comes after
  // turnFinished. Once a Pi has settled, the late text falls inside the turn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiRun run;
    run.script(c.script);
    run.start();
    run.next(1);
    EXPECT_TRUE(run.driver->prompt("p"));
    EXPECT_EQ(run.next(c.first.size()), c.first);
    EXPECT_TRUE(run.driver->prompt("q"));
    EXPECT_EQ(run.next(c.second.size()), c.second);
    run.driver.reset();
    EXPECT_EQ(run.drain(), (std::vector<std::string>{"processExited"}));
  }
}

TEST(PiTurn, RetriesSteersAndDialogs) {
  PiRun run;
  // Steer requests get a failed response. The prompt's retries run out, then a confirm dialog and
  // a notification are requested.
  run.script(R"({"responses":{"steer":{"type":"response","success":false,"error":"no active run"}},
    "on":{"prompt":[{"type":"agent_start"},{"type":"auto_retry_end","success":false},{"type":"agent_settled"},
                    {"type":"extension_ui_request","method":"confirm","id":"u7"},
                    {"type":"extension_ui_request","method":"notify","id":"u8"}]}})");
  run.start();
  run.next(1);
  EXPECT_TRUE(run.driver->prompt("go"));
  EXPECT_EQ(run.next(3), (std::vector<std::string>{"turnStarted", "error Pi exhausted its automatic retries",
                                                   "turnFinished false Pi could not complete this turn"}));
  // The confirm is answered as cancelled under its own id "u7", which takes no orvo number. That
  // is why the steer below is orvo-5, right after the prompt's orvo-4. The notification gets no
  // answer.
  EXPECT_EQ(run.stdin_lines(5)[4], R"({"type":"extension_ui_response","id":"u7","cancelled":true})");
  EXPECT_TRUE(run.driver->steer("more"));
  EXPECT_EQ(run.next(1), (std::vector<std::string>{"steerRejected more: no active run"}));
  EXPECT_EQ(run.stdin_lines(6)[5], R"({"type":"steer","message":"more","id":"orvo-5"})");
}

TEST(PiFrames, ChunkedMessagesThroughTheReader) {
  PiRun run;
  // The first entry has the fake split one message into three pieces. c2 skips index 1. The raw
  // line is not JSON.
  run.script(R"({"on":{"prompt":[
    {"chunks":{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"joined"}},"pieces":3},
    {"chunk":{"type":"rpc_chunk","chunkId":"c2","index":0,"count":3,"byteLength":3,"data":"YQ=="}},
    {"chunk":{"type":"rpc_chunk","chunkId":"c2","index":2,"count":3,"byteLength":3,"data":"Yw=="}},
    {"raw":"{nope"}]}})");
  run.start();
  run.next(1);
  EXPECT_TRUE(run.driver->prompt("x"));
  auto events = run.next(3);
  EXPECT_EQ(events[0], "text joined");
  // Receiving index 2 after index 0 ends the c2 assembly with an error, and reading goes on, since
  // the invalid JSON after it is still reported.
  EXPECT_EQ(events[1], "error Pi transport read failed: chunked frame was interrupted");
  EXPECT_TRUE(events[2].starts_with("error Pi sent invalid JSON: ")) << events[2];
}

TEST(PiFrames, ALineThatIsNotUtf8EndsTheOutput) {
  PiRun run;
  run.script(R"({"on":{"prompt":[{"raw_latin1":"caf\u00e9"},{"type":"agent_start"}]}})");
  run.start();
  run.next(1);
  EXPECT_TRUE(run.driver->prompt("x"));
  // What follows the line is never read, and nothing waits for an answer any more.
  EXPECT_EQ(run.next(1),
            (std::vector<std::string>{"error Pi transport read failed: stream did not contain valid UTF-8"}));
  // steer() still accepts the call, but with the output closed it is rejected as if the process
  // had exited.
  EXPECT_TRUE(run.driver->steer("s"));
  EXPECT_EQ(run.next(1), (std::vector<std::string>{"steerRejected s: Pi RPC process exited"}));
}

TEST(PiFrames, ReassemblyRules) {
  // Builds an rpc_chunk frame with base64 data. byteLength is the declared size of the whole
  // message across all pieces.
  auto frame = [](std::string id, std::int64_t index, std::uint64_t count, std::uint64_t length, std::string data) {
    json::Value v = json::Value::object();
    v.push("type", "rpc_chunk");
    v.push("chunkId", std::move(id));
    v.push("index", index);
    v.push("count", count);
    v.push("byteLength", length);
    v.push("data", base64::encode(data));
    return v;
  };
  std::optional<ChunkAssembly> a;
  // 4 + 3 + 3 bytes fill the declared 10. Only the last piece yields a message, and the assembly
  // is cleared afterwards.
  EXPECT_FALSE(reassemble_chunk(a, frame("c", 0, 3, 10, "{\"a\"")).message);
  EXPECT_FALSE(reassemble_chunk(a, frame("c", 1, 3, 10, ":12")).message);
  auto done = reassemble_chunk(a, frame("c", 2, 3, 10, "34}"));
  ASSERT_TRUE(done.message);
  EXPECT_EQ(json::to_string(*done.message), R"({"a":1234})");
  EXPECT_FALSE(a);

  struct Case {
    std::vector<json::Value> frames;
    std::string error;  // of the last frame
  };
  json::Value event = json::Value::object();
  event.push("type", "agent_start");
  // Skipping an index ends the assembly, so a later index 1 has no open assembly and is reported
  // as mid-sequence. A non-chunk frame also interrupts an open assembly. 67108865 is one byte over
  // the 64 MiB limit. Index 3 of 3 and index -1 are out of range. Two bytes overrun a declared
  // one, and two bytes at the last piece fall short of a declared three.
  const std::vector<Case> cases = {
      {{frame("c", 0, 3, 3, "a"), frame("c", 2, 3, 3, "c")}, "chunked frame was interrupted"},
      {{frame("c", 0, 3, 3, "a"), frame("c", 2, 3, 3, "c"), frame("c", 1, 3, 3, "b")},
       "chunked frame started mid-sequence"},
      {{frame("c", 0, 2, 2, "a"), event}, "chunked frame was interrupted"},
      {{frame("c", 0, 1, 67108865, "a")}, "chunked frame exceeds the reassembly limit"},
      {{frame("c", 3, 3, 3, "a")}, "chunk frame was malformed"},
      {{frame("c", -1, 3, 3, "a")}, "chunk frame was malformed"},
      {{frame("c", 0, 1, 1, "ab")}, "chunked frame overran its declared length"},
      {{frame("c", 0, 1, 3, "ab")}, "chunked frame did not match its declared length"},
      {{frame("c", 0, 1, 1, "\xff")}, "chunked frame was not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::optional<ChunkAssembly> as;
    Reassembled last;
    // Only the error of the last frame is checked, and a fresh assembly is used for each case.
    for (const json::Value& f : c.frames) last = reassemble_chunk(as, f);
    EXPECT_EQ(last.error.value_or("none"), c.error);
  }
  // A malformed piece keeps the assembly going; exactly 64 MiB is accepted.
  std::optional<ChunkAssembly> kept;
  reassemble_chunk(kept, frame("c", 0, 3, 67108864, "a"));
  ASSERT_TRUE(kept);
  // The first piece already reserves room for the whole declared length.
  EXPECT_EQ(kept->bytes.capacity() >= 67108864, true);
  EXPECT_EQ(reassemble_chunk(kept, frame("c", -1, 3, 3, "a")).error, "chunk frame was malformed");
  EXPECT_TRUE(kept);
}

TEST(PiProcess, StandardErrorAndExits) {
  {
    PiRun run;
    // Only lines containing "error" in either case become events, trimmed. A non-zero exit after a
    // reported stderr error adds no "RPC exited" error.
    run.script(R"({"start":[{"stderr":"warning: retrying"},{"stderr":"  Error: quota  "},{"exit":1}]})");
    run.start();
    auto events = run.drain();
    EXPECT_EQ(std::count(events.begin(), events.end(), "error Pi: Error: quota"), 1);
    for (const auto& e : events) EXPECT_FALSE(e.find("RPC exited") != std::string::npos) << e;
    EXPECT_EQ(std::count(events.begin(), events.end(), "processExited"), 1);
  }
  {
    // A line that is not UTF-8 is read lossily, and the agent can go on writing.
    PiRun run;
    run.script(
        R"({"start":[{"stderr_latin1":"Error: caf\u00e9"},{"sleep":0.2},{"stderr":"error: after"},{"exit":0}]})");
    run.start();
    auto events = run.drain();
    // The Latin-1 byte becomes U+FFFD, and the line written after it is still read.
    EXPECT_EQ(std::count(events.begin(), events.end(), "error Pi: Error: caf\xEF\xBF\xBD"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "error Pi: error: after"), 1);
    for (const auto& e : events) EXPECT_FALSE(e.find("RPC exited") != std::string::npos) << e;
  }
  {
    PiRun run;
    run.script(R"({"start":[{"exit":2}]})");
    run.start();
    auto events = run.drain();
    // With nothing on stderr, the exit status itself is reported.
    EXPECT_EQ(std::count(events.begin(), events.end(), "error Pi RPC exited with exit status: 2"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "processExited"), 1);
  }
}

TEST(PiProcess, AnAgentThatEndsReportsWhyAndProcessExitedComesLast) {
  // Oh My Pi without a model: it exits during the start-up with its reason on stderr,
  // in lines that do not say "error". Several starts, since the writer's reports and the
  // exit watcher's race.
  for (int i = 0; i < 3; ++i) {
    PiRun run;
    run.script(R"({"noModels":true})");
    run.start(true);
    EXPECT_EQ(run.drain(),
              (std::vector<std::string>{
                  "error Could not initialize Oh My Pi: Oh My Pi RPC process exited",
                  "turnFinished false Oh My Pi could not initialize this session",
                  "error Oh My Pi RPC exited with exit status: 1: No models available. Use /login or set an API key "
                  "environment variable. Then use /model to select a model.\nSet an API key environment "
                  "variable:\nANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY, etc.\nOr create "
                  "/home/user/.omp/agent/models.yml",
                  "processExited"}));
  }
  // A turn the agent leaves by exiting ends, failed, before processExited.
  PiRun run;
  // The agent exits in the middle of a turn, so the turn is finished as failed before
  // processExited.
  run.script(R"({"on":{"prompt":[{"type":"agent_start"},{"exit":3}]}})");
  run.start();
  run.next(1);
  EXPECT_TRUE(run.driver->prompt("p"));
  EXPECT_EQ(run.drain(),
            (std::vector<std::string>{"turnStarted", "error Pi RPC exited with exit status: 3",
                                      "turnFinished false Pi could not complete this turn", "processExited"}));
}

TEST(PiFork, ForksAndRollbacksThroughTheAgent) {
  PiRun run;
  run.script(std::string("{") + kSession + R"(,"messages":[{"entryId":"e1"},{"entryId":"e2"},{"entryId":"e3"}]})");
  DriverStartOptions o = run.options();
  o.provider_cursor = ProviderResumeCursor{cursor::Pi{"old", "/s/old.jsonl"}};
  run.start(false, o);
  run.next(1);
  // A resumed Pi start sends four requests (orvo-1 to orvo-4), so the fork's ids begin at orvo-5.
  std::size_t sent = run.stdin_lines(4).size();

  // fork(0) keeps every turn: the whole session is cloned and its state read for the new cursor.
  // The agent then switches back to the source session and reads the state again, so it stays on
  // the source.
  auto forked = run.driver->fork(0);
  ASSERT_TRUE(forked.has_value()) << forked.error().message();
  EXPECT_EQ(*forked, (ProviderResumeCursor{cursor::Pi{"fork-1", "/s/fork-1.jsonl"}}));
  auto lines = run.stdin_lines(sent + 5);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(sent), lines.end()),
            (std::vector<std::string>{R"({"type":"get_fork_messages","id":"orvo-5"})",
                                      R"({"type":"clone","id":"orvo-6"})", R"({"type":"get_state","id":"orvo-7"})",
                                      R"({"type":"switch_session","sessionPath":"/s/old.jsonl","id":"orvo-8"})",
                                      R"({"type":"get_state","id":"orvo-9"})"}));

  forked = run.driver->fork(1);
  ASSERT_TRUE(forked.has_value()) << forked.error().message();
  // fork(1) lists the messages as orvo-10 and branches at the last entry of three, e3. Counting
  // from the end, n = 1 picks e3 and n = 2 picks e2.
  EXPECT_EQ(run.stdin_lines(sent + 7)[sent + 6], R"({"type":"fork","entryId":"e3","id":"orvo-11"})");

  auto rolled = run.driver->rollback(4);
  ASSERT_FALSE(rolled.has_value());
  // Rollback lists the messages before it refuses, which is why one more line is counted before
  // `before`.
  EXPECT_EQ(rolled.error().message(), "Pi has only 3 native turns, but Orvo needs to remove 4");
  std::size_t before = run.stdin_lines(sent + 11).size();
  rolled = run.driver->rollback(0);
  ASSERT_TRUE(rolled.has_value());
  // rollback(0) succeeds with no cursor and sends no request.
  EXPECT_FALSE(*rolled);
  rolled = run.driver->rollback(2);
  ASSERT_TRUE(rolled.has_value() && *rolled) << (rolled ? "none" : rolled.error().message());
  EXPECT_EQ(**rolled, (ProviderResumeCursor{cursor::Pi{"fork-3", "/s/fork-3.jsonl"}}));
  // Rollback 0 sent nothing; rollback 2 listed, branched at e2 and read the state.
  lines = run.stdin_lines(before + 3);
  EXPECT_EQ(lines.size(), before + 3);
  EXPECT_EQ(lines[before + 1], R"({"type":"fork","entryId":"e2","id":"orvo-17"})");
}

TEST(PiFork, AForkThatFailsAfterMovingReturnsToTheSource) {
  PiRun run;
  run.script(std::string("{") + kSession + R"(,"messages":[{"entryId":"e1"}],
    "on":{"fork":[{"sleep":10}]}})");
  // Room for the start's requests on a loaded machine, and well below the stall.
  run.timing.request_timeout = 5s;
  DriverStartOptions o = run.options();
  o.provider_cursor = ProviderResumeCursor{cursor::Pi{"old", "/s/old.jsonl"}};
  run.start(false, o);
  run.next(1);
  std::size_t sent = run.stdin_lines(4).size();
  // The agent answers the fork, then stalls past the 5 s wait: the get_state after it
  // times out.
  auto forked = run.driver->fork(1);
  ASSERT_FALSE(forked.has_value());
  EXPECT_EQ(forked.error().message(), "get_state timed out");
  auto lines = run.stdin_lines(sent + 4);
  // After the fork (orvo-6) and the timed-out get_state (orvo-7), the driver still switches back
  // to the source session as orvo-8.
  EXPECT_EQ(lines[sent + 3], R"({"type":"switch_session","sessionPath":"/s/old.jsonl","id":"orvo-8"})");
}

TEST(PiFork, OhMyPiCopiesAWholeSessionInARunOfItsOwn) {
  PiRun run;
  run.script(R"({"current":"/s/o.jsonl","sessions":{"/s/o.jsonl":"o"},"messages":[]})");
  DriverStartOptions o = run.options();
  o.provider_cursor = ProviderResumeCursor{cursor::OhMyPi{"o", "/s/o.jsonl"}};
  run.start(true, o);
  run.next(1);
  // Oh My Pi's start-up sends five requests, counting the negotiation, so this fork's only request
  // on the main agent is orvo-6.
  std::size_t sent = run.stdin_lines(5).size();
  auto forked = run.driver->fork(0);
  ASSERT_TRUE(forked.has_value()) << forked.error().message();
  EXPECT_EQ(*forked, (ProviderResumeCursor{cursor::OhMyPi{"copy", "/s/copy.jsonl"}}));
  auto lines = run.stdin_lines(sent + 1);
  EXPECT_EQ(lines.size(), sent + 1);
  EXPECT_EQ(lines.back(), R"({"type":"get_branch_messages","id":"orvo-6"})");
  // The copy is a separate process started with --fork on the source file. It is asked only for
  // its state, with its own fixed id.
  EXPECT_EQ(read_file(run.fake_dir() / "copy-argv.json"), R"(["--mode", "rpc", "--yolo", "--fork", "/s/o.jsonl"])");
  EXPECT_EQ(read_file(run.fake_dir() / "copy-stdin.jsonl"), "{\"id\":\"orvo-clone\",\"type\":\"get_state\"}\n");
  // The copy run is killed and reaped once it has answered.
  auto pid = json::parse(read_file(run.fake_dir() / "copy-pid.json"));
  ASSERT_TRUE(pid && pid->number_u64());
  // kill with signal 0 fails once the process has been reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid->number_u64()), 0), 0);
}

TEST(PiFork, WithoutTheSourceFileAForkIsRefusedBeforeTheAgentMoves) {
  PiRun run;
  run.script(R"({"noSessionFile":true,"messages":[{"entryId":"e1"}]})");
  run.start();
  run.next(1);
  // A fresh Pi start without a cursor sends three requests, so the rollback's list request is
  // orvo-4.
  std::size_t sent = run.stdin_lines(3).size();
  auto forked = run.driver->fork(1);
  ASSERT_FALSE(forked.has_value());
  // The fork is refused before it sends anything, because it could not return to a source that has
  // no file.
  EXPECT_EQ(forked.error().message(), "Pi's original session file is unavailable");
  // A rollback needs no way back.
  auto rolled = run.driver->rollback(1);
  ASSERT_TRUE(rolled.has_value() && *rolled) << (rolled ? "none" : rolled.error().message());
  // The rolled-back cursor has no session file path, because the fake reports none.
  EXPECT_EQ(**rolled, (ProviderResumeCursor{cursor::Pi{"fork-1", std::nullopt}}));
  auto lines = run.stdin_lines(sent + 3);
  EXPECT_EQ(lines.size(), sent + 3) << "the refused fork sent nothing";
  EXPECT_EQ(lines[sent], R"({"type":"get_fork_messages","id":"orvo-4"})");
}

}  // namespace
}  // namespace orvo::driver::pi
