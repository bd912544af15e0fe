// probeComputerPermissions through the real orvo-daemon, with a fake app bundle found
// through ORVO_APP_EXECUTABLE whose helper is tests/fakes/fake_computer_use_helper.py:
// the helper's installation, how it is run, and what each kind of answer becomes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_client.h"
#include "base/json.h"
#include "daemon_process.h"
#include "support/app_bundle.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test_support::FakeAppBundle;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::error_of;
using testing::real;

// With prompt false the helper is run with "status"; with prompt true it is run with
// "request-permissions", as checked below.
constexpr std::string_view kStatus = R"({"type":"probeComputerPermissions","prompt":false})";
constexpr std::string_view kPrompt = R"({"type":"probeComputerPermissions","prompt":true})";

class ComputerUseDaemon : public ::testing::Test {
 protected:
  // bundle_ is built inside tmp_'s folder, which works because tmp_ is declared first and members
  // initialise in declaration order.
  ComputerUseDaemon() : bundle_(tmp_.path()) {}

  // The fake helper appends a record of each run to FAKE_HELPER_RECORD and takes its answer from
  // FAKE_HELPER_SCRIPT. Both live in tmp_, so tests never share them.
  Daemon::Options options(const std::string& app_executable) {
    Daemon::Options o = real();
    o.env = {{"ORVO_APP_EXECUTABLE", app_executable},
             {"FAKE_HELPER_RECORD", (tmp_ / "record.jsonl").string()},
             {"FAKE_HELPER_SCRIPT", (tmp_ / "script.json").string()}};
    return o;
  }
  // Overwrites the whole script, so every call after it gets only the latest answer.
  void script(const std::string& json) { write_file(tmp_ / "script.json", json); }
  // The last run of the helper as it recorded it.
  json::Value last_run() {
    const std::string lines = read_file(tmp_ / "record.jsonl");
    EXPECT_FALSE(lines.empty());
    // Searching from size()-2 skips the last record's own trailing newline. For "a\nb\n", start is
    // 1 and "b\n" is parsed; with a single line, npos means parsing from 0.
    const auto start = lines.rfind('\n', lines.size() - 2);
    auto value = json::parse(lines.substr(start == std::string::npos ? 0 : start + 1));
    EXPECT_TRUE(value);
    // An empty Value is returned on a parse failure, which the EXPECT above already reported.
    return value.value_or(json::Value());
  }

  TempDir tmp_;
  FakeAppBundle bundle_;
};

TEST_F(ComputerUseDaemon, ProbeInstallsTheHelperAndReadsItsAnswers) {
  Daemon d(options(bundle_.executable().string()));
  App app(d.port(), Uuid::new_v4());
  const Uuid id = Uuid::new_v4();
  const fs::path installed = test_support::installed_helper_app(d.home());
  const fs::path program = installed / "Contents" / "MacOS" / "Orvo Computer Use";

  // Before any script is written, the probe reports both permissions false.
  EXPECT_EQ(json::to_string(app.call(id, std::string(kStatus))),
            R"({"type":"computerPermissions","permissions":{"screenRecording":false,"accessibility":false}})");
  struct stat st {};
  // The folder holding the installed helper app must be private to its owner, with mode 0700.
  ASSERT_EQ(::stat(installed.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(program));
  json::Value run = last_run();
  // argv[0] is the installed program. The operation is passed both as an argument and as JSON on
  // stdin.
  EXPECT_EQ(json::to_string(*run.find("argv")), "[\"" + program.string() + "\",\"status\"]");
  EXPECT_EQ(*run.find_text("stdin"), R"({"operation":"status"})");
  // The helper's cwd is expected to equal this test process's own.
  EXPECT_EQ(fs::path(*run.find_text("cwd")), fs::current_path());

  script(R"({"stdout":"{\"success\":true,\"permissions\":{\"screenRecording\":true,\"accessibility\":false}}"})");
  EXPECT_EQ(json::to_string(app.call(id, std::string(kPrompt))),
            R"({"type":"computerPermissions","permissions":{"screenRecording":true,"accessibility":false}})");
  run = last_run();
  EXPECT_EQ(json::to_string(*run.find("argv")), "[\"" + program.string() + "\",\"request-permissions\"]");
  EXPECT_EQ(*run.find_text("stdin"), R"({"operation":"requestPermissions"})");

  struct Case {
    std::string script;
    std::string message;
  };
  // 24u << 20 is 25165824 bytes (24 MiB). Output of exactly that size passes and one byte more is
  // refused, pinning the limit at its edge.
  const std::string exactly = std::to_string(24u << 20);
  const std::string over = std::to_string((24u << 20) + 1);
  // A failure without an error text gets a generic message, and one with an error text keeps it. A
  // nonzero exit yields the trimmed stderr after a fixed prefix, and a missing permission field
  // counts as invalid JSON. The last case shows the size limit wins even when the helper also
  // exits with an error.
  const Case cases[] = {
      {R"({"stdout":"{\"success\":false}"})", "Could not check Computer Use permissions"},
      {R"({"stdout":"{\"success\":false,\"error\":\"Screen Recording is off\"}"})", "Screen Recording is off"},
      {R"({"exit":3,"stderr":"  boom "})", "computer-use helper failed: boom"},
      {R"({"exit":1,"stderr":"  \n"})", "computer-use helper failed: "},
      {R"({"stdout":""})", "computer-use helper returned invalid JSON"},
      {R"({"stdout":"{\"success\":true,\"permissions\":{\"screenRecording\":true}}"})",
       "computer-use helper returned invalid JSON"},
      {R"({"padTo":)" + exactly + "}", "<ok>"},
      {R"({"padTo":)" + over + "}", "computer-use helper returned too much data"},
      {R"({"stdoutBytes":)" + over + R"(,"exit":2})", "computer-use helper returned too much data"},
  };
  for (const Case& c : cases) {
    script(c.script);
    // The script is added to the failure output so a failing case can be told apart.
    EXPECT_EQ(error_of(app.call(id, std::string(kStatus))), c.message) << c.script;
  }
}

