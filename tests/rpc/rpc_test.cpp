/*
 * Tests rpc::Peer, a line-based JSON-RPC endpoint, and the encode_* functions, using real pipes.
 * Wire builds one pipe for each direction, gives the write end of one to the Peer through an
 * FdSink, and runs read_from on a named thread against the other. It keeps the remote ends, so a
 * test can send raw bytes and read back exactly the lines the peer wrote. Incoming requests,
 * notifications, stray replies and reading problems arrive in the inbox taken from the peer, while
 * calls the peer makes are settled by id from the replies the test sends. The tests cover both
 * dialects, ids of any JSON type, timeouts, end of input, failed writes, oversized or invalid
 * lines, and concurrent writers.
 */
#include "rpc/rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace {

using namespace orvo;
using namespace std::chrono_literals;
using process::UniqueFd;

// Writes to a pipe whose reader is gone must fail, not kill the test program.
const bool kPipeSignalIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value exists only so that the lambda runs during static initialization, before any test
  // writes to a pipe.
  return true;
}();

// Returns {read end, write end}, both close-on-exec. A failure aborts, because no test can run
// without the pipe.
std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Parses text written by the test. On failure it records the failure and returns a null value, so
// a typo in a case fails the test instead of crashing it.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A peer over two real pipes, its reader on a named thread, and the other side's ends
// of both pipes: what the test writes is what an agent would write, and what it reads
// is exactly what the peer put on the wire.
class Wire {
 public:
  // The first pipe carries what the test sends: peer_in is its read end and remote_out its write
  // end. The second carries what the peer writes: peer_out feeds it and remote_in is what the test
  // reads from.
  explicit Wire(rpc::PeerOptions options = {}) {
    auto [peer_in, remote_out] = make_pipe();
    auto [remote_in, peer_out] = make_pipe();
    remote_out_ = std::move(remote_out);
    remote_in_ = std::move(remote_in);
    peer = std::make_unique<rpc::Peer>(std::make_unique<rpc::FdSink>(std::move(peer_out)), options);
    inbox = peer->take_incoming();
    // The thread uses this, so it must end before the Wire's members go away; the destructor makes
    // sure of that through close_remote.
    reader_ = spawn_named("orvo-rpc-test-reader", [this, fd = std::move(peer_in)]() mutable {
                peer->read_from(std::move(fd));
              }).value();
  }
  // Closing remote_out_ first gives the reader end of input. Without that, the join here, or the
  // one in reader_'s destructor, would wait forever on a blocked read.
  ~Wire() { close_remote(); }

  // Ends the other side's output (the peer sees end of input) and waits for the reader.
  void close_remote() {
    remote_out_.reset();
    if (reader_.joinable()) reader_.join();
  }
  // With the read end of the peer's output closed, the peer's next write fails with EPIPE. Because
  // SIGPIPE is ignored, that is an error instead of a signal.
  void close_remote_input() { remote_in_.reset(); }

