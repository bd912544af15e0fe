#include "base/thread.h"

#include <pthread.h>

#include <cstring>

#include "base/utf8.h"

namespace orvo {
namespace {

// The full name, in storage that needs no destructor: a thread_local with one (a
// std::string) has it registered at the thread's first write, and the C library aborts
// the whole program when it has no memory to register it. A shortage of memory at a
// thread's start must fail only what that thread was for. A name past the buffer (none
// is near it) is kept cut at a character boundary.
constexpr std::size_t kNameMax = 127;
thread_local char t_name[kNameMax + 1];
thread_local std::size_t t_length = 0;
thread_local bool t_named = false;

// The longest prefix of `name` of at most `most` bytes that ends at a character boundary.
std::string_view prefix_within(std::string_view name, std::size_t most) {
  std::size_t len = 0;
  while (len < name.size()) {
    const auto d = utf8::decode_next(name.substr(len));
    if (len + d.length > most) break;
    len += d.length;
  }
  return name.substr(0, len);
}

}  // namespace

std::string_view os_thread_name(std::string_view name) { return prefix_within(name, kOsThreadNameMax); }

void set_current_thread_name(std::string_view name) {
  char os[kOsThreadNameMax + 1] = {};
  const std::string_view cut = os_thread_name(name);
  std::memcpy(os, cut.data(), cut.size());
  // Failure only means the OS shows the old name; the full name is still ours.
  (void)pthread_setname_np(pthread_self(), os);
  const std::string_view kept = prefix_within(name, kNameMax);
  std::memcpy(t_name, kept.data(), kept.size());
  t_length = kept.size();
  t_named = true;
}

std::string current_thread_name() {
  if (t_named) return std::string(t_name, t_length);
  char buf[kOsThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace orvo
