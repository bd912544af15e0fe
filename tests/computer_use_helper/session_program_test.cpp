// Socket session mode: the test listens as the desktop app does, the helper connects,
// checks who the test is and answers frames.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "computer_use_helper/wire.h"
#include "helper_fixture.h"

namespace orvo::computer_use_helper::testing {
namespace {

class SessionTest : public HelperTest {
 protected:
  // Listens, starts the helper with --socket, accepts it. `program` runs the helper.
  void start(const fs::path& program = kHelper) {
    path_ = (dir_.path() / "app.sock").string();
    listener_ = process::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_.get(), 1), 0);
    process::Command c = command({"--socket", path_}, program);
    c.in = process::Stdio::null;
    c.out = process::Stdio::pipe;
    c.err = process::Stdio::pipe;
    auto child = process::spawn(c);
    ASSERT_TRUE(child.has_value());
    child_ = std::move(*child);
    conn_ = process::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn_);
    reader_.emplace(conn_.get());
  }

  std::string exchange(std::string_view request) {
    EXPECT_TRUE(write_frame(conn_.get(), request).has_value());
    auto reply = reader_->read_frame();
    EXPECT_TRUE(reply && *reply);
    return reply && *reply ? **reply : std::string();
  }

  // Closes the connection and collects how the helper ended.
  Ran finish() {
    conn_.reset();
    auto out = process::communicate(child_, {.input = {}, .limit = 10s});
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    return Ran{out->status.code().value_or(-1), out->stdout_bytes, out->stderr_bytes};
  }

  void sign(std::string_view peer, std::string_view helper) {
    const std::string test_exe = fs::read_symlink("/proc/self/exe").string();
    const std::string helper_exe = fs::canonical(kHelper).string();
    std::string signatures;
    if (!peer.empty()) signatures += "\"" + test_exe + "\":" + std::string(peer);
    if (!helper.empty())
      signatures += std::string(peer.empty() ? "" : ",") + "\"" + helper_exe + "\":" + std::string(helper);
    set_desktop(R"({"permissions":{"screenRecording":true,"accessibility":true},"signatures":{)" + signatures + "}}");
  }

  std::string path_;
  process::UniqueFd listener_, conn_;
  process::Child child_;
  std::optional<StreamReader> reader_;
};

TEST_F(SessionTest, PeerCheckDecidesEveryRequestOfTheConnection) {
  const std::string refused = "Computer Use rejected a request that did not come from a trusted Orvo app: ";
  const std::string answered = R"({"success":true,"permissions":{"screenRecording":true,"accessibility":true}})";
  struct Case {
    std::string peer, helper, answer;
  } cases[] = {
      {R"({"identifier":"app.orvo.desktop","team":"T1"})",
       R"({"identifier":"app.orvo.desktop.computer-use","team":"T1"})", answered},
      {R"({"identifier":"app.orvo.desktop"})", R"({"identifier":"app.orvo.desktop.computer-use","team":"T1"})",
       refused + "expected signing team T1, got none"},
      {R"({"identifier":"app.orvo.desktop","team":"T2"})",
       R"({"identifier":"app.orvo.desktop.computer-use","team":"T1"})", refused + "expected signing team T1, got T2"},
      // A helper without a team accepts the right identifier whatever its team.
      {R"({"identifier":"app.orvo.desktop","team":"T9"})", "", answered},
      {R"({"identifier":"app.orvo.desktop.computer-use","team":"T1"})",
       R"({"identifier":"app.orvo.desktop.computer-use","team":"T1"})",
       refused + "expected app.orvo.desktop, got app.orvo.desktop.computer-use"},
      {R"({"team":"T1"})", "", refused + "the peer has no signing identifier"},
      {"", R"({"identifier":"app.orvo.desktop.computer-use","team":"T1"})",
       refused + "the peer has no valid code signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " / " + c.helper);
    sign(c.peer, c.helper);
    start();
    for (int i = 0; i < 2; ++i) {  // refused request by request, connection kept
      std::string reply = exchange(R"({"operation":"status"})");
      const std::string expected = c.answer.front() == '{' ? c.answer
                                                           : R"({"success":false,"error":")" + c.answer + "\"}";
      EXPECT_EQ(reply, expected);
    }
    // A refused client that sends no request sees the decoding error first.
    if (c.answer.front() != '{') {
      EXPECT_EQ(exchange("").find(refused), std::string::npos);
    }
    Ran r = finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    listener_.reset();
    fs::remove(path_);
  }
}

TEST_F(SessionTest, TheEndOfTheConnectionEndsTheInputRoute) {
  sign(R"({"identifier":"app.orvo.desktop"})", "");
  // Notes in the background, so that a click routes input to it.
  auto updated = platform::update_desktop(desktop(), [](json::Value& v) {
    auto extra = json::parse(R"({"frontmostPid":1,"displays":[{"frame":[0,0,1440,900]}],
      "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes"}],
      "windows":[{"id":4242,"pid":500,"title":"Shopping","frame":[100,100,800,500],"color":"#336699"}]})");
    for (json::Member& m : extra->as_object()) v.set(m.key, std::move(m.value));
  });
  ASSERT_TRUE(updated.has_value());
  start();
  const std::string reply = exchange(
      R"({"operation":"use","target":{"windowId":4242,"bundleId":"com.apple.Notes","appName":"Notes",)"
      R"("windowTitle":"Shopping","width":800,"height":500},"actions":[{"type":"click","x":10,"y":10}]})");
  EXPECT_NE(reply.find(R"("summary":"Completed 1 action in Notes.")"), std::string::npos) << reply;
  auto routing = [&] {
    std::vector<std::string> out;
    for (const json::Value& e : events()) {
      const std::string& type = *e.find_text("type");
      if (type == "appkit" && e.find("eventType")->number_f64() == 13.0)
        out.push_back("appkit 13/" + json::to_string(*e.find("subtype")) + " " + json::to_string(*e.find("pid")));
      if (type == "tap") out.push_back("tap " + *e.find_text("state") + " " + json::to_string(*e.find("pid")));
    }
    return out;
  };
  EXPECT_EQ(routing(), (std::vector<std::string>{"tap started 500", "appkit 13/1 500"}));
  Ran r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
  // Closing the connection deactivates Notes again and stops its suppression.
  EXPECT_EQ(routing(),
            (std::vector<std::string>{"tap started 500", "appkit 13/1 500", "appkit 13/2 500", "tap stopped 500"}));
}

TEST_F(SessionTest, AHelperWithoutTheHelperSuffixTrustsNoPeer) {
  const fs::path bundle = bundle_copy("Plain.app", R"({"CFBundleIdentifier":"app.orvo.desktop"})");
  sign(R"({"identifier":"app.orvo.desktop","team":"T1"})", "");
  start(bundle / "Contents" / "MacOS" / "Orvo Computer Use");
  EXPECT_EQ(
      exchange(R"({"operation":"status"})"),
      R"({"success":false,"error":"Computer Use rejected a request that did not come from a trusted Orvo app: the helper bundle identifier is invalid"})");
  EXPECT_EQ(finish().code, 0);
}

TEST_F(SessionTest, OversizedHeaderEndsTheSession) {
  sign(R"({"identifier":"app.orvo.desktop"})", "");
  start();
  EXPECT_NE(exchange(R"({"operation":"status"})").find("\"success\":true"), std::string::npos);
  const unsigned char header[] = {0x01, 0x80, 0x00, 0x01};  // 25,165,825
  ASSERT_EQ(::write(conn_.get(), header, 4), 4);
  Ran r = finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Orvo Computer Use: Computer Use connection failed: request is too large\n");
}

TEST_F(SessionTest, ConnectionClosedAfterAHeaderEndsQuietly) {
  start();
  const unsigned char header[] = {0x00, 0x00, 0x00, 0x05};
  ASSERT_EQ(::write(conn_.get(), header, 4), 4);
  Ran r = finish();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(HelperTest, ConnectFailuresNameTheBundle) {
  const fs::path probe = bundle_copy(
      "Probe.app", R"({"CFBundleIdentifier":"app.orvo.desktop.computer-use","CFBundleDisplayName":"Probe"})");
  Ran r = run({"--socket", temp("nobody-listens.sock").string()}, "",
              probe / "Contents" / "MacOS" / "Orvo Computer Use");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Probe: Computer Use connection failed: No such file or directory\n");
  r = run({"--socket", std::string(104, 'x')}, "");
  EXPECT_EQ(r.err, "Orvo Computer Use: Computer Use connection failed: socket path is too long\n");
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing
