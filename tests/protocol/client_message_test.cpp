/*
 * Tests ClientMessage::parse on accepted forms and on exact error texts. It also checks that the
 * direct reader for saveTaskState task lists agrees with the whole-tree reader, and that server
 * messages encode to exact bytes. A message is either an object tagged by "type" or an array whose
 * first element is the variant name, followed by the fields in order. For saves,
 * ClientMessage::parse reads the tasks itself, and its result or error is compared with
 * json::parse followed by Command::deserialize on the command alone.
 */
#include "protocol/client_message.h"

#include <gtest/gtest.h>

#include "protocol/fork_request.h"
#include "protocol/server_message.h"

namespace orvo {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// If the text parses, a failure is recorded and an empty string is returned, so the caller's
// comparison also fails and shows the expected text.
std::string error_of(std::string_view text) {
  auto m = ClientMessage::parse(text);
  EXPECT_FALSE(m.has_value()) << text;
  return m ? std::string() : m.error().to_string();
}

// The extra text goes just before the closing brace, so it must begin with a comma.
std::string hello(std::string_view extra) {
  return std::string(R"({"type":"hello","protocolVersion":3,"token":"t","clientId":")") + kId + "\"" +
         std::string(extra) + "}";
}

TEST(ClientMessageParse, ReadsHello) {
  auto m = ClientMessage::parse(hello(""));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const auto& h = std::get<Hello>(m->value);
  EXPECT_EQ(h.protocol_version, 3u);
  EXPECT_EQ(h.token, "t");
  EXPECT_EQ(h.client_id.to_string(), kId);
  EXPECT_TRUE(h.resume_from.empty());

  // There are two cursors: one is an object with an unknown member "x", the other is an array
  // giving session, runtime, epoch and sequence in order.
  auto with_cursor = ClientMessage::parse(
      hello(std::string(R"(,"resumeFrom":[{"sessionId":")") + kId + R"(","runtimeId":")" + kId + R"(","epoch":")" +
            kId + R"(","sequence":7,"x":1},[")" + kId + "\",\"" + kId + "\",\"" + kId + "\",9]]"));
  ASSERT_TRUE(with_cursor.has_value()) << with_cursor.error().to_string();
  const auto& cursors = std::get<Hello>(with_cursor->value).resume_from;
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].sequence, 7u);
  EXPECT_EQ(cursors[1].sequence, 9u);

  // The tag may come last and unknown members are skipped.
  auto reordered = ClientMessage::parse(std::string(R"({"token":"t","type":"hello","protocolVersion":3,"clientId":")") +
                                        kId + R"(","extra":[1,{"a":null}]})");
  EXPECT_TRUE(reordered.has_value());
}

TEST(ClientMessageParse, UuidForms) {
  // Uppercase, no hyphens, braces and the urn prefix are all read as the same id and printed back
  // as the lowercase hyphenated kId.
  for (std::string form :
       {std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), std::string("67e5504410b1426f9247bb680e5fe0c8"),
        std::string("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
        std::string("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")}) {
    auto m = ClientMessage::parse(R"({"type":"hello","protocolVersion":3,"token":"t","clientId":")" + form + "\"}");
    ASSERT_TRUE(m.has_value()) << form << ": " << m.error().to_string();
    EXPECT_EQ(std::get<Hello>(m->value).client_id.to_string(), kId);
  }
  EXPECT_TRUE(error_of(R"({"type":"hello","protocolVersion":3,"token":"t","clientId":"x"})")
                  .starts_with("UUID parsing failed: "));
}

