/*
 * Runs the C entry points of the native search on files in temporary directories and checks the
 * status, the error text, the bytes written and whether the descriptor was closed. RunNative
 * drains a pipe on a second thread while the search writes into it and returns a NativeRun, whose
 * output Lines, Records and Marker take apart. Limits reach the search through environment
 * variables, so a ScopedEnv has to be alive while the search runs. Tests that need an invalid
 * descriptor or a reader that leaves early call the library directly.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ggrep/native/ggrep_wrapper.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The defaults of status and fd_closed fit no successful search, so a field left unset shows up as
// a failure.
struct NativeRun {
  int status = -1;
  std::string error;  // "" when no text came back
  std::string output;
  bool fd_closed = false;
};

// The reader has to run beside the search: a pipe holds a limited amount, and a search with more
// output than that would block for good if nobody read. Null for pattern or path is passed on as
// it is, which the argument tests rely on.
NativeRun RunNative(const char* pattern, const char* path, bool literal = false) {
  // With the default action, a write to a pipe that has no reader would kill the test process
  // instead of failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  NativeRun r;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  });
  char* err = reinterpret_cast<char*>(1);  // the library must clear it
  r.status = literal ? ggrep_wrapper_search_fixed_fd(pattern, path, nullptr, p[1], &err)
                     : ggrep_wrapper_search_fd(pattern, path, nullptr, p[1], &err);
  // F_GETFD fails on a closed descriptor. This is asked straight after the search, because a later
  // open could be given the same number.
  r.fd_closed = fcntl(p[1], F_GETFD) == -1;
  // The reader sees end of file only once the last write end is gone, so a descriptor left open
  // must be closed here or the join would hang.
  if (!r.fd_closed) close(p[1]);
  reader.join();
  close(p[0]);
  if (err != nullptr) {
    r.error = err;
    ggrep_wrapper_string_free(err);
  }
  return r;
}

// Sets a variable for the length of a scope, or removes it when value is null, then restores the
// earlier state, including "not set". The name is kept as a pointer and must outlive the object.
// The environment is shared by the whole process, so it should change only between searches.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, since the pointer from getenv may not survive the setenv or unsetenv below.
    if (const char* old = getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Splits at newlines and drops empty pieces. A record of a terminated line ends in two newlines,
// so "p\t1\thit\n\np\t2\thit\n" gives two entries, not three. A last piece without a newline is
// kept.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    if (nl > pos) lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

size_t Records(const std::string& out) {
  size_t n = 0;
  for (auto& l : Lines(out)) n += !l.starts_with("__GGREP_TRUNCATED__");
  return n;
}

std::string Marker(const std::string& out) {
  for (auto& l : Lines(out)) {
    if (l.starts_with("__GGREP_TRUNCATED__")) return l;
  }
  return "";
}

std::string Repeat(const std::string& line, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += line;
  return s;
}

// The marker carries the count that broke the limit, not the limit: with "5" the sixth match
// raises the counter to 6, so five records are followed by a 6. Malformed values and 2^64, which
// overflows, fall back to 1000, more than the 20 lines here. The largest 64-bit value is accepted
// and is never reached.
TEST(NativeTest, MatchLimitSettings) {
  vorlan::testing::TempDir t{"ggrep-native"};
  t.Write("many.txt", Repeat("hit\n", 20));
  struct Case {
    const char* value;
    size_t records;
    const char* marker;  // "" for none
  };
  const Case cases[] = {
      {"0", 0, "__GGREP_TRUNCATED__\t1\tmatch_limit_reached"},
      {"5", 5, "__GGREP_TRUNCATED__\t6\tmatch_limit_reached"},
      {"+5", 5, "__GGREP_TRUNCATED__\t6\tmatch_limit_reached"},
      {"5 ", 20, ""},
      {"-5", 20, ""},
      {"abc", 20, ""},
      {"", 20, ""},
      {"+", 20, ""},
      {"18446744073709551616", 20, ""},
      {"18446744073709551615", 20, ""},
      {nullptr, 20, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env("GGREP_MAX_MATCHES", c.value);
    NativeRun r = RunNative("hit", t.Str().c_str());
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Records(r.output), c.records);
    EXPECT_EQ(Marker(r.output), c.marker);
  }
}

// The limit trips only when the count goes above it, so exactly 1000 matches leave no marker,
// while match 1001 is counted but not written.
TEST(NativeTest, DefaultLimitIsAThousand) {
  ScopedEnv env("GGREP_MAX_MATCHES", nullptr);
  {
    vorlan::testing::TempDir t{"ggrep-native"};
    t.Write("a.txt", Repeat("x\n", 1000));
    NativeRun r = RunNative("x", t.Str().c_str());
    EXPECT_EQ(Records(r.output), 1000u);
    EXPECT_EQ(Marker(r.output), "");
  }
  {
    vorlan::testing::TempDir t{"ggrep-native"};
    t.Write("a.txt", Repeat("x\n", 1001));
    NativeRun r = RunNative("x", t.Str().c_str());
    EXPECT_EQ(Records(r.output), 1000u);
    EXPECT_EQ(Marker(r.output), "__GGREP_TRUNCATED__\t1001\tmatch_limit_reached");
    // The marker comes after every record.
    EXPECT_TRUE(Lines(r.output).back().starts_with("__GGREP_TRUNCATED__"));
  }
}

TEST(NativeTest, DepthLimit) {
  vorlan::testing::TempDir t{"ggrep-native"};
  std::string file = t.Write("top.txt", "hit\n");
  t.Write("a/mid.txt", "hit\n");
  t.Write("a/b/low.txt", "hit\n");
  struct Case {
    const char* depth;
    std::string root;
    size_t records;
  };
  const Case cases[] = {
      {"0", file, 1}, {"0", t.Str(), 0}, {"1", t.Str(), 1}, {"2", t.Str(), 2}, {"3", t.Str(), 3}, {"x", t.Str(), 3},
  };
  for (const Case& c : cases) {
    ScopedEnv env("GGREP_MAX_DEPTH", c.depth);
    NativeRun r = RunNative("hit", c.root.c_str());
    EXPECT_EQ(Records(r.output), c.records) << c.depth << " " << c.root;
  }
}

// A record holds the line with its own terminator and then one more newline. Terminated lines
// therefore end in two newlines, and the unterminated last line in one.
TEST(NativeTest, RecordsKeepTheLineTerminator) {
  vorlan::testing::TempDir t{"ggrep-native"};
  std::string f = t.Write("f.txt", "one hit\r\ntwo\tx hit\nlast hit");
  NativeRun r = RunNative("hit", f.c_str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, f + "\t1\tone hit\r\n\n" + f + "\t2\ttwo\tx hit\n\n" + f + "\t3\tlast hit\n");
}

// The lone byte E9 is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD.
TEST(NativeTest, InvalidUTF8BecomesReplacementCharacter) {
  vorlan::testing::TempDir t{"ggrep-native"};
  std::string f = t.Write("latin.txt", "caf\xe9 hit\n");
  NativeRun r = RunNative("hit", f.c_str());
  EXPECT_EQ(r.output, f + "\t1\tcaf\xef\xbf\xbd hit\n\n");
}

TEST(NativeTest, PatternSemantics) {
  vorlan::testing::TempDir t{"ggrep-native"};
  std::string f = t.Write("f.txt", "abcx\nabx\r\nfoo\nbar\n\na.c\nzzz");
  struct Case {
    const char* pattern;
    bool literal;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"^[a-c]+x$", false, {1}},  // "abx\r" keeps its carriage return
      {"foo|bar", false, {3, 4}},
      {"foo|bar", true, {}},
      {"a.c", false, {1, 6}},
      {"a.c", true, {6}},
      {"", false, {1, 2, 3, 4, 5, 6, 7}},
      {"", true, {1, 2, 3, 4, 5, 6, 7}},
      {"^$", false, {5}},
      {"z$", false, {7}},
      {"x\nfoo", true, {}},
      {"(?i)FOO", false, {3}},
      {"FOO", false, {}},
  };
  for (const Case& c : cases) {
    NativeRun r = RunNative(c.pattern, f.c_str(), c.literal);
    std::vector<int> got;
    for (auto& l : Lines(r.output)) {
      // Skips the path and the tab after it, which leaves the line number up to the next tab.
      auto parts = l.substr(f.size() + 1);
      got.push_back(std::stoi(parts.substr(0, parts.find('\t'))));
    }
    EXPECT_EQ(got, c.lines) << c.pattern << (c.literal ? " (literal)" : "");
  }
}

TEST(NativeTest, ArgumentFailuresCloseTheDescriptor) {
  vorlan::testing::TempDir t{"ggrep-native"};
  struct Case {
    const char* pattern;
    const char* path;
    int status;
    const char* error_prefix;
  };
  // The cases keep pointers into this string, so it must outlive them.
  const std::string root = t.Str();
  const Case cases[] = {
      {nullptr, root.c_str(), 1, "pattern or path was null"},
      {"x", nullptr, 1, "pattern or path was null"},
      {"\xff", root.c_str(), 2, "pattern was not valid UTF-8"},
      {"x", "/tmp/\xff", 3, "path was not valid UTF-8"},
      {"(", root.c_str(), 4, "regex parse error:"},
  };
  for (const Case& c : cases) {
    for (bool literal : {false, true}) {
      // As literal text "(" is a valid pattern, so this failure exists only for regular
      // expressions.
      if (c.status == 4 && literal) continue;
      NativeRun r = RunNative(c.pattern, c.path, literal);
      EXPECT_EQ(r.status, c.status) << c.error_prefix;
      EXPECT_THAT(r.error, ::testing::StartsWith(c.error_prefix));
      EXPECT_TRUE(r.fd_closed) << c.error_prefix;
      EXPECT_EQ(r.output, "");
    }
  }
  // A literal "(" is fine.
  EXPECT_EQ(RunNative("(", root.c_str(), true).status, 0);
}

TEST(NativeTest, SuccessClosesTheDescriptorAndLeavesNoText) {
  vorlan::testing::TempDir t{"ggrep-native"};
  t.Write("a.txt", "hit\n");
  NativeRun r = RunNative("hit", t.Str().c_str());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.fd_closed);
  EXPECT_EQ(r.error, "");
  NativeRun missing = RunNative("hit", (t.Str() + "/nope").c_str());
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.output, "");
  EXPECT_TRUE(missing.fd_closed);
}

// The descriptor is looked at after the null and UTF-8 checks; -1 then throws, and the entry point
// turns the exception into status 5 with its own name in front. The second call shows that a null
// error slot is allowed.
TEST(NativeTest, MinusOneDescriptorIsAFault) {
  char* err = nullptr;
  EXPECT_EQ(ggrep_wrapper_search_fd("x", "/tmp", nullptr, -1, &err), 5);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, ::testing::StartsWith("ggrep_wrapper_search_fd panicked: "));
  ggrep_wrapper_string_free(err);
  EXPECT_EQ(ggrep_wrapper_search_fixed_fd("x", "/tmp", nullptr, -1, nullptr), 5);
  ggrep_wrapper_string_free(nullptr);
}

// The reader takes one piece and closes its end, so a later write fails with EPIPE, which the
// search reports as status 0. The output must be far larger than a pipe holds, hence the 200000
// lines and the raised match limit.
TEST(NativeTest, ReaderGoingAwayIsSuccess) {
  vorlan::testing::TempDir t{"ggrep-native"};
  t.Write("big.txt", Repeat("hit hit hit hit hit hit hit hit hit hit hit hit\n", 200000));
  ScopedEnv env("GGREP_MAX_MATCHES", "100000000");
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  char first[100];
  std::thread reader([&] {
    ASSERT_GT(read(p[0], first, sizeof first), 0);
    close(p[0]);
  });
  char* err = nullptr;
  EXPECT_EQ(ggrep_wrapper_search_fd("hit", t.Str().c_str(), nullptr, p[1], &err), 0);
  EXPECT_EQ(err, nullptr);
  reader.join();
  EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
}

TEST(NativeTest, NulEndsTheFileAtItsBlock) {
  vorlan::testing::TempDir t{"ggrep-native"};
  // Matches in the first block stay; the block with the NUL and everything
  // after it give nothing.
  std::string head = Repeat("hit\n", 10);
  std::string pad = Repeat(std::string(99, '.') + "\n", 1400);  // 140 KB
  t.Write("bin.dat", head + pad + "hit\n" + std::string(1, '\0') + "hit\n");
  // The explicit length of 9 keeps the bytes after the NUL, where a plain C string would end. This
  // file gives no records, so the 10 expected all come from the head of bin.dat.
  t.Write("small.dat", std::string("hit\n\0hit\n", 9));
  ScopedEnv env("GGREP_MAX_MATCHES", "100000");
  NativeRun r = RunNative("hit", t.Str().c_str());
  EXPECT_EQ(Records(r.output), 10u);
}

TEST(NativeTest, HiddenGitAndLinksAreSkipped) {
  vorlan::testing::TempDir t{"ggrep-native"};
  t.Write("seen.txt", "hit\n");
  t.Write(".env", "hit\n");
  t.Write(".github/w.yml", "hit\n");
  t.Write(".git/config", "hit\n");
  fs::create_symlink(t.Str() + "/seen.txt", t.Str() + "/link.txt");
  fs::create_directory_symlink(t.Str() + "/.github", t.Str() + "/linkdir");
  NativeRun r = RunNative("hit", t.Str().c_str());
  EXPECT_EQ(r.output, t.Str() + "/seen.txt\t1\thit\n\n");
}

TEST(NativeTest, NamesThatCouldForgeRecordsAreNotSearched) {
  vorlan::testing::TempDir t{"ggrep-native"};
  t.Write("ok.txt", "hit\n");
  // Printed as it is, this name would put a line of its own into the output that reads exactly
  // like a truncation marker.
  t.Write("x\n__GGREP_TRUNCATED__\t9\tmatch_limit_reached\ny.txt", "hit\n");
  t.Write("tab\tdir/f.txt", "hit\n");
  NativeRun r = RunNative("hit", t.Str().c_str());
  EXPECT_EQ(r.output, t.Str() + "/ok.txt\t1\thit\n\n");
}

}  // namespace
