// The app catalogue through the program: list_apps over the MCP bridge and the target
// list of one-shot mode, on bundles and windows of a simulated desktop.

#include <sys/stat.h>

#include "helper_fixture.h"

namespace orvo::computer_use_helper::testing {
namespace {

// HOME points at a folder inside the test's temporary folder, so the user's Applications folder
// that the helper lists is one the test fills.
class CatalogueTest : public HelperTest {
 protected:
  CatalogueTest() { set_env("HOME", home().string()); }
  fs::path home() const { return temp("home"); }
  // Writes a bundle folder holding only Contents/Info.json with the given JSON, which is where the
  // helper reads the identifier and names.
  static void bundle(const fs::path& path, std::string_view info) {
    fs::create_directories(path / "Contents");
    test_support::write_file(path / "Contents" / "Info.json", info);
  }
};

TEST_F(CatalogueTest, ListAppsMergesBundlesAndRunningAppsAndRefusesSome) {
  bundle(desktop() / "Applications" / "AB.app", R"({"CFBundleIdentifier":"com.x.ab","CFBundleDisplayName":"A/B"})");
  bundle(desktop() / "System" / "Applications" / "Notes.app",
         R"({"CFBundleIdentifier":"com.apple.Notes","CFBundleName":"Notes"})");
  bundle(desktop() / "Applications" / "Terminal.app", R"({"CFBundleIdentifier":"COM.APPLE.Terminal"})");
  bundle(desktop() / "Applications" / "Utilities" / "TerminalHelper.app",
         R"({"CFBundleIdentifier":"com.apple.TerminalHelper"})");
  // The same identifier in two searched folders must give a single entry.
  bundle(desktop() / "Applications" / "Dup.app", R"({"CFBundleIdentifier":"com.x.dup","CFBundleName":"Dup"})");
  bundle(home() / "Applications" / "Dup.app", R"({"CFBundleIdentifier":"com.x.dup","CFBundleName":"Dup"})");
  // A bundle whose folder name starts with a dot is not listed.
  bundle(desktop() / "Applications" / ".Hidden.app", R"({"CFBundleIdentifier":"com.x.dot"})");
  // This bundle lies outside the Applications folders; it is expected only because running app 33
  // names its path.
  bundle(temp("elsewhere") / "Hidden.app", R"({"CFBundleIdentifier":"com.x.hidden","CFBundleName":"Hidden"})");
  // A FIFO where Info.json belongs is passed over, not read (which would block).
  fs::create_directories(home() / "Applications" / "Fifo.app" / "Contents");
  ASSERT_EQ(::mkfifo((home() / "Applications" / "Fifo.app" / "Contents" / "Info.json").c_str(), 0600), 0);
  // Among the running apps, the refused Terminal (in capitals) and the refused com.1password.x
  // stay out although running. "com.x.bare" has no name and no bundle, and the terminated
  // "com.x.gone" is dropped.
  set_desktop(R"({"apps":[
    {"pid":4242,"bundleId":"com.apple.Notes","name":"Notes"},
    {"pid":31,"bundleId":"COM.APPLE.Terminal","name":"Terminal"},
    {"pid":32,"bundleId":"com.1password.x","name":"1Password"},
    {"pid":33,"bundleId":"com.x.hidden","bundlePath":")" +
              (temp("elsewhere") / "Hidden.app").string() + R"(","activationPolicy":"prohibited"},
    {"pid":34,"bundleId":"com.x.bare"},
    {"pid":35,"bundleId":"com.x.gone","name":"Gone","terminated":true}]})");