  // A single write may take only part of a large buffer, so it loops until every byte is written.
  // A failed write records a fatal failure and returns from send.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(remote_out_.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line the peer wrote, without its "\n"; nullopt when none comes in time.
  std::optional<std::string> line(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read can bring several lines, so lines already buffered are returned before reading
      // more.
      if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
        std::string out = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The remaining time is worked out again on each pass, so the total wait never goes beyond
      // limit, however many polls it takes.
      if (left <= 0ms) return std::nullopt;
      pollfd p{remote_in_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check instead of failing at
      // once.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(remote_in_.get(), buf, sizeof buf);
      // End of file or a read error means no further line can come.
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits up to 30 s. On a timeout it records a failure and returns a made-up input_failed
  // Problem, so the caller can carry on.
  rpc::Incoming next() {
    auto item = inbox.recv_for(30s);
    if (!item) {
      ADD_FAILURE() << "nothing arrived in the inbox";
      return rpc::Problem{rpc::Problem::Kind::input_failed, "test: nothing arrived", json::Value()};
    }
    return std::move(*item);
  }

  // A wrong kind of item records a failure naming its variant index and gives a default T, instead
  // of throwing from std::get.
  template <class T>
  T next_as() {
    rpc::Incoming item = next();
    EXPECT_TRUE(std::holds_alternative<T>(item)) << "inbox item of kind " << item.index();
    if (auto* t = std::get_if<T>(&item)) return std::move(*t);
    return T{};
  }

  // Owned by the Wire and used by the reader thread; tests call into it directly to send and
  // answer.
  std::unique_ptr<rpc::Peer> peer;
  // Taken from the peer before the reader starts; it carries every item read_from does not settle
  // by itself.
  Receiver<rpc::Incoming> inbox;

 private:
  // The test's write end of the pipe the peer reads from; resetting it is how end of input is
  // given.
  UniqueFd remote_out_;
  // The test's read end of the pipe the peer writes to.
  UniqueFd remote_in_;
  // Bytes already read that do not yet make a full line.
  std::string buffered_;
  // Runs read_from, and is joined in close_remote.
  std::jthread reader_;
};

// ------------------------------------------------------------------ written forms

TEST(RpcWire, MessagesAreWrittenByteForByteInEachDialect) {
  // The two init payloads are parsed from text, so their member order is the one the written line
  // must keep.
  const json::Value codex_init = parsed(
      R"({"clientInfo":{"name":"orvo","title":"Orvo","version":"0.0.4"},"capabilities":{"experimentalApi":true}})");
  const json::Value mcp_init = parsed(
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"orvo_js_repl","version":"0.0.4"}})");
  struct Case {
    std::string line;
    std::string expected;
  };
  // bare leaves out "jsonrpc" and writes method before id, while jsonrpc2 starts with "jsonrpc"
  // and then writes id before method. A null id is written as null, and "data" in an error appears
  // only when it is given.
  const std::vector<Case> cases = {
      {rpc::encode_request(rpc::Dialect::bare, 0, "initialize", codex_init),
       R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.0.4"},"capabilities":{"experimentalApi":true}}})"},
      {rpc::encode_notification(rpc::Dialect::bare, "initialized", json::Value::object()),
       R"({"method":"initialized","params":{}})"},
      {rpc::encode_request(rpc::Dialect::bare, "orvo-computer-use-skill", "skills/extraRoots/set",
                           parsed(R"({"extraRoots":["/s"]})")),
       R"({"method":"skills/extraRoots/set","id":"orvo-computer-use-skill","params":{"extraRoots":["/s"]}})"},
      {rpc::encode_result(rpc::Dialect::bare, 42, parsed(R"({"decision":"decline"})")),
       R"({"id":42,"result":{"decision":"decline"}})"},
      {rpc::encode_request(rpc::Dialect::jsonrpc2, 1, "initialize", mcp_init),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"orvo_js_repl","version":"0.0.4"}}})"},
      {rpc::encode_notification(rpc::Dialect::jsonrpc2, "notifications/initialized", json::Value::object()),
       R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"},
      {rpc::encode_result(rpc::Dialect::jsonrpc2, json::Value(), json::Value()),
       R"({"jsonrpc":"2.0","id":null,"result":null})"},
      {rpc::encode_error(rpc::Dialect::jsonrpc2, json::Value(), {-32700, "invalid JSON: x", std::nullopt}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: x"}})"},
      {rpc::encode_error(rpc::Dialect::jsonrpc2, "a", {-32603, "m", parsed(R"({"k":[1]})")}),
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"m","data":{"k":[1]}}})"},
  };
  // Each encoder returns a complete line that includes its single trailing line feed.
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected + "\n");
}

// ------------------------------------------------------------------ the peer over pipes

