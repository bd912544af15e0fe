// What the kernel says of the socket listening on a loopback port: found by address, then
// pinned by its cookie, which never names a later socket on the same port.

#include "net/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/squatter.h"

namespace orvo::net {
namespace {

using test_support::Squatter;

TEST(LoopbackListener, TheSocketListeningOnAPortIsFoundAndPinnedByItsCookie) {
  std::optional<Squatter> first(std::in_place);
  ASSERT_TRUE(first->socket.valid());
  const std::uint16_t port = first->port;
  struct stat st {};
  ASSERT_EQ(::fstat(first->socket.fd(), &st), 0);

  auto found = loopback_listener(port);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->inode, st.st_ino);
  auto again = loopback_listener(port, (*found)->cookie);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->cookie, (*found)->cookie);

  // Closed, then the port taken by another socket: that one is found by the port, never
  // by the first one's cookie.
  first.reset();
  auto gone = loopback_listener(port);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  Squatter second(port);
  ASSERT_TRUE(second.socket.valid());
  auto pinned = loopback_listener(port, (*found)->cookie);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_FALSE(*pinned) << "the first socket's cookie names the second one";
  auto now = loopback_listener(port);
  ASSERT_TRUE(now && *now);
  EXPECT_NE((*now)->cookie, (*found)->cookie);
}

}  // namespace
}  // namespace orvo::net