  // One JSON-RPC line is fed on stdin, and its end lets the bridge exit with code 0 after
  // answering.
  Ran r = run({"mcp"}, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_apps"}})"
                       "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  auto answer = json::parse(r.out);
  ASSERT_TRUE(answer.has_value()) << r.out;
  const json::Value* result = answer->find("result");
  ASSERT_NE(result, nullptr) << r.out;
  // The list is ordered by display name ignoring case, and refused and terminated apps are absent.
  // isRunning is true only for running identifiers, a nameless app shows its identifier, and "/"
  // is written as "\/" in the text.
  const std::string expected = R"([{"displayName":"A\/B","id":"com.x.ab","isRunning":false},)"
                               R"({"displayName":"com.x.bare","id":"com.x.bare","isRunning":true},)"
                               R"({"displayName":"Dup","id":"com.x.dup","isRunning":false},)"
                               R"({"displayName":"Hidden","id":"com.x.hidden","isRunning":true},)"
                               R"({"displayName":"Notes","id":"com.apple.Notes","isRunning":true},)"
                               R"({"displayName":"TerminalHelper","id":"com.apple.TerminalHelper","isRunning":false}])";
  EXPECT_EQ(*json::pointer(*result, "/content/0/text")->if_string(), expected);
  EXPECT_EQ(json::pointer(*result, "/content")->as_array().size(), 1u);
  EXPECT_EQ(result->find_bool("isError"), false);
  // The text content and structuredContent must carry the same list.
  auto apps = json::parse(expected);
  EXPECT_EQ(*json::pointer(*result, "/structuredContent/apps"), *apps);
}

TEST_F(CatalogueTest, ListTargetsKeepsTargetableWindowsInNameOrderWithCaptureSizes) {
  // Window 5 is 79 wide and is dropped, window 6 belongs to a refused app, and window 8's pid
  // matches no app. teamId appears only for the app with a signature.
  set_desktop(R"({"apps":[
      {"pid":4242,"bundleId":"com.apple.Notes","name":"Notes"},
      {"pid":20,"bundleId":"com.apple.Maps","name":"Maps","signature":{"identifier":"com.apple.Maps","team":"T1"}},
      {"pid":30,"bundleId":"com.apple.Terminal","name":"Terminal"},
      {"pid":40,"bundleId":"com.x.apple","name":"apple"}],
    "permissions":{"screenRecording":true,"accessibility":false},
    "windows":[
      {"id":1,"pid":4242,"title":"B","frame":[0,0,2880,1800]},
      {"id":2,"pid":4242,"title":"A","frame":[0,0,1512,982]},
      {"id":3,"pid":20,"frame":[0,0,800,1600]},
      {"id":4,"pid":20,"title":"Z","frame":[0,0,3000,100]},
      {"id":5,"pid":4242,"title":"narrow","frame":[0,0,79,500]},
      {"id":6,"pid":30,"title":"shell","frame":[0,0,1000,800]},
      {"id":7,"pid":40,"title":"x","frame":[0,0,1000,800]},
      {"id":8,"pid":99,"title":"no app","frame":[0,0,1000,800]}]})");
  Ran r = run({}, R"({"operation":"listTargets"})");
  ASSERT_EQ(r.code, 0) << r.err;
  // Targets run Maps, Notes, then apple, and within Notes the window titled A comes before B. Each
  // target's width and height are capture_size of its frame, so 2880 × 1800 gives 1440 × 900, and
  // every windowTitle here reads "Window".
  EXPECT_EQ(
      r.out,
      R"({"success":true,"permissions":{"screenRecording":true,"accessibility":false},"targets":[)"
      R"({"windowId":3,"bundleId":"com.apple.Maps","teamId":"T1","appName":"Maps","windowTitle":"Window","width":600,"height":1200},)"
      R"({"windowId":4,"bundleId":"com.apple.Maps","teamId":"T1","appName":"Maps","windowTitle":"Window","width":1440,"height":48},)"
      R"({"windowId":2,"bundleId":"com.apple.Notes","appName":"Notes","windowTitle":"Window","width":1440,"height":935},)"
      R"({"windowId":1,"bundleId":"com.apple.Notes","appName":"Notes","windowTitle":"Window","width":1440,"height":900},)"
      R"({"windowId":7,"bundleId":"com.x.apple","appName":"apple","windowTitle":"Window","width":1000,"height":800}]})");
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing
