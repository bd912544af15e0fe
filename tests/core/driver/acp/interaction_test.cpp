// ACP permission requests and questions on the scripted agent: what the app is shown,
// what the agent gets back, and that every open request is answered exactly once.

#include <gtest/gtest.h>

#include "core/driver/acp/acp_fixture.h"

namespace orvo::driver::acp_test {
namespace {

// Three options whose kinds are allow_once, reject_once and allow_always, plus text content with
// surrounding spaces. This lets the tests check both trimming and how each kind maps to an allow
// flag.
const std::string kPermissionParams =
    R"({"sessionId":"s-1","toolCall":{"toolCallId":"t1","title":"Run ls","kind":"execute","content":[{"type":"content","content":{"type":"text","text":" ls -la "}}]},"options":[{"optionId":"allow-once","name":"Allow once","kind":"allow_once"},{"optionId":"reject-once","name":"Reject","kind":"reject_once"},{"optionId":"allow-always","name":"Always","kind":"allow_always"}]})";

// Builds a script step that makes the fake agent send session/request_permission with the given
// JSON-RPC id. The params default to the three-option request above.
std::string permission_request(int id, const std::string& params = kPermissionParams) {
  return R"({"request":"session/request_permission","id":)" + std::to_string(id) + R"(,"params":)" + params + "}";
}

// The exact line the driver must write to the agent's stdin when it answers request id with
// result. The comparison is byte for byte, so key order and spacing matter.
std::string reply_line(int id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) + "}";
}

// Copies the fixture's default options and switches to RuntimeMode::ask. In these tests, ask is
// the mode in which a permission request becomes an event for the app.
DriverStartOptions ask_mode(const AcpRun& run) {
  auto o = run.options();
  o.runtime_mode = RuntimeMode::ask;
  return o;
}

TEST(AcpPermission, AskModeShowsTheRequestAndTheAnswerGoesBackOnce) {
  AcpRun run;
  // The script opens the session, sends permission 7 and waits for the reply to 7. It then hangs,
  // so the agent stays alive while the test inspects stdin.
  run.script(open_new() + "," + permission_request(7) + R"(,{"expect_reply":7},{"hang":true})");
  run.start(ProviderKind::cursor, ask_mode(run));
  run.next_of<event::Connected>();
  auto asked = run.next_of<event::Permission>();
  // The request id arrives as text and the detail is trimmed from " ls -la ". Each option carries
  // a flag that is true for the allow kinds and false for reject.
  EXPECT_EQ(
      asked,
      (event::Permission{
          "7",
          "Run ls",
          "ls -la",
          {{"allow-once", "Allow once", true}, {"reject-once", "Reject", false}, {"allow-always", "Always", true}}}));
  // Only the first answer to 7 counts; it removes 7 from the open requests.
  run.driver->respond("7", "allow-once");
  run.driver->respond("7", "reject-once");  // answered already: nothing
  run.driver->respond("8", "allow-once");   // never asked: nothing
  // session/cancel is written after whatever the driver has already sent. Finding it at index 3
  // shows the two ignored responds wrote nothing in between.
  run.driver->cancel();                     // a marker behind the answers
  // Indexes 0 and 1 are the initialize and session/new requests from open_new, so the first reply
  // from the driver lands at index 2.
  auto lines = run.stdin_lines(4);
  EXPECT_EQ(lines[2], reply_line(7, R"({"outcome":{"outcome":"selected","optionId":"allow-once"}})"));
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})");
  run.driver.reset();
  run.drain();
  // Four lines are still recorded after the driver is dropped and its events drained. Tearing the
  // driver down sends nothing more for a request that was already answered.
  EXPECT_EQ(run.read_lines().size(), 4u);
}

