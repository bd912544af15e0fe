// use without actions through the program: the screenshot, its preview file, the
// virtual cursor drawn into it, the live preview stream, the bridge registration and the
// status agent it starts.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

#include "base/base64.h"
#include "computer_use_helper/image.h"
#include "computer_use_helper/wire.h"
#include "helper_fixture.h"

namespace orvo::computer_use_helper::testing {
namespace {

constexpr Rgba kBlue{0x33, 0x66, 0x99, 0xff};
constexpr std::string_view kNoWindow =
    "The app has no available window. Retry get_app_state, or call list_apps() to confirm the app identifier.";
constexpr std::string_view kChanged = "The selected app window changed. Call get_app_state again before interacting.";

std::string use_of(std::uint32_t window, std::string_view bundle, std::string_view team = "") {
  std::string target = R"({"windowId":)" + std::to_string(window) + R"(,"bundleId":")" + std::string(bundle) + "\"";
  if (!team.empty()) target += R"(,"teamId":")" + std::string(team) + "\"";
  return R"({"operation":"use","target":)" + target +
         R"(,"appName":"old","windowTitle":"old","width":1440,"height":900}})";
}

Image picture_of(std::string_view data_url) {
  const auto comma = data_url.find(',');
  EXPECT_EQ(data_url.substr(0, comma + 1), "data:image/png;base64,");
  auto bytes = base64::decode(data_url.substr(comma + 1));
  EXPECT_TRUE(bytes.has_value());
  auto image = decode_png(bytes ? *bytes : std::string());
  EXPECT_TRUE(image.has_value());
  return image ? std::move(*image) : Image{};
}

// Whether some pixel differs from `colour`, and whether all those that do lie in the box.
std::pair<bool, bool> differences(const Image& image, Rgba colour, int left, int top, int right, int bottom) {
  bool any = false, inside = true;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.at(x, y) != colour) {
        any = true;
        if (x < left || x >= right || y < top || y >= bottom) inside = false;
      }
  return {any, inside};
}

class UseTest : public HelperTest {
 protected:
  UseTest() { fs::create_directories(process_dir()); }
  fs::path process_dir() const { return temp("process"); }
  void notes_desktop(std::string_view window_extra = R"("color":"#336699")",
                     std::string_view frame = "[100,100,800,500]",
                     std::string_view displays = R"([{"frame":[0,0,1440,900]}])") {
    set_desktop(std::string(R"({"permissions":{"screenRecording":true,"accessibility":false},"displays":)") +
                std::string(displays) + R"(,"apps":[
        {"pid":4242,"bundleId":"com.apple.Notes","name":"Notes"},
        {"pid":30,"bundleId":"com.apple.Terminal","name":"Terminal"}],
      "windows":[{"id":4242,"pid":4242,"frame":)" +
                std::string(frame) + "," + std::string(window_extra) +
                R"(},{"id":30,"pid":30,"title":"shell","frame":[0,0,800,600]}]})");
  }
  json::Value answer(const Ran& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? std::move(*v) : json::Value();
  }
};

