// ACP tasks on the scripted agent: launch, session opening, turns, steers, cancel and
// the end of a run.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/acp/acp_fixture.h"

namespace orvo::driver::acp_test {
namespace {

using ::testing::ElementsAre;

// Turns a JSON array into its strings so gmock matchers can compare argv. A null or non-array
// value gives an empty vector, and any non-string element becomes "?", so a bad record shows up as
// a mismatch rather than a crash.
std::vector<std::string> strings(const json::Value* array) {
  std::vector<std::string> out;
  if (array && array->is_array())
    for (const auto& s : array->as_array()) out.push_back(s.if_string() ? *s.if_string() : "?");
  return out;
}

// Polls through driver_test::eventually until test_support::process_ended reports the pid gone, so
// a kill that lands a moment after the driver is dropped still passes. It yields false if the
// process is still there when polling gives up.
bool process_gone(pid_t pid) {
  return driver_test::eventually([&] { return test_support::process_ended(pid); });
}

// For each provider this checks what the fake agent recorded about its launch (argv, environment,
// cwd, process ids), then the first two lines the driver wrote to its stdin: initialize, then
// session/new.
TEST(AcpLaunch, CommandLineEnvironmentGroupAndInitialize) {
  // The referrer the agent sees is the driver's alone, whatever the shell holds.
  driver_test::ScopedEnv env;
  // With the variable unset beforehand, the value check below can only pass if the driver set it,
  // and the nullptr check for the other provider can only pass if the driver left it out.
  env.unset("GROK_OAUTH2_REFERRER");
  for (ProviderKind provider : {ProviderKind::grok, ProviderKind::cursor}) {
    AcpRun run;
    // open_new() scripts replies to initialize and session/new; the session id it hands back,
    // "s-1", is what the Connected cursor must carry.
    run.script(open_new());
    run.start(provider);
    // Connected follows the session/new reply, so by the time it arrives both handshake lines have
    // been written and the agent has recorded its launch.
    auto connected = run.next_of<event::Connected>();
    json::Value r = run.record();
    const std::string exe = driver_test::fake("fake_acp_agent.py").string();
    if (provider == ProviderKind::grok) {
      EXPECT_THAT(strings(r.find("argv")), ElementsAre(exe, "agent", "stdio"));
      EXPECT_EQ(*r.find("env")->find_text("GROK_OAUTH2_REFERRER"), "orvo");
      EXPECT_EQ(connected.cursor, ProviderResumeCursor{cursor::Grok{"s-1"}});
    } else {
      EXPECT_THAT(strings(r.find("argv")), ElementsAre(exe, "acp"));
      EXPECT_EQ(r.find("env")->find_text("GROK_OAUTH2_REFERRER"), nullptr);
      // cursor::Cursor carries a second, optional field, which is empty for a freshly opened
      // session.
      EXPECT_EQ(connected.cursor, (ProviderResumeCursor{cursor::Cursor{"s-1", std::nullopt}}));
    }
    EXPECT_EQ(*r.find_text("cwd"), run.cwd().string());
    // The agent leads its own process group.
    EXPECT_EQ(r.find_u64("pgid"), r.find_u64("pid"));
    // pgid equal to pid makes the agent a group leader; the inequality with getpgid(0) rules out a
    // shared group with the test process, which a group-wide kill would otherwise also reach.
    EXPECT_NE(r.find_u64("pgid"), std::optional<std::uint64_t>(static_cast<std::uint64_t>(::getpgid(0))));

    auto lines = run.stdin_lines(2);
    // Only ProviderKind::cursor adds the _meta block, so the expected initialize line splices it
    // in just before clientCapabilities closes. The exact string comparison also fixes key order.
    const std::string meta = provider == ProviderKind::cursor ? R"(,"_meta":{"parameterizedModelPicker":true})" : "";
    EXPECT_EQ(
        without_id(lines[0]),
        R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false)" +
            meta + R"(},"clientInfo":{"name":"orvo","version":"0.0.4"}}})");
    EXPECT_EQ(without_id(lines[1]), R"({"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" +
                                        run.cwd().string() + R"(","mcpServers":[]}})");
    // without_id hid the request id above; here it is checked on its own and must parse as a Uuid.
    const json::Value first = parse_json(lines[0]);
    const std::string* id = first.find_text("id");
    ASSERT_TRUE(id);
    EXPECT_TRUE(Uuid::parse(*id).has_value()) << *id;
    // Both providers in this loop report steer support; the fx agent at the end of the next test
    // does not.
    EXPECT_TRUE(run.driver->supports_steer());
  }
}

// Each case must fail inside acp::start with its exact message, before any process is spawned.
TEST(AcpLaunch, StartFailures) {
  struct Case {
    ProviderKind provider;
    std::optional<ProviderResumeCursor> cursor;
    std::string binary;
    bool computer_use;
    std::string message;
  };
  // Rejected, in order: a resume cursor of another provider's kind, an ACP-less provider, Computer
  // Use without its helper, an executable path containing "=", and one whose lone 0xff byte is not
  // valid UTF-8.
  const Case cases[] = {
      {ProviderKind::cursor, ProviderResumeCursor{cursor::Grok{"g"}}, "", false,
       "cannot resume Cursor CLI from a Grok Build cursor"},
      {ProviderKind::amp, std::nullopt, "", false, "Amp does not speak the Agent Client Protocol"},
      {ProviderKind::grok, std::nullopt, "", true, "Computer Use helper is missing from this Orvo build"},
      {ProviderKind::kimi, std::nullopt, "/tmp/a=b/agent", false, "the ACP executable path must not contain \"=\""},
      {ProviderKind::kimi, std::nullopt, "/tmp/\xff/agent", false, "the ACP executable path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    AcpRun run;
    auto o = run.options();
    o.provider_cursor = c.cursor;
    // An empty binary keeps the fixture's default fake agent.
    if (!c.binary.empty()) o.binary = c.binary;
    o.computer_use_enabled = c.computer_use;
    auto [tx, rx] = event_channel();
    auto d = acp::start(c.provider, std::move(o), std::move(tx));
    ASSERT_FALSE(d.has_value()) << c.message;
    EXPECT_EQ(d.error().message(), c.message);
    // The fake agent writes record.json when it runs, so its absence shows each check happens
    // before launch.
    EXPECT_FALSE(fs::exists(run.fake_dir() / "record.json"));
  }
  // Computer Use changes nothing for the other agents; Fx does not steer.
  AcpRun fx;
  fx.script(open_new());
  auto o = fx.options();
  o.computer_use_enabled = true;
  fx.start(ProviderKind::fx, std::move(o));
  EXPECT_EQ(fx.next_of<event::Connected>().cursor, ProviderResumeCursor{cursor::Fx{"s-1"}});
  EXPECT_FALSE(fx.driver->supports_steer());
}

// The agent advertises both loadSession and resume, and the driver falls back in order:
// session/resume with the old id, then session/load, then session/new, each only after the
// previous one returned an error.
TEST(AcpOpening, ResumeThenLoadThenNewAndNothingFromTheReplay) {
  AcpRun run;
  run.script(
      R"({"expect":"initialize"},{"reply":{"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}}},
    {"expect":"session/resume"},{"reply_error":{"code":-32002,"message":"no such session"}},
    {"expect":"session/load"},
    {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"replayed"}}},
    {"reply_error":{"code":-32002,"message":"cannot load"}},
    {"expect":"session/new"},{"reply":{"sessionId":"fresh"}},
    {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"live"}}})");
  auto o = run.options();
  o.provider_cursor = ProviderResumeCursor{cursor::Kimi{"old"}};
  run.start(ProviderKind::kimi, std::move(o));
  // The update right behind the reply comes after the announcement.
  EXPECT_EQ(run.next(), DriverEvent(event::Connected{ProviderResumeCursor{cursor::Kimi{"fresh"}}}));
  EXPECT_EQ(run.next(), DriverEvent(event::TextDelta{"live"}));
  auto lines = run.stdin_lines(4);
  const std::string cwd = run.cwd().string();
  // session/resume params have no mcpServers key at all, while session/load sends an empty list,
  // as the two exact comparisons show.
  EXPECT_EQ(parse_json(lines[1]).find("params")->find("mcpServers"), nullptr);
  EXPECT_EQ(json::to_string(*parse_json(lines[1]).find("params")), R"({"sessionId":"old","cwd":")" + cwd + R"("})");
  EXPECT_EQ(json::to_string(*parse_json(lines[2]).find("params")),
            R"({"sessionId":"old","cwd":")" + cwd + R"(","mcpServers":[]})");
  EXPECT_EQ(*parse_json(lines[3]).find_text("method"), "session/new");
  // Dropping the driver ends the run; the killed agent then produces ProcessExited alone, with no
  // Error.
  run.driver.reset();
  auto rest = run.drain();
  EXPECT_EQ(rest, std::vector<DriverEvent>{event::ProcessExited{}});
}