TEST(RpcPeer, RequestsOfThePeerAreAnsweredWithTheirIdAsSent) {
  struct Case {
    rpc::Dialect dialect;
    std::string in;
    std::string out;
  };
  // Ids of every JSON kind, including null, negative, fractional and even an object, are echoed as
  // sent. In jsonrpc2, a request without "jsonrpc" is still accepted and the answer has it. In
  // bare, a "jsonrpc" member in the request is not echoed. Unknown members such as "extra" are
  // ignored.
  const std::vector<Case> cases = {
      {rpc::Dialect::jsonrpc2, R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {rpc::Dialect::jsonrpc2, R"({"jsonrpc":"2.0","id":"1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"1","result":{"ok":true}})"},
      {rpc::Dialect::jsonrpc2, R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})"},
      {rpc::Dialect::jsonrpc2, R"({"id":-3,"method":"x","extra":{"a":[1,2]},"params":{}})",
       R"({"jsonrpc":"2.0","id":-3,"result":{"ok":true}})"},
      {rpc::Dialect::jsonrpc2, R"({"jsonrpc":"2.0","id":1.5,"method":"x"})",
       R"({"jsonrpc":"2.0","id":1.5,"result":{"ok":true}})"},
      {rpc::Dialect::bare, R"({"method":"item/commandExecution/requestApproval","id":42,"params":{"command":"ls"}})",
       R"({"id":42,"result":{"ok":true}})"},
      {rpc::Dialect::bare, R"({"method":"item/tool/requestUserInput","id":"42","params":{}})",
       R"({"id":"42","result":{"ok":true}})"},
      {rpc::Dialect::bare, R"({"jsonrpc":"2.0","id":{"odd":1},"method":"x"})",
       R"({"id":{"odd":1},"result":{"ok":true}})"},
  };
  for (const Case& c : cases) {
    // A fresh Wire for each case means nothing left over from one case can shift the lines of the
    // next.
    Wire wire(rpc::PeerOptions{.dialect = c.dialect});
    wire.send(c.in + "\n");
    auto request = wire.next_as<rpc::Request>();
    // The id may be any JSON value, so it is compared as text. A request without an id would
    // compare as null.
    EXPECT_EQ(json::to_string(request.id),
              json::to_string(parsed(c.in).find("id") ? *parsed(c.in).find("id") : json::Value()));
    ASSERT_TRUE(wire.peer->respond(request.id, parsed(R"({"ok":true})")));
    EXPECT_EQ(wire.line(), c.out) << c.in;
  }
}

// Items reach the inbox in arrival order, but answers are written in the order respond is called,
// here from a second thread and in reverse.
TEST(RpcPeer, AnswersComeFromAnyThreadLaterAndInAnyOrder) {
  Wire wire;
  wire.send(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"sessionId":"s"}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})"
            "\n"
            R"({"jsonrpc":"2.0","id":"two","method":"tools/call"})"
            "\n");
  auto first = wire.next_as<rpc::Request>();
  EXPECT_EQ(first.method, "session/request_permission");
  ASSERT_TRUE(first.params.has_value());
  EXPECT_EQ(json::to_string(*first.params), R"({"sessionId":"s"})");
  auto update = wire.next_as<rpc::Notification>();
  EXPECT_EQ(update.method, "session/update");
  auto second = wire.next_as<rpc::Request>();
  // A request without params has an empty optional, not a null value.
  EXPECT_FALSE(second.params.has_value());
  std::jthread answerer([&] {
    ASSERT_TRUE(wire.peer->respond_error(second.id, {-32602, "tools/call requires a tool name", std::nullopt}));
    ASSERT_TRUE(wire.peer->respond(first.id, parsed(R"({"outcome":{"outcome":"cancelled"}})")));
  });
  answerer.join();
  EXPECT_EQ(wire.line(),
            R"({"jsonrpc":"2.0","id":"two","error":{"code":-32602,"message":"tools/call requires a tool name"}})");
  EXPECT_EQ(wire.line(), R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"cancelled"}}})");
}

// call writes the request at once and returns a Call to wait on. The first line shows next_id
// starting at 1 by default. The numeric 1 and the string "1" are different ids, so each reply
// settles only the call whose id matches it exactly.
TEST(RpcPeer, RepliesReachTheirCallByExactIdAndUnknownOnesSettleNothing) {
  Wire wire;
  rpc::Call numeric = wire.peer->call(wire.peer->next_id(), "initialize", json::Value::object(), 5s);
  rpc::Call text = wire.peer->call("1", "session/new", json::Value::object(), 5s);
  EXPECT_EQ(wire.line(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(wire.line(), R"({"jsonrpc":"2.0","id":"1","method":"session/new","params":{}})");
  // In order: a result for unknown id 99, which is dropped; the reply for "1"; the error for 1
  // with an extra member; a second error for 1, now unmatched; an error for 98 with no message;
  // and a notification showing that reading went on.
  wire.send(R"({"jsonrpc":"2.0","id":99,"result":{"stray":true}})"
            "\n"
            R"({"jsonrpc":"2.0","id":"1","result":{"sessionId":"s-1"}})"
            "\n"
            R"({"id":1,"error":{"code":-32603,"message":"boom","data":{"detail":{"nested":[1,{"x":null}]}}},"extra":1})"
            "\n"
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"answered twice"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":98,"error":{"code":-32600}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"after","params":null})"
            "\n");
  // text is waited on first although its reply came later than the numeric one; each Call waits
  // only on its own id.
  auto t = text.wait();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->ok());
  EXPECT_EQ(json::to_string(t->result), R"({"sessionId":"s-1"})");
  auto n = numeric.wait();
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_FALSE(n->ok());
  const rpc::ErrorObject e = n->error_object();
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message, "boom");
  ASSERT_TRUE(e.data.has_value());
  EXPECT_EQ(json::to_string(*e.data), R"({"detail":{"nested":[1,{"x":null}]}})");
  // Of the stray replies, only an error with a message is passed on, for the owner to
  // report; the answered ones left nothing in the inbox.
  auto stray = wire.next_as<rpc::Problem>();
  EXPECT_EQ(stray.kind, rpc::Problem::Kind::unmatched_error);
  EXPECT_EQ(stray.message, "answered twice");
  EXPECT_EQ(json::to_string(stray.id), "1");
  auto after = wire.next_as<rpc::Notification>();
  EXPECT_EQ(after.method, "after");
  ASSERT_TRUE(after.params.has_value());
  EXPECT_TRUE(after.params->is_null());
}

// error_object reads leniently. A missing or non-integer code gives 0, a non-string message gives
// "", and an error that is not an object gives both defaults.
TEST(RpcPeer, ErrorObjectsOfAnyShapeAreRead) {
  struct Case {
    std::string error;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"code":-32601,"message":"Method not found"})", -32601, "Method not found"},
      {R"({"message":"no code"})", 0, "no code"},
      {R"({"code":"E1","message":7})", 0, ""},
      {R"("just text")", 0, ""},
  };
  for (const Case& c : cases) {
    rpc::Response r{1, json::Value(), parsed(c.error)};
    const rpc::ErrorObject e = r.error_object();
    EXPECT_EQ(e.code, c.code) << c.error;
    EXPECT_EQ(e.message, c.message) << c.error;
  }
}

// text() puts the data, pretty-printed with a two-space indent, after the message and a colon.
// With an empty message it uses the code instead, and without data it is just the message.
TEST(RpcPeer, ErrorTextsForPeopleAndTheUnservedMethodAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":-32000,"message":"quota exceeded","data":{"x":1}})", "quota exceeded: {\n  \"x\": 1\n}"},
      {R"({"code":-32000,"message":"","data":"why"})", "-32000: \"why\""},
      {R"({"code":5,"message":"plain"})", "plain"},
  };
  for (const auto& [error, text] : cases) {
    rpc::Response r{1, json::Value(), parsed(error)};
    EXPECT_EQ(r.error_object().text(), text) << error;
  }
  // method_not_found gives the code and message that go with an unserved method.
  EXPECT_EQ(rpc::encode_error(rpc::Dialect::jsonrpc2, json::Value("a"), rpc::method_not_found()),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}})"
            "\n");
}

// send_request takes the id from its caller, so the counter started at 11 by first_id is neither
// used nor advanced. Replies to such requests come through the inbox as a Response, in wire order
// among the notifications.
TEST(RpcPeer, RepliesToSentRequestsCanComeThroughTheInboxInWireOrder) {
  Wire wire(rpc::PeerOptions{.dialect = rpc::Dialect::bare, .first_id = 11});
  ASSERT_TRUE(wire.peer->send_request(1, "thread/start", parsed(R"({"cwd":"/w"})")));
  EXPECT_EQ(wire.peer->next_id(), json::Value(11));
  EXPECT_EQ(wire.line(), R"({"method":"thread/start","id":1,"params":{"cwd":"/w"}})");
  wire.send(R"({"method":"thread/started","params":{}})"
            "\n"
            R"({"id":1,"result":{"thread":{"id":"thr-1","turns":[]}}})"
            "\n"
            R"({"id":1,"result":{"again":true}})"
            "\n"
            R"({"method":"turn/started","params":{}})"
            "\n");
  EXPECT_EQ(wire.next_as<rpc::Notification>().method, "thread/started");
  auto reply = wire.next_as<rpc::Response>();
  EXPECT_EQ(reply.id, json::Value(1));
  EXPECT_EQ(json::to_string(reply.result), R"({"thread":{"id":"thr-1","turns":[]}})");
  // A second reply to the same id finds nothing waiting.
  EXPECT_EQ(wire.next_as<rpc::Notification>().method, "turn/started");
}

