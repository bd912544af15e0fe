// The session RPCs of the DeepSeek Harness driver against a raw server: history pages
// (what each asks, when paging stops, how entries are ordered and counted), the command
// list, forks, prompts, slash commands and session options.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/dsh_fixture.h"

namespace orvo::driver::deepseek {
namespace {

using deepseek_test::calls;
using deepseek_test::ok;
using deepseek_test::parse_json;
using deepseek_test::Responder;
using deepseek_test::scripted;
using deepseek_test::server_response;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The payloads the server was asked with, in order.
std::vector<std::string> payloads(Responder& r) {
  std::vector<std::string> out;
  std::lock_guard lock(r.mu);
  for (const std::string& raw : r.requests) {
    // Everything after the first blank line that ends the HTTP head is parsed as the JSON body,
    // and only its "payload" member is kept, serialized, so the assertions compare just what each
    // RPC asked for.
    json::Value body = parse_json(raw.substr(raw.find("\r\n\r\n") + 4));
    out.push_back(json::to_string(*body.find("payload")));
  }
  return out;
}

// Maps each history entry to its "/event/seq" as serialized JSON, or "-" when the entry has none,
// so the ordering checks can see where seq-less entries ended up.
std::vector<std::string> seqs(const SessionHistory& h) {
  std::vector<std::string> out;
  for (const json::Value& e : h.events) {
    const json::Value* seq = json::pointer(e, "/event/seq");
    out.push_back(seq ? json::to_string(*seq) : "-");
  }
  return out;
}

// Each page's smallest seq becomes the next "beforeSeq": the first page holds 6 and 5, so 5 is
// asked next; the second holds 3, 5, 4, so 3 is asked next; the third holds 1 and 0, and reaching
// 0 stops the paging.
TEST(DeepSeekHistory, PagesBackToTheStartAndCountsEachSeqOnce) {
  Responder r([](const json::Value& q) {
    const json::Value* before = json::pointer(q, "/payload/beforeSeq");
    if (!before)
      return ok(q, R"({"hasMore":true,"projections":{"values":{"title":"First"}},"events":[)"
                   R"({"event":{"seq":6,"type":"turn/start"}},{"event":{"seq":5,"type":"turn/end"}}]})");
    // The second page repeats seq 5, marked with "dup", and holds one entry with no seq under
    // "/event".
    if (before->as_u64() == 5)
      return ok(q, R"({"hasMore":true,"projections":{"values":{"title":"Older"}},"events":[)"
                   R"({"event":{"seq":3,"type":"turn/start"}},{"event":{"seq":5,"type":"turn/end"},"dup":true},)"
                   R"({"event":{"type":"odd"}},{"event":{"seq":4,"type":"assistant/message"}}]})");
    // Here one entry's seq sits at the top level rather than under "event", so it has no
    // "/event/seq" either, like the "odd" and "note" entries.
    return ok(q, R"({"hasMore":true,"events":[{"event":{"seq":1,"type":"turn/end"}},{"event":{"seq":0}},)"
                 R"({"note":"no seq"},{"seq":2,"type":"turn/start"}]})");
  });
  auto history = read_session_history({r.server.port()}, "s-1");
  ASSERT_TRUE(history) << history.error().message();
  // The page whose smallest seq is 0 ends the paging although it says there is more.
  EXPECT_THAT(payloads(r), ElementsAre(R"({"sessionId":"s-1","maxMessages":200})",
                                       R"({"sessionId":"s-1","maxMessages":200,"beforeSeq":5})",
                                       R"({"sessionId":"s-1","maxMessages":200,"beforeSeq":3})"));
  // Entries without an "/event/seq" sort last and count as one; the first of each seq stays.
  EXPECT_THAT(seqs(*history), ElementsAre("0", "1", "3", "4", "5", "6", "-"));
  // Index 4 is seq 5, and it has no "dup" member, so the copy kept is the one from the first,
  // newer page.
  EXPECT_EQ(history->events[4].find("dup"), nullptr);
  // Projections come from the first page ("First"); the "Older" projections of the second page are
  // not used.
  EXPECT_EQ(json::to_string(*history->projections), R"({"title":"First"})");
  // Only turn/end entries give turn ends, listed in ascending order, here seqs 1 and 5.
  EXPECT_THAT(history->turn_ends, ElementsAre(1u, 5u));
  // last_seq is the largest seq seen, 6, which is on the first page.
  EXPECT_EQ(history->last_seq, 6);
  // The newest entry, seq 6, is a turn/start that comes after the last turn end at 5, so a turn is
  // still open.
  EXPECT_TRUE(history->turn_open);
}

TEST(DeepSeekHistory, StopsWhenThereIsNoMoreOrNoSeqToPageFrom) {
  // Each first page paired with the turn_open value it should give: a turn/end after the start
  // closes the turn; a string seq is not a seq; a non-array "events" gives no entries; a start
  // with no "hasMore" stays open.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"hasMore":false,"events":[{"event":{"seq":9,"type":"turn/start"}},{"event":{"seq":10,"type":"turn/end"}}]})",
       false},
      {R"({"hasMore":true,"events":[{"event":{"seq":"9"}}]})", false},
      {R"({"hasMore":true,"events":"none"})", false},
      {R"({"events":[{"event":{"seq":9,"type":"turn/start"}}]})", true},
  };
  for (const auto& [page, open] : cases) {
    SCOPED_TRACE(page);
    Responder r([page = std::string(page)](const json::Value& q) { return ok(q, page); });
    auto history = read_session_history({r.server.port()}, "s");
    ASSERT_TRUE(history) << history.error().message();
    // Each page must end the reading after one request: "hasMore" is false or missing, or there is
    // no numeric seq to page from.
    EXPECT_EQ(payloads(r).size(), 1u);
    EXPECT_EQ(history->turn_open, open);
    // None of these pages carries projections, so the history has none.
    EXPECT_FALSE(history->projections);
  }
}

