// The Computer Use run environment in process: the private process directory, the
// preview monitor over real files, the decoding of previews, and the teardown of helper
// processes registered by pid file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/channel.h"
#include "base/process.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/event.h"
#include "support/app_bundle.h"
#include "support/temp_dir.h"

namespace orvo::computer_use {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

std::string preview_json(std::uint32_t window, std::string_view image = "iVBORw==") {
  return R"({"target":{"windowId":)" + std::to_string(window) +
         R"(,"bundleId":"com.example.app","appName":"Example","windowTitle":"Main","width":800,"height":600},)"
         R"("imageUrl":"data:image/png;base64,)" +
         std::string(image) + R"("})";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ComputerUseProcessDirectory, PrivateUnderTheUsersOwnFolderAndRefusesAnOpenParent) {
  TempDir tmp;
  ScopedEnv env;
  env.set("TMPDIR", tmp.path().string()).unset("XDG_RUNTIME_DIR");
  const std::string own = "orvo-computer-use-" + std::to_string(::geteuid());
  ::umask(0);  // the folders must be private whatever the process mask
  auto dir = create_process_directory();
  ::umask(022);
  ASSERT_TRUE(dir) << dir.error().chain_text();
  EXPECT_EQ(dir->parent_path(), tmp.path() / own);
  EXPECT_EQ(dir->filename().string().size(), 32u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(dir->parent_path()), 0700u);
  // The folder of another user of a shared temporary folder is no concern of ours.
  EXPECT_FALSE(fs::exists(tmp.path() / "orvo-computer-use"));

  // The runtime folder of the user comes first.
  env.set("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
  auto in_runtime = create_process_directory();
  ASSERT_TRUE(in_runtime);
  EXPECT_EQ(in_runtime->parent_path(), tmp.path() / "run" / own);
  env.unset("XDG_RUNTIME_DIR");

  // A parent that others can enter, or a link, is not used.
  for (const char* open : {"0777", "0755"}) {
    const fs::path base = tmp.path() / (std::string("open-") + open);
    env.set("TMPDIR", base.string());
    fs::create_directories(base / own);
    ::chmod((base / own).c_str(), static_cast<mode_t>(std::stoi(open, nullptr, 8)));
    auto refused = create_process_directory();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("could not secure Computer Use process directory " +
                                                      (base / own).string()));
    EXPECT_EQ(refused.error().chain().at(1), "the Computer Use folder " + (base / own).string() + " is not private");
  }
  env.set("TMPDIR", (tmp.path() / "linked").string());
  fs::create_directories(tmp.path() / "linked");
  fs::create_directory_symlink(dir->parent_path(), tmp.path() / "linked" / own);
  EXPECT_FALSE(create_process_directory());
}

TEST(ComputerUsePreview, DecodeTexts) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"", "Computer Use preview is invalid JSON"},
      {R"({"imageUrl":"data:image/png;base64,iVBORw=="})", "Computer Use preview is invalid JSON"},
      {preview_json(1) + " x", "Computer Use preview is invalid JSON"},
      {R"({"target":{"windowId":1,"bundleId":"b","appName":"a","windowTitle":"t","width":1,"height":1},)"
       R"("imageUrl":"data:image/jpeg;base64,iVBORw=="})",
       "Computer Use preview is not a PNG data URL"},
      {preview_json(1, "iVBORw="), "Computer Use preview contains invalid base64"},
      {preview_json(1, "iVBORx=="), "Computer Use preview contains invalid base64"},
      {preview_json(1, ""), "Computer Use preview is empty"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_preview_update(c.bytes);
    ASSERT_FALSE(decoded) << c.bytes;
    EXPECT_EQ(decoded.error().message(), c.message) << c.bytes;
  }
  auto good = decode_preview_update(" " + preview_json(7) + "\n");
  ASSERT_TRUE(good) << good.error().chain_text();
  EXPECT_EQ(good->target.window_id, 7u);
  EXPECT_EQ(good->target.app_name, "Example");
  EXPECT_EQ(good->image_url, "data:image/png;base64,iVBORw==");
}

// Writes a file the way the helper publishes previews: whole, under its name at once, so
// no scan reads it half written (a scan that stats a growing file and then reads it
// whole would see it change again).
void publish(const fs::path& path, std::string_view text) {
  const fs::path staging = path.parent_path() / ("." + path.filename().string() + ".staging");
  write_file(staging, text);
  fs::rename(staging, path);
}

class PreviewMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = make_channel<driver::DriverEvent>();
    rx_ = std::move(rx);
    auto monitor = start_preview_monitor(dir_.path(), driver::preview_events(driver::DriverEventSender(std::move(tx))),
                                         5ms);
    ASSERT_TRUE(monitor);
    monitor_ = std::move(*monitor);
  }

  // The window of the next computerUseUpdated event (0 when none comes).
  std::uint32_t next_window(std::chrono::milliseconds limit = 5s) {
    auto event = rx_.recv_for(limit);
    if (!event) return 0;
    const auto* update = event->get_if<driver::event::ComputerUseUpdated>();
    EXPECT_TRUE(update);
    if (!update) return 0;
    EXPECT_EQ(update->phase, driver::ComputerUsePhase::running);
    EXPECT_TRUE(update->visible);
    EXPECT_EQ(update->image_url, "data:image/png;base64,iVBORw==");
    return update->target ? update->target->window_id : 0;
  }
  // No event while the monitor scans the folder a dozen times.
  bool quiet() { return !rx_.recv_for(60ms).has_value(); }

  TempDir dir_;
  Receiver<driver::DriverEvent> rx_;
  PreviewMonitor monitor_;
};

