// Tests of the host file system: regular files only, never blocking.
#include "utils/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

TEST(HostFileSystem, ReadsARegularFileWhole) {
  TempDir dir;
  std::string content(100000, 'x');
  // 13 shares no factor with 256, so the content runs through all 256 byte values, zero and line
  // feed among them, and repeats after 256 bytes. A reader that stopped at a zero byte or altered
  // line ends would be caught.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  std::string path = dir.Write("f", content);
  auto r = utils::HostFileSystem()->ReadFile(path);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_TRUE(r.value == content);
  // Through a link too.
  std::filesystem::create_symlink(path, dir.path() + "/link");
  EXPECT_TRUE(utils::HostFileSystem()->ReadFile(dir.path() + "/link").value == content);
}

TEST(HostFileSystem, AMissingFileIsNotFound) {
  TempDir dir;
  auto [file, err] = utils::HostFileSystem()->Open(dir.path() + "/none");
  EXPECT_EQ(err.kind(), utils::ErrorKind::kNotFound);
  EXPECT_FALSE(file);
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here; /dev/zero
// would never end. The links show that the type checked is the target's, not the link's own.
TEST(HostFileSystem, AnythingButARegularFileFailsToOpenAtOnce) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() + "/zero");
  std::filesystem::create_symlink(fifo, dir.path() + "/fifo-link");
  for (const std::string& path :
       {fifo, dir.path() + "/zero", dir.path() + "/fifo-link", std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto [file, err] = utils::HostFileSystem()->Open(path);
    EXPECT_FALSE(file);
    EXPECT_EQ(err.kind(), utils::ErrorKind::kOther);
    EXPECT_NE(err.message().find("not a regular file"), std::string::npos) << err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

// A directory passes Open, unlike the FIFO and the devices above; the failure comes from ReadAll,
// and no bytes come with it.
TEST(HostFileSystem, ADirectoryOpensAndFailsToRead) {
  TempDir dir;
  auto [file, err] = utils::HostFileSystem()->Open(dir.path());
  ASSERT_FALSE(err) << err.message();
  auto r = utils::ReadAll(*file);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.value, "");
}

TEST(HostFileSystem, AFileLargerThanTheBoundFailsToOpen) {
  TempDir dir;
  std::string at_bound = dir.Write("at", "");
  // truncate extends the empty file with zero bytes to exactly the bound, which is still allowed.
  ASSERT_EQ(::truncate(at_bound.c_str(), static_cast<off_t>(utils::kMaxFileBytes)), 0);
  auto r = utils::HostFileSystem()->ReadFile(at_bound);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value.size(), utils::kMaxFileBytes);

  std::string over = dir.Write("over", "");
  ASSERT_EQ(::truncate(over.c_str(), off_t{1} << 40), 0);  // sparse: a terabyte of nothing
  auto [file, err] = utils::HostFileSystem()->Open(over);
  EXPECT_FALSE(file);
  EXPECT_NE(err.message().find("larger than"), std::string::npos) << err.message();
}

TEST(HostFileSystem, AFileThatGrowsPastTheBoundFailsThere) {
  TempDir dir;
  std::string path = dir.Write("growing", "start");
  auto [file, err] = utils::HostFileSystem()->Open(path);
  ASSERT_FALSE(err) << err.message();
  // Open saw 5 bytes, so the size was no reason to refuse; the file then grows to one byte over
  // the bound while it is open. ReadAll has to notice for itself, and hands back the bytes up to
  // the bound along with the error.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(utils::kMaxFileBytes) + 1), 0);
  auto r = utils::ReadAll(*file);
  EXPECT_NE(r.error.message().find("larger than"), std::string::npos) << r.error.message();
  EXPECT_EQ(r.value.size(), utils::kMaxFileBytes);  // what was read before it
}

}  // namespace

