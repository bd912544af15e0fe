/*
 * Tests the attachment store, which copies uploads and daemon-side paths into a folder named by a
 * new UUID under "attachments", beside the state database. Uploads are either one base64 file or a
 * list of directory entries. Each import either returns a StoredAttachment, whose reference is
 * kReferencePrefix plus that UUID and whose path lies inside that folder, or fails and leaves the
 * root empty. The expect_only and names_in checks enforce that outcome. read_file and path_for map
 * a reference back to its folder and refuse any path outside it. store() builds a fresh
 * AttachmentStore on every call, so the tests share only what is on disk.
 */
#include "core/store/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/base64.h"
#include "store_fixture.h"
#include "support/result.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using attachments::AttachmentStore;
using store_testing::names_in;
using store_testing::put;
using store_testing::slurp;

// Wraps raw bytes as a single-file upload, base64-encoding them because that is how uploads carry
// content.
AttachmentUpload file_upload(const std::string& bytes) {
  return AttachmentUpload{attachment_upload::File{base64::encode(bytes)}};
}

// Entries keep their order and any duplicates, so tests can see how repeated or oddly spelled
// paths are resolved.
AttachmentUpload dir_upload(std::vector<std::pair<std::string, std::string>> files) {
  attachment_upload::Directory d;
  for (auto& [path, bytes] : files) d.entries.push_back(AttachmentUploadEntry{path, base64::encode(bytes)});
  return AttachmentUpload{std::move(d)};
}

class AttachmentStoreTest : public store_testing::TempDirTest {
 protected:
  // The store was given dir/app.db, so its root is the "attachments" folder beside that file.
  fs::path root() const { return dir / "attachments"; }
  AttachmentStore store() const { return AttachmentStore::for_state_path(dir / "app.db"); }

  // The store root holds exactly the one attachment folder of `a` (no staging left).
  void expect_only(const StoredAttachment& a) {
    // The folder name is the reference minus its prefix. ElementsAre with a single id means any
    // staging folder left by the import fails the check.
    const std::string id = a.reference.substr(attachments::kReferencePrefix.size());
    EXPECT_THAT(names_in(root()), ::testing::ElementsAre(id));
    EXPECT_EQ(a.path, root() / id / a.name);
  }
};

// The size limit is inclusive: exactly kMaxBytes is stored, and one byte more is refused with the
// 32 MB message.
TEST_F(AttachmentStoreTest, UploadedFileUpToTheLimit) {
  const std::string exact(attachments::kMaxBytes, 'x');
  auto stored = store().import("big.bin", file_upload(exact));
  ORVO_ASSERT_OK(stored);
  EXPECT_FALSE(stored->is_dir);
  EXPECT_EQ(fs::file_size(stored->path), attachments::kMaxBytes);
  // The part after the prefix must parse as a UUID.
  EXPECT_TRUE(Uuid::parse(stored->reference.substr(attachments::kReferencePrefix.size())));
  expect_only(*stored);

  // Clearing the first import means the later emptiness check sees only what the refused import
  // left behind.
  fs::remove_all(root());
  auto over = store().import("big.bin", file_upload(exact + "y"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "attachment is larger than 32 MB");
  EXPECT_THAT(names_in(root()), ::testing::IsEmpty());
}

TEST_F(AttachmentStoreTest, UploadedFolder) {
  // "sub/./b.txt" and "sub//c.txt" both land in sub/, and the second "a.txt" overwrites the first,
  // so the later entry wins. The trailing slash of "proj/" is dropped from the name.
  auto stored = store().import(
      "proj/", dir_upload({{"a.txt", "one"}, {"sub/./b.txt", "two"}, {"sub//c.txt", "three"}, {"a.txt", "later"}}));
  ORVO_ASSERT_OK(stored);
  EXPECT_TRUE(stored->is_dir);
  EXPECT_EQ(stored->name, "proj");
  expect_only(*stored);
  EXPECT_EQ(slurp(stored->path / "a.txt"), "later");
  EXPECT_EQ(slurp(stored->path / "sub" / "b.txt"), "two");
  EXPECT_EQ(slurp(stored->path / "sub" / "c.txt"), "three");

  // An empty entry list still yields a directory attachment, created empty.
  auto empty = store().import("e", dir_upload({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fs::is_directory(empty->path));
  EXPECT_TRUE(fs::is_empty(empty->path));
}

TEST_F(AttachmentStoreTest, UploadedFolderRefusals) {
  struct Case {
    AttachmentUpload upload;
    std::string message;
  };
  // 4097 entries is one over the 4096 accepted further down.
  std::vector<std::pair<std::string, std::string>> many(4097, {"f", "x"});
  attachment_upload::Directory invalid_many;
  // Every entry here is bad base64, yet the count error is reported, so the entry count is checked
  // before any entry is decoded.
  invalid_many.entries.assign(4097, AttachmentUploadEntry{"f", "not base64!"});
  // Two halves make exactly kMaxBytes, so the extra "1" puts the sum one byte over. The limit
  // applies to the total across entries, not to each entry.
  const std::string half(attachments::kMaxBytes / 2, 'h');
  // Refused paths: empty, absolute, a leading "./" (although "./" in the middle was accepted
  // above), ".." climbing above the root, and ".." after a good entry. One bad entry fails the
  // whole import.
  std::vector<Case> cases = {
      {dir_upload(many), "attachment directory contains too many files"},
      {AttachmentUpload{invalid_many}, "attachment directory contains too many files"},
      {dir_upload({{"", "x"}}), "attachment entry escapes its root"},
      {dir_upload({{"/etc/x", "x"}}), "attachment entry escapes its root"},
      {dir_upload({{"./a", "x"}}), "attachment entry escapes its root"},
      {dir_upload({{"a/../../b", "x"}}), "attachment entry escapes its root"},
      {dir_upload({{"ok", "x"}, {"..", "x"}}), "attachment entry escapes its root"},
      {dir_upload({{"a", half}, {"b", half}, {"c", "1"}}), "attachment is larger than 32 MB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = store().import("d", c.upload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Every refusal leaves the root empty, including when earlier entries were acceptable.
    EXPECT_THAT(names_in(root()), ::testing::IsEmpty());
  }

  std::vector<std::pair<std::string, std::string>> limit;
  // 4096 distinct names is exactly the limit, and all of them are stored.
  for (int i = 0; i < 4096; ++i) limit.emplace_back("f" + std::to_string(i), "x");
  auto at_limit = store().import("d", dir_upload(limit));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(names_in(at_limit->path).size(), 4096u);

  // A space is not base64, so decoding fails and the error is classified as invalid_data.
  auto bad = store().import("d", AttachmentUpload{attachment_upload::File{"a b"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_data);
}

// validate_name refuses empty names, "." and "..", inner slashes, and names that are only slashes
// or dots. One trailing slash is stripped ("a.txt/" gives "a.txt"), and a name that merely starts
// with dots is kept.
TEST(AttachmentNames, ValidateName) {
  for (const char* bad : {"", ".", "..", "a/b", "/a", "/", "./"}) {
    auto r = attachments::validate_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid attachment name");
  }
  EXPECT_EQ(attachments::validate_name("a.txt/").value(), "a.txt");
  EXPECT_EQ(attachments::validate_name("..a").value(), "..a");
}

TEST_F(AttachmentStoreTest, ImportPath) {
  const fs::path src = dir / "src";
  put(src / "note.txt", "hello");
  ::chmod((src / "note.txt").c_str(), 0640);
  fs::create_symlink(src / "note.txt", dir / "link");

  // A relative path is refused. "/" has no last component, so its name is invalid. A missing
  // source fails too. None of these three creates the root.
  auto rel = store().import_path("src/note.txt");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "daemon attachment path must be absolute");
  auto slash = store().import_path("/");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(), "invalid attachment name");
  EXPECT_FALSE(store().import_path((dir / "missing").native()));
  EXPECT_FALSE(fs::exists(root()));

  // A link is followed: the target's content under the target's name.
  auto linked = store().import_path((dir / "link").native());
  ORVO_ASSERT_OK(linked);
  EXPECT_EQ(linked->name, "note.txt");
  EXPECT_EQ(slurp(linked->path), "hello");
  // The owner's bits of the source; nothing for group or others.
  EXPECT_EQ(fs::status(linked->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  expect_only(*linked);
}

TEST_F(AttachmentStoreTest, ImportedFolderLeavesOutLinksAndSpecialFiles) {
  const fs::path src = dir / "tree";
  put(src / "a.txt", "a");
  put(src / "deep" / "er" / "b.txt", "b");
  fs::create_directories(src / "empty");
  // The link points outside the tree and the fifo is a special file. Both are left out, while the
  // empty folder is kept.
  fs::create_symlink("/etc/passwd", src / "link");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);

  // The path ends in "/./", yet the attachment is still named after the folder, "tree".
  auto stored = store().import_path((src / "." / "").native());
  ORVO_ASSERT_OK(stored);
  EXPECT_TRUE(stored->is_dir);
  EXPECT_EQ(stored->name, "tree");
  EXPECT_THAT(names_in(stored->path), ::testing::ElementsAre("a.txt", "deep", "empty"));
  EXPECT_EQ(slurp(stored->path / "deep" / "er" / "b.txt"), "b");
}

TEST_F(AttachmentStoreTest, ImportedFolderLimits) {
  const fs::path many = dir / "many";
  // i % 3 spreads 4096 files over d0, d1 and d2, so the limit counts files across nested folders,
  // not per folder. The file added at top level makes 4097.
  for (int i = 0; i < 4096; ++i) put(many / ("d" + std::to_string(i % 3)) / std::to_string(i), "");
  EXPECT_TRUE(store().import_path(many.native())) << "4096 files in 3 folders";
  put(many / "one-more", "");
  auto r = store().import_path(many.native());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attachment directory contains too many files");

  const fs::path big = dir / "big";
  put(big / "a", std::string(attachments::kMaxBytes / 2, 'a'));
  // Half plus half+1 is kMaxBytes+1 in total. A folder over the limit gets "too large", while a
  // single oversized file gets the 32 MB message.
  put(big / "b", std::string(attachments::kMaxBytes / 2 + 1, 'b'));
  r = store().import_path(big.native());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attachment directory is too large");

  put(dir / "huge", std::string(attachments::kMaxBytes + 1, 'h'));
  r = store().import_path((dir / "huge").native());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attachment is larger than 32 MB");

  // Only the successful import is left.
  EXPECT_EQ(names_in(root()).size(), 1u);
}

TEST_F(AttachmentStoreTest, ImportPathRefusesSockets) {
  const fs::path sock = dir / "s";
  // Binds a Unix socket so that a socket file exists at dir/s. The descriptor stays open until
  // import_path has looked at it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates to sun_path, so the temp dir path must fit in that buffer for the bind to
  // use the right name.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = store().import_path(sock.native());
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attachment is not a file or directory");
  EXPECT_THAT(names_in(root()), ::testing::IsEmpty());
}

// read_file returns a file's bytes only when the given path lies inside the folder named by the
// reference.
TEST_F(AttachmentStoreTest, ReadFileIsGuarded) {
  auto a = store().import("f.txt", file_upload("A"));
  auto b = store().import("d", dir_upload({{"x/y.txt", "Y"}}));
  ASSERT_TRUE(a && b);
  const fs::path a_dir = a->path.parent_path();
  // Upper-cases the whole reference, then writes the prefix back in its original case. Only the
  // UUID part differs, and it still resolves to the same folder.
  std::string upper = a->reference;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, attachments::kReferencePrefix.size(), attachments::kReferencePrefix);

  EXPECT_EQ(store().read_file(a->reference, a->path).value(), "A");
  EXPECT_EQ(store().read_file(upper, a->path).value(), "A");
  EXPECT_EQ(store().read_file(b->reference, b->path / "x" / "y.txt").value(), "Y");

  struct Case {
    std::string reference;
    fs::path path;
    std::string message;
  };
  // Refusals cover a foreign prefix, a non-UUID id, a path belonging to another attachment, the
  // folder itself (with or without a trailing slash), and a ".." route into b's folder. That last
  // one is refused even though the target file exists.
  const Case cases[] = {
      {"orvo-blob:abc", a->path, "invalid attachment reference"},
      {"orvo-attachment:nope", a->path, "invalid attachment reference"},
      {a->reference, b->path / "x" / "y.txt", "attachment path does not belong to its reference"},
      {a->reference, a_dir, "attachment entry escapes its root"},
      {a->reference, a_dir / "", "attachment entry escapes its root"},
      {a->reference, a_dir / ".." / b->path.parent_path().filename() / "d" / "x" / "y.txt",
       "attachment entry escapes its root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto r = store().read_file(c.reference, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A directory inside the reference's folder is refused by read_file.
  auto folder = store().read_file(b->reference, b->path);
  ASSERT_FALSE(folder);  // a folder is no file
  // path_for maps a reference straight to its folder under the root.
  EXPECT_EQ(store().path_for("orvo-attachment:" + a_dir.filename().native()), a_dir);
}

}  // namespace
}  // namespace orvo