TEST_F(PreviewMonitorTest, OneEventPerChangeOfEachPreviewFile) {
  const fs::path a = dir_ / "preview-1.json";
  publish(a, preview_json(1));
  EXPECT_EQ(next_window(), 1u);
  EXPECT_TRUE(quiet());

  // Rewritten with the same size and the same modification time: not sent again. (The
  // new content is stamped before it takes the preview's name, so no scan sees it
  // half done.)
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  const fs::path staged = dir_ / "staged";
  write_file(staged, preview_json(2));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
  fs::rename(staged, a);
  EXPECT_TRUE(quiet());
  // One nanosecond later is a change.
  timespec later[2] = {st.st_atim, st.st_mtim};
  later[1].tv_nsec = (later[1].tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
  EXPECT_EQ(next_window(), 2u);

  // Names: "preview-" directly followed by ".json" qualifies; the others do not.
  publish(dir_ / "preview.1.json", preview_json(3));
  publish(dir_ / "preview-4.json.tmp", preview_json(4));
  write_file(dir_ / "812", "");
  EXPECT_TRUE(quiet());
  publish(dir_ / "preview-.json", preview_json(5));
  EXPECT_EQ(next_window(), 5u);
}

TEST_F(PreviewMonitorTest, BadFilesAreNotRetriedUntilChangedAndCannotStopTheMonitor) {
  const fs::path bad = dir_ / "preview-9.json";
  publish(bad, "{not json");
  // A FIFO named like a preview: opening it for reading would wait for a writer forever.
  ASSERT_EQ(::mkfifo((dir_ / "preview-fifo.json").c_str(), 0600), 0);
  publish(dir_ / "preview-2.json", preview_json(2));
  EXPECT_EQ(next_window(), 2u);
  EXPECT_TRUE(quiet());

  publish(bad, preview_json(9));  // another size: a change
  EXPECT_EQ(next_window(), 9u);
}

TEST_F(PreviewMonitorTest, NothingIsSentAfterRelease) {
  publish(dir_ / "preview-1.json", preview_json(1));
  EXPECT_EQ(next_window(), 1u);
  monitor_.stop();
  publish(dir_ / "preview-2.json", preview_json(2));
  // The thread ends and drops its sender: the channel closes with nothing in it.
  auto end = rx_.recv_for(30s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::closed);
}

TEST(ComputerUseTeardown, SignalsOnlyLiveHelpersAndRemovesTheirRegistrations) {
  TempDir tmp;
  const fs::path dir = tmp / "process";
  fs::create_directories(dir);
  // The helper: a program whose recorded executable is the helper command.
  const fs::path helper = tmp / "Orvo Computer Use";
  fs::copy_file("/bin/sleep", helper);
  auto live = process::spawn(process::Command(helper.string(), {"30"}));
  ASSERT_TRUE(live);
  auto other = process::spawn(process::Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(other);
  write_file(dir / std::to_string(live->pid()), "");
  write_file(dir / ("+" + std::to_string(other->pid())), "");
  for (const char* name : {"0", "1", "-5", "abc", "preview-1.json"}) write_file(dir / name, "");
  fs::create_directory(dir / "77");  // not a regular file

  // Through a link to the helper: the identity is the resolved path.
  fs::create_symlink(helper, tmp / "helper-link");
  terminate_helper_processes(dir, tmp / "helper-link");

  auto ended = live->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_FALSE(fs::exists(dir / std::to_string(live->pid())));
  auto still = other->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "another program was signalled";
  EXPECT_FALSE(fs::exists(dir / ("+" + std::to_string(other->pid()))));
  for (const char* name : {"0", "1", "-5", "abc", "preview-1.json", "77"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(ComputerUseRuntimeTest, PreparedFromTheBundleAndRemovedWhenReleased) {
  TempDir tmp;
  test_support::FakeAppBundle bundle(tmp.path());
  ScopedEnv env;
  env.set("ORVO_APP_EXECUTABLE", bundle.executable().string())
      .set("HOME", (tmp / "home").string())
      .set("TMPDIR", (tmp / "tmp").string())
      .unset("XDG_RUNTIME_DIR");
  auto [tx, rx] = make_channel<driver::DriverEvent>();
  fs::path directory;
  {
    auto runtime = prepare_runtime(driver::preview_events(driver::DriverEventSender(std::move(tx))));
    ASSERT_TRUE(runtime) << runtime.error().chain_text();
    EXPECT_EQ(runtime->command,
              test_support::installed_helper_app(tmp / "home") / "Contents" / "MacOS" / "Orvo Computer Use");
    EXPECT_EQ(runtime->js_repl, bundle.contents() / "Resources" / "orvo_js_repl");
    EXPECT_EQ(runtime->skill_file, bundle.contents() / "Resources" / "skills" / "orvo-computer-use" / "SKILL.md");
    directory = runtime->process_directory;
    EXPECT_EQ(mode_of(directory), 0700u);
    publish(directory / "preview-3.json", preview_json(3));
    auto event = rx.recv_for(30s);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->get_if<driver::event::ComputerUseUpdated>());
    ComputerUseRuntime moved = std::move(*runtime);  // the moved-from value releases nothing
    EXPECT_TRUE(fs::exists(directory));
  }
  EXPECT_FALSE(fs::exists(directory));
  auto end = rx.recv_for(30s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::closed);
}

}  // namespace
}  // namespace orvo::computer_use
