/*
 * Stores the user's files with private permissions, creating new files as 0600 and new folders as
 * 0700. The write helper opens the file, forces the mode, writes everything and can fsync before
 * close. replace_file builds on it: it writes a synced temporary file, renames it over the target
 * and then syncs the folder. The readers open the file, check its type and size with fstat, and
 * then call read_all, which enforces the same bound again while reading.
 */
#include "core/store/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/process.h"

namespace orvo::atomic_file {

namespace {

// Every file the stores write is the user's private data: 0600, also when an earlier
// file of the name was wider or the process mask narrower.
Result<void> write_new(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  process::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(errno));
  if (auto r = process::write_all(fd.get(), bytes); !r) return r;
  if (sync && ::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  // close is called here rather than left to the wrapper, so that a failing close reaches the
  // caller as an error.
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<std::string> read_all(int fd, std::uint64_t max_bytes, const std::filesystem::path& path) {
  std::string out;
  char buf[65536];
  // Never more than one byte past the bound: enough to tell that the file is larger.
  const std::uint64_t limit = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  for (;;) {
    // With max_bytes 100 and a 150-byte file, the first read asks for min(65536, 101) = 101 bytes
    // and gets them; 101 > 100 fails. For a finite bound, room never reaches zero.
    const std::uint64_t room = limit - out.size();
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {  // grew while being read
      return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes), ErrorKind::invalid_data);
    }
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // There is no size bound or type check here. Because the open is blocking, a FIFO waits for a
  // writer.
  return read_all(fd.get(), UINT64_MAX, path);
}

Result<void> check_record_size(const std::filesystem::path& path, std::string_view bytes) {
  // The bound is inclusive: a record of exactly kMaxRecordFileBytes passes.
  if (bytes.size() <= kMaxRecordFileBytes) return {};
  return fail(fmt::format("{} would be larger than {} bytes", path.string(), kMaxRecordFileBytes),
              ErrorKind::invalid_data);
}

Result<process::UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a pipe with no writer returns at once.
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));  // what reading it would give
  // FIFOs, sockets and devices are refused; the descriptor is closed when fd goes out of scope.
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file", ErrorKind::invalid_data);
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error(errno));
  // Checking fstat first rejects a large file without reading it. read_all still checks again,
  // because the file can grow after this point.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes), ErrorKind::invalid_data);
  }
  // The descriptor is still non-blocking, which makes no difference to reads from a regular file.
  return read_all(fd->get(), max_bytes, path);
}

Result<void> create_dirs(const std::filesystem::path& dir) {
  // An empty path is the parent of a bare file name, which is the current folder, so there is
  // nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mkdir with 0777, reduced by the mask
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

Result<void> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  // The mask may have taken bits the user needs; the folder is new and ours.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Folders that already exist keep their mode; only folders made here get 0700. For "a/b/c" when
// only "a" exists, mkdir "a/b/c" fails with not_found, the recursion makes "a/b", and the retry
// makes "a/b/c".
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto made = make_private_dir(dir);
  if (made) return {};
  auto exists_as_dir = [&]() -> Result<void> {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(EEXIST));
    return {};
  };
  if (made.error().kind() == ErrorKind::already_exists) return exists_as_dir();
  if (made.error().kind() != ErrorKind::not_found) return made;
  const std::filesystem::path parent = dir.parent_path();
  // A root or a single relative component has no parent to create, so the not_found error is
  // returned.
  if (parent.empty() || parent == dir) return made;
  if (auto r = create_private_dirs(parent); !r) return r;
  if (auto again = make_private_dir(dir); !again) {
    if (again.error().kind() != ErrorKind::already_exists) return again;
    return exists_as_dir();  // made meanwhile, or "a/b/" after "a/b"
  }
  return {};
}

Result<void> ensure_private_file(const std::filesystem::path& path) {
  process::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // An existing file is left as it is, including its mode and contents.
    if (errno == EEXIST) return {};
    return std::unexpected(os_error(errno));
  }
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  // replace_extension adds the dot when it is missing: "notes.json" with "tmp" gives "notes.tmp".
  out.replace_extension(std::string(extension));
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // There is no temp file and no fsync, so a crash mid-write can leave the target truncated.
  return write_new(path, bytes, false);
}

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (auto r = create_private_dirs(parent); !r) return r;
  // The temp file is synced before the rename, so the final name never points at unwritten data.
  // rename fails with EXDEV if temp is on another filesystem.
  if (auto r = write_new(temp, bytes, true); !r) return r;
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  // Make the rename itself durable; a folder that cannot be synced is not worth failing
  // a write that has already replaced the file.
  process::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // With RENAME_NOREPLACE, the existence check and the rename happen as one step, and an existing
  // target gives EEXIST.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0) {
    return {};
  }
  // errno is saved right away, before anything else can change it.
  int err = errno;
  return std::unexpected(os_error(err));
}

}  // namespace orvo::atomic_file
