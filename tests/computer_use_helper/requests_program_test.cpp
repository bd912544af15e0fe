// The request protocol through the program: one-shot mode and the request bridge with
// its relaunched copy, on a simulated desktop.

#include <sys/stat.h>

#include "helper_fixture.h"

namespace orvo::computer_use_helper::testing {
namespace {

std::string use_request(bool with_target, int actions) {
  std::string r = R"({"operation":"use")";
  if (with_target)
    r +=
        R"(,"target":{"windowId":7,"bundleId":"com.example.notes","appName":"Notes","windowTitle":"W","width":10,"height":10})";
  r += R"(,"actions":[)";
  for (int i = 0; i < actions; ++i) r += std::string(i ? "," : "") + R"({"type":"click","x":1,"y":2.5})";
  return r + "]}";
}

TEST_F(HelperTest, OneShotAnswersEachRequestWithoutANewline) {
  grant(true, false);
  const std::string needs_screen =
      "Orvo Computer Use needs Screen Recording access. Open Orvo Settings > Computer Use to grant it.";
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"operation":"status"})", R"({"success":true,"permissions":{"screenRecording":true,"accessibility":false}})"},
      {R"({"operation":"Status"})", R"({"success":false,"error":"Unknown operation: Status"})"},
      {use_request(false, 20), R"({"success":false,"error":"use requires a target"})"},
      {use_request(true, 17), R"({"success":false,"error":"A computer-use call may contain at most 16 actions"})"},
      {R"({"operation":"listTargets","extra":1})",
       R"({"success":true,"permissions":{"screenRecording":true,"accessibility":false},"targets":[]})"},
  };
  for (const auto& c : cases) {
    Ran r = run({}, c.request + "\n");
    EXPECT_EQ(r.code, 0) << c.request;
    EXPECT_EQ(r.out, c.answer) << c.request;
    EXPECT_EQ(r.err, "");
  }

  // Sixteen actions pass the count and stop at the permission: Screen Recording first,
  // then Accessibility, which only a use with actions needs.
  grant(false, false);
  EXPECT_EQ(run({}, use_request(true, 16)).out, R"({"success":false,"error":")" + needs_screen + "\"}");
  grant(true, false);
  EXPECT_EQ(
      run({}, use_request(true, 16)).out,
      R"({"success":false,"error":"Orvo Computer Use needs Accessibility access. Open Orvo Settings > Computer Use to grant it."})");
  EXPECT_EQ(
      run({}, use_request(true, 0)).out,
      R"({"success":false,"error":"The app has no available window. Retry get_app_state, or call list_apps() to confirm the app identifier."})");
}

TEST_F(HelperTest, OneShotReportsDecodeFailuresAsAnswers) {
  const char* requests[] = {
      R"({"operation":"use","target":{"windowId":7}})",  // a target lacks its required keys
      R"({"operation":"use","target":{"windowId":-1,"bundleId":"b","appName":"a","windowTitle":"t","width":1,"height":1}})",
      R"({"operation":"use","target":{"windowId":1.5,"bundleId":"b","appName":"a","windowTitle":"t","width":1,"height":1}})",
      R"({"operation":"use","target":{"windowId":1,"bundleId":"b","appName":"a","windowTitle":"t","width":4294967296,"height":1}})",
      "",
      R"({"operation":"status"} {})",
      R"( ["status"])",  // a request is an object, not a record written as an array
  };
  for (const char* request : requests) {
    Ran r = run({}, request);
    EXPECT_EQ(r.code, 0) << request;
    auto answer = json::parse(r.out);
    ASSERT_TRUE(answer.has_value()) << r.out;
    EXPECT_EQ(answer->find_bool("success"), false) << request;
    ASSERT_NE(answer->find_text("error"), nullptr) << request;
    EXPECT_EQ(answer->as_object().size(), 2u) << r.out;
  }
  // A null teamId is no team; an empty desktop grants nothing.
  Ran r = run(
      {},
      R"({"operation":"use","target":{"windowId":1,"bundleId":"b","teamId":null,"appName":"a","windowTitle":"t","width":1,"height":1}})");
  EXPECT_NE(r.out.find("needs Screen Recording access"), std::string::npos) << r.out;
}

TEST_F(HelperTest, OneShotRefusesInputBeyondTheLimit) {
  std::string big(25'165'825, ' ');
  big.replace(0, 22, R"({"operation":"status"})");
  Ran r = run({}, big);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Orvo Computer Use: Computer Use connection failed: request is too large\n");
  big.pop_back();  // exactly the limit: answered
  EXPECT_EQ(run({}, big).out, R"({"success":true,"permissions":{"screenRecording":false,"accessibility":false}})");
}

