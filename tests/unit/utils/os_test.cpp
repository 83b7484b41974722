// Tests of the OS release table: the release files and the pattern.
#include "utils/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/mem_fs.h"
#include "support/scoped_hook.h"

namespace {

using testing_support::MemFs;
using testing_support::ScopedHook;
using testing_support::ShortReadFs;
using utils::OsReleaseTable;

// The lookup tries this path first and turns to the second one only when this one cannot be
// opened. The tests hold it to that order by comparing the paths in opened().
constexpr char kOsRelease[] = "/etc/os-release";
constexpr char kSystemRelease[] = "/etc/system-release";
constexpr char kNoReleaseLine[] =
    "no release info found in any of [/etc/os-release, /etc/system-release]\n";

// Puts a memory file over fd 1 for as long as it lives; Finish restores fd 1 and returns
// what was written there.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text that stdio still buffers from before would otherwise be flushed into the memory file
    // later and count as captured.
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    sink_ = ::memfd_create("stdout", MFD_CLOEXEC);
    if (saved_ < 0 || sink_ < 0 || ::dup2(sink_, STDOUT_FILENO) < 0) std::abort();
  }
  ~StdoutCapture() { Finish(); }

  std::string Finish() {
    // saved_ doubles as the "still capturing" mark. It is -1 after the first call, so a second
    // call, such as the destructor's after an explicit Finish, returns the same text and touches
    // no descriptor.
    if (saved_ < 0) return text_;
    if (::dup2(saved_, STDOUT_FILENO) < 0) std::abort();
    ::close(saved_);
    saved_ = -1;
    char buf[4096];
    // fd 1 was a duplicate of sink_ and shared its file offset, which the writes left at the end.
    // pread with an offset of its own reads from the start whatever that position is.
    for (off_t off = 0;;) {
      ssize_t n = ::pread(sink_, buf, sizeof buf, off);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
      off += n;
    }
    ::close(sink_);
    return text_;
  }

 private:
  int saved_ = -1;
  int sink_ = -1;
  std::string text_;
};

// The table with long values shortened, for failure messages.
std::string Describe(const OsReleaseTable& table) {
  std::string out = "{";
  for (const auto& [key, value] : table) {
    out += " " + key + "=";
    // Values of up to 40 bytes are shown whole. One of 65,533 bytes becomes its first 20 bytes
    // followed by "...(65533 bytes)".
    out += value.size() <= 40
               ? value
               : value.substr(0, 20) + "...(" + std::to_string(value.size()) + " bytes)";
  }
  return out + " }";
}

class OsReleaseTest : public ::testing::Test {
 protected:
  // The tests of this suite call readOsRelease without utils::Init, so the pattern has to be
  // compiled here, once before the first of them.
  static void SetUpTestSuite() { utils::compileOsSystemReleaseRe(); }

  // Runs readOsRelease over fs_ and checks that it wrote nothing and left no file open.
  OsReleaseTable Read() { return Read(fs_); }
  OsReleaseTable Read(std::shared_ptr<utils::FileSystem> fs) {
    std::string out;
    OsReleaseTable table = ReadCapturing(std::move(fs), out);
    EXPECT_EQ(out, "");
    return table;
  }
  // For tests that expect output: it hands the captured text back in out, where Read insists that
  // there is none. fs goes into utils::appFS, which is where readOsRelease takes its file system
  // from.
  OsReleaseTable ReadCapturing(std::shared_ptr<utils::FileSystem> fs, std::string& out) {
    ScopedHook hook(utils::appFS, std::move(fs));
    StdoutCapture capture;
    OsReleaseTable table = utils::readOsRelease();
    // Standard output is restored before any check, because gtest prints failures there and they
    // would otherwise land in the captured text.
    out = capture.Finish();
    // The count comes from fs_ and not from the fs argument, so a wrapper passed in has to be
    // built over fs_ for this check to mean anything.
    EXPECT_EQ(fs_->open_count(), 0) << "a file was left open";
    return table;
  }

