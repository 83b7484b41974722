// Tests of the writer interface's own drain, the plain relay of a pipe.
#include "utils/base/io.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/patterns.h"
#include "support/string_writer.h"
#include "utils/base/fd.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Bulk;

int Pending(int fd) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return n;
}

// A writer of memory that records the size of every piece it is given.
class Pieces final : public utils::Writer {
 public:
  utils::Error Write(std::string_view data) override {
    sizes.push_back(data.size());
    return inner.Write(data);
  }
  testing_support::StringWriter inner;
  std::vector<size_t> sizes;
};

// The default drain: every byte up to the end of input, in pieces no larger than the scratch
// space.
TEST(WriterDrain, ReadsToTheEndInPiecesOfTheScratchSpace) {
  utils::Pipe p = utils::MakePipe().value;
  const std::string data = Bulk(300 << 10, 5);
  std::thread feeder([&data, w = std::move(p.write)] {
    for (size_t at = 0; at < data.size(); at += 7001) {
      utils::WriteAll(w.get(), std::string_view(data).substr(at, 7001));
    }
  });
  Pieces w;
  char scratch[4093];
  utils::Error err = w.Drain(p.read.get(), scratch);
  feeder.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(w.inner.got == data);
  EXPECT_LE(*std::max_element(w.sizes.begin(), w.sizes.end()), sizeof scratch);
  EXPECT_EQ(std::count(w.sizes.begin(), w.sizes.end(), 0u), 0) << "empty pieces written";
}

// At a failing write or read the drain stops with that failure, taking nothing more from the
// pipe, even though the pipe has not ended.
TEST(WriterDrain, StopsAtAFailingWriteOrRead) {
  struct Case {
    const char* what;
    long fail_after;  // the writer's room; negative: none
    bool bad_descriptor;
    size_t taken;  // what the drain takes from the pipe before it stops
    size_t kept;   // what the writer took of it
  } cases[] = {
      {"a write fails", 5000, false, 6000, 5000},
      {"the first write fails", 0, false, 1000, 0},
      {"the read fails", -1, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    utils::Pipe p = utils::MakePipe().value;
    const std::string data = Bulk(10000);
    ASSERT_FALSE(utils::WriteAll(p.write.get(), data));
    // The pipe stays open: a drain that went on reading would wait here for ever.
    testing_support::StringWriter w;
    w.FailAfter(c.fail_after);
    char scratch[1000];
    int from = c.bad_descriptor ? p.write.get() : p.read.get();
    auto drained = std::async(std::launch::async, [&] { return w.Drain(from, scratch); });
    if (drained.wait_for(2s) != std::future_status::ready) {
      p.write.reset();
      ADD_FAILURE() << "the drain went on after the failure";
    }
    utils::Error err = drained.get();
    EXPECT_TRUE(err);
    EXPECT_EQ(Pending(p.read.get()), static_cast<int>(data.size() - c.taken));
    EXPECT_TRUE(w.got == data.substr(0, c.kept));
  }
}

}  // namespace
