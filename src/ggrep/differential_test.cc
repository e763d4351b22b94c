// Our search against ripgrep's on the generated ignore fixture.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <tuple>

#include "base/child_env.h"
#include "base/utf8.h"
#include "ggrep/ggrep.h"
#include "testing/ignore_fixture.h"

namespace vorlan::ggrep {
namespace {

using Hit = std::tuple<std::string, int64_t, std::string>;  // file, line, text

// Runs rg with dir as its working directory and returns whatever it wrote to standard output. rg
// exits with 1 when nothing matches, so callers judge a run by its text alone.
std::string RunRg(const std::string& dir, const std::vector<std::string>& env_add,
                  const std::vector<std::string>& args) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  // The command line names no path, so rg searches this folder and prints paths relative to it,
  // the same form our callback receives.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> argv_s = {"rg"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_s, so that vector must be complete before this
  // loop; adding to it later could move the strings and leave argv dangling. The same holds for
  // env and envp below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = base::ChildEnvironment(env_add);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawnp(&pid, "rg", &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go before the read loop, or read would never report
  // end of file once rg has exited.
  close(p[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status;
  // Reaping comes after the pipe is drained: rg blocks on a full pipe, so waiting first could hang
  // both processes.
  waitpid(pid, &status, 0);
  return out;
}

// "path NUL number : text" records; binary-file warnings dropped.
std::set<Hit> ParseRg(const std::string& out) {
  // The first pass copies the lines to keep. A warning left in would have no NUL of its own and
  // would be glued to the front of the next record's path.
  std::string kept;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without a newline ends at the last byte, so the view below still covers it
    // whole.
    if (nl == std::string::npos) nl = out.size() - 1;
    std::string_view line(out.data() + pos, nl - pos + 1);
    if (line.find(": WARNING: stopped searching binary file") == std::string_view::npos) {
      kept.append(line);
    }
    pos = nl + 1;
  }
  std::set<Hit> hits;
  pos = 0;
  while (pos < kept.size()) {
    size_t nul = kept.find('\0', pos);
    if (nul == std::string::npos) break;
    size_t colon = kept.find(':', nul);
    size_t nl = kept.find('\n', colon);
    if (nl == std::string::npos) nl = kept.size();
    std::string path = kept.substr(pos, nul - pos);
    int64_t line = std::stoll(kept.substr(nul + 1, colon - nul - 1));
    std::string text = kept.substr(colon + 1, nl - colon - 1);
    // Our hits are compared exactly as the callback delivers them, so the CR of a CRLF line and
    // invalid UTF-8 are evened out here, on rg's side.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    pos = nl + 1;
    if (path.find_first_of("\n\t") != std::string::npos) continue;  // never searched by us
    hits.insert({path, line, base::SanitizeUTF8(text)});
  }
  return hits;
}

TEST(DifferentialTest, SameHitsAsRipgrep) {
  auto fx = testing::IgnoreFixture::Create();
  ASSERT_TRUE(fx) << fx.error().Message();
  std::vector<std::string> env = fx->Env();
  // The match limit defaults to 1000, and a search cut short by it returns kErrTruncated, which
  // the check on r below would report as a failure.
  env.push_back("GGREP_MAX_MATCHES=1000000");
  testing::ScopedEnv scoped(env);

  struct Pattern {
    std::string text;
    bool literal;
  };
  // The empty pattern matches every line, so it compares the walk and the line splitting by
  // themselves. The literal entries full of metacharacters show up any character that is still
  // read as regex syntax.
  const Pattern patterns[] = {
      {"alpha", false},
      {"alpha", true},
      {"foo|bar", false},
      {"^[a-c]+x$", false},
      {"", false},
      {"", true},
      {"a(b)c [x] *y*", true},
      {"$q$ ^r^ .s.", true},
      {"|t| \\u\\", true},
      {"\\.s\\.", false},
      // Patterns the literal scan runs in front of (or instead of) the regex.
      {"(?i)ALPHA", false},
      {"fo+|ba?r", false},
      {"^int alpha", false},
      {"[a-z]+x$", false},
      {"\\balpha\\b", false},
  };
  // Two of these roots lie inside the repository, so the ignore files of folders above the search
  // root have to count as well.
  const std::string roots[] = {fx->Tree(), fx->Repo(), fx->Repo() + "/sub", fx->Plain(),
                               fx->Repo() + "/d1"};
  for (const std::string& root : roots) {
    for (const Pattern& p : patterns) {
      SCOPED_TRACE(root + " pattern " + p.text + (p.literal ? " (literal)" : ""));
      // Git's rules as the file tools read them: .gitignore counts outside
      // a repository too, .ignore files never (the fixture tracks nothing,
      // so ripgrep's hiding of tracked files does not show).
      std::vector<std::string> args = {
          "--no-config",      "--null",          "-n",          "--no-heading",
          "--no-require-git", "--no-ignore-dot", "--max-depth", "20"};
      if (p.literal) args.push_back("-F");
      // Ends rg's options, so a pattern that begins with a dash would still be read as a pattern.
      args.push_back("--");
      args.push_back(p.text);
      std::set<Hit> want = ParseRg(RunRg(root, fx->Env(), args));
      // Two empty sets compare as equal, so an rg that could not run would pass unnoticed. This
      // pattern is known to have hits under each root.
      if (p.text == "alpha") {
        ASSERT_FALSE(want.empty());
      }

      std::set<Hit> got;
      auto cb = [&](const RipgrepMatch& m) {
        // Only "match" messages carry a path, a line number and text; a closing "summary" message
        // has none to compare.
        if (m.type != "match") return base::Ok();
        got.insert({m.data.path.text, m.data.line_number, m.data.lines.text});
        return base::Ok();
      };
      auto r = p.literal ? SearchStreamFixed(p.text, root, cb) : SearchStream(p.text, root, cb);
      ASSERT_TRUE(r) << r.error().Message();

      // Both differences are taken so that each failure names the side that has the extra hit.
      // set_difference needs sorted input, which std::set iteration provides.
      std::vector<Hit> missing, extra;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                          std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                          std::back_inserter(extra));
      for (auto& [f, l, t] : missing) ADD_FAILURE() << "only rg: " << f << ":" << l << ":" << t;
      for (auto& [f, l, t] : extra) ADD_FAILURE() << "only ours: " << f << ":" << l << ":" << t;
    }
  }
}

TEST(DifferentialTest, IgnoreFixtureCoversWhatItPromises) {
  // A hand check of the fixture's decisions, so that a fault shared by both
  // sides still shows.
  auto fx = testing::IgnoreFixture::Create();
  ASSERT_TRUE(fx) << fx.error().Message();
  testing::ScopedEnv scoped(fx->Env());
  std::set<std::string> files;
  // A file counts as searched once it yields a hit, so a name in the lists below proves something
  // only if that file contains the word alpha.
  auto r = SearchStreamFixed("alpha", fx->Repo(), [&](const RipgrepMatch& m) {
    if (m.type != "match") return base::Ok();
    files.insert(m.data.path.text);
    return base::Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  for (const char* in :
       {"main.c", "from-ignore.txt", "sub/rootonly.txt", "d-class.txt", "secret-keep.txt",
        "xdgx.txt", "dironly", "sub/x.log", "sub/deeper/local.txt", ".shown.txt", "large.dat",
        "latin1.txt", "nonl.txt", "with space.txt", "crlf.txt"}) {
    EXPECT_TRUE(files.count(in)) << "not searched: " << in;
  }
  for (const char* out :
       {"app.log", "build/out.txt", "sub/build/out.txt", "sub/gen/g.txt", "rootonly.txt",
        "a-class.txt", "secret1.txt", "excluded.txt", "globalx.txt", "keep.log",
        "sub/dironly/in.txt", "sub/local.txt", ".env", ".hidden/h.txt", "sub/.dot.txt", "small.bin",
        "link-file.c", "link-dir/x.log"}) {
    EXPECT_FALSE(files.count(out)) << "searched: " << out;
  }
  // The root is level 0, so d1 is level 1, d19 is level 19 and the file inside d19 is level 20,
  // the deepest the default limit reaches. The same file inside d20 is level 21. level21 is built
  // from the bare folder prefix, before the file name is added to level20.
  std::string level20 = "", level21;
  for (int i = 1; i <= 19; i++) level20 += "d" + std::to_string(i) + "/";
  level21 = level20 + "d20/level.txt";
  level20 += "level.txt";
  EXPECT_TRUE(files.count(level20));
  EXPECT_FALSE(files.count(level21));
}

}  // namespace
}  // namespace vorlan::ggrep
