#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/duplicate/dupengine/internal.h"
#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

using testsupport::TempDir;

std::vector<std::string> Walked(const TempDir& dir, bool gitignore, bool tests,
                                std::vector<std::string> extra = {}, int64_t max_size = 102400,
                                int max_lines = 1000) {
  auto files = WalkFiles(dir.path(), NewIgnoreRules(dir.path(), std::move(extra), gitignore, tests),
                         max_size, max_lines);
  EXPECT_TRUE(files.has_value());
  std::vector<std::string> out;
  if (files) {
    for (const auto& f : *files) out.push_back(f.RelPath);
  }
  return out;
}

TEST(DupGlob, MatchesWholeNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.go", "a.go", true},     {"*.go", "dir/a.go", false}, {"a?c", "abc", true},
      {"a?c", "a/c", false},      {"[a-c]x", "bx", true},      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},    {"\\*x", "*x", true},        {"\\*x", "ax", false},
      {"[a-", "a", false},        {"x\\", "x", false},         {"*", "", true},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},  {"src/*.gen", "src/x.gen", true},
      {"[]]", "]", false},        {"[]a]", "a", false},        {"[", "[", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST(DupGlob, ExtraPatternsWithOneDoubleStar) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"vendor/**", "vendor", true},
      {"vendor/**", "vendor/a/b.go", true},
      {"vendor/**", "src/vendor/x.go", false},
      {"**/*.min.js", "a/b/c.min.js", true},
      {"**/*.min.js", "c.min.js", true},
      {"**/*.min.js", "a/c.js", false},
      {"a/**/b/**", "a/x/b/y", false},
      {"a/**/b/**", "a", false},
      {"**", "any/thing", true},
      {"src/**/*.py", "src/a/b.py", true},
      {"src/**/*.py", "lib/a/b.py", false},
      {"*.py", "deep/er/x.py", true},
      {"docs/*.md", "docs/a.md", true},
      {"**/gen/*.go", "x/gen/a.go", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchGlob(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
}

TEST(DupIgnore, DefaultNamesTestsAndGitignore) {
  TempDir dir;
  dir.Write(".gitignore", "# generated\n*.log\n!keep.log\nbuild/\n/docs\nsrc/*.gen\n\n  tmp  \n");
  const IgnoreRules rules = NewIgnoreRules(dir.path(), {}, true, true);
  ASSERT_EQ(rules.GitignoreRules().size(), 6u);
  EXPECT_TRUE(rules.GitignoreRules()[1].negate);
  EXPECT_TRUE(rules.GitignoreRules()[2].dirOnly);
  EXPECT_EQ(rules.GitignoreRules()[2].pattern, "build");
  EXPECT_EQ(rules.GitignoreRules()[5].pattern, "tmp");
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"Build/a.py", false},  // names compare with case
      {"build", true},          {"x/node_modules/y.js", true}, {".DS_Store", true},
      {"a/Pods/x.m", true},     {"a/pods/x.m", true},          {"Tests/x.py", true},
      {"tests/x.py", true},     {"a/SPEC/x.py", true},         {"util_test.go", true},
      {"test_util.py", true},   {"util.test.js", true},        {"util.spec.ts", true},
      {"testing.py", false},    {"contest.py", false},         {"a/keep.log", false},
      {"a/x.log", true},        {"lib/build", true},           {"docs", true},
      {"docs/a/b.md", true},    {"src/docs/a.md", false},      {"src/x.gen", true},
      {"lib/src/x.gen", false}, {"a/tmp/b.py", true},          {"main.py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.ShouldIgnore(c.path), c.want) << c.path;

  // Without the flags the same tree keeps tests and gitignored paths.
  const IgnoreRules plain = NewIgnoreRules(dir.path(), {}, false, false);
  EXPECT_FALSE(plain.ShouldIgnore("tests/x.py"));
  EXPECT_FALSE(plain.ShouldIgnore("a/x.log"));
  EXPECT_TRUE(plain.ShouldIgnore("build/x.py"));
}

TEST(DupIgnore, MissingGitignoreMeansNoRules) {
  TempDir dir;
  EXPECT_TRUE(parseGitignoreFile(dir.Join(".gitignore")).empty());
  dir.Write(".gitignore",
            std::string(70 * 1024, 'x') + "\n*.py\n");  // a line over 64 KiB ends the reading
  EXPECT_TRUE(parseGitignoreFile(dir.Join(".gitignore")).empty());
}

TEST(DupWalk, ListsSupportedFilesInLexicalOrder) {
  TempDir dir;
  const std::string body = "x = 1\n";
  for (const char* f :
       {"b.py", "a.go", "Build/x.py", "build/y.py", "Tests/t.py", "tests/u.py", "README",
        "notes.unknownext", "src/z.ts", "src/a/b.rs", ".DS_Store", "vendor/v.go", "web/app.min.js",
        "web/app.js", "docs/x.md", "a.log", "Upper.PY"}) {
    dir.Write(f, body);
  }
  dir.Write(".gitignore", "docs\n*.log\n");
  ASSERT_EQ(::symlink(dir.Join("src").c_str(), dir.Join("linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("b.py").c_str(), dir.Join("link.py").c_str()), 0);

  EXPECT_EQ(Walked(dir, true, true, {"**/*.min.js"}),
            (std::vector<std::string>{"Build/x.py", "Upper.PY", "a.go", "b.py", "src/a/b.rs",
                                      "src/z.ts", "web/app.js"}));
  EXPECT_EQ(Walked(dir, false, false),
            (std::vector<std::string>{"Build/x.py", "Tests/t.py", "Upper.PY", "a.go", "b.py",
                                      "docs/x.md", "src/a/b.rs", "src/z.ts", "tests/u.py",
                                      "web/app.js", "web/app.min.js"}));
  auto files = WalkFiles(dir.path(), NewIgnoreRules(dir.path(), {}, false, false), 0, 0);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->front(), (WalkFile{"Build/x.py", "python"}));
  EXPECT_FALSE(
      WalkFiles(dir.Join("missing"), NewIgnoreRules(dir.Join("missing"), {}, false, false), 0, 0));
}

TEST(DupWalk, SizeAndLineLimits) {
  TempDir dir;
  auto lines = [](int n, bool last_break) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i + 1 < n || last_break) ? "a\n" : "a";
    return s;
  };
  dir.Write("l1000.py", lines(1000, true));
  dir.Write("l1001.py", lines(1001, true));
  dir.Write("l1001_open.py", lines(1001, false));  // 1000 breaks
  dir.Write("s102400.py", std::string(102400, 'x'));
  dir.Write("s102401.py", std::string(102401, 'x'));
  EXPECT_EQ(Walked(dir, false, false),
            (std::vector<std::string>{"l1000.py", "l1001_open.py", "s102400.py"}));
  // No limits.
  EXPECT_EQ(Walked(dir, false, false, {}, 0, 0).size(), 5u);

  // The count stops after the 32 KiB block that reaches the limit.
  dir.Write("many.py", std::string(200000, '\n'));
  EXPECT_EQ(quickLineCount(dir.Join("many.py"), 10).value(), 32768);
  EXPECT_EQ(quickLineCount(dir.Join("many.py"), 1000000).value(), 200000);
  EXPECT_FALSE(quickLineCount(dir.Join("none.py"), 10).has_value());
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