TEST(AcpPermission, OtherModesAnswerAtOnceWithoutAnEvent) {
  struct Case {
    RuntimeMode mode;
    std::string options;
    std::string outcome;
  };
  // full_access picks the allow_always option "a" even though reject and allow_once come before
  // it. auto_ picks allow_once "o" over reject_always. In the plan case, which offers only a
  // reject option, the answer is cancelled rather than a selection.
  const Case cases[] = {
      {RuntimeMode::full_access,
       R"([{"optionId":"r","name":"R","kind":"reject_once"},{"optionId":"o","name":"O","kind":"allow_once"},{"optionId":"a","name":"A","kind":"allow_always"}])",
       R"({"outcome":{"outcome":"selected","optionId":"a"}})"},
      {RuntimeMode::auto_,
       R"([{"optionId":"o","name":"O","kind":"allow_once"},{"optionId":"r","name":"R","kind":"reject_always"}])",
       R"({"outcome":{"outcome":"selected","optionId":"o"}})"},
      {RuntimeMode::plan, R"([{"optionId":"r","name":"R","kind":"reject_once"}])",
       R"({"outcome":{"outcome":"cancelled"}})"},
  };
  for (const Case& c : cases) {
    AcpRun run;
    // The tool call is empty here, so only the options list differs between cases.
    run.script(
        open_new() + "," + permission_request(3, R"({"sessionId":"s-1","toolCall":{},"options":)" + c.options + "}") +
        R"(,{"expect_reply":3},{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"after"}}})");
    auto o = run.options();
    o.runtime_mode = c.mode;
    run.start(ProviderKind::grok, std::move(o));
    run.next_of<event::Connected>();
    // The script sends "after" only once it has read reply 3. Seeing it as the very next event
    // shows the answer went out at once, with no Permission event for the app.
    EXPECT_EQ(run.next(), DriverEvent(event::TextDelta{"after"})) << c.options;
    EXPECT_EQ(run.stdin_lines(3)[2], reply_line(3, c.outcome));
  }
}

TEST(AcpPermission, TitleAndDetailFallBacks) {
  // Long texts that test the length cap on the detail.
  const std::string long_a(300, 'a'), long_b(200, 'b');
  struct Case {
    std::string tool_call;
    std::string title;
    std::string detail;
  };
  // With no title, the fallback title is "Run a tool". An explicitly empty title stays empty, and
  // its detail falls back to a generic sentence. A tool call with only a kind gets a detail built
  // from that kind.
  const Case cases[] = {
      {R"({"kind":"edit"})", "Run a tool", "The agent wants to edit"},
      {R"({"title":""})", "", "The agent is asking for permission"},
      {R"({"content":[{"text":")" + long_a + R"("},{"type":"diff"},{"content":{"text":"  "}},{"text":")" + long_b +
           R"("}]})",
       "Run a tool", long_a + "\n" + std::string(99, 'b') + "…"},
      {R"({"content":[{"text":")" + std::string(400, 'c') + R"("}]})", "Run a tool", std::string(400, 'c')},
  };
  for (const Case& c : cases) {
    json::Value params = parse_json(R"({"toolCall":)" + c.tool_call + R"(,"options":[]})");
    // permission_event is called directly with the request id "x" and the parsed params, with no
    // agent involved.
    event::Permission p = permission_event("x", &params);
    EXPECT_EQ(p.title, c.title) << c.tool_call;
    EXPECT_EQ(p.detail, c.detail) << c.tool_call;
  }
  // request_id_text writes a numeric id bare, a string id without quotes, and a null id as "null".
  EXPECT_EQ(request_id_text(json::Value(7)), "7");
  EXPECT_EQ(request_id_text(json::Value("abc")), "abc");
  EXPECT_EQ(request_id_text(json::Value()), "null");
}

// Cancel first sends session/cancel, then a cancelled outcome for every open request in the order
// they were asked: 1, then 2.
TEST(AcpPermission, CancelAnswersEveryOpenRequestAfterSessionCancel) {
  AcpRun run;
  run.script(open_new() + "," + permission_request(1) + "," + permission_request(2) +
             R"(,{"expect_reply":1},{"expect_reply":2},{"hang":true})");
  run.start(ProviderKind::cursor, ask_mode(run));
  run.next_of<event::Connected>();
  EXPECT_EQ(run.next_of<event::Permission>().request_id, "1");
  EXPECT_EQ(run.next_of<event::Permission>().request_id, "2");
  run.driver->cancel();
  // After the cancel, id 1 is no longer open. This respond writes nothing, so five lines are all
  // there is.
  run.driver->respond("1", "allow-once");  // cancelled already: nothing
  auto lines = run.stdin_lines(5);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})");
  const std::string cancelled = R"({"outcome":{"outcome":"cancelled"}})";
  EXPECT_EQ(lines[3], reply_line(1, cancelled));
  EXPECT_EQ(lines[4], reply_line(2, cancelled));
}

// The driver is dropped with a permission and a cursor question both open. The agent must still
// receive a reply to each.
TEST(AcpPermission, ADroppedDriverCancelsWhatIsOpen) {
  AcpRun run;
  run.script(open_new() + "," + permission_request(9) +
             R"(,{"request":"cursor/ask_question","id":10,"params":{"questions":[{"id":"q","prompt":"Go?"}]}},
             {"expect_reply":9},{"expect_reply":10})");
  // The agent runs in a session of its own, out of reach of the kill of the driver's
  // process group, so it lives to read what the driver wrote last.
  const fs::path wrapper = run.cwd() / "detached-agent";
  driver_test::write_file(wrapper,
                          "#!/bin/sh\nexec setsid -w " + driver_test::fake("fake_acp_agent.py").string() + " \"$@\"\n");
  // Owner read, write and execute, so the driver can run the wrapper directly.
  fs::permissions(wrapper, fs::perms::owner_all);
  auto o = ask_mode(run);
  // The driver launches the wrapper instead of the fake. "$@" passes on whatever arguments the
  // driver gives.
  o.binary = wrapper;
  run.start(ProviderKind::cursor, o);
  run.next_of<event::Permission>();
  run.next_of<event::UserInputRequested>();
  run.driver.reset();
  auto lines = run.stdin_lines(4);
  EXPECT_EQ(lines[2], reply_line(9, R"({"outcome":{"outcome":"cancelled"}})"));
  // The cursor question is cancelled as an empty answers object, not as the outcome object that
  // permissions get.
  EXPECT_EQ(lines[3], reply_line(10, R"({"answers":{}})"));
}

// Calls the handler functions directly over an rpc::Peer with a recording sink, with no agent
// process involved.
TEST(AcpPermission, TheTablesAnswerOnceAndCancelWhatIsLeft) {
  // What the runtime does when the driver is dropped: everything open is cancelled.
  struct Lines : rpc::LineSink {
    // Every line the peer writes, each with its trailing newline, in order.
    std::vector<std::string> written;
    // Never fails, so every write reaches the vector.
    Result<void> write_line(std::string_view line) override {
      written.emplace_back(line);
      return {};
    }
  };
  auto sink = std::make_unique<Lines>();
  Lines* lines = sink.get();
  rpc::Peer peer(std::move(sink));
  auto [tx, rx] = event_channel();
  PendingPermissions permissions;
  PendingUserInputs questions;
  json::Value params = parse_json(kPermissionParams);
  // A receiver is alive, so the request is stored in permissions and nothing is written yet.
  handle_permission_request(rpc::Request{json::Value(5), "session/request_permission", params}, false, permissions,
                            peer, tx);
  // The x.ai form of a question is taken into the questions table, keyed by its string id "q".
  handle_extension_request(
      rpc::Request{json::Value("q"), "x.ai/ask_user_question", parse_json(R"({"questions":[{"question":"Go?"}]})")},
      questions, peer, tx);
  // A method this handler does not take returns false and writes nothing, leaving the request to
  // its caller.
  EXPECT_FALSE(
      handle_extension_request(rpc::Request{json::Value(1), "fs/read_text_file", std::nullopt}, questions, peer, tx));
  EXPECT_TRUE(lines->written.empty());
  // Each table writes one cancelled reply for what it holds. The question's reply keeps its string
  // id and uses the outcome form.
  cancel_pending_permissions(permissions, peer);
  cancel_pending_user_inputs(questions, peer);
  // Id 5 was removed by the cancel, so this late answer adds no line.
  answer_permission(permissions, peer, "5", "allow-once");
  EXPECT_EQ(lines->written, (std::vector<std::string>{reply_line(5, R"({"outcome":{"outcome":"cancelled"}})") + "\n",
                                                      R"({"jsonrpc":"2.0","id":"q","result":{"outcome":"cancelled"}})"
                                                      "\n"}));

  // Nobody listens: the request is answered cancelled at once.
  lines->written.clear();
  // Assigning an empty Receiver destroys the original receiver, so events sent on tx have no
  // listener.
  rx = Receiver<DriverEvent>();
  handle_permission_request(rpc::Request{json::Value(6), "session/request_permission", params}, false, permissions,
                            peer, tx);
  // With no one to show the request to, the handler answers cancelled at once and stores nothing.
  EXPECT_EQ(lines->written, std::vector<std::string>{reply_line(6, R"({"outcome":{"outcome":"cancelled"}})") + "\n"});
  EXPECT_TRUE(permissions.open.empty());
}