// Every page returns seqs 7 and 8, so the request with "beforeSeq" 7 brings nothing older than 7,
// and reading stops after the second request.
TEST(DeepSeekHistory, AHarnessRepeatingAPageDoesNotLoopForever) {
  Responder r([](const json::Value& q) {
    return ok(q, R"({"hasMore":true,"events":[{"event":{"seq":7}},{"event":{"seq":8}}]})");
  });
  auto history = read_session_history({r.server.port()}, "s");
  ASSERT_TRUE(history) << history.error().message();
  // Two requests: the first page and one retry below seq 7; the duplicates from the second answer
  // are dropped.
  EXPECT_EQ(payloads(r).size(), 2u);
  EXPECT_THAT(seqs(*history), ElementsAre("7", "8"));
  EXPECT_EQ(history->last_seq, 8);
}

// The first page succeeds and asks for more, but the next page is a server error, so the whole
// read fails with the server's message, not a partial history.
TEST(DeepSeekHistory, AFailingPageFailsTheRead) {
  Responder r([](const json::Value& q) {
    const json::Value* before = json::pointer(q, "/payload/beforeSeq");
    if (!before) return ok(q, R"({"hasMore":true,"events":[{"event":{"seq":7}}]})");
    return server_response(q, R"({"ok":false,"error":{"code":"internal","message":"disk gone"}})");
  });
  auto history = read_session_history({r.server.port()}, "s");
  ASSERT_FALSE(history);
  EXPECT_THAT(history.error().message(), ::testing::HasSubstr("disk gone"));
}

// Only objects with a string "name" are kept, and a missing description becomes "": the entries
// with no name, a numeric name or a bare string are skipped.
TEST(DeepSeekCommands, ListsNamedCommands) {
  Responder r([](const json::Value& q) {
    return ok(q, R"([{"name":"review","description":"Review changes"},{"name":"plan"},{"description":"x"},)"
                 R"({"name":3},"compact"])");
  });
  auto commands = list_commands({r.server.port()}, "s-9");
  ASSERT_TRUE(commands) << commands.error().message();
  EXPECT_THAT(*commands, ElementsAre(HarnessCommand{"review", "Review changes"}, HarnessCommand{"plan", ""}));
  // The session id is sent as "agentId" inside "args".
  EXPECT_THAT(payloads(r), ElementsAre(R"({"args":{"agentId":"s-9"}})"));

  // An object answer rather than an array, here holding an empty commands list, yields an empty
  // list and not an error.
  Responder other([](const json::Value& q) { return ok(q, R"({"commands":[]})"); });
  auto none = list_commands({other.server.port()}, "s");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DeepSeekSession, PayloadCarriesThePresetOnlyWhenGiven) {
  EXPECT_EQ(json::to_string(session_payload("/w/a", "id-1", std::string("coder"))),
            R"({"cwd":"/w/a","sessionId":"id-1","agentPreset":"coder"})");
  // The invalid byte 0xff in the path is replaced by U+FFFD (EF BF BD in UTF-8), and with no
  // preset the "agentPreset" key is left out entirely.
  EXPECT_EQ(json::to_string(session_payload("/w/\xff", "id-1", std::nullopt)),
            "{\"cwd\":\"/w/\xef\xbf\xbd\",\"sessionId\":\"id-1\"}");
}