TEST_F(UseTest, CapturesTheWindowAndPublishesItsPreview) {
  notes_desktop();
  Ran r = run({"--process-directory", process_dir().string()}, use_of(4242, "com.apple.Notes"));
  json::Value a = answer(r);
  EXPECT_EQ(a.find_bool("success"), true) << r.out;
  EXPECT_EQ(*a.find_text("summary"), "Captured Notes.");
  const json::Value& target = *a.find("target");
  EXPECT_EQ(*target.find_text("windowTitle"), "Untitled window");
  EXPECT_EQ(*target.find_text("appName"), "Notes");
  Image shot = picture_of(*a.find_text("imageUrl"));
  EXPECT_EQ(shot.width, 800);
  EXPECT_EQ(shot.height, 500);
  EXPECT_EQ(target.find_u64("width"), 800u);
  EXPECT_EQ(target.find_u64("height"), 500u);
  // The cursor's tip at the centre (400, 250): its 32 × 32 picture and shadow around it.
  auto [any, inside] = differences(shot, kBlue, 400 - 8, 250 - 11, 400 + 32, 250 + 32);
  EXPECT_TRUE(any);
  EXPECT_TRUE(inside);

  const fs::path preview = process_dir() / "preview-4242.json";
  struct stat st {};
  ASSERT_EQ(::stat(preview.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test_support::read_file(preview);
  EXPECT_NE(text.find(R"("imageUrl":"data:image\/png;base64,)"), std::string::npos);
  auto update = json::parse(text);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(*update->find("target"), target);
  EXPECT_EQ(*update->find_text("imageUrl"), *a.find_text("imageUrl"));
  EXPECT_EQ(std::distance(fs::directory_iterator(process_dir()), fs::directory_iterator()), 1);

  // The helper started its status agent, which lists Notes.
  EXPECT_TRUE(eventually([&] { return fs::exists(desktop() / "status-item.json"); }, 10s));
  auto item = json::parse(test_support::read_file(desktop() / "status-item.json"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(json::to_string(*item->find("menu")), R"(["Orvo Computer Use","-","Notes"])");

  // Without --process-directory no file is written.
  fs::remove(preview);
  EXPECT_EQ(answer(run({}, use_of(4242, "com.apple.Notes"))).find_bool("success"), true);
  EXPECT_TRUE(fs::is_empty(process_dir()));
}

TEST_F(UseTest, RefusesUnknownRefusedAndChangedWindows) {
  notes_desktop();
  struct Case {
    std::string request;
    std::string_view error;
  } cases[] = {
      {use_of(9, "com.apple.Notes"), kNoWindow},
      {use_of(30, "com.apple.Terminal"), kNoWindow},
      {use_of(4242, "com.apple.Mail"), kChanged},
      {use_of(4242, "com.apple.Notes", "T9"), kChanged},  // the process has no team
  };
  for (const auto& c : cases) {
    json::Value a = answer(run({"--process-directory", process_dir().string()}, c.request));
    EXPECT_EQ(a.find_bool("success"), false) << c.request;
    ASSERT_NE(a.find_text("error"), nullptr);
    EXPECT_EQ(*a.find_text("error"), c.error) << c.request;
  }
  EXPECT_TRUE(fs::is_empty(process_dir()));
}

TEST_F(UseTest, AWindowAcrossTwoDisplaysIsCapturedOnTheLargerPart) {
  // Left quarter red, the rest blue: the window's part on the second display is blue.
  Image picture = Image::filled(400, 300, kBlue);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 100; ++x) picture.pixels[static_cast<std::size_t>(y) * 400 + x] = 0xffff0000u;
  test_support::write_file(desktop() / "notes.png", *encode_png(picture));
  notes_desktop(R"("image":"notes.png")", "[900,100,400,300]",
                R"([{"frame":[0,0,1000,800]},{"frame":[1000,0,1000,800]}])");
  json::Value a = answer(run({}, use_of(4242, "com.apple.Notes")));
  ASSERT_EQ(a.find_bool("success"), true);
  Image shot = picture_of(*a.find_text("imageUrl"));
  EXPECT_EQ(shot.width, 300);
  EXPECT_EQ(shot.height, 300);
  EXPECT_EQ(shot.at(0, 0), kBlue);
  EXPECT_EQ(shot.at(299, 299), kBlue);
}

TEST_F(UseTest, ABundleWithoutTheCursorPictureDrawsNone) {
  notes_desktop();
  const fs::path copy = bundle_copy("Copy.app", R"({"CFBundleIdentifier":"app.orvo.desktop.computer-use"})");
  json::Value a = answer(run({}, use_of(4242, "com.apple.Notes"), copy / "Contents" / "MacOS" / "Orvo Computer Use"));
  ASSERT_EQ(a.find_bool("success"), true);
  auto [any, inside] = differences(picture_of(*a.find_text("imageUrl")), kBlue, 0, 0, 0, 0);
  EXPECT_FALSE(any);
}

TEST_F(UseTest, RegistersTheBridgeProcessOnlyForAValidPid) {
  notes_desktop();
  struct Case {
    std::string pid;
    bool made;
  } cases[] = {{"4321", true}, {"1", false}, {"0", false}, {"-5", false}, {"12a", false}, {"+123", true}};
  for (const auto& c : cases) {
    const fs::path dir = temp("registration-" + c.pid);
    fs::create_directories(dir);
    Ran r = run({"--bridge-pid", c.pid, "--process-directory", dir.string()}, use_of(4242, "com.apple.Notes"));
    EXPECT_EQ(answer(r).find_bool("success"), true);
    EXPECT_EQ(fs::exists(dir / c.pid), c.made) << c.pid;
    if (c.made) {
      EXPECT_EQ(fs::file_size(dir / c.pid), 0u);
      EXPECT_EQ(fs::status(dir / c.pid).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(UseTest, TheStreamReplacesThePreviewWhenTheWindowChanges) {
  notes_desktop(R"("color":"#336699")", "[0,0,2880,1800]", R"([{"frame":[0,0,2880,1800]}])");
  const std::string path = (dir_.path() / "app.sock").string();
  process::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  process::Command c = command({"request-child", "--socket", path, "--process-directory", process_dir().string()});
  c.in = process::Stdio::null;
  auto child = process::spawn(c);
  ASSERT_TRUE(child.has_value());
  process::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  StreamReader reader(conn.get());
  ASSERT_TRUE(write_frame(conn.get(), use_of(4242, "com.apple.Notes")).has_value());
  auto reply = reader.read_frame();
  ASSERT_TRUE(reply && *reply);
  EXPECT_NE((*reply)->find(R"("success":true)"), std::string::npos) << **reply;

  const fs::path preview = process_dir() / "preview-4242.json";
  auto preview_picture = [&] {
    auto update = json::parse(test_support::read_file(preview));
    return update ? picture_of(*update->find_text("imageUrl")) : Image{};
  };
  EXPECT_EQ(preview_picture().width, 1440);
  auto changed = platform::update_desktop(
      desktop(), [](json::Value& v) { v.find("windows")->as_array()[0].set("color", json::Value("#00ff00")); });
  ASSERT_TRUE(changed.has_value());
  const auto started = std::chrono::steady_clock::now();
  Image frame;
  EXPECT_TRUE(eventually(
      [&] {
        frame = preview_picture();
        return frame.width == 608 && frame.at(0, 0) == Rgba{0, 0xff, 0, 0xff};
      },
      30s));
  // Refreshed on its 100 ms tick, not on some later event: many times the tick, for a
  // loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(frame.height, 380);
  // The cursor at the centre of the 1440 × 900 screenshot space is at (304, 190) here.
  auto [any, inside] = differences(frame, Rgba{0, 0xff, 0, 0xff}, 304 - 8, 190 - 11, 304 + 32, 190 + 32);
  EXPECT_TRUE(any);
  EXPECT_TRUE(inside);
  conn.reset();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);
}

TEST_F(UseTest, StatusAgentShowsTrackedAppsAndPlacesOverlays) {
  set_desktop(R"({"displays":[{"frame":[0,0,1440,900]},{"frame":[1440,0,1000,1200]}],
    "apps":[{"pid":4242,"bundleId":"com.apple.Notes","name":"Notes"}],
    "windows":[{"id":1,"pid":4242,"frame":[100,200,400,300],"onScreen":true},
               {"id":2,"pid":4242,"frame":[100,200,400,300],"onScreen":false}]})");
  auto cursor = [](std::string window, std::string rest) {
    return R"({"type":"cursor","windowID":)" + window +
           R"(,"processID":4242,"windowLayer":3,"normalizedX":0.5,"normalizedY":0.5,"x":1,)" + rest + "}\n";
  };
  std::string input;
  for (std::string name : {"One", "Two", "Three", "Four", "Five"})
    input += R"({"type":"track","bundleID":"com.x.)" + name + R"(","name":")" + name + "\"}\n";
  input += R"({"type":"track","bundleID":"com.x.Two","name":"Deux"})"
           "\n";
  input += R"({"bundleID":"com.x.Six","name":"Six"})"
           "\n";
  input += R"({"type":"track","bundleID":"com.x.Seven"})"
           "\nnot json\n[1]\n";
  input += cursor("7", R"("bundleID":"com.x.Eight","name":"Eight")");  // no "y"
  input += cursor("true", R"("y":2)");
  input += cursor("2", R"("y":2)");
  Ran r = run({"status-agent"}, input);
  EXPECT_EQ(r.code, 0) << r.err;

  auto item = json::parse(test_support::read_file(desktop() / "status-item.json"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(
      json::to_string(*item),
      R"({"toolTip":"Orvo Computer Use","length":78,"menu":["Orvo Computer Use","-","One","Deux","Three","Four","Five","Six"]})");
  auto png = read_png(desktop() / "status-item.png");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 78);
  EXPECT_EQ(png->height, 22);

  // Window 1 on screen: the point (300, 350) puts the origin at (296, 900 − 350 − 29).
  auto overlays = json::parse(test_support::read_file(desktop() / "overlays.json"));
  ASSERT_TRUE(overlays.has_value());
  EXPECT_EQ(json::to_string(*overlays),
            R"({"1":{"visible":true,"x":296.0,"y":521.0,"level":3},"2":{"visible":false,"x":0.0,"y":0.0,"level":3}})");
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing

namespace orvo::computer_use_helper::testing {
namespace {

class UseActionsTest : public UseTest {
 protected:
  UseActionsTest() {
    notes_desktop();
    auto updated = platform::update_desktop(
        desktop(), [](json::Value& v) { v.find("permissions")->set("accessibility", json::Value(true)); });
    EXPECT_TRUE(updated.has_value());
  }
  json::Value use_with(std::string_view actions) {
    std::string request = use_of(4242, "com.apple.Notes");
    request = request.substr(0, request.size() - 1) + R"(,"actions":)" + std::string(actions) + "}";
    return answer(run({}, request));
  }
  std::vector<std::string> input_types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      const std::string& t = *e.find_text("type");
      if (t == "mouse" || t == "key" || t == "scroll") out.push_back(t);
    }
    return out;
  }
};

TEST_F(UseActionsTest, PerformsTheActionsThenCaptures) {
  const auto started = std::chrono::steady_clock::now();
  json::Value a = use_with(R"([{"type":"click","x":720,"y":450},{"type":"type","text":"hi"},
                               {"type":"keypress","key":"a","modifiers":["command","cmd"]},{"type":"wait","durationMs":5000}])");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2360ms);
  EXPECT_EQ(a.find_bool("success"), true) << json::to_string(a);
  EXPECT_EQ(*a.find_text("summary"), "Completed 4 actions in Notes.");
  EXPECT_NE(a.find_text("imageUrl"), nullptr);
  EXPECT_EQ(input_types(), (std::vector<std::string>{"mouse", "mouse", "key", "key", "key", "key"}));
  auto keys = events_of("key");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(*keys[0].find_text("text"), "hi");
  // Modifiers travel as given: only the four full names count.
  EXPECT_EQ(keys[2].find("flags")->number_f64(), double(0x100000));
  auto mice = events_of("mouse");
  EXPECT_EQ(mice[0].find("x")->number_f64(), 500.0);
  EXPECT_EQ(mice[0].find("y")->number_f64(), 350.0);
  // The click moved the status agent's overlay there: tip (4, 3) into the picture, y up
  // from the bottom of the 900-point display.
  EXPECT_TRUE(eventually([&] {
    return test_support::read_file(desktop() / "overlays.json") ==
           R"({"4242":{"visible":true,"x":496.0,"y":521.0,"level":0}})";
  })) << test_support::read_file(desktop() / "overlays.json");
}

TEST_F(UseActionsTest, ActionsNeedAccessibility) {
  notes_desktop();  // Screen Recording only
  json::Value a = use_with(R"([{"type":"click","x":720,"y":450}])");
  EXPECT_EQ(*a.find_text("error"),
            "Orvo Computer Use needs Accessibility access. Open Orvo Settings > Computer Use to grant it.");
  EXPECT_TRUE(input_types().empty());
  // Without actions Accessibility is not needed.
  EXPECT_EQ(*use_with("[]").find_text("summary"), "Captured Notes.");
}

TEST_F(UseActionsTest, TheFirstFailureEndsTheList) {
  json::Value a = use_with(R"([{"type":"scroll","deltaY":2.5},{"type":"Click","x":1,"y":1},{"type":"wait"}])");
  EXPECT_EQ(a.find_bool("success"), false);
  EXPECT_EQ(*a.find_text("error"), "Unsupported computer-use action: Click");
  auto scrolls = events_of("scroll");
  ASSERT_EQ(scrolls.size(), 1u);
  EXPECT_EQ(scrolls[0].find("deltaY")->number_f64(), 3.0);
  EXPECT_EQ(scrolls[0].find("x"), nullptr);

  const std::pair<std::string, std::string_view> cases[] = {
      {R"([{"type":"type","text":")" + std::string(10001, 'x') + "\"}]", "Typed text is missing or too long"},
      {R"([{"type":"type"}])", "Typed text is missing or too long"},
      {R"([{"type":"keypress"}])", "keypress requires a key"},
      {R"([{"type":"drag","x":1,"y":1,"toX":5}])", "Pointer actions require finite x and y coordinates"},
  };
  for (const auto& [actions, message] : cases) {
    json::Value failed = use_with(actions);
    EXPECT_EQ(*failed.find_text("error"), message);
  }
  EXPECT_EQ(input_types(), (std::vector<std::string>{"scroll"}));
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing
