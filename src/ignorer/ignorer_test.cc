#include "ignorer/ignorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testing/ignore_fixture.h"

namespace vorlan::ignorer {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorlan-ignorer-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& content) const {
    stdfs::path p = stdfs::path(path_) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

std::shared_ptr<Ignorer> Make(const std::string& base, Options opts) {
  auto made = New(base, std::move(opts));
  EXPECT_TRUE(made.has_value());
  return made ? *made : nullptr;
}

Options Git() {
  Options o;
  o.IncludeGitignore = true;
  return o;
}

struct Row {
  std::string path;
  bool isDir;
  bool ignored;
};

void ExpectRows(Ignorer& ig, const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    EXPECT_EQ(ig.ShouldIgnore(r.path, r.isDir), r.ignored) << r.path << (r.isDir ? "/" : "");
  }
}

TEST(IgnorerTest, NestedGitignoresAndNegations) {
  TempDir d;
  d.Write(".gitignore", "*.log\nbuild/\n");
  d.Write("sub/.gitignore", "!keep.log\nx\n");
  auto ig = Make(d.path(), Git());
  ExpectRows(*ig, {
                      {"sub/keep.log", false, false},
                      {"sub/other.log", false, true},
                      {"top.log", false, true},
                      {"build", true, true},
                      {"build", false, false},  // folder-only rule, a file of that name
                      {"x", false, false},      // sub's rule applies only below sub
                      {"sub/x", false, true},
                      {d.path() + "/top.log", false, true},
                      {"../x.log", false, false},
                      {"/elsewhere/top.log", false, false},
                      {".", true, false},
                  });
}

TEST(IgnorerTest, ExtraRulesAreCleanedJoinedAndBounded) {
  TempDir d;
  Options o;
  o.ExtraRules = {"dist/", "", "../outside", "/etc/passwd", d.path() + "/abs.txt", "a//b/./c"};
  auto ig = Make(d.path(), o);
  ExpectRows(*ig, {
                      {"dist", true, true},
                      {"dist", false, true},  // the trailing slash is cleaned away
                      {"deep/dist", true, true},
                      {"abs.txt", false, true},
                      {"a/b/c", false, true},
                      {"passwd", false, false},
                  });
}

TEST(IgnorerTest, GitignoreOverridesExtraRules) {
  TempDir d;
  d.Write(".gitignore", "!keep.min.js\n");
  Options o = Git();
  o.ExtraRules = {"*.min.js"};
  auto ig = Make(d.path(), o);
  ExpectRows(*ig, {{"a.min.js", false, true}, {"keep.min.js", false, false}});
}

TEST(IgnorerTest, NothingBelowAnIgnoredFolderComesBack) {
  TempDir d;
  d.Write(".gitignore", "out/\n!out/keep.txt\n");
  d.Write("out/.gitignore", "!*\n");
  auto ig = Make(d.path(), Git());
  ExpectRows(*ig, {{"out", true, true}, {"out/keep.txt", false, true}, {"out/a/b", false, true}});
}

TEST(IgnorerTest, FoldersOwnGitignoreDoesNotJudgeIt) {
  TempDir d;
  d.Write("pkg/.gitignore", "pkg\n");
  auto ig = Make(d.path(), Git());
  ExpectRows(*ig, {{"pkg", true, false}, {"pkg/pkg", true, true}});
}

// Unlike git, lines are trimmed on both sides, so an indented rule counts.
TEST(IgnorerTest, LeadingWhiteSpaceOfARuleIsDropped) {
  TempDir d;
  d.Write(".gitignore", "   indented.txt\n\t# comment after tab\n");
  auto ig = Make(d.path(), Git());
  ExpectRows(*ig, {{"indented.txt", false, true}, {"# comment after tab", false, false}});
}

TEST(IgnorerTest, ReadNonCommentLines) {
  TempDir d;
  std::string longLine(70000, 'x');
  d.Write("f", "  a  \n#c\n\n\\#lit\r\nb\n" + longLine + "\nafter\n");
  EXPECT_EQ(readNonCommentLines(d.path() + "/f"), (std::vector<std::string>{"a", "\\#lit", "b"}));
  EXPECT_TRUE(readNonCommentLines(d.path() + "/missing").empty());
}

