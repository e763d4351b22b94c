/*
 * Checks the debug log from outside, by running this same test program again as a child with a
 * chosen environment. The child runs only the disabled case, which writes from many threads and
 * prints the path and the snapshot folder; the parent then compares that output and the files left
 * under /tmp with what the environment should have caused. A fresh process is needed for each
 * setting because the log decides its switch once. SanitizeLogID keeps no state and is tested
 * directly in the parent.
 */
#include "swarmlog/swarmlog.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_env.h"
#include "base/subprocess.h"

namespace vorlan::swarmlog {
namespace {

// The switch is read once per process, so each case runs this test in a
// child process of its own with the environment set; it is disabled in the
// program's own run.
TEST(SwarmLogChild, DISABLED_WritesFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Even threads go through Debugf at depth 1 and odd ones through Write at depth t - 3, so
        // threads 1, 3, 5 and 7 use depths -2, 0, 2 and 4. The negative one covers the clamp to no
        // indent.
        if (t % 2 == 0) {
          Debugf("swarm.subagent.manager", 1, "line thread={} i={} {}", t, i, std::string(300, 'x'));
        } else {
          Write("swarm.engine", t - 3, fmt::format("line thread={} i={} {}", t, i, std::string(300, 'y')));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Printed after the joins for runChild to capture. With the log off both values are empty, and
  // the parent looks for "path=" directly followed by a newline.
  std::printf("path=%s\n", Path().c_str());
  std::printf("snapshots=%s\n", SnapshotDir().c_str());
}

struct Child {
  std::string out;
  bool ok = false;
};

// This process's environment without the two variables the log reads, so a
// developer's own settings cannot change a case, and without gtest's (a
// shard's index would leave the child another share of the cases).
std::vector<std::string> cleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" limits the first two tests to exactly those variables, while "GTEST_" drops a whole
    // family by its prefix.
    if (entry.starts_with("VOR2_SWARM_DEBUG=") || entry.starts_with("VORLAN_SESSION_ID=") ||
        entry.starts_with("GTEST_")) {
      continue;
    }
    env.emplace_back(entry);
  }
  return env;
}

Child runChild(const std::vector<std::string>& env) {
  base::ProcessSpec spec;
  // On Linux this link names the running executable, so the child is this very test binary. The
  // filter picks the one case, and the second flag is needed because that case is disabled.
  spec.program = "/proc/self/exe";
  spec.args = {"--gtest_filter=SwarmLogChild.*", "--gtest_also_run_disabled_tests"};
  spec.env = base::MergeChildEnvironment(cleanEnvironment(), env);
  auto ran = base::RunProcess(base::Context::Background(), spec);
  Child c;
  // A child that could not be run is returned with ok still false and no output, so the caller's
  // check of ok fails.
  if (!ran) return c;
  c.ok = ran->Succeeded();
  c.out = ran->out;
  return c;
}

// Where the snapshot folders go: the user's own folder under /tmp, not /tmp
// itself, whose fixed names any user could make first.
std::string privateFolder() { return "/tmp/vorlan-" + std::to_string(::geteuid()); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened yields an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

TEST(SwarmLogTest, TheSwitchTable) {
  // "2" and "tRuE" stay off: neither is an accepted boolean spelling, and the fallback that
  // ignores case knows only "1", "yes" and "on".
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{nullptr, false}, {"", false},     {"   ", false}, {"false", false}, {"no", false},
               {"off", false},   {"2", false},    {"tRuE", false}, {" yes ", true},  {"YES", true},
               {"On", true},     {"True", true},  {"1", true},     {"T", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? fmt::format("\"{}\"", c.value) : "(unset)");
    // The pid and the counter give each case its own file, even when two runs overlap. The id
    // holds only characters that SanitizeLogID keeps, so it appears unchanged in the path.
    const std::string id = fmt::format("swarmlog-switch-{}-{}", ::getpid(), n++);
    const std::string path = "/tmp/vor2-swarm-debug-" + id + ".log";
    const std::string snapshots = privateFolder() + "/vor2-swarm-tui-" + id;
    std::vector<std::string> env = {"VORLAN_SESSION_ID=" + id};
    if (c.value) env.push_back(std::string("VOR2_SWARM_DEBUG=") + c.value);
    Child child = runChild(env);
    EXPECT_TRUE(child.ok);
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st) == 0, c.on);
    EXPECT_EQ(child.out.find("path=" + path + "\n") != std::string::npos, c.on) << child.out;
    // The snapshot folder comes with the log, private to this user.
    bool folder = ::lstat(snapshots.c_str(), &st) == 0;
    EXPECT_EQ(folder, c.on);
    if (folder) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Expected in both directions: the full folder name when the log is on, and nothing after the
    // "=" when it is off.
    EXPECT_EQ(child.out.find("snapshots=" + (c.on ? snapshots : std::string()) + "\n") != std::string::npos, true)
        << child.out;
    ::unlink(path.c_str());
    ::rmdir(snapshots.c_str());
  }
}

