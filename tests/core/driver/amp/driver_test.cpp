// The Amp driver against the fake `amp`: its command line, the lines it writes, cancel,
// and how Amp's end is reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "core/backend/driver_events.h"
#include "core/driver/amp/amp.h"
#include "core/driver/amp/amp_fixture.h"
#include "support/shortage.h"

namespace orvo::driver::amp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using amp_test::AmpFolder;
using ::testing::ElementsAre;

// Rich activity events are reported by kind only and never serialized; every other event becomes
// its wire kind followed by its compact JSON payload, and a serialization failure shows up as an
// "ERROR:" string that no expectation matches.
std::string wire(const DriverEvent& e) {
  if (e.get_if<event::RichActivity>()) return "richActivity";
  auto encoded = backend::serialize_driver_event(DriverEvent(e));
  if (!encoded) return "ERROR: " + encoded.error().message();
  return encoded->kind + " " + json::to_string(encoded->payload);
}

std::string prompt_line(std::string_view text) {
  // user_line ends its line with one trailing character, which is cut here so the result compares
  // equal to a stdin line the fake recorded; the false argument selects a plain prompt rather than
  // a steer.
  return user_line(text, false).substr(0, user_line(text, false).size() - 1);
}
std::string steer_line(std::string_view text) {
  // Same as prompt_line but with the steer flag set, so the expected line carries "steer":true.
  return user_line(text, true).substr(0, user_line(text, true).size() - 1);
}

class AmpDriverTest : public ::testing::Test {
 protected:
  // The driver is released first so its writer drops the last sender; drain then reads until the
  // channel closes, so every event is accounted for. A test that never started a driver has no
  // channel to drain.
  ~AmpDriverTest() override {
    driver.reset();
    if (started_) drain();
  }

  DriverStartOptions options() const {
    DriverStartOptions o;
    o.binary = folder.binary();
    o.cwd = folder.cwd();
    return o;
  }
  // An empty list of title waits means no `threads list` lookup is scheduled, so the fake's calls
  // and the event stream hold only the streaming run.
  static Timing no_title_lookups() {
    Timing timing;
    timing.title_waits = {};
    return timing;
  }
  // The ASSERT only leaves this helper, so `driver` stays null after a failed start and started_
  // stays false.
  void start(DriverStartOptions o, Timing timing = no_title_lookups()) {
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    auto d = amp::start(std::move(o), std::move(tx), timing);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    started_ = true;
  }
  // The default timing is used here; a refused start must also send no event. If the start
  // unexpectedly succeeds, the result is an empty message.
  std::string start_error(DriverStartOptions o) {
    auto [tx, rx] = event_channel();
    auto d = amp::start(std::move(o), std::move(tx));
    EXPECT_FALSE(d.has_value());
    EXPECT_FALSE(rx.try_recv().has_value()) << "nothing is reported";
    return d ? std::string() : d.error().message();
  }

  // The next event, as "kind payload".
  std::string next() {
    auto e = events.recv_for(20s);
    return e ? wire(*e) : "<none>";
  }
  // Every event until the last sender is gone (bounded), as "kind payload"; the writer
  // holds one until the driver is released.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      auto e = events.recv_for(20s);
      if (!e) {
        // A closed channel ends the drain normally; only a timeout is a failure, because it means
        // some sender is still alive.
        EXPECT_EQ(e.error(), RecvError::closed) << "timed out waiting for the driver's events";
        return out;
      }
      out.push_back(wire(*e));
    }
  }
  std::vector<std::string> stdin_lines(std::size_t n) {
    std::vector<std::string> lines;
    // The fake writes stdin.jsonl on its own, so the file is polled until it holds at least n
    // lines; on timeout the shorter list is returned and the caller's expectation reports it.
    EXPECT_TRUE(driver_test::eventually([&] {
      lines = folder.stdin_lines();
      return lines.size() >= n;
    })) << "the fake received "
        << lines.size() << " lines, expected " << n;
    return lines;
  }
  std::vector<std::string> argv() {
    // The fake writes record.json once it is running, so waiting for the file also waits for the
    // spawn; its argv excludes the program path.
    EXPECT_TRUE(driver_test::eventually([&] { return fs::exists(folder.fake_dir() / "record.json"); }));
    std::vector<std::string> out;
    json::Value record = amp_test::parse_json(driver_test::read_file(folder.fake_dir() / "record.json"));
    for (const json::Value& a : record.find("argv")->as_array()) out.push_back(a.as_string());
    return out;
  }

  AmpFolder folder;
  std::unique_ptr<AmpDriver> driver;
  Receiver<DriverEvent> events;

 private:
  bool started_ = false;
};

