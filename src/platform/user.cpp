#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvo::platform {
namespace {

// Reads the entry of the effective user and hands it to `take`. The buffer starts at
// the size the system suggests and doubles while the lookup says it is too small, up
// to 1 MiB.
template <class F>
auto with_passwd_entry(F take) -> decltype(take(std::declval<const passwd&>())) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  constexpr std::size_t kMax = 1 << 20;
  for (;;) {
    std::vector<char> buf(size);
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < kMax) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return take(entry);
  }
}

}  // namespace

std::optional<std::filesystem::path> login_shell() {
  return with_passwd_entry([](const passwd& e) -> std::optional<std::filesystem::path> {
    if (e.pw_shell == nullptr || *e.pw_shell == '\0') return std::nullopt;
    return std::filesystem::path(e.pw_shell);
  });
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  return with_passwd_entry([](const passwd& e) -> std::optional<std::filesystem::path> {
    if (e.pw_dir == nullptr || *e.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(e.pw_dir);
  });
}

}  // namespace orvo::platform