TEST_F(ComputerUseDaemon, TheInstalledHelperFollowsTheBundlesFingerprint) {
  Daemon d(options(bundle_.executable().string()));
  App app(d.port(), Uuid::new_v4());
  const Uuid id = Uuid::new_v4();
  const fs::path installed = test_support::installed_helper_app(d.home());
  // The first probe installs the helper; later probes compare the bundle's fingerprint with the
  // one installed under Contents/Resources.
  ASSERT_EQ(error_of(app.call(id, std::string(kStatus))), "<ok>");

  // The same fingerprint: the installed copy is left as it is, even where it differs.
  write_file(installed / "Contents" / "local-mark", "x");
  ASSERT_EQ(error_of(app.call(id, std::string(kStatus))), "<ok>");
  EXPECT_TRUE(fs::exists(installed / "Contents" / "local-mark"));

  // Another fingerprint: replaced, with nothing of the swap left behind.
  bundle_.set_fingerprint("build-2");
  ASSERT_EQ(error_of(app.call(id, std::string(kStatus))), "<ok>");
  EXPECT_FALSE(fs::exists(installed / "Contents" / "local-mark"));
  EXPECT_EQ(read_file(installed / "Contents" / "Resources" / ".orvo-helper-fingerprint"), "build-2");
  // Only one entry may remain in the install folder, so a replacement leaves no temporary or old
  // copy beside the app.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(installed.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Orvo Computer Use.app"});

  // An installed copy and no fingerprint in the bundle: the read's own error.
  fs::remove(bundle_.fingerprint_file());
  // The OS error of the failed read is passed through unchanged; os error 2 is ENOENT.
  EXPECT_EQ(error_of(app.call(id, std::string(kStatus))), "No such file or directory (os error 2)");

  // With the helper app gone from the bundle the error changes, even though an installed copy
  // remains.
  fs::remove_all(bundle_.helper_app());
  EXPECT_EQ(error_of(app.call(id, std::string(kStatus))), "Computer Use helper is missing from this Orvo build");
}

TEST_F(ComputerUseDaemon, AnExecutableOutsideABundleIsMalformed) {
  // An executable at the filesystem root has no app bundle around it in which to find the helper.
  Daemon d(options("/Orvo"));
  App app(d.port(), Uuid::new_v4());
  EXPECT_EQ(error_of(app.call(Uuid::new_v4(), std::string(kStatus))), "Orvo app bundle is malformed");
}

}  // namespace
}  // namespace orvo