// ------------------------------------------------------------------- questions

TEST(AcpQuestion, CursorQuestionShownTrimmedAndAnsweredInItsShape) {
  // The second request has a null id and arrives only after the reply to 7, so its event follows
  // the first answer.
  AcpRun run;
  run.script(
      open_new() +
      R"(,{"request":"cursor/ask_question","id":7,"params":{"questions":[{"id":"color","prompt":" Pick a color ","options":[{"label":" Red "},{"label":"  "},{"label":"Blue"}]},{"id":"extras","prompt":"Extras?","allowMultiple":true,"options":[]},{"id":"size","prompt":"Size?"}]}},
      {"expect_reply":7},{"request":"cursor/ask_question","id":null,"params":{"questions":[{"prompt":"Again?"}]}},{"hang":true})");
  run.start(ProviderKind::cursor);
  run.next_of<event::Connected>();
  auto asked = run.next_of<event::UserInputRequested>();
  ASSERT_EQ(asked.request_id, "7");
  ASSERT_EQ(asked.questions.size(), 3u);
  // The prompt and labels are trimmed, the blank option is dropped, and the header is the fixed
  // "Question". Each remaining label fills both fields of its option.
  EXPECT_EQ(asked.questions[0],
            (UserInputQuestion{"color", "Question", "Pick a color", {{"Red", "Red"}, {"Blue", "Blue"}}, false}));
  // A question with an empty options list gets a single OK/Continue option. allowMultiple becomes
  // multi_select.
  EXPECT_EQ(asked.questions[1], (UserInputQuestion{"extras", "Question", "Extras?", {{"OK", "Continue"}}, true}));
  // The single-select "color" sends only its first value, "Blue". The multi-select "extras" sends
  // the whole array, and the unanswered "size" is sent as an empty string.
  run.driver->respond_user_input("7", {{"color", {"Blue", "Red"}}, {"extras", {"a", "b"}}});
  // 7 is already answered, so this second respond is ignored.
  run.driver->respond_user_input("7", {{"color", {"Red"}}});  // answered already
  // The null id becomes the request id text "null".
  EXPECT_EQ(run.next_of<event::UserInputRequested>().request_id, "null");
  EXPECT_EQ(run.stdin_lines(3)[2],
            R"({"jsonrpc":"2.0","id":7,"result":{"answers":{"color":"Blue","extras":["a","b"],"size":""}}})");
  run.driver->cancel();
  auto lines = run.stdin_lines(5);
  // Cancel writes session/cancel at index 3, then answers the still open null-id question with
  // empty answers at index 4.
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":null,"result":{"answers":{}}})");
}

