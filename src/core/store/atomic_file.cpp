#include "core/store/atomic_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


#include "base/process.h"

namespace orvo::atomic_file {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_new(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  process::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (sync && ::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mkdir with 0777, reduced by the mask
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, bytes, false);
}

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (auto r = create_dirs(parent); !r) return r;
  if (auto r = write_new(temp, bytes, true); !r) return r;
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  // Make the rename itself durable; a folder that cannot be synced is not worth failing
  // a write that has already replaced the file.
  process::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0) {
    return {};
  }
  int err = errno;
  return std::unexpected(os_error(err));
}

}  // namespace orvo::atomic_file