TEST(AcpOpening, ResumedSessionKeepsItsIdAndAnEmptyCursorOpensANewOne) {
  {
    AcpRun run;
    // The resume reply has no sessionId, so the cursor keeps "c-9"; its second field "[]" is not
    // carried into the new cursor.
    run.script(R"({"expect":"initialize"},{"reply":{"agentCapabilities":{"sessionCapabilities":{"resume":{}}}}},
      {"expect":"session/resume"},{"reply":{"_meta":{"x":1}}})");
    auto o = run.options();
    o.provider_cursor = ProviderResumeCursor{cursor::Cursor{"c-9", "[]"}};
    run.start(ProviderKind::cursor, std::move(o));
    EXPECT_EQ(run.next_of<event::Connected>().cursor, (ProviderResumeCursor{cursor::Cursor{"c-9", std::nullopt}}));
  }
  {
    AcpRun run;
    run.script(open_new(R"({"loadSession":true,"sessionCapabilities":{"resume":{}}})"));
    auto o = run.options();
    // An empty session id skips resume and load despite both capabilities being advertised, going
    // straight to session/new.
    o.provider_cursor = ProviderResumeCursor{cursor::Cursor{"", "[]"}};
    run.start(ProviderKind::cursor, std::move(o));
    EXPECT_EQ(run.next_of<event::Connected>().cursor, (ProviderResumeCursor{cursor::Cursor{"s-1", std::nullopt}}));
    EXPECT_EQ(*parse_json(run.stdin_lines(2)[1]).find_text("method"), "session/new");
  }
}

TEST(AcpTurn, PromptStreamsAndEnds) {
  for (ProviderKind provider : {ProviderKind::cursor, ProviderKind::grok}) {
    AcpRun run;
    // Between the updates sits a line that is not JSON; the event list below shows it is skipped
    // without an Error and without ending the turn.
    run.script(open_new() + R"(,{"expect":"session/prompt"},
      {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" hi there "}}},
      {"update":{"sessionUpdate":"usage_update","used":0,"size":200000}},
      {"out":"this is not JSON"},
      {"reply":{"stopReason":"end_turn"}})");
    run.start(provider);
    run.next_of<event::Connected>();
    EXPECT_TRUE(run.driver->prompt("hi"));
    EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
    EXPECT_EQ(run.next(), DriverEvent(event::ReasoningDelta{"hmm"}));
    // Text keeps its leading and trailing spaces verbatim; no trimming happens on streamed deltas.
    EXPECT_EQ(run.next(), DriverEvent(event::TextDelta{" hi there "}));
    // A used count of 0 is reported as nullopt rather than zero, while size 200000 passes through.
    EXPECT_EQ(run.next(), DriverEvent(event::UsageUpdated{std::nullopt, 200000}));
    EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{true, std::nullopt}));
    // Index 2 is the third line written, after initialize and session/new.
    json::Value prompt = parse_json(run.stdin_lines(3)[2]);
    // Only the grok provider adds _meta, with promptId and requestId set to the same Uuid; for
    // cursor the params hold just sessionId and prompt.
    if (provider == ProviderKind::grok) {
      const json::Value* meta = prompt.find("params")->find("_meta");
      ASSERT_TRUE(meta);
      const std::string* id = meta->find_text("promptId");
      ASSERT_TRUE(id && Uuid::parse(*id));
      EXPECT_EQ(json::to_string(*prompt.find("params")),
                R"({"sessionId":"s-1","prompt":[{"type":"text","text":"hi"}],"_meta":{"promptId":")" + *id +
                    R"(","requestId":")" + *id + R"("}})");
    } else {
      EXPECT_EQ(json::to_string(*prompt.find("params")),
                R"({"sessionId":"s-1","prompt":[{"type":"text","text":"hi"}]})");
    }
  }
}

