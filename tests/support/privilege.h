#pragma once
// Steps a test needs a privilege for, tried before the test relies on them: a container's
// root has no CAP_SYS_ADMIN (no mount namespace, no mount) and may see /proc/sys
// read-only, so such a test skips there, saying what was refused. Once a step was
// allowed, the test holds every later step to succeed.
//
// A step is made of system calls only (it may run in a child forked from a program with
// other threads) and returns 0, or the errno of the call that failed.

#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace orvo::test_support {

// A file system of `type` mounted over /proc ("hidepid=1" for a /proc of processes that
// hides other users'; an empty tmpfs for no /proc at all), in a mount namespace this
// process takes for good: only in a process of its own.
inline int mount_over_proc(const char* type, const char* options = nullptr) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(type, "/proc", type, MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0)
    return errno;
  return 0;
}

// The system's refusal of `step`, tried in a child of its own, so that what it takes (a
// namespace, a mount, an identity) lasts only there; none where it was allowed.
template <class Step>
std::optional<std::string> refusal_of(Step&& step) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(std::forward<Step>(step)());
  if (child < 0) return std::string("could not fork: ") + ::strerrordesc_np(errno);
  int status = 0;
  while (::waitpid(child, &status, 0) != child)
    if (errno != EINTR) return std::string("could not wait for the try: ") + ::strerrordesc_np(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) {
    const char* description = ::strerrordesc_np(WEXITSTATUS(status));
    return description ? std::string(description) : "error " + std::to_string(WEXITSTATUS(status));
  }
  return "the try ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace orvo::test_support
