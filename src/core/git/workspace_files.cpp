// The project tree, the folder browser and the project's text files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/utf8.h"
#include "base/uuid.h"
#include "core/git/workspace.h"
#include "platform/user.h"
#include "protocol/path_components.h"

namespace orvo::workspace {
namespace fs = std::filesystem;
namespace {

// These errors have always read as the bare system description.
constexpr OsErrorText kBare = OsErrorText::description;

// Folders first, then by the lower-cased name in byte order; equal keys keep the order
// in which the folder was read.
void sort_entries(std::vector<FileTreeEntry>& entries) {
  // Each lower-cased key is computed once and paired with its entry, so the comparator never
  // converts names; the entries are moved out into the pairs and moved back in sorted order.
  std::vector<std::pair<std::string, FileTreeEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(utf8::to_lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // A folder sorts before any file whatever the names, so folder "Zeta" comes before file
    // "alpha"; only entries of the same kind are compared by key.
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

constexpr std::string_view kBadPath = "workspace path must be a non-empty relative path";

// The normal segments of an app-given relative path; refuses "", "/x", "./x" and "..".
Result<fs::path> checked_relative(std::string_view text) {
  if (text.empty() || text.front() == '/') return fail(std::string(kBadPath), ErrorKind::invalid_input);
  fs::path rel;
  bool first = true;
  while (true) {
    auto slash = text.find('/');
    std::string_view seg = text.substr(0, slash);
    // ".." is refused in any segment, while "." is refused only as the first, so "./x" fails but
    // "x/./y" passes.
    if (seg == ".." || (first && seg == ".")) return fail(std::string(kBadPath), ErrorKind::invalid_input);
    if (!seg.empty() && seg != ".") rel /= std::string(seg);
    first = false;
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (rel.empty()) return fail(std::string(kBadPath), ErrorKind::invalid_input);
  return rel;
}

// Compares whole components, not string prefixes: with root /p, the path /p/a is below it, /pa/b
// is not, and /p itself is not, because at least one component must remain after the root.
bool strictly_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // An empty component comes from a trailing separator on the root and is skipped so "/p/"
    // behaves like "/p".
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// The file the app means, with every symbolic link resolved (a dangling final link to
// where it points), refused when that leaves the project folder.
Result<fs::path> resolve_in_root(const fs::path& root, const std::string& relative_path) {
  auto rel = checked_relative(relative_path);
  if (!rel) return std::unexpected(std::move(rel.error()));
  std::error_code ec;
  // The root must exist, and is made real so the final containment test compares two fully
  // resolved paths.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(os_error(ec, kBare));
  // weakly_canonical resolves links only in the part that exists and keeps the missing tail as
  // written, so a file that does not exist yet can still be resolved for writing.
  fs::path resolved = fs::weakly_canonical(real_root / *rel, ec);
  if (ec) return std::unexpected(os_error(ec, kBare));
  // A dangling final link is left unresolved by weakly_canonical, so it is followed here by hand;
  // a relative target is taken from the link's own folder.
  for (int hops = 0; fs::is_symlink(fs::symlink_status(resolved, ec)); ++hops) {
    // Forty hops bounds a cycle of links, which is reported as ELOOP.
    if (hops == 40) return std::unexpected(os_error(ELOOP, kBare));
    fs::path target = fs::read_symlink(resolved, ec);
    if (ec) return std::unexpected(os_error(ec, kBare));
    resolved = fs::weakly_canonical(resolved.parent_path() / target, ec);
    if (ec) return std::unexpected(os_error(ec, kBare));
  }
  // Runs after every link is followed, so a link inside the project that points outside it is
  // refused, as is the project folder itself.
  if (!strictly_below(resolved, real_root))
    return fail("workspace path must stay inside the project folder", ErrorKind::invalid_input);
  return resolved;
}

}  // namespace

// Errors never fail the listing: an unreadable folder adds nothing, and an error partway through
// keeps the entries read so far.
void walk_tree(const Path& directory, const std::string& prefix, std::uint64_t depth,
               const std::set<std::string>& expanded, std::vector<FileTreeEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  std::vector<FileTreeEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (name == ".git") continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is listed as a file and is never
    // expanded.
    fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    FileTreeEntry e;
    e.name = utf8::lossy(name.native());
    e.absolute_path = directory / name;
    // The relative path is built from the parent's, so prefix "src" and name "main.cpp" give
    // "src/main.cpp".
    e.relative_path = utf8::lossy((prefix.empty() ? name : fs::path(prefix) / name).native());
    e.is_dir = fs::is_directory(st);
    e.depth = depth;
    entries.push_back(std::move(e));
  }
  sort_entries(entries);
  for (auto& e : entries) {
    // Expansion matches the absolute path's exact native text, so an expanded path written another
    // way, such as with a trailing slash, does not match.
    e.expanded = e.is_dir && expanded.contains(e.absolute_path.native());
    // Each entry goes out before its children, which gives the depth-first order described in the
    // header.
    out.push_back(e);
    if (e.expanded) walk_tree(e.absolute_path, e.relative_path, depth + 1, expanded, out);
  }
}

std::vector<FileTreeEntry> list_tree(const Path& root, const std::vector<Path>& expanded_paths) {
  std::set<std::string> expanded;
  for (const auto& p : expanded_paths) expanded.insert(p.native());
  std::vector<FileTreeEntry> out;
  walk_tree(root, "", 0, expanded, out);
  return out;
}

// Unlike walk_tree, a read error fails the whole listing, ".git" is kept, and relative_path is
// just the name.
Result<std::vector<FileTreeEntry>> list_directory(const Path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(os_error(ec, kBare).context("could not read directory " + directory.string()));
  std::vector<FileTreeEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec, kBare).context("could not read directory " + directory.string()));
    const fs::path name = it->path().filename();
    std::error_code st_ec;
    // status follows links, so a link to a folder is listed as a folder.
    fs::file_status st = fs::status(directory / name, st_ec);
    if (st_ec || !fs::exists(st)) continue;  // a dangling link
    FileTreeEntry e;
    e.name = utf8::lossy(name.native());
    e.relative_path = e.name;
    e.absolute_path = directory / name;
    e.is_dir = fs::is_directory(st);
    entries.push_back(std::move(e));
  }
  sort_entries(entries);
  return entries;
}