TEST(AcpTurn, SteerCancelAndGrokPromptComplete) {
  AcpRun run;
  // The first session/prompt is labelled p1 so its reply can be sent last; the second one is the
  // steer, answered at once with refusal.
  run.script(open_new() + R"(,{"expect":"session/prompt","as":"p1"},{"expect":"session/prompt"},
    {"reply":{"stopReason":"refusal"}},{"expect":"session/cancel"},{"reply":{"stopReason":"cancelled"},"to":"p1"})");
  run.start(ProviderKind::cursor);
  run.next_of<event::Connected>();
  // A steer with no turn running still returns true from the call; the rejection arrives as an
  // event carrying the text and the reason.
  EXPECT_TRUE(run.driver->steer("more"));
  EXPECT_EQ(run.next(), DriverEvent(event::SteerRejected{"more", "Cursor CLI has no active turn to steer."}));
  EXPECT_TRUE(run.driver->prompt("first"));
  // A steer during a turn goes out as a second session/prompt, which is why five stdin lines are
  // expected below.
  EXPECT_TRUE(run.driver->steer("second"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  EXPECT_EQ(run.next(), DriverEvent(event::SteerAccepted{"second"}));
  run.driver->cancel();
  // The steer's reply comes first and ends nothing; the prompt's ends the turn.
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{true, std::nullopt}));
  auto lines = run.stdin_lines(5);
  // session/cancel has no id, so it is a notification and expects no reply.
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})");

  AcpRun grok;
  // For grok, the prompt_complete notification ends the turn; the later max_tokens reply produces
  // no second TurnFinished, since the drain after the reset holds only ProcessExited.
  grok.script(open_new() + R"(,{"expect":"session/prompt"},
    {"notify":"_x.ai/session/prompt_complete","params":{"sessionId":"s-1","stopReason":"end_turn"}},
    {"reply":{"stopReason":"max_tokens"}})");
  grok.start(ProviderKind::grok);
  grok.next_of<event::Connected>();
  EXPECT_TRUE(grok.driver->prompt("go"));
  EXPECT_EQ(grok.next(), DriverEvent(event::TurnStarted{}));
  EXPECT_EQ(grok.next(), DriverEvent(event::TurnFinished{true, std::nullopt}));
  grok.driver.reset();
  EXPECT_EQ(grok.drain(), std::vector<DriverEvent>{event::ProcessExited{}});
}