// Comparisons are exact, and some errors carry a position while others do not. In the `Hello`
// case, `{"type":"Hello"` ends at column 15, where the string closes. Also, 18446744073709551616
// is 2^64, one past the largest u64, so it is read as a double.
TEST(ClientMessageParse, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {hello(R"(,"resumeFrom":null)"), "invalid type: null, expected a sequence"},
      {R"({"type":"hello","protocolVersion":3,"token":"t","clientId":5})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {std::string(R"({"type":"hello","token":"t","clientId":")") + kId + "\"}", "missing field `protocolVersion`"},
      {R"({"type":"hello","protocolVersion":3})", "missing field `token`"},
      {R"({"type":"hello","protocolVersion":4294967296,"token":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello","protocolVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"hello","protocolVersion":3.0})", "invalid type: floating point `3.0`, expected u32"},
      // An integer beyond 64 bits is kept for values handed back, but a typed field
      // reads it as the double it always was.
      {R"({"type":"hello","protocolVersion":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {R"({"type":"hello","protocolVersion":1e400})", "number out of range at line 1 column 39"},
      {R"({"type":"hello","protocolVersion":3,"protocolVersion":3})", "duplicate field `protocolVersion`"},
      {R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"Hello","protocolVersion":3})",
       "unknown variant `Hello`, expected one of `hello`, `request`, `shutdown` at line 1 column 15"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"("hello")",
       "invalid type: string \"hello\", expected internally tagged enum ClientMessage at line 1 column 7"},
      {"{\"type\":\"shutdown\"}x", "trailing characters at line 1 column 20"},
      {R"(["shutdown",1])", "invalid length 1, expected 0 elements in sequence"},
      {std::string(R"({"type":"request","requestId":")") + kId + R"(","runtimeId":")" + kId + R"("})",
       "missing field `sessionId`"},
      {std::string(R"({"type":"request","requestId":")") + kId + R"(","sessionId":")" + kId +
           R"(","runtimeId":null,"command":{"type":"cancel"}})",
       "invalid type: null, expected a formatted UUID string"},
      {std::string(R"(["request",")") + kId + "\"]", "invalid length 1, expected struct Request with 4 elements"},
      {std::string(R"(["hello",3,"t"])"),
       "invalid length 2, expected struct variant ClientMessage::Hello with 4 elements"},
      {std::string(R"(["hello",3,"t",")") + kId + R"(",[],1])", "invalid length 5, expected 4 elements in sequence"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"hello\",", "EOF while parsing an object at line 1 column 16"},
  };
  // Each case must fail with exactly its text.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ClientMessageParse, ShutdownForms) {
  // Trailing whitespace after the object is allowed, and the unknown "force" member is skipped.
  EXPECT_TRUE(ClientMessage::parse("{\"type\":\"shutdown\"} \n").has_value());
  EXPECT_TRUE(ClientMessage::parse(R"({"type":"shutdown","force":true})").has_value());
  auto m = ClientMessage::parse(R"(["shutdown"])");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<Shutdown>(m->value));
  // A well-formed hello in array form with its defaulted list left off.
  EXPECT_TRUE(ClientMessage::parse(std::string(R"(["hello",2,"",")") + kId + "\"]").has_value());
}

TEST(ClientMessageParse, NestingLimit) {
  // The outer object plus depth - 1 arrays makes depth levels. The prefix takes 23 columns, so for
  // depth 128 the 127th '[' sits at column 23 + 127 = 150, where the 128th level opens and is
  // refused.
  auto nested = [](int depth) {
    return std::string(R"({"type":"shutdown","x":)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ClientMessage::parse(nested(127)).has_value());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 150");
  // The tag is refused before the deep nesting is read.
  EXPECT_EQ(error_of(std::string(100000, '[')),
            "invalid type: sequence, expected variant identifier at line 1 column 1");
  // Here the prefix takes 5 columns, so the 128th level opens at column 5 + 127 = 132.
  EXPECT_EQ(error_of(R"({"x":)" + std::string(100000, '[')), "recursion limit exceeded at line 1 column 132");
}

// The task list of a save is read without a tree of the whole list; a malformed request
// must still be answered as the whole-tree reader answers it (these texts are that
// reader's), whichever of its errors comes first in the text. TASK is a task it takes.
#define TASK \
  R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor","runtime_mode":"fullAccess","status":"idle","created_at":1,"updated_at":2})"
// cmd is joined to the envelope by string-literal concatenation, so it must be a literal, and the
// closing brace of the request follows it.
#define REQ(cmd)                                                                                                                                                                                 \
  R"({"type":"request","requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","runtimeId":"67e55044-10b1-426f-9247-bb680e5fe0c8","command":)" cmd \
  "}"

// The sessions list opens at column 251 and TASK is 203 columns long, so the first task ends at
// column 454. That is why the first case fails at 674: 454 plus `,{"id":5},`, a second task and
// `,{"a":` brings the value that is missing to column 674.
TEST(ClientMessageParse, SaveTaskStateAnswers) {
  struct Case {
    std::string text;
    // An empty error means the text must parse. A text ending in ", " must only begin the error.
    std::string error;  // empty: read; a text ending in ", " is the start of the error
  };
  const Case cases[] = {
      // A task of the wrong shape, then a syntax error further on: the syntax error wins.
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(,{"id":5},)" TASK
           R"(,{"a":}]})"),
       "expected value at line 1 column 674"},
      // A task of the wrong shape alone.
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(,{"id":5}]})"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(,7]})"),
       "invalid type: integer `7`, expected struct AgentSession with 26 elements"},
      // A wrong project and a wrong task: which one is named.
      {REQ(R"({"type":"saveTaskState","projects":[1],"liveSessionIds":[],"sessions":[{"id":5}]})"),
       "invalid type: integer `1`, expected struct Project"},
      {REQ(R"({"type":"saveTaskState","sessions":[{"id":5}],"projects":[1],"liveSessionIds":[]})"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {REQ(R"({"sessions":[{"id":5}],"type":"saveTaskState","projects":[],"liveSessionIds":[]})"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      // List syntax.
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(,]})"),
       "trailing comma at line 1 column 456"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"( )" TASK R"(]})"),
       "expected `,` or `]` at line 1 column 456"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK),
       "expected `,` or `]` at line 1 column 455"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[,]})"),
       "expected value at line 1 column 252"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":{}})"),
       "invalid type: map, expected a sequence"},
      // The command object's own syntax and members.
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[],})"),
       "trailing comma at line 1 column 254"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[] "x":1})"),
       "expected `,` or `}` at line 1 column 254"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions" []})"),
       "expected `:` at line 1 column 251"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],7:[]})"),
       "key must be a string at line 1 column 240"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[],"sessions":[]})"),
       "duplicate field `sessions`"},
      {REQ(R"({"type":"saveTaskState","projects":[],"sessions":[)" TASK R"(]})"), "missing field `liveSessionIds`"},
      {REQ(R"({"type":"loadTaskState","sessions":[)" TASK R"(]})"), ""},
      {REQ(R"({"sessions":[)" TASK R"(,)" TASK R"(],"liveSessionIds":[],"projects":[],"type":"saveTaskState"})"), ""},
      {REQ(R"({"type":"saveTasks","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(]})"),
       "unknown variant `saveTasks`, expected one of `attachSession`, "},
      {REQ(R"({"projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(]})"), "missing field `type`"},
      // Nesting inside a task, and the envelope after the command.
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[{"title":)"
           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
           "[[[[[[[[[[[[[[[[[[[["
           "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
           "]]]]]]]]]]]]]]]]]]"
           R"(}]})"),
       "recursion limit exceeded at line 1 column 384"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(]},"command":1)"),
       "duplicate field `command`"},
      {REQ(R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(]} x)"),
       "expected `,` or `}` at line 1 column 458"},
  };
  // There are three outcomes: the text parses, the error starts with the given text, or the error
  // equals it.
  for (const Case& c : cases) {
    auto m = ClientMessage::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.text << ": " << m.error().to_string();
    } else if (c.error.ends_with(", ")) {
      EXPECT_TRUE(error_of(c.text).starts_with(c.error)) << c.text;
    } else {
      EXPECT_EQ(error_of(c.text), c.error) << c.text;
    }
  }

  // A save read reads every task as the whole-tree reader does.
  const std::string command =
      R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK R"(,)" TASK
      R"(,{"id":"67e55044-10b1-426f-9247-bb680e5fe0ca","title":"u\u00e9","project_id":)"
      R"("67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor","runtime_mode":"fullAccess","status":"idle","created_at":3,"updated_at":4,"x":[1,{"y":null}]}]})";
  // REQ takes only literals, so a placeholder is put in and then replaced with the runtime command
  // text.
  std::string request = REQ("@");
  request.replace(request.find('@'), 1, command);
  auto m = ClientMessage::parse(request);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const auto& save = std::get<Command::SaveTaskState>(std::get<Request>(m->value).command.value);
  // The whole-tree reader parses the command alone and deserializes it.
  auto whole = Command::deserialize(*json::parse(command));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  const auto& expected = std::get<Command::SaveTaskState>(whole->value);
  ASSERT_EQ(save.sessions.size(), 3u);
  for (std::size_t i = 0; i < save.sessions.size(); ++i) {
    std::string a, b;
    // Tasks are compared through their serialized bytes.
    ASSERT_TRUE(save.sessions[i].serialize(a).has_value());
    ASSERT_TRUE(expected.sessions[i].serialize(b).has_value());
    EXPECT_EQ(a, b);
  }
  // The JSON escape must decode to the same UTF-8 bytes as the C++ literal.
  EXPECT_EQ(save.sessions[2].title, "u\u00e9");
}

