// Client requests and responses against a raw server: the bodies written, the checks of
// the replies and their failure texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/driver/deepseek/deepseek_session.h"
#include "core/driver/deepseek/dsh_fixture.h"

namespace orvo::driver::deepseek::rpc_test {
namespace {

using deepseek_test::http_answer;
using deepseek_test::parse_json;
using deepseek_test::RawServer;
using deepseek_test::read_request;
using deepseek_test::Responder;
using deepseek_test::send_bytes;
using deepseek_test::server_response;

// The responder builds each reply from the parsed request it received, so the test checks both
// what the client sent and how it reads the answer.
TEST(DeepSeekRpc, ClientRequestPostsTheEnvelopeToTheMethodPathAndReturnsTheValue) {
  Responder r([](const json::Value& q) { return server_response(q, R"({"ok":true,"value":{"sessionId":"s"}})"); });
  json::Value payload = parse_json(R"({"cwd":"/w","sessionId":"s"})");
  // The port is the only value given to the client here, wrapped in braces, so the client posts to
  // the responder's own server.
  auto value = client_request({r.server.port()}, "session.create", payload);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(json::to_string(*value), R"({"sessionId":"s"})");

  const std::string request = r.request();
  // The method name is placed in the path after /api/, and the request is sent as HTTP/1.1.
  EXPECT_TRUE(request.starts_with("POST /api/session.create HTTP/1.1\r\n")) << request;
  // The body is everything after the blank line that ends the headers; the + 4 skips the four
  // bytes of "\r\n\r\n".
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  // The envelope keys come in a fixed order: type, rpcId, method, payload. The rpcId is "orvo-"
  // and a version-4 UUID: hex groups of 8-4-4-4-12, the third starting with 4 and the fourth with
  // 8, 9, a or b. The payload is written back key for key.
  EXPECT_TRUE(std::regex_match(
      body,
      std::regex(R"(\{"type":"client-request","rpcId":"orvo-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-)"
                 R"([0-9a-f]{12}","method":"session.create","payload":\{"cwd":"/w","sessionId":"s"\}\})")))
      << body;

  // A slash in the method makes two path segments; every call gets its own id.
  ASSERT_TRUE(client_request({r.server.port()}, "commands/list", json::Value::object()));
  EXPECT_TRUE(r.request(1).starts_with("POST /api/commands/list HTTP/1.1\r\n"));
  // request(i) is the i-th request the responder saw, so this compares the ids of the two calls.
  EXPECT_NE(parse_json(r.request(0).substr(r.request(0).find("\r\n\r\n") + 4)).find("rpcId")->as_string(),
            parse_json(r.request(1).substr(r.request(1).find("\r\n\r\n") + 4)).find("rpcId")->as_string());
}

TEST(DeepSeekRpc, RepliesAreCheckedWithTheirTexts) {
  struct Case {
    std::function<std::string(const json::Value&)> reply;
    // For example "=null" expects success whose value prints as null; any text without a leading
    // "=" is the exact error message.
    std::string expected;  // the error, or "=" and the value
  };
  // The result object must have ok equal to boolean true. A string "true", a non-object result or
  // a missing ok all count as failures. Only a string error code is shown; the numeric code 5
  // becomes "unknown", while its message is still used.
  const std::vector<Case> cases = {
      {[](const json::Value& q) { return server_response(q, R"({"ok":true})"); }, "=null"},
      {[](const json::Value&) {
         // A well-formed reply whose rpcId is not the request's is rejected as invalid.
         return std::string(R"({"type":"server-response","rpcId":"other","result":{"ok":true}})");
       },
       "DeepSeek Harness returned an invalid session.create response"},
      {[](const json::Value& q) {
         std::string s = server_response(q, R"({"ok":true})");
         // "server-response" is 15 characters long, so only the envelope type changes and
         // everything else stays valid.
         return s.replace(s.find("server-response"), 15, "server-request");
       },
       "DeepSeek Harness returned an invalid session.create response"},
      {[](const json::Value&) { return std::string(); },
       "DeepSeek Harness returned an invalid session.create response"},
      {[](const json::Value&) { return std::string("[1]"); },
       "DeepSeek Harness returned an invalid session.create response"},
      {[](const json::Value& q) { return server_response(q, ""); },
       "DeepSeek Harness returned no session.create result"},
      {[](const json::Value& q) { return server_response(q, R"({"ok":false})"); },
       "DeepSeek Harness session.create failed (unknown): unknown error"},
      {[](const json::Value& q) { return server_response(q, R"({"ok":"true","value":1})"); },
       "DeepSeek Harness session.create failed (unknown): unknown error"},
      {[](const json::Value& q) { return server_response(q, R"("yes")"); },
       "DeepSeek Harness session.create failed (unknown): unknown error"},
      {[](const json::Value& q) { return server_response(q, R"([true])"); },
       "DeepSeek Harness session.create failed (unknown): unknown error"},
      {[](const json::Value& q) { return server_response(q, R"({"ok":false,"error":{"code":5,"message":"m"}})"); },
       "DeepSeek Harness session.create failed (unknown): m"},
      {[](const json::Value& q) {
         return server_response(q, R"({"ok":false,"error":{"code":"busy","message":"try later","details":{}}})");
       },
       "DeepSeek Harness session.create failed (busy): try later"},
  };
  for (const Case& c : cases) {
    // Each case gets a new responder, so every call meets a fresh server.
    Responder r(c.reply);
    auto value = client_request({r.server.port()}, "session.create", json::Value::object());
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(json::to_string(*value), c.expected.substr(1));
    } else {
      ASSERT_FALSE(value) << c.expected;
      EXPECT_EQ(value.error().message(), c.expected);
    }
  }
}

TEST(DeepSeekRpc, AStatusOutsideTwoHundredIsTheHttpClientsFailureWhateverTheBody) {
  // The second argument sets the HTTP status. The body is a valid ok reply, yet the 500 status
  // alone decides the failure.
  Responder r([](const json::Value& q) { return server_response(q, R"({"ok":true})"); }, 500);
  auto value = client_request({r.server.port()}, "llm.models", json::Value::object());
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().message().starts_with("DeepSeek Harness request failed with HTTP 500"))
      << value.error().message();
}