TEST(AcpTurn, AgentRequestsNobodyServesAreRefused) {
  AcpRun run;
  // expect_reply makes the fake agent wait for the driver's answer to request 7 before going on.
  run.script(open_new() + R"(,{"request":"fs/read_text_file","id":7,"params":{}},{"expect_reply":7})");
  run.start(ProviderKind::cursor);
  run.next_of<event::Connected>();
  auto lines = run.stdin_lines(3);
  // The answer echoes id 7 with the JSON-RPC "Method not found" error, matching the false fs
  // capabilities sent in initialize.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(AcpEnd, AgentFailuresAreReportedInItsOwnWords) {
  struct Case {
    std::string steps;
    std::string message;
  };
  // In the first case the colour escapes and padding are stripped and the "error:" line replaces
  // the exit status. A plain note, as in the third case, is appended after the status instead. An
  // error reply to initialize is reported by its message. Each message is prefixed with the
  // provider's display name.
  const Case cases[] = {
      {R"({"err":"\u001b[31mstarting\u001b[0m"},{"err":"  error: bad token  "},{"exit":1})",
       "Cursor CLI: error: bad token"},
      {R"({"exit":1})", "Cursor CLI: Process exited with exit status: 1"},
      {R"({"err":"just a note"},{"exit":3})", "Cursor CLI: Process exited with exit status: 3: just a note"},
      {R"({"expect":"initialize"},{"reply_error":{"code":-32603,"message":"auth required"}})",
       "Cursor CLI: auth required"},
  };
  for (const Case& c : cases) {
    AcpRun run;
    run.script(c.steps);
    run.start(ProviderKind::cursor);
    auto events = run.drain();
    // Every failure yields exactly one Error followed by ProcessExited.
    EXPECT_EQ(events, (std::vector<DriverEvent>{event::Error{c.message}, event::ProcessExited{}})) << c.steps;
  }
}

TEST(AcpEnd, DroppingTheDriverKillsTheAgentGroupAndSendsOnlyProcessExited) {
  // Mid-turn, with a helper in the agent's group.
  AcpRun run;
  // The helper is a second process the fake agent puts in its own group and records in helper.pid.
  run.script(open_new() + R"(,{"helper":true},{"expect":"session/prompt"},{"hang":true})");
  run.start(ProviderKind::cursor);
  run.next_of<event::Connected>();
  EXPECT_TRUE(run.driver->prompt("long"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  // Waiting for three stdin lines makes sure the prompt reached the agent before the driver is
  // dropped.
  run.stdin_lines(3);
  const pid_t agent = static_cast<pid_t>(run.record().find_u64("pid").value_or(0));
  ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(run.fake_dir() / "helper.pid"); }));
  const pid_t helper = std::stoi(driver_test::read_file(run.fake_dir() / "helper.pid"));
  run.driver.reset();
  // With the whole group killed, both the agent and its helper must disappear, not just the direct
  // child.
  EXPECT_EQ(run.drain(), std::vector<DriverEvent>{event::ProcessExited{}});
  EXPECT_TRUE(process_gone(agent));
  EXPECT_TRUE(process_gone(helper));

  // An agent that never answers initialize does not outlive its task.
  AcpRun silent;
  // The agent never answers initialize, so the driver is dropped while still opening the session.
  silent.script(R"({"hang":true})");
  silent.start(ProviderKind::kimi);
  const pid_t silent_pid = static_cast<pid_t>(silent.record().find_u64("pid").value_or(0));
  silent.driver.reset();
  EXPECT_EQ(silent.drain(), std::vector<DriverEvent>{event::ProcessExited{}});
  EXPECT_TRUE(process_gone(silent_pid));
}

TEST(AcpEnd, AnAgentThatClosesItsOutputEndsTheRunAndGoesWithItsGroup) {
  // Mid-turn, alive, with a helper in its group: the connection is over.
  AcpRun run;
  run.script(open_new() + R"(,{"helper":true},{"expect":"session/prompt"},{"close_stdout":true},{"hang":true})");
  run.start(ProviderKind::cursor);
  run.next_of<event::Connected>();
  ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(run.fake_dir() / "helper.pid"); }));
  const pid_t agent = static_cast<pid_t>(run.record().find_u64("pid").value_or(0));
  const pid_t helper = std::stoi(driver_test::read_file(run.fake_dir() / "helper.pid"));
  EXPECT_TRUE(run.driver->prompt("anyone there?"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  // The agent is still alive and never exited, yet losing its stdout ends the run with this Error,
  // and the group is killed.
  EXPECT_EQ(run.drain(), (std::vector<DriverEvent>{event::Error{"Cursor CLI: the agent closed its standard output"},
                                                   event::ProcessExited{}}));
  EXPECT_TRUE(process_gone(agent));
  EXPECT_TRUE(process_gone(helper));

  // Before the session is open, what it wrote on standard error explains the end.
  AcpRun early;
  // The stderr line takes the place of the closed-output message because no session was open yet.
  early.script(R"({"err":"error: not signed in"},{"close_stdout":true},{"hang":true})");
  early.start(ProviderKind::kimi);
  EXPECT_EQ(early.drain(),
            (std::vector<DriverEvent>{event::Error{"Kimi Code: error: not signed in"}, event::ProcessExited{}}));
}

TEST(AcpEnd, AnAgentThatStopsReadingEndsTheRunAndClosingTheTaskEndsItAtOnce) {
  // A prompt far larger than the pipe, to an agent with a helper in its group.
  const std::string big(std::size_t{1} << 20, 'x');
  struct Case {
    std::string name;
    bool reads;
    std::chrono::milliseconds limit;
    bool close_task;  // closed while the prompt waits for room
  };
  const Case cases[] = {
      {"reading", true, 5s, false},
      {"stalled", false, 300ms, false},
      {"stalled and closed", false, Limits{}.input_write_limit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcpRun run;
    run.script(open_new() + R"(,{"helper":true})" +
               (c.reads ? R"(,{"expect":"session/prompt"},{"reply":{"stopReason":"end_turn"}})"
                        : R"(,{"stop_reading":true},{"hang":true})"));
    Limits limits;
    limits.input_write_limit = c.limit;
    // input_write_limit bounds how long a single write to the agent's stdin may block: 5s is ample
    // for the reading case, while 300ms makes the stalled one fail quickly.
    run.start(ProviderKind::cursor, run.options(), limits);
    run.next_of<event::Connected>();
    ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(run.fake_dir() / "helper.pid"); }));
    const pid_t agent = static_cast<pid_t>(run.record().find_u64("pid").value_or(0));
    const pid_t helper = std::stoi(driver_test::read_file(run.fake_dir() / "helper.pid"));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.driver->prompt(big));
    EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
    if (c.reads) {
      EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{true, std::nullopt}));
      // The 1 MiB prompt reaches the agent whole, as the text of the third stdin line.
      EXPECT_EQ(*parse_json(run.stdin_lines(3)[2]).find("params")->find("prompt")->as_array()[0].find_text("text"),
                big);
      continue;
    }
    if (c.close_task) run.driver.reset();
    const auto events = run.drain();
    if (c.close_task) {
      EXPECT_EQ(events, std::vector<DriverEvent>{event::ProcessExited{}});
      EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    } else {
      EXPECT_EQ(events,
                (std::vector<DriverEvent>{event::Error{"Cursor CLI: the agent stopped reading its standard input"},
                                          event::ProcessExited{}}));
    }
    const bool gone = process_gone(agent) && process_gone(helper);
    EXPECT_TRUE(gone);
    // A negative pid sends SIGKILL to the whole group, so a failing case leaves no processes
    // behind for the next one.
    if (!gone) ::kill(-agent, SIGKILL);  // the group, still unreaped, cannot be a recycled one
  }
}