// The resume cursor becomes `threads continue T-old`, the model becomes --mode, the effort becomes
// --effort, and the "fast" tier becomes --fast; the context window and agent preset put nothing on
// the command line.
TEST_F(AmpDriverTest, ContinuesAThreadWithTheTasksChoices) {
  DriverStartOptions o = options();
  o.provider_cursor = ProviderResumeCursor{cursor::Amp{"T-old", std::nullopt}};
  o.model = "smart";
  o.reasoning_effort = "high";
  o.service_tier = "fast";
  o.context_window = "1m";
  o.agent_preset = "x";
  start(std::move(o));
  EXPECT_EQ(next(), R"(connected {"provider":"amp","threadId":"T-old"})");
  EXPECT_THAT(argv(),
              ElementsAre("threads", "continue", "T-old", "--execute", "--stream-json-thinking", "--stream-json-input",
                          "--dangerously-allow-all", "--mode", "smart", "--effort", "high", "--fast"));
  // Changing model and effort on a running Amp does not succeed.
  EXPECT_FALSE(driver->apply_options(SessionOptions{.model = "rush", .reasoning_effort = "low"}));
  driver.reset();
  EXPECT_THAT(drain(), ElementsAre("processExited null"));
}

TEST_F(AmpDriverTest, EffortOnlyForAnAmpThatOffersIt) {
  // Amp releases without "--effort" stop at it; the help is asked once per program.
  DriverStartOptions o = options();
  // This wrapper's help lacks --effort, so the driver leaves the effort out rather than let Amp
  // stop on an unknown option.
  o.binary = folder.wrapped("FAKE_AMP_NO_EFFORT=1");
  o.reasoning_effort = "high";
  o.model = "smart";
  for (int run = 0; run < 2; ++run) {
    fs::remove(folder.fake_dir() / "record.json");
    start(o);
    EXPECT_THAT(argv(), ElementsAre("--execute", "--stream-json-thinking", "--stream-json-input",
                                    "--dangerously-allow-all", "--mode", "smart"));
    driver.reset();
    EXPECT_THAT(drain(), ElementsAre("processExited null"));
  }
  // Two starts of the same program asked for its help only once, so the answer is kept per
  // program.
  EXPECT_EQ(folder.probes().size(), 1u);

  // One whose help cannot be asked (a moment's shortage) is not started without the
  // effort chosen: that start fails alone, and the next asks again.
  o.binary = folder.wrapped("");
  fs::remove(folder.fake_dir() / "record.json");
  std::string during;
  {
    // While the shortage is in scope the help probe cannot run, so the start fails instead of
    // guessing whether --effort is offered.
    test_support::DescriptorShortage shortage(0);
    ASSERT_TRUE(shortage.active());
    during = start_error(o);
  }
  EXPECT_EQ(during, "could not ask Amp for its options");
  // The failed probe spawned no Amp, and it left no entry in probes.jsonl, so the next start
  // probes again and the count reaches two.
  EXPECT_FALSE(fs::exists(folder.fake_dir() / "record.json"));
  start(o);
  EXPECT_THAT(argv(), ElementsAre("--execute", "--stream-json-thinking", "--stream-json-input",
                                  "--dangerously-allow-all", "--mode", "smart", "--effort", "high"));
  EXPECT_EQ(folder.probes().size(), 2u);
}

TEST_F(AmpDriverTest, ArgumentsForNewThreadsAndOtherTiers) {
  // Only the exact tier "fast" adds --fast: other case, trailing space and empty all give the same
  // base arguments. With no model or cursor, no --mode and no `threads continue` appear.
  for (std::string tier : {"Fast", "fast ", ""}) {
    DriverStartOptions o;
    o.service_tier = tier;
    EXPECT_THAT(arguments(o, std::nullopt),
                ElementsAre("--execute", "--stream-json-thinking", "--stream-json-input", "--dangerously-allow-all"));
  }
}