// respond wraps the value in an ok:true result. respond_cancelled writes ok:false with code
// "cancelled", the given message and empty details. Both succeed only if the server answers with
// accepted set to true.
TEST(DeepSeekRpc, RespondAndDeclineWriteTheirEnvelopesAndNeedAcceptance) {
  {
    Responder r([](const json::Value&) { return std::string(R"({"accepted":true})"); });
    ASSERT_TRUE(respond({r.server.port()}, "r", parse_json(R"({"decision":"allow"})")));
    EXPECT_TRUE(r.request().starts_with("POST /api/respond HTTP/1.1\r\n"));
    EXPECT_TRUE(r.request().ends_with(
        R"({"type":"client-response","rpcId":"r","result":{"ok":true,"value":{"decision":"allow"}}})"));
    ASSERT_TRUE(respond_cancelled({r.server.port()}, "q1", "the question request contained no questions"));
    EXPECT_TRUE(r.request(1).ends_with(R"({"type":"client-response","rpcId":"q1","result":{"ok":false,"error":)"
                                       R"({"code":"cancelled","message":"the question request contained no )"
                                       R"(questions","details":{}}}})"))
        << r.request(1);
  }
  // Only boolean true is accepted. A false flag, an empty body or the string "true" are all
  // refused, and a reason string, when one is given, appears in the parentheses.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"accepted":false})", "DeepSeek Harness rejected an interaction response (unknown reason)"},
      {"", "DeepSeek Harness rejected an interaction response (unknown reason)"},
      {R"({"accepted":"true"})", "DeepSeek Harness rejected an interaction response (unknown reason)"},
      {R"({"accepted":false,"reason":"expired"})", "DeepSeek Harness rejected an interaction response (expired)"},
  };
  for (const auto& [reply, text] : refusals) {
    Responder r([reply](const json::Value&) { return reply; });
    auto answered = respond({r.server.port()}, "r", json::Value(true));
    ASSERT_FALSE(answered) << reply;
    EXPECT_EQ(answered.error().message(), text);
    // The cancellation's refusal text never carries the server's reason, not even "expired".
    auto declined = respond_cancelled({r.server.port()}, "r", "no");
    ASSERT_FALSE(declined) << reply;
    EXPECT_EQ(declined.error().message(), "DeepSeek Harness rejected a cancellation response");
  }
}

}  // namespace
}  // namespace orvo::driver::deepseek::rpc_test