TEST_F(HelperTest, RequestBridgeRelaysStatusThroughABackgroundCopy) {
  grant(true, false);
  Ran r = run({"status"}, R"({"operation":"status"})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"success":true,"permissions":{"screenRecording":true,"accessibility":false}})");
  EXPECT_EQ(r.err, "");

  auto launches = events_of("relaunch");
  ASSERT_EQ(launches.size(), 1u);
  const json::Value& launch = launches[0];
  EXPECT_EQ(launch.find_bool("background"), true);
  const json::Array& args = launch.find("arguments")->as_array();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], json::Value("request-child"));
  EXPECT_EQ(args[1], json::Value("status"));
  EXPECT_EQ(args[2], json::Value("--socket"));
  const fs::path socket = args[3].as_string();
  EXPECT_EQ(socket.parent_path(), socket_folder());
  const std::string name = socket.filename().string();
  ASSERT_EQ(name.size(), 36u);
  for (char c : name)
    EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << name;

  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  struct stat st {};
  ASSERT_EQ(::lstat(socket_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(process_gone(launch.find("pid")->as_u64()));
}

TEST_F(HelperTest, RequestBridgeForPermissionsPromptsInTheForeground) {
  Ran r = run({"request-permissions"}, R"({"operation":"requestPermissions"})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"success":true,"permissions":{"screenRecording":false,"accessibility":false},"summary":"macOS permission prompts requested."})");
  // The bridge records the launch after the copy started, so the copy's own events may
  // come first; those are in order among themselves.
  auto launches = events_of("relaunch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].find_bool("background"), false);
  EXPECT_EQ(launches[0].find("arguments")->as_array()[1], json::Value("request-permissions"));
  const auto copy = launches[0].find("pid")->as_u64();
  std::vector<json::Value> own;
  for (auto& e : events())
    if (*e.find_text("type") != "relaunch") own.push_back(e);
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(*own[0].find_text("type"), "activate");
  EXPECT_EQ(own[0].find("pid")->as_u64(), copy);
  EXPECT_EQ(*own[1].find_text("permission"), "Screen Recording");
  EXPECT_EQ(*own[2].find_text("permission"), "Accessibility");
  EXPECT_TRUE(process_gone(copy));
}

TEST_F(HelperTest, RequestBridgeFailuresAreAnswersOnStandardOutput) {
  // These bridges fail before they read their input, so none is given (a write to a
  // helper that has already ended would fail the run).
  // Out of its bundle the helper cannot relaunch itself.
  const fs::path loose = temp("loose-helper");
  fs::copy_file(fs::canonical(kHelper), loose);
  Ran r = run({"status"}, "", loose);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      R"({"success":false,"error":"Computer Use connection failed: could not resolve the Computer Use app bundle from )" +
          loose.string() + "\"}");
  EXPECT_EQ(r.err, "");

  // A socket folder that others could enter is not used.
  fs::create_directories(socket_folder());
  fs::permissions(socket_folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  r = run({"status"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"success":false,"error":"Computer Use connection failed: the Computer Use folder )" +
                       socket_folder().string() + " is not private\"}");
  EXPECT_TRUE(events_of("relaunch").empty());
  fs::remove(socket_folder());
  fs::create_symlink(temp("elsewhere"), socket_folder());
  fs::create_directories(temp("elsewhere"));
  r = run({"status"}, "");
  EXPECT_NE(r.out.find("is not private"), std::string::npos) << r.out;
}

// Bridges around a fake copy: the bundle's executable is a script.
class FakeCopyTest : public HelperTest {
 protected:
  FakeCopyTest() {
    const fs::path bundle = bundle_copy(
        "Fake.app", R"({"CFBundleIdentifier":"app.orvo.desktop.computer-use","CFBundleExecutable":"fake-copy"})");
    fs::copy_file(kFakeCopy, bundle / "Contents" / "MacOS" / "fake-copy");
    helper_ = bundle / "Contents" / "MacOS" / "Orvo Computer Use";
    set_env("FAKE_COPY_REPORT", report().string());
  }
  fs::path report() const { return temp("copy-report.txt"); }

  fs::path helper_;
};

TEST_F(FakeCopyTest, ACopyThatNeverConnectsEndsTheWait) {
  set_env("FAKE_COPY_MODE", "exit");
  const auto started = std::chrono::steady_clock::now();
  Ran r = run({"status"}, "", helper_);
  // Ended by the copy's exit, not by the 10 s connect limit; the margin below that limit
  // is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            R"({"success":false,"error":"Computer Use connection failed: the relaunched helper did not connect"})");
  EXPECT_TRUE(fs::is_empty(socket_folder()));
}

TEST_F(FakeCopyTest, OnlyTheCopyIsAccepted) {
  set_env("FAKE_COPY_MODE", "stranger");
  Ran r = run({"status"}, R"({"operation":"status"})", helper_);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"success":true,"summary":"from the fake copy"})");
  const std::string report_text = test_support::read_file(report());
  EXPECT_NE(report_text.find("stranger closed\n"), std::string::npos) << report_text;
  EXPECT_NE(report_text.find("request {\"operation\":\"status\"}\n"), std::string::npos) << report_text;
}

TEST_F(FakeCopyTest, ACopyThatStaysIsKilledAfterItsGrace) {
  set_env("FAKE_COPY_MODE", "linger");
  const auto started = std::chrono::steady_clock::now();
  Ran r = run({"status"}, R"({"operation":"status"})", helper_);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"success":true,"summary":"from the fake copy"})");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);  // killed after its 2 s grace, not left: several times the grace
  auto launches = events_of("relaunch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(process_gone(launches[0].find("pid")->as_u64()));
  EXPECT_NE(test_support::read_file(report()).find("closed\n"), std::string::npos);
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing
