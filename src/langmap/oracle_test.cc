// The built-in registry against Debian's python3-pygments itself: for every
// lexer's name and aliases, a file name for each plain or "*.<ext>" pattern,
// and registry queries made of all of those, we must pick the lexer pygments
// picks. One python3 process answers the whole run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/vfs.h"
#include "langmap/lexers.h"

extern char** environ;

namespace vorlan::langmap {
namespace {

// Debian's interpreter: the script imports Debian's pygments explicitly.
constexpr const char* kOraclePython = "/usr/bin/python3";

struct OracleRun {
  int status = -1;
  std::string out;
};

// Runs Debian's python3 (isolated, no site packages) on a script and
// collects its standard output.
OracleRun RunPythonScript(const std::vector<std::string>& script_and_args) {
  OracleRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> args = {kOraclePython, "-IS"};
  args.insert(args.end(), script_and_args.begin(), script_and_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kOraclePython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.out.append(buf, static_cast<size_t>(n));
    }
    ::waitpid(pid, &run.status, 0);
  }
  ::close(pipe_fds[0]);
  return run;
}

TEST(LexerOracle, BuiltinRegistryPicksWhatPygmentsPicks) {
  const OracleRun run = RunPythonScript({std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/lexer_oracle.py"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "the oracle failed to run";
  auto doc = base::ParseJSON(run.out);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  ASSERT_EQ((*doc)["version"], "2.14.0") << "the table is generated from pygments 2.14";
  ASSERT_EQ((*doc)["module"], "/usr/lib/python3/dist-packages/pygments/__init__.py");

  const TableLexerRegistry& reg = BuiltinLexers();
  ASSERT_EQ(reg.Lexers().size(), 548u);
  std::map<std::string, int> checked;
  int mismatches = 0;
  for (const auto& c : (*doc)["cases"]) {
    const std::string kind = c["kind"].get<std::string>();
    const std::string text = c["text"].get<std::string>();
    const std::string want = c["want"].is_null() ? "<none>" : c["want"].get<std::string>();
    const LexerSpec* got = kind == "file" ? reg.ForFileName(text).lexer : reg.Find(text);
    const std::string got_name = got == nullptr ? "<none>" : got->ClassName;
    checked[kind]++;
    if (got_name != want && ++mismatches <= 40) {
      ADD_FAILURE() << kind << " " << base::DumpJSON(c["text"]) << ": pygments " << want << ", ours " << got_name;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Every kind of query was asked.
  for (const char* kind : {"name", "alias", "file", "lookup"}) EXPECT_GT(checked[kind], 500) << kind;
}

// The committed table is the generator's output, untouched.
TEST(LexerOracle, CommittedTableIsWhatTheGeneratorWrites) {
  const std::string src = VORLAN_TEST_SOURCE_DIR;
  char tmpl[] = "/tmp/vorlan-lexer-table-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const OracleRun run = RunPythonScript({src + "/../../scripts/gen-lexer-table", tmpl});
  auto fresh = base::ReadFile(*base::NewOsFs(), tmpl);
  ::unlink(tmpl);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "the generator failed";
  auto committed = base::ReadFile(*base::NewOsFs(), src + "/lexer_table.cc");
  ASSERT_TRUE(fresh.has_value() && committed.has_value());
  EXPECT_TRUE(*fresh == *committed) << "run scripts/gen-lexer-table and commit src/langmap/lexer_table.cc";
}

}  // namespace
}  // namespace vorlan::langmap