namespace utils {
namespace {

// A file that answers reads with the scripted pieces in turn, a piece longer than asked for
// over several reads; a piece's error comes with its last bytes.
class ScriptedFile final : public File {
 public:
  explicit ScriptedFile(std::vector<Result<std::string>> reads) : reads_(std::move(reads)) {}
  // Bytes handed out are erased from the script, so the rest of a long piece is there for the next
  // call: 10 bytes read 4 at a time come as 4, 4 and 2. The error is held back until its piece is
  // used up. An empty piece with an error gives 0 bytes and that error at once; past the last
  // piece, 0 bytes without an error mean the end.
  Result<size_t> Read(char* buf, size_t n) override {
    ++calls;
    if (next_ == reads_.size()) return {0, {}};
    auto& [bytes, err] = reads_[next_];
    size_t k = std::min(n, bytes.size());
    bytes.copy(buf, k);
    bytes.erase(0, k);
    if (!bytes.empty()) return {k, {}};
    ++next_;
    return {k, err};
  }
  Error Close() override { return {}; }
  int calls = 0;

 private:
  std::vector<Result<std::string>> reads_;
  size_t next_ = 0;
};

std::string TakeAll(ByteReader& r) {
  std::string out;
  for (int c = r.Peek(); c >= 0; c = r.Peek()) {
    out += static_cast<char>(c);
    r.Skip();
  }
  return out;
}

TEST(ByteReaderTest, ReadsOnlyWhenItRunsDry) {
  ScriptedFile file({{"ab", {}},
                     {"\xFF"
                      "c",
                      {}}});
  ByteReader r(file, 16);
  EXPECT_EQ(file.calls, 0);
  EXPECT_EQ(r.Peek(), 'a');
  EXPECT_EQ(r.Peek(), 'a');  // peeking takes nothing
  EXPECT_EQ(file.calls, 1);
  r.Skip();
  r.Skip();
  EXPECT_EQ(file.calls, 1);
  EXPECT_EQ(r.offset(), 2u);
  EXPECT_EQ(r.Peek(), 0xFF);  // bytes come out as unsigned values
  EXPECT_EQ(file.calls, 2);
  // Peek fetched the second piece, so bytes_read counts 4, while offset counts only the 2 bytes
  // skipped.
  EXPECT_EQ(r.bytes_read(), 4u);
  EXPECT_EQ(r.offset(), 2u);
  r.Skip();
  EXPECT_EQ(TakeAll(r), "c");
  EXPECT_EQ(r.Peek(), -1);
  int calls = file.calls;
  EXPECT_EQ(r.Peek(), -1);
  EXPECT_EQ(file.calls, calls) << "read again after the end of the file";
  EXPECT_FALSE(r.error());
}

TEST(ByteReaderTest, TakesNoMoreThanABlock) {
  ScriptedFile file({{std::string(10, 'x'), {}}});
  ByteReader r(file, 4);
  EXPECT_EQ(TakeAll(r), std::string(10, 'x'));
  EXPECT_EQ(file.calls, 4);  // 4 + 4 + 2, then the end
  EXPECT_EQ(r.offset(), 10u);
}

TEST(ByteReaderTest, HandsOutTheBytesThatCameWithAnError) {
  Error eio = Error::FromErrno("read", 5);
  ScriptedFile file({{"ab", eio}, {"never", {}}});
  ByteReader r(file, 16);
  // The 16-byte block takes the whole piece in one read, so the error comes along with "ab" and is
  // set before either byte is skipped. Seeing it therefore does not mean that the bytes have run
  // out.
  EXPECT_EQ(r.Peek(), 'a');
  EXPECT_TRUE(r.error()) << "the error is known at once";
  EXPECT_EQ(TakeAll(r), "ab");
  EXPECT_EQ(r.Peek(), -1);
  EXPECT_EQ(file.calls, 1) << "read on after an error";
  EXPECT_EQ(r.error().message(), eio.message());
}

TEST(ByteReaderTest, ErrorWithoutBytes) {
  ScriptedFile file({{"", Error::FromErrno("read", 5)}});
  ByteReader r(file, 16);
  // The same -1 as at a plain end of file; only error() tells the two apart.
  EXPECT_EQ(r.Peek(), -1);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.bytes_read(), 0u);
}

}  // namespace
}  // namespace utils