TEST(DeepSeekFork, ForksAtTheEndOfTheLastKeptTurn) {
  Responder r([](const json::Value& q) {
    // A fork request, which has "atSeq", is answered with the id "forked"; any other request, such
    // as session.create, gets back its own "sessionId".
    const json::Value* id = json::pointer(q, "/payload/atSeq") ? nullptr : json::pointer(q, "/payload/sessionId");
    return ok(q, id ? R"({"sessionId":)" + json::to_string(*id) + "}" : std::string(R"({"sessionId":"forked"})"));
  });
  TurnEnds ends;
  // Three turns, ending at seqs 12, 40 and 77.
  ends.seqs = {12, 40, 77};
  const std::optional<std::string> preset = "coder";

  // Removing 1 turn keeps two, so the fork is taken at 40, the end of the second turn; removing 0
  // forks at 77.
  auto one = fork_session({r.server.port()}, "s-1", "/w", preset, ends, 1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, ProviderResumeCursor{cursor::DeepSeek{"forked"}});
  auto zero = fork_session({r.server.port()}, "s-1", "/w", preset, ends, 0);
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_THAT(calls(r), ElementsAre(R"(session.fork {"sessionId":"s-1","atSeq":40})",
                                    R"(session.fork {"sessionId":"s-1","atSeq":77})"));

  // Every turn removed: a new empty session with a fresh id and the preset.
  auto all = fork_session({r.server.port()}, "s-1", "/w", preset, ends, 3);
  ASSERT_TRUE(all) << all.error().message();
  const std::string fresh(all->session_id());
  // 36 characters is the length of a textual UUID.
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(fresh, "s-1");
  EXPECT_EQ(calls(r).back(), R"(session.create {"cwd":"/w","sessionId":")" + fresh + R"(","agentPreset":"coder"})");

  // Asking to remove 5 of 3 turns fails before any request, so the call count stays at the 3 made
  // above.
  auto too_many = fork_session({r.server.port()}, "s-1", "/w", preset, ends, 5);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "cannot remove 5 turns from a 3-turn DeepSeek Harness session");
  EXPECT_EQ(calls(r).size(), 3u);

  TurnEnds none;
  // With no turn ends and nothing removed there is no seq to fork at, so a new session is created
  // here too.
  auto empty = fork_session({r.server.port()}, "s-1", "/w", std::nullopt, none, 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_THAT(calls(r).back(), ::testing::StartsWith("session.create {\"cwd\":\"/w\",\"sessionId\":"));
}

TEST(DeepSeekFork, AForkWithoutASessionIdFails) {
  // An empty id, a numeric id and a null body all count as no fork id.
  for (const char* value : {R"({"sessionId":""})", R"({"sessionId":5})", "null"}) {
    SCOPED_TRACE(value);
    Responder r([value = std::string(value)](const json::Value& q) { return ok(q, value); });
    TurnEnds ends;
    ends.seqs = {9};
    auto forked = fork_session({r.server.port()}, "s", "/w", std::nullopt, ends, 0);
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().message(), "DeepSeek Harness returned no fork session ID");
  }
}

TEST(DeepSeekCommands, PromptsGoAsTextContent) {
  // No scripted answers; both prompts are still expected to succeed.
  Responder r = scripted({});
  // The mode string is passed through unchanged, and the text becomes the only content item, with
  // type "text".
  ASSERT_TRUE(send_prompt({r.server.port()}, "s", "hi", "queue"));
  ASSERT_TRUE(send_prompt({r.server.port()}, "s", "also", "steer"));
  EXPECT_THAT(
      calls(r),
      ElementsAre(R"(session.prompt {"sessionId":"s","mode":"queue","content":[{"type":"text","text":"hi"}]})",
                  R"(session.prompt {"sessionId":"s","mode":"steer","content":[{"type":"text","text":"also"}]})"));
}