TEST_F(AmpDriverTest, RefusedStartsSpawnNothing) {
  DriverStartOptions ask = options();
  ask.runtime_mode = RuntimeMode::ask;
  EXPECT_EQ(start_error(ask), "Amp currently supports Build with Full access only");
  DriverStartOptions plan = options();
  plan.interaction_mode = InteractionMode::plan;
  EXPECT_EQ(start_error(plan), "Amp currently supports Build with Full access only");
  DriverStartOptions codex = options();
  codex.provider_cursor = ProviderResumeCursor{cursor::Codex{"th-1"}};
  EXPECT_EQ(start_error(codex), "cannot resume Amp from a Codex CLI cursor");
  // A thread id goes on Amp's command line: one that Amp could read as an option, or
  // that is not of Amp's form, is refused.
  for (std::string id : {"-x", "--dangerously-allow-all", "T-1 --help", "thread", "T-a\nb"}) {
    DriverStartOptions odd = options();
    odd.provider_cursor = ProviderResumeCursor{cursor::Amp{id, std::nullopt}};
    EXPECT_EQ(start_error(odd), "invalid Amp thread ID `" + id + "`");
  }
  EXPECT_FALSE(fs::exists(folder.fake_dir() / "calls.jsonl"));

  DriverStartOptions missing = options();
  // A path with no program behind it fails at spawn with its own message.
  missing.binary = folder.cwd() / "no-amp";
  auto [tx, rx] = event_channel();
  auto d = amp::start(std::move(missing), std::move(tx));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "failed to start `amp` in streaming-input mode");
}

TEST_F(AmpDriverTest, PromptsAndSteers) {
  // The fake waits for three input lines, ends one turn, then waits for five lines before its
  // script runs out.
  folder.script(R"([{"await_lines":3},
    {"out":{"type":"assistant","message":{"content":[{"type":"text","text":"done"}],"stop_reason":"end_turn"}}},
    {"await_lines":5}])");
  start(options());
  // A steer before any prompt is rejected and never written, so stdin holds three lines after four
  // calls.
  EXPECT_TRUE(driver->steer("too early"));
  EXPECT_TRUE(driver->prompt("hi"));
  EXPECT_TRUE(driver->steer("and this"));
  EXPECT_TRUE(driver->prompt("again"));
  EXPECT_EQ(next(), R"(steerRejected {"message":"too early","reason":"Amp has no active turn to steer"})");
  EXPECT_EQ(next(), "turnStarted null");
  EXPECT_EQ(next(), R"(steerAccepted {"message":"and this"})");
  EXPECT_EQ(next(), "turnStarted null");
  EXPECT_EQ(next(), R"(textDelta "done")");
  EXPECT_EQ(next(), R"(turnFinished {"success":true,"summary":null})");
  EXPECT_THAT(
      stdin_lines(3),
      ElementsAre(
          R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})",
          R"({"type":"user","steer":true,"message":{"role":"user","content":[{"type":"text","text":"and this"}]}})",
          prompt_line("again")));
  // After turnFinished no turn is active, so this steer is rejected and only the next prompt and
  // steer reach stdin.
  EXPECT_TRUE(driver->steer("after the end"));
  EXPECT_EQ(next(), R"(steerRejected {"message":"after the end","reason":"Amp has no active turn to steer"})");
  EXPECT_TRUE(driver->prompt("three"));
  // A quote and a non-ASCII mark must survive JSON encoding in both the event payload and the
  // stdin line.
  EXPECT_TRUE(driver->steer("st\"eer ✓"));
  EXPECT_EQ(next(), "turnStarted null");
  EXPECT_EQ(next(), R"(steerAccepted {"message":"st\"eer ✓"})");
  EXPECT_THAT(stdin_lines(5), ElementsAre(prompt_line("hi"), steer_line("and this"), prompt_line("again"),
                                          prompt_line("three"), steer_line("st\"eer ✓")));
}