Result<WorkspaceResult::Directory> browse_directory(const std::optional<Path>& path) {
  // The home folder is needed even when a path is given, because the result always carries it.
  auto home = platform::home_dir();
  if (!home) return fail("home directory is unavailable");
  const fs::path& requested = path ? *path : *home;
  std::error_code ec;
  // canonical requires the folder to exist and resolves its links, so the result's path and parent
  // are real paths.
  fs::path target = fs::canonical(requested, ec);
  if (ec) return std::unexpected(os_error(ec, kBare).context("could not open directory " + requested.string()));
  fs::file_status st = fs::status(target, ec);
  if (ec) return std::unexpected(os_error(ec, kBare));
  if (!fs::is_directory(st)) return fail("not a directory: " + target.string());

  WorkspaceResult::Directory dir;
  dir.filesystem_root = target.root_path();
  // At the filesystem root there is no parent to offer.
  if (target != target.root_path()) dir.parent = target.parent_path();
  auto entries = list_directory(target);
  if (!entries) return std::unexpected(std::move(entries.error()));
  dir.entries = std::move(*entries);
  dir.path = std::move(target);
  dir.home = *home;
  return dir;
}

Result<std::string> read_text_file(const Path& root, const std::string& relative_path) {
  // A NUL in either path is refused before any call into the system.
  for (std::string_view text : {std::string_view(root.native()), std::string_view(relative_path)}) {
    if (auto r = paths::refuse_nul(text); !r) return std::unexpected(std::move(r.error()));
  }
  auto file = resolve_in_root(root, relative_path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Non-blocking open: a FIFO in the project must not hang the request.
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno, kBare));
  // Closes the descriptor on every return after a successful open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno, kBare));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR, kBare));
  // Sockets, FIFOs and devices are refused here, after the non-blocking open has returned at once.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + file->string(), ErrorKind::invalid_input);
  // The size is checked before reading so an oversized file is refused without being read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextFileBytes)
    return fail("file is larger than 32 MiB and cannot be opened as text", ErrorKind::invalid_input);
  std::string content;
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno, kBare));
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    if (content.size() > kMaxTextFileBytes)  // grew while being read
      return fail("file is larger than 32 MiB and cannot be opened as text", ErrorKind::invalid_input);
  }
  // Text that is not valid UTF-8 is refused as a whole, never partly returned.
  if (!utf8::is_valid(content)) return fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  return content;
}

Result<void> write_text_file(const Path& root, const std::string& relative_path, const std::string& content) {
  auto file = resolve_in_root(root, relative_path);
  if (!file) return std::unexpected(std::move(file.error()));
  const fs::path dir = file->parent_path();
  // The temporary file sits in the target's folder, so the rename stays within one filesystem; the
  // leading "." hides it and the UUID makes its name unique.
  const fs::path temp = dir / ("." + file->filename().string() + ".orvo-" + Uuid::new_v4().simple() + ".tmp");

  // A replaced file keeps its permission bits; a new one gets the usual 0666 less umask.
  mode_t mode = 0666;
  struct stat existing {};
  bool replacing = ::stat(file->c_str(), &existing) == 0;
  if (replacing) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(os_error(EISDIR, kBare));
    // 07777 keeps the setuid, setgid and sticky bits along with the permission bits.
    mode = existing.st_mode & 07777;
  }
  // O_EXCL refuses to reuse any existing file of that name; a missing parent folder fails here.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno, kBare));
  // Every failure after the temporary file exists closes it and removes it.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err, kBare));
  };
  // The mode given to open is reduced by the umask, so a replaced file's bits are set again
  // exactly.
  if (replacing && ::fchmod(fd, mode) != 0) return abandon(errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content reaches the disk before the name is switched to it.
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err, kBare));
  }
  // rename replaces the target in one step, so a reader sees either the old content or the new,
  // never a partial file.
  if (::rename(temp.c_str(), file->c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err, kBare));
  }
  return {};
}

}  // namespace orvo::workspace
