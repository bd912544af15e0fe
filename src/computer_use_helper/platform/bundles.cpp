#include "computer_use_helper/platform/bundles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"

namespace orvo::computer_use_helper::platform {

std::optional<json::Value> bundle_information(const std::filesystem::path& bundle) {
  // Opened without blocking and checked on the open descriptor: a FIFO or device placed
  // where Info.json belongs must not hang a listing, nor a huge file stall it.
  const auto path = bundle / "Contents" / "Info.json";
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInformationBytes) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::filesystem::path bundle_executable(const std::filesystem::path& bundle) {
  auto info = bundle_information(bundle);
  const std::string* name = info ? info->find_text("CFBundleExecutable") : nullptr;
  const auto macos = bundle / "Contents" / "MacOS";
  if (name != nullptr && !name->empty()) return macos / *name;
  return macos / bundle.stem();
}

}  // namespace orvo::computer_use_helper::platform