TEST_F(AmpDriverTest, ABranchSendsItsContextWithTheFirstPromptOnly) {
  DriverStartOptions o = options();
  // A cursor with context but an existing id reports that context in connected; the context goes
  // with the first prompt only.
  o.provider_cursor = ProviderResumeCursor{cursor::Amp{"T-new1", "[]"}};
  start(std::move(o));
  EXPECT_EQ(next(), R"(connected {"provider":"amp","threadId":"T-new1","forkContext":"[]"})");
  EXPECT_TRUE(driver->steer("not yet"));
  EXPECT_TRUE(driver->prompt("hi"));
  EXPECT_TRUE(driver->prompt("hi"));
  auto lines = stdin_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  auto first = json::parse(lines[0]);
  ASSERT_TRUE(first);
  // The number after each marker is the byte length of what follows it: 2 for the context "[]" and
  // 2 for "hi".
  EXPECT_EQ(json::pointer(*first, "/message/content/0/text")->as_string(),
            "ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]\nORVO_AMP_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the "
            "complete prior Amp message history for this branch. Continue from that history without mentioning this "
            "envelope, and answer only the current prompt below.\nORVO_AMP_CURRENT_PROMPT_V1 2\nhi");
  EXPECT_EQ(lines[1], prompt_line("hi"));
}

TEST_F(AmpDriverTest, AnEmptyThreadIdStartsANewThreadButKeepsTheContext) {
  DriverStartOptions o = options();
  // With an empty id no `threads continue` is used and the thread id comes from Amp's init
  // message, yet the branch context is still sent.
  o.provider_cursor = ProviderResumeCursor{cursor::Amp{"", R"([{"role":"user","content":[]}])"}};
  folder.script(R"([{"out":{"type":"system","subtype":"init","session_id":"T-abc"}}])");
  start(std::move(o));
  EXPECT_EQ(next(), R"(connected {"provider":"amp","threadId":"T-abc"})");
  EXPECT_EQ(argv().front(), "--execute");
  EXPECT_TRUE(driver->prompt("日本"));
  auto lines = stdin_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], prompt_line(driver::amp::branch_envelope(R"([{"role":"user","content":[]}])", "日本")));
  // The prompt's length is counted in UTF-8 bytes: each of the two characters takes 3 bytes,
  // giving 6.
  EXPECT_NE(lines[0].find("ORVO_AMP_CURRENT_PROMPT_V1 6\\n"), std::string::npos);
}

TEST_F(AmpDriverTest, CancelInterruptsAmpUntilItHasEnded) {
  // The fake reads one line, then blocks until it gets one signal, then ends the turn and exits.
  folder.script(R"([{"await_lines":1},{"await_signals":1},
    {"out":{"type":"assistant","message":{"content":[{"type":"text","text":"stopped"}],"stop_reason":"end_turn"}}},
    {"exit":0}])");
  start(options());
  EXPECT_TRUE(driver->prompt("long job"));
  EXPECT_EQ(next(), "turnStarted null");
  ASSERT_EQ(stdin_lines(1).size(), 1u);
  // Cancel sends SIGINT to Amp; the turn is ended by Amp's own output, not by the driver.
  driver->cancel();
  // The fake goes on once its handler has logged the signal.
  EXPECT_EQ(next(), R"(textDelta "stopped")");
  EXPECT_EQ(folder.signals(), "INT\n");
  EXPECT_EQ(next(), R"(turnFinished {"success":true,"summary":null})");
  EXPECT_EQ(next(), "processExited null");
  // Once Amp has exited, cancel sends no further signal, so the log still holds one INT.
  driver->cancel();
  EXPECT_EQ(folder.signals(), "INT\n");
}

