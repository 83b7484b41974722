// Tests of the doorbell: posts, consumes and a close for good.
#include "supervisor/doorbell.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace supervisor {
namespace {

bool Readable(const Doorbell& s) {
  pollfd fd = {s.fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

TEST(Doorbell, PostsAreConsumedButAClosedOneStaysReadable) {
  Doorbell s;
  ASSERT_GE(s.fd(), 0);
  EXPECT_FALSE(Readable(s));
  s.Post();
  s.Post();
  EXPECT_TRUE(Readable(s));
  s.Consume();  // both at once
  EXPECT_FALSE(Readable(s));
  s.Consume();  // nothing pending: does not wait
  EXPECT_FALSE(s.closed());

  s.Post();
  s.Close();
  EXPECT_TRUE(s.closed());
  // A reader that consumes the close together with an earlier post must still see it.
  s.Consume();
  EXPECT_TRUE(Readable(s));
  s.Consume();
  EXPECT_TRUE(Readable(s));
}

}  // namespace
}  // namespace supervisor
