#include "base/thread.h"

#include <pthread.h>

#include "base/utf8.h"

namespace orvo {
namespace {

thread_local std::string t_name;
thread_local bool t_named = false;

}  // namespace

std::string_view os_thread_name(std::string_view name) {
  std::size_t len = 0;
  while (len < name.size()) {
    const auto d = utf8::decode_next(name.substr(len));
    if (len + d.length > kOsThreadNameMax) break;
    len += d.length;
  }
  return name.substr(0, len);
}

void set_current_thread_name(std::string name) {
  const std::string os(os_thread_name(name));
  // Failure only means the OS shows the old name; the full name is still ours.
  (void)pthread_setname_np(pthread_self(), os.c_str());
  t_name = std::move(name);
  t_named = true;
}

std::string current_thread_name() {
  if (t_named) return t_name;
  char buf[kOsThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace orvo