TEST(AcpQuestion, XaiQuestionsAndReplies) {
  const json::Value payload = parse_json(R"({"questions":[
      {"question":"  "},
      {"question":"Which?","id":"w","options":[{"label":"A","preview":" pa "},{"label":"B","preview":"pb"}]},
      {"question":"Free","options":[]},
      {"question":"Many","multiSelect":true,"options":[{"label":"A","preview":"pa"}]}]})");
  // Three of four questions remain because the blank one is skipped. Headers count positions in
  // the payload, so the second entry is "Question 2".
  auto questions = xai_user_input_questions(payload);
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0].header, "Question 2");
  EXPECT_EQ(questions[0].id, "w");
  EXPECT_EQ(questions[1].header, "Question 3");
  // "Free" has an empty options list, so it gets the OK/Continue option.
  EXPECT_EQ(questions[1].options, (std::vector<UserInputOption>{{"OK", "Continue"}}));
  EXPECT_TRUE(questions[2].multi_select);

  struct Case {
    std::vector<UserInputAnswer> answers;
    std::string reply;
  };
  // Every payload question appears in the answers, keyed by its text, including the blank "  "
  // with an empty list. An answer may name its question by id ("w") or by text ("Which?").
  const Case cases[] = {
      {{{"w", {"A", "my note"}}},
       R"({"outcome":"accepted","answers":{"  ":[],"Which?":["A"],"Free":[],"Many":[]},"annotations":{"Which?":{"preview":"pa","notes":"my note"}}})"},
      {{{"Which?", {"just text"}}, {"Free", {"x", "y"}}, {"Many", {"A"}}},
       R"({"outcome":"accepted","answers":{"  ":[],"Which?":["Other"],"Free":["Other"],"Many":["A"]},"annotations":{"Which?":{"notes":"just text"},"Free":{"notes":"x\ny"}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_string(xai_user_input_response(payload, c.answers)), c.reply);
  // true gives the x.ai outcome form, false gives the cursor answers form.
  EXPECT_EQ(json::to_string(cancelled_user_input_response(true)), R"({"outcome":"cancelled"})");
  EXPECT_EQ(json::to_string(cancelled_user_input_response(false)), R"({"answers":{}})");
}

TEST(AcpQuestion, XaiRequestThroughTheAgentAndEmptyQuestionsAreCancelled) {
  AcpRun run;
  // The "_x.ai" request wraps the real method and params inside its own params. The driver unwraps
  // it and shows it under the outer id "k".
  run.script(
      open_new() +
      R"(,{"request":"_x.ai/ask_user_question","id":"k","params":{"method":"x.ai/ask_user_question","params":{"questions":[{"question":"Which?","options":[{"label":"A","preview":"pa"}]}]}}},
      {"request":"x.ai/ask_user_question","id":4,"params":{"questions":[{"question":""}]}},{"expect_reply":4},
      {"expect_reply":"k"},{"hang":true})");
  run.start(ProviderKind::grok);
  run.next_of<event::Connected>();
  auto asked = run.next_of<event::UserInputRequested>();
  EXPECT_EQ(asked.request_id, "k");
  // The reply to 4 is already on stdin at index 2, before the app answers "k".
  EXPECT_EQ(run.stdin_lines(3)[2], R"({"jsonrpc":"2.0","id":4,"result":{"outcome":"cancelled"}})");
  run.driver->respond_user_input("k", {{"Which?", {"A", "my note"}}});
  // Only "Which?" is in the payload, so the answers hold just that key. "my note" is the note
  // beside the selected A.
  EXPECT_EQ(
      run.stdin_lines(4)[3],
      R"({"jsonrpc":"2.0","id":"k","result":{"outcome":"accepted","answers":{"Which?":["A"]},"annotations":{"Which?":{"preview":"pa","notes":"my note"}}}})");
}

}  // namespace
}  // namespace orvo::driver::acp_test