TEST(AcpEnd, AnAgentThatFloodsItsOutputWhileNotReadingIsReadAheadOnlyToABound) {
  // A 4 MiB prompt to an agent that reads none of it and writes 256 MiB meanwhile: the
  // output is read ahead a few MiB, then the agent waits on its own output while the
  // prompt waits on its input, and the write limit ends the run.
  AcpRun run;
  // 268435456 bytes is 256 MiB; the fake agent writes its running byte count to the file named by
  // "progress".
  run.script(open_new() + R"(,{"stop_reading":true},{"flood":268435456,"progress":"flooded"},{"hang":true})");
  Limits limits;
  limits.input_write_limit = 3s;  // time enough for the agent to start its flood
  run.start(ProviderKind::cursor, run.options(), limits);
  run.next_of<event::Connected>();
  // 4 << 20 is 4 MiB, far beyond what a stalled reader's pipe will take.
  EXPECT_TRUE(run.driver->prompt(std::string(std::size_t{4} << 20, 'x')));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  EXPECT_EQ(run.drain(),
            (std::vector<DriverEvent>{event::Error{"Cursor CLI: the agent stopped reading its standard input"},
                                      event::ProcessExited{}}));
  // The progress file is read after the run, so it holds the last count the agent managed to
  // write.
  const std::string flooded = driver_test::read_file(run.fake_dir() / "flooded");
  ASSERT_FALSE(flooded.empty()) << "the agent never flooded";
  // What the agent got out is what was read ahead, and a pipe's worth: more than
  // nothing, far below the flood.
  EXPECT_GE(std::stoull(flooded), std::uint64_t{1} << 20);
  EXPECT_LT(std::stoull(flooded), std::uint64_t{16} << 20);
}

TEST(AcpEnd, AnOverlongMessageEndsTheRun) {
  AcpRun run;
  // 3145728 bytes is 3 MiB, a single line over the 2 MiB bound set below.
  run.script(open_new() + R"(,{"long_line":3145728},{"hang":true})");
  Limits limits;
  // 2 << 20 is 2097152 bytes, which the error message below reports as "2 MiB".
  limits.max_message_bytes = std::size_t{2} << 20;
  run.start(ProviderKind::fx, run.options(), limits);
  run.next_of<event::Connected>();
  EXPECT_EQ(run.drain(),
            (std::vector<DriverEvent>{event::Error{"Fx: agent message exceeds 2 MiB"}, event::ProcessExited{}}));
}

}  // namespace
}  // namespace orvo::driver::acp_test