// Tasks read straight from the text must come out as the tree reader makes them, and
// whatever the tree reader refuses the direct reader must refuse too (the request is then
// answered by the tree reader). `direct` marks the forms the direct reader takes itself.
TEST(ClientMessageParse, SaveTaskDirectReaderMatchesTree) {
#define T_ID R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8")"
#define T_REST                                                                                             \
  R"("title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor","runtime_mode":)" \
  R"("fullAccess","status":"idle","created_at":1,"updated_at":2)"
  // When direct is false, the direct reader must decline, and the request then gets whatever
  // answer the tree reader gives.
  struct Case {
    std::string task;
    bool direct;  // read by the direct reader (else left to, or refused by, the tree reader)
  };
  const Case cases[] = {
      {TASK, true},
      {"{" T_REST "," T_ID "}", true},
      {" {\n " T_ID " , " T_REST R"( ,"x":[1,{"y":null}],"x":"again"} )", true},
      {"{" T_ID R"(,"ti\u0074le":"a\"b\\\u00e9\n\ud83d\ude00",)" T_REST "}", false},  // repeated title
      {"{" T_ID R"(,"\u0074itle":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor",)"
       R"("runtime_mode":"fullAccess","status":"idle","created_at":1,"updated_at":2,"auto_title":"a\"b\u00e9"})",
       true},
      {"{" T_ID "," T_REST R"(,"model":null,"auto_title":null,"provider_cursor":null,"last_reply_at":7})", true},
      {"{" T_ID "," T_REST R"(,"status":{"working":null},"workspace":{"kind":"worktree","path":"/w","branch":"b"}})",
       false},  // repeated status
      {"{" T_ID R"(,"title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor",)"
       R"("runtime_mode":"fullAccess","status":{"working":null},"created_at":1,"updated_at":2,)"
       R"("workspace":{"kind":"worktree","path":"/w","branch":"b"},"context_usage":{"tokens":5}})",
       true},
      {"{" T_ID "," T_REST R"(,"runtime_event_cursor":{"runtime_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("epoch":"67e55044-10b1-426f-9247-bb680e5fe0c9","sequence":3},"messages":[{"id":)"
       R"("67e55044-10b1-426f-9247-bb680e5fe0c1","role":"user","content":"hi","created_at":5,"streaming":false}],)"
       R"("queued_messages":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c2","content":"q","created_at":6}],)"
       R"("available_commands":["review",{"name":"init","description":""}]})",
       true},
      {"{" T_ID "," T_REST R"(,"messages":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c1","role":"user"}]})", false},
      {"{" T_ID "," T_REST R"(,"messages":[{}, ]})", false},
      {"{" T_ID "," T_REST R"(,"messages":[],})", false},
      {"{" T_ID "," T_REST R"(,"messages":null})", false},
      {"{" T_ID "," T_REST R"(,"turns":{}})", false},
      {"{" T_ID R"(,"title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor",)"
       R"("runtime_mode":"fullAccess","status":"idle","updated_at":2})",
       false},  // no created_at
      {"{" T_ID R"(,"title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor",)"
       R"("runtime_mode":"fullAccess","status":"idle","created_at":-1,"updated_at":2})",
       false},
      {"{" T_ID R"(,"title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor",)"
       R"("runtime_mode":"fullAccess","status":"idle","created_at":1.0,"updated_at":2})",
       false},
      {"{" T_ID R"(,"title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor",)"
       R"("runtime_mode":"fullAccess","status":"idle","created_at":18446744073709551616,"updated_at":2})",
       false},
      {"{" T_ID R"(,"title":"t","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"robot",)"
       R"("runtime_mode":"fullAccess","status":"idle","created_at":1,"updated_at":2})",
       false},
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0cX",)" T_REST "}", false},
      {R"({"id":7,)" T_REST "}", false},
      {"{" T_ID R"(,"title":7,"project_id":"67e55044-10b1-426f-9247-bb680e5fe0c9","provider":"cursor",)"
       R"("runtime_mode":"fullAccess","status":"idle","created_at":1,"updated_at":2})",
       false},
      {"{" T_ID "," T_REST R"(,"title":"again"})", false},
      {"{" T_ID "," T_REST R"(,"x":[1,}]})", false},
      {"{" T_ID "," T_REST ",}", false},
      {"{" T_ID "," T_REST " ", false},
      {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","t"])", false},
      {"null", false},
  };