  std::shared_ptr<MemFs> fs_ = std::make_shared<MemFs>();
};

TEST_F(OsReleaseTest, ParsesOsReleaseLines) {
  struct Case {
    const char* name;
    std::string content;
    OsReleaseTable want;
  };
  // The cases fix the order of the steps: trim the line, split it at the first =, then strip every
  // double quote from both ends of the value. So A="x" with a space after it loses the space first
  // and gives x, while K=" v " keeps its inner spaces, since nothing is trimmed after the quotes
  // go. Spaces beside the = stay for the same reason: "K = v" gives the key "K " and the value "
  // v".
  const Case cases[] = {
      {"plain", "ID=fedora\nVERSION_ID=33\n", {{"ID", "fedora"}, {"VERSION_ID", "33"}}},
      {"quoted value", "NAME=\"Fedora Linux\"\n", {{"NAME", "Fedora Linux"}}},
      {"empty quotes", "K=\"\"\n", {{"K", ""}}},
      {"inner quote kept", "K=\"a\"b\"\n", {{"K", "a\"b"}}},
      {"single quotes kept", "K='x'\n", {{"K", "'x'"}}},
      {"several quotes at each end", "K=\"\"\"x\"\"\n", {{"K", "x"}}},
      {"unbalanced leading quote", "K=\"x\n", {{"K", "x"}}},
      {"unbalanced trailing quote", "K=x\"\n", {{"K", "x"}}},
      {"only a quote", "K=\"\n", {{"K", ""}}},
      {"backslash before a closing quote stays", "K=a\\\"\n", {{"K", "a\\"}}},
      {"white space inside quotes stays", "K=\" v \"\n", {{"K", " v "}}},
      {"quotes around the key stay", "\"K\"=v\n", {{"\"K\"", "v"}}},
      {"spaces around =", "K = v\n", {{"K ", " v"}}},
      {"split at the first =", "K=a=b\n", {{"K", "a=b"}}},
      {"comment with =", "# note=x\n", {{"# note", "x"}}},
      {"comment without =", "# note\nID=x\n", {{"ID", "x"}}},
      {"line beginning with =", "=v\n", {{"", "v"}}},
      {"line of only =", "=\n", {{"", ""}}},
      {"later key wins", "ID=a\nID=b\n", {{"ID", "b"}}},
      {"CRLF", "ID=fedora\r\nVERSION_ID=33\r\n", {{"ID", "fedora"}, {"VERSION_ID", "33"}}},
      {"last line without line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"last line with CR only", "A=1\r", {{"A", "1"}}},
      {"CR inside a line", "A=1\rB=2\n", {{"A", "1\rB=2"}}},
      {"blank lines", "\n \t\n\nA=1\n\n", {{"A", "1"}}},
      {"empty file", "", {}},
      {"ASCII white space at both ends", " \t\v\fA=1 \t\v\f\n", {{"A", "1"}}},
      {"Unicode white space at both ends",
       "\u00a0\u3000\u1680\u2000\u200aA=1\u0085\u2028\u2029\u202f\u205f\n",
       {{"A", "1"}}},
      {"Unicode white space around = stays", "A\u00a0=\u00a0x\n", {{"A\u00a0", "\u00a0x"}}},
      {"tab inside a value stays", "A=a\tb\n", {{"A", "a\tb"}}},
      {"white space outside quotes goes, then the quotes", "A=\"x\" \n", {{"A", "x"}}},
      {"format characters are not white space", "A=x\u200b\u180e\n", {{"A", "x\u200b\u180e"}}},
      {"a lone Latin-1 no-break space byte is not white space", "A=x\xa0\n", {{"A", "x\xa0"}}},
      {"a cut-off sequence ends the trimming", "A=x \xe2\x80\n", {{"A", "x \xe2\x80"}}},
      {"stray continuation bytes stay", "\x80 A=1\xa0\xa0\n", {{"\x80 A", "1\xa0\xa0"}}},
      {"NUL bytes are data", std::string("A=\0x\n", 5), {{"A", std::string("\0x", 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system for each case keeps opened() down to the paths of this case alone.
    fs_ = std::make_shared<MemFs>();
    fs_->AddFile(kOsRelease, c.content);
    // A decoy: if the lookup wrongly went on to this file, the second path would show up in
    // opened().
    fs_->AddFile(kSystemRelease, "Other release 1\n");
    EXPECT_EQ(Read(), c.want);
    EXPECT_EQ(fs_->opened(), std::vector<std::string>{kOsRelease});
  }
}

TEST_F(OsReleaseTest, LineLengthLimit) {
  // A line of `length` bytes before its line feed, between two short lines.
  auto around = [](size_t length, const std::string& ending) {
    // The two bytes of "L=" are part of the length. With 65,535 and a plain line feed, 65,533 x's
    // remain, which is the size of longest.
    return "A=1\nL=" + std::string(length - 2, 'x') + ending + "B=2\n";
  };
  const std::string longest(65533, 'x');
  struct Case {
    const char* name;
    std::string content;
    OsReleaseTable want;
  };
  // A line over the limit ends the reading but does not undo it: A=1 from before it stays, and B=2
  // after it is never reached. A line within the limit that has no = is merely skipped, so there
  // B=2 is still stored.
  const Case cases[] = {
      {"65,535 bytes are read", around(65535, "\n"), {{"A", "1"}, {"L", longest}, {"B", "2"}}},
      {"65,536 bytes stop the reading", around(65536, "\n"), {{"A", "1"}}},
      {"a carriage return counts towards the length", around(65536, "\r\n"), {{"A", "1"}}},
      {"a much longer line stops the reading", around(1 << 20, "\n"), {{"A", "1"}}},
      {"65,535 bytes as the last line",
       "A=1\nL=" + std::string(65533, 'x'),
       {{"A", "1"}, {"L", longest}}},
      {"65,536 bytes as the last line", "A=1\nL=" + std::string(65534, 'x'), {{"A", "1"}}},
      {"a long line without =",
       "A=1\n" + std::string(65535, ' ') + "\nB=2\n",
       {{"A", "1"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<MemFs>();
    fs_->AddFile(kOsRelease, c.content);
    OsReleaseTable got = Read();
    // EXPECT_EQ would print both tables in full on a failure, values of 65,533 bytes included, so
    // the comparison is done here and Describe shortens the output.
    EXPECT_TRUE(got == c.want) << "got " << Describe(got);
    EXPECT_EQ(fs_->opened(), std::vector<std::string>{kOsRelease});
  }
}

// Lines must be put together correctly whatever pieces the file arrives in.
TEST_F(OsReleaseTest, LinesAcrossReads) {
  std::string content;
  OsReleaseTable want;
  // Value lengths run from 0 to 96 and every third line ends in CRLF, so the line ends fall at
  // shifting offsets. For i = 100 the line is KEY_100="www" with a plain line feed: 100 % 97 is 3,
  // and 100 % 26 is 22, the letter w.
  for (int i = 0; i < 3000; ++i) {
    std::string key = "KEY_" + std::to_string(i);
    std::string value(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    content += key + "=\"" + value + "\"" + (i % 3 == 0 ? "\r\n" : "\n");
    want[key] = value;
  }
  // The L line has exactly 65,535 bytes, the longest that is read, and LAST=1 has no line feed, so
  // it must be stored at the end of the file.
  content += "L=" + std::string(65533, 'y') + "\nLAST=1";
  want["L"] = std::string(65533, 'y');
  want["LAST"] = "1";
  fs_->AddFile(kOsRelease, content);
  // Reads of one byte split every line everywhere, also between CR and LF; the largest size
  // exceeds the whole content.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 30}) {
    SCOPED_TRACE("reads of at most " + std::to_string(chunk) + " bytes");
    OsReleaseTable got = Read(std::make_shared<ShortReadFs>(fs_, chunk));
    EXPECT_TRUE(got == want) << "got " << Describe(got);
  }
}

// End of file and a failed read differ: an unfinished last line is stored at the end of the file,
// but VERSION_ID=3 is dropped here because its value may have been longer. Once os-release is
// open, system-release is not consulted, even when the table stays empty.
TEST_F(OsReleaseTest, OsReleaseThatCannotBeRead) {
  struct Case {
    const char* name;
    void (MemFs::*add)(const std::string&, std::string);
    std::string before;
    OsReleaseTable want;
  };
  // The unfinished line in front of the failure may be cut short, so it is not stored.
  const Case cases[] = {
      {"read failure after some lines",
       &MemFs::AddReadFailure,
       "ID=fedora\nVERSION_ID=3",
       {{"ID", "fedora"}}},
      {"read failure at once", &MemFs::AddReadFailure, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<MemFs>();
    (fs_.get()->*c.add)(kOsRelease, c.before);
    fs_->AddFile(kSystemRelease, "Fedora release 33\n");
    EXPECT_EQ(Read(), c.want);
    EXPECT_EQ(fs_->opened(), std::vector<std::string>{kOsRelease}) << "no fallback";
  }
}

TEST_F(OsReleaseTest, DirectoryAtOsReleaseGivesEmptyTableWithoutFallback) {
  // On Linux a directory can be opened for reading and only the read fails, so this counts as a
  // read failure and not as a failed open.
  fs_->AddDirectory(kOsRelease);
  fs_->AddFile(kSystemRelease, "Fedora release 33\n");
  EXPECT_EQ(Read(), OsReleaseTable{});
  EXPECT_EQ(fs_->opened(), std::vector<std::string>{kOsRelease});
}

TEST_F(OsReleaseTest, ParsesSystemRelease) {
  struct Case {
    const char* name;
    std::string content;
    OsReleaseTable want;
  };
  const OsReleaseTable none;
  // ID is the first word in lower case, and VERSION_ID the digits after the last "release" that
  // has digits following it. In "A release 1 release 2 release x" the final one has none, so the
  // match falls back to 2. "release" must stand on the first line that is not blank, with
  // something before it. White space is narrower here than in os-release: a vertical tab or a
  // no-break space does not count.
  const Case cases[] = {
      {"Fedora", "Fedora release 33 (Thirty Three)\n", {{"ID", "fedora"}, {"VERSION_ID", "33"}}},
      {"dotted version gives its leading number",
       "CentOS Linux release 7.9.2009 (Core)\n",
       {{"ID", "centos"}, {"VERSION_ID", "7"}}},
      {"no release", "Debian GNU/Linux bookworm\n", none},
      {"release without a digit", "Fedora release (Rawhide)\n", none},
      {"release at the end", "Fedora release\n", none},
      {"only the two words", "release 5\n", none},
      {"empty", "", none},
      {"leading blank lines",
       "\n \t\r\n\f\nFedora release 33\n",
       {{"ID", "fedora"}, {"VERSION_ID", "33"}}},
      {"release glued to the first word",
       "Fedorarelease 33\n",
       {{"ID", "fedora"}, {"VERSION_ID", "33"}}},
      {"digits glued to release", "Fedora release33\n", {{"ID", "fedora"}, {"VERSION_ID", "33"}}},
      {"the last release followed by a digit",
       "A release 1 release 2 release x\n",
       {{"ID", "a"}, {"VERSION_ID", "2"}}},
      {"release only on a later line", "Fedora\nFedora release 33\n", none},
      {"white space after release may span lines",
       "Foo release\n\n 7\n",
       {{"ID", "foo"}, {"VERSION_ID", "7"}}},
      {"release is case-sensitive", "Foo RELEASE 5\n", none},
      {"vertical tab is not white space here",
       "\vFoo release 5\n",
       {{"ID", "\vfoo"}, {"VERSION_ID", "5"}}},
      {"no-break space does not separate release from the digit", "Foo release\u00a05\n", none},
      {"non-ASCII letters are lower-cased",
       "ÉIRE release 2\n",
       {{"ID", "éire"}, {"VERSION_ID", "2"}}},
      {"Greek and Cyrillic",
       "ΑΘΗΝΑ-РОСА release 12\n",
       {{"ID", "αθηνα-роса"}, {"VERSION_ID", "12"}}},
      {"invalid bytes kept as they are",
       "AB\xff\xc3 release 4\n",
       {{"ID", "ab\xff\xc3"}, {"VERSION_ID", "4"}}},
      {"non-ASCII digits are not digits", "Foo release \u0663\n", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<MemFs>();
    fs_->AddFile(kSystemRelease, c.content);
    // Read also checks that nothing was written, so a file that can be read but does not match
    // gives an empty table without the message.
    EXPECT_EQ(Read(), c.want);
    // os-release was never added, yet it is listed: opened() records attempts that fail as well.
    EXPECT_EQ(fs_->opened(), (std::vector<std::string>{kOsRelease, kSystemRelease}));
  }
}

// Any failure to open os-release sends the lookup to system-release, not only a missing file.
TEST_F(OsReleaseTest, DeniedOsReleaseFallsBackToSystemRelease) {
  fs_->AddDenied(kOsRelease);
  fs_->AddFile(kSystemRelease, "Fedora release 33\n");
  EXPECT_EQ(Read(), (OsReleaseTable{{"ID", "fedora"}, {"VERSION_ID", "33"}}));
}

TEST_F(OsReleaseTest, WritesOneLineWhenNeitherFileCanBeRead) {
  struct Case {
    const char* name;
    void (*setup)(MemFs&);
  };
  // In the last case a complete, matching line arrives before the read fails, and it is still not
  // used. system-release counts only when read to its end, unlike os-release, whose finished lines
  // are kept.
  const Case cases[] = {
      {"neither exists", [](MemFs&) {}},
      {"denied and directory",
       [](MemFs& fs) {
         fs.AddDenied(kOsRelease);
         fs.AddDirectory(kSystemRelease);
       }},
      {"system-release read fails part way",
       [](MemFs& fs) { fs.AddReadFailure(kSystemRelease, "Fedora release 33\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<MemFs>();
    c.setup(*fs_);
    std::string out;
    EXPECT_EQ(ReadCapturing(fs_, out), OsReleaseTable{});
    EXPECT_EQ(out, kNoReleaseLine);
  }
}

TEST_F(OsReleaseTest, LostMessageIsIgnored) {
  // Standard output closed: the write fails and the lookup still returns normally.
  std::fflush(stdout);
  int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(saved, 0);
  ::close(STDOUT_FILENO);
  // Declared outside the block so that it can be checked after standard output is back, when gtest
  // can print a failure again.
  OsReleaseTable table;
  {
    // fs_ is empty, so both opens fail and the lookup gets as far as writing its message.
    ScopedHook hook(utils::appFS, fs_);
    table = utils::readOsRelease();
  }
  ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(table, OsReleaseTable{});
}

// The result depends on the machine that runs the test, so no fixed table is expected. What Init
// wrote is compared with what a second lookup writes.
TEST(OsReleaseInitTest, BindsHostFilesCompilesPatternAndReadsTheTable) {
  StdoutCapture capture;
  utils::Init();
  std::string first_out = capture.Finish();
  EXPECT_EQ(utils::appFS, utils::HostFileSystem());
  ASSERT_NE(utils::osSystemReleaseRe, nullptr);

  // The host's own files, read again through the same handle, say the same.
  StdoutCapture again;
  // This runs on the appFS and the pattern that Init left in place; only the output is compared,
  // not the returned table.
  utils::readOsRelease();
  EXPECT_EQ(again.Finish(), first_out);
}

}  // namespace