TEST(DeepSeekCommands, SlashCommandOutcomes) {
  struct Case {
    // Answers the server gives to commands/execute in order; a leading "!" scripts a server error
    // whose message is the rest of the text.
    std::vector<std::string> answers;
    std::optional<CommandOutcome> outcome;
    std::string failure;
  };
  // Success text is kept as is, spaces included; blank text becomes no text; an error with no text
  // gets a default message; null names the line; a non-object has no result; no "kind" is invalid;
  // an unknown kind is named.
  const std::vector<Case> cases = {
      {{R"({"result":{"kind":"success","text":" Reviewed "}})"}, CommandOutcome{true, " Reviewed "}, ""},
      {{R"({"result":{"kind":"success","text":"  "}})"}, CommandOutcome{true, std::nullopt}, ""},
      {{R"({"result":{"kind":"error"}})"}, CommandOutcome{false, "DeepSeek Harness command failed"}, ""},
      {{R"({"result":{"kind":"error","text":"nope"}})"}, CommandOutcome{false, "nope"}, ""},
      {{"null"}, std::nullopt, "unknown or malformed command: /review now"},
      {{"[1]"}, std::nullopt, "DeepSeek Harness returned no command result"},
      {{R"({"result":{"text":"x"}})"}, std::nullopt, "DeepSeek Harness returned an invalid command result"},
      {{R"({"result":{"kind":"later"}})"}, std::nullopt, "DeepSeek Harness returned unknown command result later"},
      {{"!no such command"}, std::nullopt, "no such command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers[0]);
    Responder r = scripted({{"commands/execute", c.answers}});
    auto outcome = execute_command({r.server.port()}, "s-2", "/review now");
    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_THAT(outcome.error().message(), ::testing::HasSubstr(c.failure));
    }
    // Each case makes exactly one call, and "images" is always sent as an empty array on the first
    // try.
    EXPECT_THAT(calls(r),
                ElementsAre(R"(commands/execute {"args":{"agentId":"s-2","line":"/review now","images":[]}})"));
  }
}

TEST(DeepSeekCommands, AHarnessRefusingImagesGetsTheLineAgainWithoutThem) {
  // The first answer refuses the "images" field, and the second accepts the line.
  Responder r = scripted(
      {{"commands/execute",
        {"!args fields do not match the descriptor: unexpected images", R"({"result":{"kind":"success"}})"}}});
  auto outcome = execute_command({r.server.port()}, "s", "/plan");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->ok);
  // After the refusal, the same line is sent again with the "images" field removed.
  EXPECT_THAT(calls(r), ElementsAre(R"(commands/execute {"args":{"agentId":"s","line":"/plan","images":[]}})",
                                    R"(commands/execute {"args":{"agentId":"s","line":"/plan"}})"));

  // When the retry without images is refused as well, the command fails after two calls, with no
  // third try.
  Responder twice = scripted({{"commands/execute", {"!args fields do not match the descriptor: images"}}});
  EXPECT_FALSE(execute_command({twice.server.port()}, "s", "/plan"));
  EXPECT_EQ(calls(twice).size(), 2u);
}