// max_line is 64, and a line of exactly that length is accepted. A whitespace-only line is skipped
// by default. A JSON array produces no inbox item, since "last" comes right after the malformed
// problem, and "\r\n" still ends a line.
TEST(RpcPeer, ReadingProblemsAreReportedAndReadingGoesOn) {
  Wire wire(rpc::PeerOptions{.max_line = 64});
  const std::string long_line = R"({"jsonrpc":"2.0","method":"big","params":")" + std::string(100, 'x') + "\"}";
  std::string at_cap = R"({"jsonrpc":"2.0","method":"fits","params":")";
  // The prefix is 43 bytes long, so 64 - 43 - 2 = 19 y's plus the closing quote and brace make 64
  // bytes without the line feed.
  at_cap += std::string(64 - at_cap.size() - 2, 'y') + "\"}";
  ASSERT_EQ(at_cap.size(), 64u);
  wire.send(long_line + "\n" + at_cap + "\n" + "Codex is not JSON\n" + "   \n" +
            R"({"id":5,"params":{}})"
            "\n"
            R"([1,2])"
            "\n"
            R"({"jsonrpc":"2.0","method":"last"})"
            "\r\n");
  auto too_long = wire.next_as<rpc::Problem>();
  EXPECT_EQ(too_long.kind, rpc::Problem::Kind::line_too_long);
  EXPECT_EQ(wire.next_as<rpc::Notification>().method, "fits");
  auto invalid = wire.next_as<rpc::Problem>();
  EXPECT_EQ(invalid.kind, rpc::Problem::Kind::invalid_json);
  // The problem carries the parser's own message for the bad line, with its position.
  EXPECT_EQ(invalid.message, json::parse("Codex is not JSON").error().to_string());
  EXPECT_NE(invalid.message.find(" at line 1 column "), std::string::npos) << invalid.message;
  auto malformed = wire.next_as<rpc::Problem>();
  EXPECT_EQ(malformed.kind, rpc::Problem::Kind::malformed);
  // An object with an id but no method, result or error is malformed, and it keeps its id so the
  // owner can answer it.
  EXPECT_EQ(malformed.id, json::Value(5));
  EXPECT_EQ(wire.next_as<rpc::Notification>().method, "last");
}

TEST(RpcPeer, BlankLinesAreInvalidJsonWhenTheOwnerSaysSo) {
  // With skip_blank_lines off, an empty line is a parse failure. It is reported, and reading goes
  // on.
  Wire wire(rpc::PeerOptions{.skip_blank_lines = false});
  wire.send("\n{\"jsonrpc\":\"2.0\",\"method\":\"m\"}\n");
  EXPECT_EQ(wire.next_as<rpc::Problem>().kind, rpc::Problem::Kind::invalid_json);
  EXPECT_EQ(wire.next_as<rpc::Notification>().method, "m");
}

// The wait ends with timed_out after at least its 50 ms limit, yet the request was still written.
// The late reply for id 1 leaves nothing in the inbox, so "next" is the next item.
TEST(RpcPeer, APendingRequestTimesOutAndItsLateReplyIsIgnored) {
  Wire wire;
  const auto started = std::chrono::steady_clock::now();
  rpc::Call call = wire.peer->call(wire.peer->next_id(), "session/prompt", json::Value::object(), 50ms);
  auto r = call.wait();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 3s);  // only a guard against a wait without its limit: many times the 50 ms
  EXPECT_TRUE(wire.line().has_value());
  wire.send(R"({"jsonrpc":"2.0","id":1,"result":{}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"next"})"
            "\n");
  EXPECT_EQ(wire.next_as<rpc::Notification>().method, "next");
  // The id is free again.
  rpc::Call again = wire.peer->call(1, "session/prompt", json::Value::object(), 5s);
  wire.send(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})"
            "\n");
  auto ok = again.wait();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(json::to_string(ok->result), R"({"stopReason":"end_turn"})");
}