TEST(SwarmLogTest, LinesAreWholeAndTheFileIsPrivate) {
  const std::string path = "/tmp/vor2-swarm-debug-abc-def-ghi.log";
  ::unlink(path.c_str());
  // The id is trimmed first, then "/" and the inner space each become "-", which gives
  // abc-def-ghi. The old file was removed above because the log appends, and lines of an earlier
  // run would spoil the count.
  Child child = runChild({"VOR2_SWARM_DEBUG=yes", "VORLAN_SESSION_ID= abc/def ghi "});
  ASSERT_TRUE(child.ok);
  EXPECT_NE(child.out.find("path=" + path), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readFile(path);
  ::unlink(path.c_str());
  ::rmdir((privateFolder() + "/vor2-swarm-tui-abc-def-ghi").c_str());
  std::istringstream lines(text);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // The fraction of a second is optional and may not end in zero: ".25" matches, ".250" does not.
  EXPECT_TRUE(RE2::FullMatch(line, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d) \[swarm\.debug\] enabled path=)" +
                                       RE2::QuoteMeta(path) + R"( pid=\d+)"))
      << line;
  // One space always follows the category, and any further spaces are captured as the indent. Two
  // lines run together would not match, since the 300 filler letters must end the line.
  const RE2 whole(R"(\S+ \[(swarm\.subagent\.manager|swarm\.engine)\] ( *)line thread=(\d) i=\d+ (x{300}|y{300}))");
  int count = 0;
  while (std::getline(lines, line)) {
    std::string category, indent;
    int thread = 0;
    ASSERT_TRUE(RE2::FullMatch(line, whole, &category, &indent, &thread)) << line.substr(0, 120);
    // Recomputes the depth the child used: thread 1 gives max(0, -2) = 0, thread 7 gives 4 and so
    // 8 spaces.
    int depth = thread % 2 == 0 ? 1 : std::max(0, thread - 3);
    EXPECT_EQ(indent.size(), static_cast<size_t>(depth * 2));
    ++count;
  }
  // 8 threads with 200 lines each; the "enabled" line was already read above.
  EXPECT_EQ(count, 1600);
}

TEST(SwarmLogTest, APlantedLinkKeepsTheLogOffAndItsTargetUntouched) {
  const std::string id = "swarmlog-link-" + std::to_string(::getpid());
  const std::string path = "/tmp/vor2-swarm-debug-" + id + ".log";
  char tmpl[] = "/tmp/swarmlog-target-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(path.c_str());
  // The log opens its file without following links, so this one makes the open fail. The child
  // must still succeed, with an empty path and nothing written to the target.
  ASSERT_EQ(::symlink(tmpl, path.c_str()), 0);
  Child child = runChild({"VOR2_SWARM_DEBUG=1", "VORLAN_SESSION_ID=" + id});
  EXPECT_TRUE(child.ok);
  EXPECT_NE(child.out.find("path=\n"), std::string::npos);
  EXPECT_EQ(readFile(tmpl), "");
  ::unlink(path.c_str());
  ::unlink(tmpl);

  // A file another user could read is not used either.
  int loose = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  // The mode is set once more after the open because the umask may have narrowed it: under 077 the
  // file would be 0600 and the log would accept it.
  ASSERT_GE(loose, 0);
  ::fchmod(loose, 0644);
  ::close(loose);
  child = runChild({"VOR2_SWARM_DEBUG=1", "VORLAN_SESSION_ID=" + id});
  EXPECT_NE(child.out.find("path=\n"), std::string::npos);
  EXPECT_EQ(readFile(path), "");
  ::unlink(path.c_str());
}

TEST(SwarmLogTest, SanitizeLogID) {
  EXPECT_EQ(SanitizeLogID(""), "unknown");
  // The two bytes at the end form one code point and give a single "-".
  EXPECT_EQ(SanitizeLogID("ab/c d\xc3\xa9"), "ab-c-d-");
  EXPECT_EQ(SanitizeLogID("ok-_9Z"), "ok-_9Z");
  // The four-byte sequence becomes one "-", and the lone invalid byte at the end another.
  EXPECT_EQ(SanitizeLogID("\xf0\x9f\x99\x82x\xff"), "-x-");
}

}  // namespace
}  // namespace vorlan::swarmlog