#undef T_ID
#undef T_REST
  // Each task is read twice, on separate parsers. Where the direct reader succeeds, the tree
  // reader must also succeed, stop at the same offset and produce the same serialized task.
  for (const Case& c : cases) {
    json::Parser direct_text(c.task);
    // Both parsers keep big integers, so they see numbers beyond 64 bits in the same way.
    direct_text.keep_big_integers();
    AgentSession direct;
    const bool read = json::AgentSessionCodec::read_direct(direct_text, direct);
    EXPECT_EQ(read, c.direct) << c.task;

    json::Parser tree_text(c.task);
    tree_text.keep_big_integers();
    auto value = tree_text.value();
    AgentSession tree;
    json::Ctx cx{json::Mode::buffered};
    const bool tree_read = value && json::AgentSessionCodec::read(*value, tree, cx).has_value();
    if (read) {
      ASSERT_TRUE(tree_read) << c.task;
      // The same offset shows both readers consumed the same text, including surrounding blanks
      // and skipped members.
      EXPECT_EQ(direct_text.offset(), tree_text.offset()) << c.task;
      EXPECT_EQ(*json::serialize(direct), *json::serialize(tree)) << c.task;
    }

    // Through a whole request: the answer of the tree reader, whichever reader gave it.
    const std::string command = R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[)" TASK "," +
                                c.task + "]}";
    std::string request = REQ("@");
    request.replace(request.find('@'), 1, command);
    auto m = ClientMessage::parse(request);
    auto parsed = json::parse(command);
    // A parse failure is turned into the same unexpected type, so a refusal at either stage counts
    // as the tree reader refusing.
    const auto whole = parsed ? Command::deserialize(*parsed) : std::unexpected(parsed.error());
    ASSERT_EQ(m.has_value(), whole.has_value()) << c.task;
    // When both refuse, only the refusal is compared, not the error text.
    if (!whole) continue;
    const auto& got = std::get<Command::SaveTaskState>(std::get<Request>(m->value).command.value).sessions;
    const auto& expected = std::get<Command::SaveTaskState>(whole->value).sessions;
    // The first task is always TASK. The second is the case's task, which is the one compared.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(*json::serialize(got[1]), *json::serialize(expected[1])) << c.task;
  }
}

#undef REQ
#undef TASK

TEST(ServerMessageEncode, ExactBytes) {
  Uuid id = *Uuid::parse(kId);
  // enc dereferences the result, so every message here must encode without error.
  auto enc = [](server::ServerMessage m) { return *server::encode_server_message(m); };
  EXPECT_EQ(enc({server::ServerHello{}}), R"({"type":"hello","protocolVersion":3,"daemonVersion":"0.0.4"})");
  EXPECT_EQ(enc({server::Rejected{"a\"b\\\n\x1f"}}), R"({"type":"rejected","message":"a\"b\\\n\u001f"})");
  EXPECT_EQ(enc({server::Response{id, std::unexpected(RpcError{"the task is unavailable"})}}),
            std::string(R"({"type":"response","requestId":")") + kId +
                R"(","outcome":{"status":"error","error":{"message":"the task is unavailable"}}})");
  EXPECT_EQ(enc({server::Response{id, ResponsePayload{}}}),
            std::string(R"({"type":"response","requestId":")") + kId +
                R"(","outcome":{"status":"ok","payload":{"type":"ack"}}})");
  auto payload = json::parse(R"({"z":1,"a":[true,null]})");
  // Payload members keep their given order (z before a); they are not sorted.
  EXPECT_EQ(enc({server::Event{id, id, id, 5, RuntimeEvent{"textDelta", *payload}}}),
            std::string(R"({"type":"event","sessionId":")") + kId + R"(","runtimeId":")" + kId + R"(","epoch":")" +
                kId + R"(","sequence":5,"event":{"kind":"textDelta","payload":{"z":1,"a":[true,null]}}})");
  // A default json::Value is written as null.
  EXPECT_TRUE(enc({server::Event{id, id, id, 1, RuntimeEvent{"x", json::Value()}}}).ends_with(R"("payload":null}})"));
  // The largest u64 is written in full, not as a floating-point number.
  EXPECT_EQ(enc({server::TaskStateChanged{18446744073709551615ULL}}),
            R"({"type":"taskStateChanged","revision":18446744073709551615})");
  EXPECT_EQ(enc({server::ShuttingDown{}}), R"({"type":"shuttingDown"})");
}

}  // namespace
}  // namespace orvo