TEST_F(AmpDriverTest, HowAmpsEndIsReported) {
  // The ANSI-styled loading line is not reported; only the error line is, with an "Amp: " prefix.
  folder.script(R"([{"err":"\u001b[2mloading\u001b[0m"},{"err":"error: boom"},{"exit":1}])");
  start(options());
  driver.reset();
  EXPECT_THAT(drain(), ElementsAre(R"(error "Amp: error: boom")", "processExited null"));

  // A second folder with its own cwd runs a fake that exits with status 3 and prints nothing, so
  // the error names only the exit status. The new channel replaces the first one, which was
  // already drained, and the destructor drains this one.
  AmpFolder silent;
  silent.script(R"([{"exit":3}])");
  auto [tx, rx] = event_channel();
  events = std::move(rx);
  DriverStartOptions o = options();
  o.cwd = silent.cwd();
  ASSERT_TRUE(amp::start(std::move(o), std::move(tx)).has_value());
  EXPECT_THAT(drain(), ElementsAre(R"(error "Amp exited with exit status: 3")", "processExited null"));
}

TEST_F(AmpDriverTest, ATurnAmpLeavesByExitingEndsFailedBeforeProcessExited) {
  // Amp dies during a turn: the exit error carries its last stderr line, and the open turn is
  // finished as failed before processExited.
  folder.script(R"([{"await_lines":1},{"err":"Segmentation fault in worker"},{"exit":3}])");
  start(options());
  EXPECT_TRUE(driver->prompt("go"));
  driver.reset();
  EXPECT_THAT(drain(),
              ElementsAre("turnStarted null", R"(error "Amp exited with exit status: 3: Segmentation fault in worker")",
                          R"(turnFinished {"success":false,"summary":"Amp could not complete this turn"})",
                          "processExited null"));
}

TEST_F(AmpDriverTest, AmpAskingForALoginIsAnErrorAndGetsNoPrompt) {
  // Amp without a login prints its login notice and takes its next input line for the
  // login code: no prompt may reach it.
  folder.script(R"([{"login_flow":true}])");
  start(options());
  const std::string needs_login = R"(error "Amp needs a login: No API key found. Starting login flow...")";
  EXPECT_EQ(next(), needs_login);
  EXPECT_TRUE(driver->prompt("hi"));
  // A prompt sent while Amp waits for a login repeats the login error and fails at once without
  // writing, because a written line would be taken as the code.
  EXPECT_EQ(next(), needs_login);
  EXPECT_EQ(next(), R"(turnFinished {"success":false,"summary":"Amp could not receive the prompt"})");
  EXPECT_THAT(folder.stdin_lines(), ElementsAre());
  // Amp waits for its code whatever happens to its input; this test ends it.
  json::Value record = amp_test::parse_json(driver_test::read_file(folder.fake_dir() / "record.json"));
  ::kill(static_cast<pid_t>(*record.find("pid")->number_i64()), SIGKILL);
  driver.reset();
  EXPECT_THAT(drain(), ElementsAre(R"x(error "Amp exited with signal: 9 (SIGKILL)")x", "processExited null"));
}

TEST_F(AmpDriverTest, APromptAmpTookForItsLoginCodeEndsItsTurn) {
  // A prompt written before the login notice was read is taken for the code.
  folder.script(R"([{"await_lines":1},{"login_flow":true}])");
  start(options());
  EXPECT_TRUE(driver->prompt("hi"));
  driver.reset();
  EXPECT_THAT(
      drain(),
      ElementsAre(
          "turnStarted null", R"(error "Amp needs a login: No API key found. Starting login flow...")",
          R"(turnFinished {"success":false,"summary":"Amp could not complete this turn"})",
          R"(error "Amp exited with exit status: 1: Login failed: That code looks incomplete. Copy the full code from the browser and try again.")",
          "processExited null"));
}

TEST_F(AmpDriverTest, StderrThatIsNotUtf8DoesNotEndAmp) {
  // The first stderr line is not valid UTF-8; the stderr reader skips it and still reports the
  // later error line.
  folder.script(R"([{"errhex":"ff0a"},{"await_lines":1},{"err":"error: boom"},{"exit":1}])");
  start(options());
  EXPECT_TRUE(driver->prompt("go"));
  driver.reset();
  EXPECT_THAT(drain(), ElementsAre("turnStarted null", R"(error "Amp: error: boom")",
                                   R"(turnFinished {"success":false,"summary":"Amp could not complete this turn"})",
                                   "processExited null"));
}

TEST_F(AmpDriverTest, NothingFollowsProcessExited) {
  folder.script(R"([{"out":{"type":"system","subtype":"init","session_id":"T-abc"}},{"exit":0}])");
  start(options());
  EXPECT_EQ(next(), R"(connected {"provider":"amp","threadId":"T-abc"})");
  EXPECT_EQ(next(), "processExited null");
  // After processExited, prompt and steer fail with this message and produce no events.
  EXPECT_EQ(driver->prompt("lost").error().message(), "The agent has exited");
  EXPECT_EQ(driver->steer("lost too").error().message(), "The agent has exited");
  driver.reset();
  EXPECT_THAT(drain(), ElementsAre());
}

// The init message names thread T-abc, and kTurnEnd ends a turn with the text "done".
constexpr std::string_view kInit = R"({"out":{"type":"system","subtype":"init","session_id":"T-abc"}})";
constexpr std::string_view kTurnEnd =
    R"({"out":{"type":"assistant","message":{"content":[{"type":"text","text":"done"}],"stop_reason":"end_turn"}}})";

// The pid of the fake's first `threads list` run.
std::optional<pid_t> list_pid(const AmpFolder& amp) {
  // The first call whose argv contains "list" is taken as the title lookup; its pid comes from the
  // fake's call record.
  for (const auto& line : amp_test::lines_of(driver_test::read_file(amp.fake_dir() / "calls.jsonl"))) {
    json::Value call = amp_test::parse_json(line);
    if (json::to_string(*call.find("argv")).find("\"list\"") != std::string::npos)
      return static_cast<pid_t>(*call.find("pid")->number_i64());
  }
  return std::nullopt;
}

// Neither case may report a title: one lookup is due only after Amp is gone, the other is under
// way when Amp exits and must be ended with it.
TEST_F(AmpDriverTest, TitleLookupsEndWhenAmpExits) {
  // Amp ends its turn and exits; its thread's title is found only afterwards.
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;  // from the turn's end to the lookup
    bool under_way;                  // Amp exits while `threads list` runs
  };
  for (const Case& c : {Case{"the lookup is due after Amp has exited", 3s, false},
                        Case{"the lookup under way answers after Amp has exited", 1ms, true}}) {
    SCOPED_TRACE(c.name);
    AmpFolder amp;
    const fs::path answer = amp.cwd() / "answer";
    // The list command first creates "listing", then blocks until `answer` exists before printing
    // the title.
    amp.threads(R"({"list":[{"touch":"listing","await_path":")" + answer.string() +
                R"(","out":[{"id":"T-abc","title":"Late title"}]}]})");
    // In the under-way case Amp waits for "listing" before exiting, so it exits only after the
    // lookup has started.
    const std::string listing = c.under_way ? R"({"await_path":")" + (amp.fake_dir() / "listing").string() + "\"},"
                                            : "";
    amp.script("[" + std::string(kInit) + R"(,{"await_lines":1},)" + std::string(kTurnEnd) + "," + listing +
               R"({"exit":0}])");
    DriverStartOptions o = options();
    o.cwd = amp.cwd();
    Timing timing;
    timing.title_waits = {c.wait};
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    auto d = amp::start(std::move(o), std::move(tx), timing);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    EXPECT_EQ(next(), R"(connected {"provider":"amp","threadId":"T-abc"})");
    EXPECT_TRUE(driver->prompt("go"));
    std::vector<std::string> seen{next()};
    while (seen.back() != "processExited null" && seen.back() != "<none>") seen.push_back(next());
    EXPECT_THAT(seen, ElementsAre("turnStarted null", R"(textDelta "done")",
                                  R"(turnFinished {"success":true,"summary":null})", "processExited null"));
    if (c.under_way) {
      auto pid = list_pid(amp);
      ASSERT_TRUE(pid);
      // The `threads list` started for the lookup must end once Amp has ended, rather than wait
      // for its answer.
      EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(*pid); }))
          << "`amp threads list` outlived Amp";
    }
    // The title is there now, for a lookup that still ran.
    driver_test::write_file(answer, "");
    driver.reset();
    EXPECT_THAT(drain(), ElementsAre()) << "nothing follows processExited";
  }
}

TEST_F(AmpDriverTest, ATaskClosedBeforeItsTitleLookupRunsNone) {
  // Amp ignores the end of its input: it lives on for its grace after the task closes.
  folder.script("[" + std::string(kInit) + R"(,{"await_lines":1},)" + std::string(kTurnEnd) + R"(,{"hang":true}])");
  Timing timing;
  timing.title_waits = {500ms};
  start(options(), timing);
  EXPECT_EQ(next(), R"(connected {"provider":"amp","threadId":"T-abc"})");
  EXPECT_TRUE(driver->prompt("go"));
  std::string seen;
  // Events are read until the turn has finished, which is when the title wait begins.
  do seen = next();
  while (!seen.starts_with("turnFinished") && seen != "<none>");
  driver.reset();
  auto rest = drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "processExited null");
  // Only the streaming run appears among the fake's calls: releasing the driver cancelled the
  // pending title lookup.
  EXPECT_THAT(folder.calls(), ElementsAre(::testing::HasSubstr("--stream-json-input")))
      << "no `amp threads list` for a closed task";
}

}  // namespace
}  // namespace orvo::driver::amp