TEST(DeepSeekOptions, ModelPermissionsAndPlan) {
  const std::string success = R"({"result":{"kind":"success"}})";
  struct Case {
    const char* name;
    SessionOptions options;
    std::optional<std::string> projections;
    std::set<std::string> commands;
    std::vector<std::string> expected;
    std::string failure;
  };
  // Default options: these cases show they want the "danger-full-access" permission and no plan
  // mode.
  SessionOptions full;
  SessionOptions slash_model;
  // A "provider/model" value is split into provider "deepseek" and model "chat-x", so
  // session.models is never asked.
  slash_model.model = "deepseek/chat-x";
  slash_model.reasoning_effort = "high";
  SessionOptions bare_model;
  // A model with no slash takes its provider from session.models, which the scripted server
  // answers with "cur".
  bare_model.model = "chat-x";
  bare_model.runtime_mode = RuntimeMode::auto_;
  SessionOptions plan;
  plan.interaction_mode = InteractionMode::plan;
  plan.runtime_mode = RuntimeMode::ask;
  // Sent when the projections do not already show "danger-full-access", including when there are
  // no projections at all.
  const std::string full_line =
      R"(commands/execute {"args":{"agentId":"s","line":"/permission danger-full-access","images":[]}})";
  // Runtime modes auto_ and ask send no permission command on a "workspace-write" session. A plan
  // projection is enough for plan support, while a command set holding only "review" with no plan
  // projection is refused. A pending plan change sends "/plan off" even when "active" already
  // matches.
  const std::vector<Case> cases = {
      {"no projections: permission set, no plan command", full, std::nullopt, {}, {full_line}, ""},
      {"permission already in place", full, R"({"permissions":{"currentValue":"danger-full-access"}})", {}, {}, ""},
      {"provider in the model",
       slash_model,
       R"({"permissions":{"currentValue":"danger-full-access"}})",
       {},
       {R"(session.selectModel {"sessionId":"s","provider":"deepseek","model":"chat-x","reasoningEffort":"high"})"},
       ""},
      {"provider from the session",
       bare_model,
       R"({"permissions":{"currentValue":"workspace-write"}})",
       {},
       {R"(session.models {"sessionId":"s"})",
        R"(session.selectModel {"sessionId":"s","provider":"cur","model":"chat-x"})"},
       ""},
      {"plan wanted without support",
       plan,
       R"({"permissions":{"currentValue":"workspace-write"}})",
       {"review"},
       {},
       "the selected Harness agent preset does not support Plan mode"},
      {"plan wanted",
       plan,
       R"({"permissions":{"currentValue":"workspace-write"},"plan":{"active":false}})",
       {},
       {R"(commands/execute {"args":{"agentId":"s","line":"/plan","images":[]}})"},
       ""},
      {"plan active, not wanted",
       full,
       R"({"permissions":{"currentValue":"danger-full-access"},"plan":{"active":true,"pending":false}})",
       {},
       {R"(commands/execute {"args":{"agentId":"s","line":"/plan off","images":[]}})"},
       ""},
      {"plan matches",
       full,
       R"({"permissions":{"currentValue":"danger-full-access"},"plan":{"active":false}})",
       {"plan"},
       {},
       ""},
      {"plan matches but a change is pending",
       full,
       R"({"permissions":{"currentValue":"danger-full-access"},"plan":{"active":false,"pending":true}})",
       {},
       {R"(commands/execute {"args":{"agentId":"s","line":"/plan off","images":[]}})"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a server that answers session.models with the provider "cur" and any
    // commands/execute with success.
    Responder r = scripted(
        {{"session.models", {R"({"current":{"provider":"cur"}})"}}, {"commands/execute", {success}}});
    std::optional<json::Value> projections;
    if (c.projections) projections = parse_json(*c.projections);
    auto applied = apply_session_options({r.server.port()}, "s", c.options, projections, c.commands);
    if (c.failure.empty()) {
      EXPECT_TRUE(applied) << applied.error().message();
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message(), c.failure);
    }
    // The exact requests in order; an empty list means nothing was sent, as in the refusal case,
    // which fails before any request.
    EXPECT_THAT(calls(r), ElementsAreArray(c.expected));
  }
}

TEST(DeepSeekOptions, FailuresOfTheSteps) {
  SessionOptions bare;
  bare.model = "chat-x";
  // A "current" object with no provider fails the model step.
  Responder no_provider = scripted({{"session.models", {R"({"current":{}})"}}});
  auto a = apply_session_options({no_provider.server.port()}, "s", bare, std::nullopt, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "DeepSeek Harness returned no current model provider");

  Responder refused = scripted({{"commands/execute", {R"({"result":{"kind":"error","text":"locked"}})"}}});
  // With no projections, the default permission command is sent first; its error text is wrapped,
  // and nothing follows it, so the plan step is never reached.
  auto b = apply_session_options({refused.server.port()}, "s", SessionOptions{}, std::nullopt, {"plan"});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "permission command failed: locked");
  EXPECT_EQ(calls(refused).size(), 1u);
}

}  // namespace
}  // namespace orvo::driver::deepseek
