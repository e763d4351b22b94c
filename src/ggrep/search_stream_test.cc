/*
 * Checks how tab-separated lines sent through a descriptor become callback messages, and how
 * failures become errors, then runs real searches over files on disk. RunFake fills global inputs
 * and passes FakeEntry to searchWith; FakeEntry writes the bytes, closes the descriptor and
 * returns the status, while the callback collects the messages. The globals keep their values
 * between calls, so a test that passes FakeEntry to searchWith directly must set them first. The
 * path helpers are tested on their own, and the fixture at the end builds a folder for each test
 * and removes it afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ggrep/ggrep.h"
#include "testing/ignore_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::ggrep {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A stand-in for the native side that writes a fixed stream and returns a
// fixed status.
std::string g_stream;
int g_status = 0;
// Null makes FakeEntry leave *error_text untouched. Only the pointer is kept, so the text must
// outlive the search; string literals do.
const char* g_text = nullptr;

// The top argument of the latest FakeEntry call, kept so that a test can check what reached the
// entry.
std::string g_top;

// The parameter list is fixed by what searchWith calls and has no slot for test data, hence the
// globals.
int FakeEntry(const char*, const char*, const char* top, int fd, char** error_text) {
  g_top = top;
  std::string_view s = g_stream;
  // One write may take only part of the data, so the loop drops what was accepted and offers the
  // rest until nothing is left.
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    // A write that fails or makes no progress ends the stream early instead of looping forever;
    // the status below is still returned.
    if (n <= 0) break;
    s.remove_prefix(static_cast<size_t>(n));
  }
  // Closing marks the end of the stream; a reader would otherwise keep waiting for more data.
  close(fd);
  if (g_text != nullptr) {
    // strlen stops at the first zero byte, so "bad\0x" is handed over as "bad"; len + 1 copies the
    // terminator too.
    size_t len = std::strlen(g_text);
    char* t = static_cast<char*>(std::malloc(len + 1));
    std::memcpy(t, g_text, len + 1);
    *error_text = t;
  }
  return g_status;
}

// Matches are kept beside the result because a search can deliver messages and still end in an
// error.
struct Collected {
  std::vector<RipgrepMatch> matches;
  base::Result<void> result;
};

Collected RunFake(std::string stream, int status = 0, const char* text = nullptr,
                  std::string path = ".") {
  g_stream = std::move(stream);
  g_status = status;
  g_text = text;
  Collected c;
  c.result = searchWith(FakeEntry, "fake_entry", "p", path, "", [&](const RipgrepMatch& m) {
    c.matches.push_back(m);
    return base::Ok();
  });
  return c;
}

TEST(SearchStreamTest, ParsesRecordsAndSkipsMalformedLines) {
  // Four of these lines count. The blank line, those with fewer than two tabs and those whose
  // second field is no number are dropped; "tab\tin\tname.txt\t4\ttext" falls out because its
  // second field is "in".
  Collected c = RunFake(
      "./a/b.txt\t3\thello\tworld\n\n"
      "no tabs here\n"
      "one\ttab\n"
      "x\tnotanumber\ttext\n"
      "tab\tin\tname.txt\t4\ttext\n"
      "c.txt\t7\tcrlf\r\n"
      "d.txt\t+9\tsigned\n"
      "e.txt\t1\tlast without newline");
  ASSERT_TRUE(c.result) << c.result.error().Message();
  ASSERT_EQ(c.matches.size(), 4u);
  EXPECT_EQ(c.matches[0].type, "match");
  EXPECT_EQ(c.matches[0].data.path.text, "a/b.txt");
  EXPECT_EQ(c.matches[0].data.line_number, 3);
  // Only the first two tabs separate fields, so a later tab stays in the text.
  EXPECT_EQ(c.matches[0].data.lines.text, "hello\tworld");
  // The carriage return before the newline is not part of the text.
  EXPECT_EQ(c.matches[1].data.lines.text, "crlf");
  EXPECT_EQ(c.matches[2].data.line_number, 9);
  EXPECT_EQ(c.matches[3].data.lines.text, "last without newline");
}

// Megabytes of records reach the reader in pieces of whatever size the pipe
// hands over, so records straddle reads; each still arrives whole, with the
// path of its own file.
TEST(SearchStreamTest, ManyRecordsAcrossReadsArriveWhole) {
  std::string stream;
  constexpr int kRecords = 60000;
  for (int i = 0; i < kRecords; ++i) {
    stream += "dir/file" + std::to_string(i / 7) + ".c\t" + std::to_string(i + 1) + "\t" +
              std::string(static_cast<size_t>(i % 97), 'x') + "#" + std::to_string(i) + "\n";
  }
  // Guards the premise of the test: at over 4 MiB the stream cannot arrive in one small read.
  ASSERT_GT(stream.size(), size_t{4} << 20);
  Collected c = RunFake(stream);
  ASSERT_TRUE(c.result) << c.result.error().Message();
  ASSERT_EQ(c.matches.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const auto& m = c.matches[static_cast<size_t>(i)].data;
    ASSERT_EQ(m.line_number, i + 1);
    ASSERT_EQ(m.path.text, "dir/file" + std::to_string(i / 7) + ".c");
    ASSERT_EQ(m.lines.text, std::string(static_cast<size_t>(i % 97), 'x') + "#" + std::to_string(i));
  }
}

TEST(SearchStreamTest, TruncationMarkerGivesErrTruncatedAfterEveryMatch) {
  // The marker has the shape of a record, with a number in its second field, yet it must turn into
  // the error and not into a third match.
  Collected c = RunFake("a\t1\tx\n\nb\t2\ty\n\n__GGREP_TRUNCATED__\t1001\tmatch_limit_reached\n");
  ASSERT_FALSE(c.result);
  EXPECT_TRUE(c.result.error().Is(kErrTruncated));
  EXPECT_EQ(c.matches.size(), 2u);
}

// The count of tracked files the product's rules hid comes last, as a
// summary message after every match; a malformed count is no message.
TEST(SearchStreamTest, TrackedLeftOutIsASummaryAfterTheMatches) {
  Collected c = RunFake(
      "a\t1\tx\n__GGREP_TRUNCATED__\t1001\tmatch_limit_reached\n"
      "__GGREP_TRACKED_LEFT_OUT__\t3\tproduct_rules\n");
  EXPECT_TRUE(c.result.error().Is(kErrTruncated));
  // One match and one summary: both go through the same callback, and the truncation marker
  // between them does not stop the summary from arriving.
  ASSERT_EQ(c.matches.size(), 2u);
  EXPECT_EQ(c.matches[0].type, "match");
  EXPECT_EQ(c.matches[1].type, "summary");
  EXPECT_EQ(c.matches[1].stats.tracked_left_out, 3u);
  EXPECT_EQ(RunFake("__GGREP_TRACKED_LEFT_OUT__\tx\tproduct_rules\n").matches.size(), 0u);

  // RunFake passes an empty top, so this call goes to searchWith directly and first clears the
  // stream left by the call above.
  g_stream.clear();
  g_status = 0;
  g_text = nullptr;
  ASSERT_TRUE(searchWith(FakeEntry, "fake_entry", "p", "sub", "/work/top\0tail",
                         [](const RipgrepMatch&) { return base::Ok(); }));
  EXPECT_EQ(g_top, "/work/top");
}

TEST(SearchStreamTest, ErrorPrecedence) {
  // A native failure outranks the truncation marker.
  Collected failed =
      RunFake("__GGREP_TRUNCATED__\t1\tmatch_limit_reached\n", 4, "regex parse error: bad\0x");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().Message(),
            "fake_entry failed with status 4: regex parse error: bad");
  // Without an error text the message ends after the status, with no trailing colon.
  Collected bare = RunFake("", 5);
  EXPECT_EQ(bare.result.error().Message(), "fake_entry failed with status 5");

  // The callback's error outranks the native one.
  g_stream = "a\t1\tx\n";
  g_status = 4;
  g_text = nullptr;
  base::Error mine("mine");
  auto r = searchWith(FakeEntry, "fake_entry", "p", ".", "",
                      [&](const RipgrepMatch&) -> base::Result<void> { return base::Fail(mine); });
  ASSERT_FALSE(r);
  // The callback's own error must come back, not a new one that wraps or replaces it.
  EXPECT_TRUE(r.error().SameAs(mine));
}

// The text alone is 2 << 20 = 2,097,152 bytes. The line must be reported as an error, not skipped
// like a malformed one or cut short.
TEST(SearchStreamTest, OverlongLineIsAReadError) {
  Collected c = RunFake("a\t1\t" + std::string(2 << 20, 'x') + "\n");
  ASSERT_FALSE(c.result);
  EXPECT_EQ(c.result.error().Message(),
            "failed reading ggrep output: bufio.Scanner: token too long");
}

// Closes the descriptor at once, so the stream ends cleanly and only the return is late. That
// separates waiting for the call from waiting for data.
int HangingEntry(const char*, const char*, const char*, int fd, char**) {
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return 0;
}

TEST(SearchStreamTest, GivesUpWaitingForTheNativeCall) {
  auto r = searchWith(
      HangingEntry, "hang", "p", ".", "", [](const RipgrepMatch&) { return base::Ok(); },
      std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  // The text does not follow the limit passed in: a 50 ms limit gives the same message.
  EXPECT_EQ(r.error().Message(), "ggrep search timed out after 5 minutes");
  // About 350 ms of the entry's 400 ms sleep remain when the wait gives up, so 500 ms covers it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it finish
}

TEST(PathsTest, BaseAndDisplayPaths) {
  const vorlan::testing::TempDir tmp("ggrep-paths");
  const std::string& dir = tmp.Str();
  // The temporary stream closes at the end of this statement, so the file is on disk before its
  // path is used.
  std::ofstream(dir + "/a.txt") << "x";
  EXPECT_EQ(matchPathBase(""), ".");
  EXPECT_EQ(matchPathBase(dir + "/a.txt"), dir);
  EXPECT_EQ(matchPathBase(dir + "//"), dir);
  // The ".." cancels "missing" in the text of the path, although no such folder was created.
  EXPECT_EQ(matchPathBase("missing/../x/"), "x");

  EXPECT_EQ(relativeMatchPath("/ws/src", "/ws/src/pkg/a.txt"), "pkg/a.txt");
  EXPECT_EQ(relativeMatchPath("/ws/src", "/ws/src/a.txt"), "a.txt");
  // When base and file are the same path, the file's name is shown rather than "." or nothing.
  EXPECT_EQ(relativeMatchPath("/ws/src/a.txt", "/ws/src/a.txt"), "a.txt");
  EXPECT_EQ(relativeMatchPath(".", "./x/y"), "x/y");
  EXPECT_EQ(relativeMatchPath("", "./x"), "x");
  EXPECT_EQ(relativeMatchPath("/ws/a", "/ws/b/c"), "../b/c");
  EXPECT_EQ(relativeMatchPath("x", ""), "");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative base and an absolute match can be compared only through the working directory,
  // which is why the test asks for it.
  EXPECT_EQ(relativeMatchPath(".", std::string(cwd) + "/q/r"), "q/r");
}

class RealSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart. Tests within one process reuse
    // the name, so TearDown must empty it.
    dir_ = fs::temp_directory_path() / ("ggrep-bridge-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent folders, writes the content and returns the full path, so a test can
  // search that single file.
  std::string Write(const std::string& rel, const std::string& content) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(RealSearchTest, SingleFileShowsItsBaseName) {
  std::string f = Write("sub/one.txt", "a\tb hit\n");
  std::vector<RipgrepMatch> got;
  auto r = SearchStreamFixed("hit", f, [&](const RipgrepMatch& m) {
    got.push_back(m);
    return base::Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.path.text, "one.txt");
  EXPECT_EQ(got[0].data.lines.text, "a\tb hit");
  EXPECT_EQ(got[0].data.line_number, 1);
}

TEST_F(RealSearchTest, InvalidPatternReportsTheParseError) {
  // An opening parenthesis with no partner is not a valid regular expression.
  auto r = SearchStream("(", dir_.string(), [](const RipgrepMatch&) { return base::Ok(); });
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().Message(),
      ::testing::StartsWith("ggrep_wrapper_search_fd failed with status 4: regex parse error:"));
}

TEST_F(RealSearchTest, ForgedNamesYieldNothing) {
  Write("ok.txt", "hit\n");
  // The file name holds newlines. Printed raw, its record would split into several lines, the
  // middle one reading exactly like a truncation marker, so the file must be left out even though
  // its content matches.
  Write("x\n__GGREP_TRUNCATED__\t1\tmatch_limit_reached\ny.txt", "hit\n");
  std::vector<std::string> paths;
  auto r = SearchStream("hit", dir_.string(), [&](const RipgrepMatch& m) {
    paths.push_back(m.data.path.text);
    return base::Ok();
  });
  EXPECT_TRUE(r) << r.error().Message();  // no false truncation
  EXPECT_EQ(paths, std::vector<std::string>{"ok.txt"});
}

TEST_F(RealSearchTest, FailingCallbackStopsAHugeSearchEarly) {
  std::string line = "match me on this line\n";
  std::string body;
  // 400k matching lines: the unstopped search takes long enough that a
  // stopped search's fixed start-up cost stays well under a third of it even
  // when other tests load the machine. A search that ignored the stop would
  // run to the end and take as long as the unstopped one.
  for (int i = 0; i < 1000; i++) body += line;
  // 400 files of 1000 lines give 400,000 matches, spread as 50 files in each of 8 folders.
  for (int f = 0; f < 400; f++) Write("d" + std::to_string(f % 8) + "/f" + std::to_string(f), body);
  // Lifts the match limit far above 400,000 so that the full run does not end as truncated. The
  // setting is process-wide and must be in place before the first search.
  setenv("GGREP_MAX_MATCHES", "100000000", 1);

  auto t0 = std::chrono::steady_clock::now();
  size_t all = 0;
  auto full = SearchStreamFixed("match", dir_.string(), [&](const RipgrepMatch&) {
    all++;
    return base::Ok();
  });
  auto t1 = std::chrono::steady_clock::now();
  base::Error stop("stop");
  size_t seen = 0;
  base::Result<void> early;
  // The quickest of several stopped runs, so that a busy machine's scheduling
  // delays do not count as search time.
  auto stopped = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 5; run++) {
    // Reset for each run, so the check at the end sees the calls of the last run alone.
    seen = 0;
    auto s0 = std::chrono::steady_clock::now();
    early =
        SearchStreamFixed("match", dir_.string(), [&](const RipgrepMatch&) -> base::Result<void> {
          seen++;
          return base::Fail(stop);
        });
    stopped = std::min(stopped, std::chrono::steady_clock::now() - s0);
  }
  // Comes before the ASSERT lines, which return from the test on failure and would leave the
  // variable set for later tests.
  unsetenv("GGREP_MAX_MATCHES");

  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(all, 400000u);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().SameAs(stop));
  // A count of one shows that no match is delivered after the callback has failed, even with more
  // already on the way.
  EXPECT_EQ(seen, 1u);
  // Sanitizers slow the fixed cost of a search far more than its streaming,
  // so the ratio means something only in a plain build.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(stopped * 3, t1 - t0)
      << "unstopped " << (t1 - t0).count() << "ns, stopped " << stopped.count() << "ns";
#endif
}

}  // namespace
}  // namespace vorlan::ggrep