TEST(RpcPeer, TheEndOfInputFailsWaitingCallsAndLaterOnesWriteNothing) {
  Wire wire;
  // kNoTimeLimit means this wait ends only on a reply or at end of input.
  rpc::Call waiting = wire.peer->call(1, "initialize", json::Value::object(), rpc::kNoTimeLimit);
  EXPECT_TRUE(wire.line().has_value());
  wire.close_remote();
  auto r = waiting.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  // After end of input, the inbox is closed and holds nothing.
  EXPECT_FALSE(wire.inbox.recv_for(1s).has_value());  // closed, nothing queued
  auto late = wire.peer->call(2, "session/new", json::Value::object(), rpc::kNoTimeLimit).wait();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::io);
  // A request written without a Call is refused once input has ended, just as call is.
  EXPECT_FALSE(wire.peer->send_request(3, "x", json::Value::object()));
  // Notifications and answers may still go out.
  ASSERT_TRUE(wire.peer->notify("exit", json::Value::object()));
  EXPECT_EQ(wire.line(), R"({"jsonrpc":"2.0","method":"exit","params":{}})");
}

TEST(RpcPeer, AWriteToAGoneReaderFailsTheCall) {
  Wire wire;
  // The peer's output pipe now has no reader, so every write fails. The call fails with io, and
  // notify reports the failure too.
  wire.close_remote_input();
  auto r = wire.peer->call(1, "initialize", json::Value::object(), 5s).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  EXPECT_FALSE(wire.peer->notify("initialized", json::Value::object()));
}

// A line that is not valid UTF-8 is not a problem for that line alone, as invalid JSON is. It ends
// reading, so the valid line after it is never delivered and the inbox closes.
TEST(RpcPeer, ALineThatIsNotUtf8EndsTheInput) {
  Wire wire;
  wire.send("{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"never\"}\n");
  auto problem = wire.next_as<rpc::Problem>();
  EXPECT_EQ(problem.kind, rpc::Problem::Kind::input_failed);
  EXPECT_EQ(problem.message, "stream did not contain valid UTF-8");
  EXPECT_FALSE(wire.inbox.recv_for(1s).has_value());
}

TEST(RpcPeer, LinesFromManyThreadsNeverInterleave) {
  Wire wire;
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::string filler(20000, 'z');  // far above the size of an atomic pipe write
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        json::Value params = json::Value::object();
        params.push("t", t);
        params.push("fill", filler);
        ASSERT_TRUE(wire.peer->notify("n", std::move(params)));
      }
    });
  }
  // 4 threads each write 50 notifications of over 20000 bytes. Every line read must parse whole
  // and carry the full filler, which would fail if two writes mixed inside one line.
  for (int i = 0; i < kThreads * kLines; ++i) {
    auto line = wire.line();
    ASSERT_TRUE(line.has_value());
    auto v = json::parse(*line);
    ASSERT_TRUE(v) << line->substr(0, 80);
    EXPECT_EQ(json::to_string(*json::pointer(*v, "/params/fill")), "\"" + filler + "\"");
  }
}

// No Wire here. A third pipe's read end is given to read_from as a stop descriptor, and a single
// byte on it makes read_from return while the input pipe is still open. After that, the waiting
// call fails and the inbox is closed.
TEST(RpcPeer, AStopDescriptorEndsTheReader) {
  auto [peer_in, remote_out] = make_pipe();
  // remote_out is never closed here, so end of input cannot be what ends the reader.
  auto [stop_read, stop_write] = make_pipe();
  // sink_read stays open throughout, so the call's request is written without error, and the
  // failure of waiting comes from the stop rather than from a failed write.
  auto [sink_read, sink_write] = make_pipe();
  rpc::Peer peer(std::make_unique<rpc::FdSink>(std::move(sink_write)));
  auto inbox = peer.take_incoming();
  rpc::Call waiting = peer.call(1, "m", json::Value::object(), rpc::kNoTimeLimit);
  std::jthread reader = spawn_named("orvo-rpc-test-reader", [&peer, fd = std::move(peer_in),
                                                             stop = stop_read.get()]() mutable {
                          peer.read_from(std::move(fd), stop);
                        }).value();
  ASSERT_EQ(::write(stop_write.get(), "x", 1), 1);
  reader.join();
  EXPECT_FALSE(waiting.wait());
  EXPECT_FALSE(inbox.recv_for(1s).has_value());
}

}  // namespace