TEST(IgnorerTest, VorlanignoreOnlyWhenAskedAndDroppedWhenBroken) {
  TempDir d;
  d.Write(".vorlanignore", "secrets.txt\n");
  Options o;
  EXPECT_FALSE(Make(d.path(), o)->ShouldIgnore("secrets.txt", false));
  o.IncludeVorlanignore = true;
  EXPECT_TRUE(Make(d.path(), o)->ShouldIgnore("secrets.txt", false));

  TempDir broken;
  broken.Write(".vorlanignore", "secrets.txt\n" + std::string(70000, 'y') + "\n");
  broken.Write(".gitignore", "*.log\n");
  o.IncludeGitignore = true;
  auto ig = Make(broken.path(), o);
  EXPECT_FALSE(ig->ShouldIgnore("secrets.txt", false));
  EXPECT_TRUE(ig->ShouldIgnore("a.log", false));
}

TEST(IgnorerTest, EmptyBaseIsTheWorkingFolder) {
  TempDir d;
  d.Write(".gitignore", "*.tmp\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  auto ig = Make("", Git());
  bool relative = ig->ShouldIgnore("x.tmp", false);
  bool absolute = ig->ShouldIgnore(d.path() + "/x.tmp", false);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(relative);
  EXPECT_TRUE(absolute);
}

TEST(IgnorerTest, ConcurrentCallersAgree) {
  TempDir d;
  d.Write(".gitignore", "*.o\n");
  for (int i = 0; i < 20; ++i) d.Write("d" + std::to_string(i) + "/.gitignore", "!keep.o\n");
  auto ig = Make(d.path(), Git());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::string dir = "d" + std::to_string(i) + "/e/";
        if (!ig->ShouldIgnore(dir + "a.o", false)) ++wrong;
        if (ig->ShouldIgnore(dir + "keep.o", false)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- against git ----

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Every file and folder below repo (not .git), relative, with its kind.
std::vector<std::pair<std::string, bool>> Entries(const std::string& repo) {
  std::vector<std::pair<std::string, bool>> out;
  for (auto it = stdfs::recursive_directory_iterator(repo);
       it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), repo).string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    out.emplace_back(rel, it->is_directory() && !it->is_symlink());
  }
  return out;
}

std::set<std::string> GitIgnored(const std::string& repo, const std::string& home,
                                 const std::vector<std::pair<std::string, bool>>& entries) {
  std::string input = repo + "/../check-ignore-input";
  {
    std::ofstream in(input, std::ios::binary);
    for (const auto& [rel, dir] : entries) in << rel << '\0';
  }
  std::string cmd = "cd " + ShellQuote(repo) + " && HOME=" + ShellQuote(home) +
                    " XDG_CONFIG_HOME=" + ShellQuote(home + "/.config") +
                    " GIT_CONFIG_NOSYSTEM=1 git check-ignore --no-index --stdin -z < " +
                    ShellQuote(input);
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  ::pclose(p);
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.insert(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(IgnorerTest, AgreesWithGitCheckIgnoreOnTheFixture) {
  auto fx = testing::IgnoreFixture::Create();
  ASSERT_TRUE(fx.has_value()) << fx.error().Message();
  // Only .gitignore files are under test: no exclude file, no global rules.
  ASSERT_TRUE(fx->Write("tree/repo/.git/info/exclude", ""));
  const std::pair<const char*, const char*> extra[] = {
      {"diff/.gitignore",
       "*.log\n**/x\na/**/b\n/top\n[a-c]\n[!a]z\n\\#hash\n?q\nign/\n!ign/back\n"},
      {"diff/sub/.gitignore", "!keep.log\n"},
      {"diff/ign/.gitignore", "!*\n"},
  };
  for (auto [rel, content] : extra)
    ASSERT_TRUE(fx->Write("tree/repo/" + std::string(rel), content));
  for (const char* f : {"a.log",      "sub/keep.log", "sub/other.log", "x",  "d/x/in", "a/b",
                        "a/m/n/b",    "top",          "sub/top",       "b",  "c",      "e",
                        "az",         "bz",           "#hash",         "aq", "qq/aq",  "ign/back",
                        "ign/deep/f", "build/file"}) {
    ASSERT_TRUE(fx->Write("tree/repo/diff/" + std::string(f), "x\n"));
  }
  ASSERT_TRUE(fx->Write("tree/repo/diff/filebuild/build", "a file named build\n"));

  const std::string home = fx->Base() + "/emptyhome";
  stdfs::create_directories(home);
  auto entries = Entries(fx->Repo());
  auto want = GitIgnored(fx->Repo(), home, entries);
  ASSERT_FALSE(want.empty());

  auto ig = Make(fx->Repo(), Git());
  int mismatches = 0;
  for (const auto& [rel, dir] : entries) {
    bool got = ig->ShouldIgnore(rel, dir);
    if (got != (want.count(rel) > 0)) {
      ++mismatches;
      ADD_FAILURE() << rel << (dir ? "/" : "") << ": ours " << got << ", git " << !got;
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << entries.size();
}

}  // namespace
}  // namespace vorlan::ignorer
