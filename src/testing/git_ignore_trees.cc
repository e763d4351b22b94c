/*
 * Two generators describe a tree in memory, and GitIgnoreRepo::Create writes such a tree to disk
 * and has git initialise it. GitListing then asks git which files it would list, and ListingDiff
 * compares that set with another walker's. Create must set up the private home before its first
 * git call, since each call reads its configuration from there. The repository object owns the
 * temporary folder and removes it when destroyed.
 */
#include "testing/git_ignore_trees.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/context.h"
#include "base/subprocess.h"

namespace vorlan::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* gitignore;           // the case folder's .gitignore
  std::vector<std::string> paths;  // below the case folder
};

// Each row: patterns git reads in a particular way, and names on both
// sides of them.
const std::vector<Case>& PatternCases() {
  // A row's position names its folder, and PatternCaseTree tracks c0/foo by that name, so the
  // first row must stay first. Paths in a row become real files, so none may also be a folder of
  // another. As an example of the two sides, "build/" covers folders alone: build/x is ignored,
  // while other/build, a plain file, is listed.
  static const std::vector<Case> cases = {
      {"foo\n", {"foo", "a/foo", "b/foo/x", "foobar"}},
      {"*.o\n", {"x.o", "src/x.o", "x.o.c"}},
      {"a?c\n", {"abc", "a/c", "abbc"}},
      {"[a-c].txt\n[!x]y.txt\n", {"b.txt", "d.txt", "ay.txt", "xy.txt"}},
      {"/top\n", {"top", "sub/top"}},
      {"a/b\n", {"a/b", "x/a/b"}},
      {"**/deep\n", {"deep", "p/q/deep"}},
      {"a/**/b\n", {"a/b", "a/p/q/b", "ab"}},
      {"d/**\n!d/keep\n", {"d/x", "d/y/z", "d/keep"}},
      {"build/\n", {"build/x", "other/build"}},
      {"*.txt\n!keep.txt\n", {"a.txt", "keep.txt", "sub/keep.txt"}},
      {"x\n!x/\n", {"x/in", "y/x"}},
      {"\\!bang\n\\#hash\n#comment\n", {"!bang", "#hash", "#comment"}},
      {"trail   \n", {"trail", "trail   "}},
      {"sp\\ \n", {"sp ", "sp"}},
      {"sp2\\  \n", {"sp2 ", "sp2  "}},
      {" lead.txt\n", {" lead.txt", "lead.txt"}},
      {"noend\\\n", {"noend\\", "noend"}},
      {"tab\t\n", {"tab\t", "tab"}},
      {"[ab\n", {"[ab", "a", "b"}},
      {"[[:digit:]]*.n\n", {"1.n", "a.n"}},
      {"[[x]\n", {"[", "x"}},
      {"crlf\r\nother\r\n", {"crlf", "other", "crlf\r"}},
      {"***/x3\n", {"a/b/x3", "x3"}},
      {"dir/\n!dir/keep\n", {"dir/keep", "dir/drop"}},
      {"d2/*\n!d2/keep\n", {"d2/keep", "d2/drop"}},
      {"*.tmp\n", {"a.tmp", "sub/a.tmp", "sub/.gitignore"}},
      {"**/foo/bar\n", {"foo/bar", "x/foo/bar", "bar"}},
      {"*/\n", {"z/f", "zz"}},
      {"e/**/\n", {"e/f/g", "e/h"}},
      {"/\n!\n", {"slash"}},
      {"a\\*b\n", {"a*b", "axb"}},
      {"\xEF\xBB\xBF"
       "bomfile\n",
       {"bomfile"}},
      {"a**b\nq/**z\n", {"axxb", "a/b", "q/xz", "q/x/z"}},
      {"*.sfx\n!*.sfx/\n", {"f.sfx", "g.sfx/in"}},
  };
  return cases;
}

}  // namespace

IgnoreTree PatternCaseTree() {
  IgnoreTree t;
  const auto& cases = PatternCases();
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string dir = "c" + std::to_string(i) + "/";
    t.files.push_back({dir + ".gitignore", cases[i].gitignore});
    for (const std::string& p : cases[i].paths) {
      if (p == "sub/.gitignore") {
        // The one path that is itself an ignore file gets a pattern instead of text. It overrides
        // the *.tmp of the folder above, so sub/a.tmp is listed again while a.tmp stays ignored.
        t.files.push_back({dir + p, "!*.tmp\n"});
      } else {
        t.files.push_back({dir + p, "alpha\n"});
      }
    }
  }
  // Tracked files that patterns cover stay; git reads info/exclude and the
  // global excludes file after every .gitignore.
  t.files.push_back({".gitignore", "*.trk\nignored-dir/\n"});
  // Most of these come in pairs around one rule: kept.trk is tracked and so listed although *.trk
  // covers it, while new.trk is not. The exclude patterns have no slash and match at any depth, so
  // sub/excluded.txt is ignored as well.
  for (const char* p :
       {"kept.trk", "new.trk", "ignored-dir/tracked.txt", "ignored-dir/untracked.txt",
        "ignored-dir/deep/tracked.txt", "excluded.txt", "globalx.txt", "sub/excluded.txt"}) {
    t.files.push_back({p, "alpha\n"});
  }
  // Every path here must also be in files, or git add fails. c0/foo is covered by its own folder's
  // pattern.
  t.tracked = {"kept.trk", "ignored-dir/tracked.txt", "ignored-dir/deep/tracked.txt", "c0/foo"};
  t.info_exclude = "excluded.txt\n";
  t.global_excludes = "globalx.txt\n";
  return t;
}

IgnoreTree RandomIgnoreTree(uint32_t seed) {
  // The draws form one sequence, so adding, removing or reordering one changes everything after it
  // for the same seed. The distributions are left to the standard library, so a seed may give
  // another tree with a different one.
  std::mt19937 rng(seed);
  auto pick = [&](const auto& v) -> const auto& {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  static const std::vector<std::string> names = {"a",   "b",  "ab",  "x.tmp", "y.txt",
                                                 "c.o", "dd", "e f", "k",     "ba"};
  static const std::vector<std::string> folders = {"a", "b", "dd", "sub", "e f", "gen"};
  static const std::vector<std::string> patterns = {
      "a",      "b",     "ab",     "*.tmp", "!*.tmp",   "!x.tmp",  "a/",     "/b",    "**/ab",
      "a/**",   "dd/*",  "!dd/ab", "!a",    "[ab]*",    "?b",      "ab/",    "e\\ f", "x.tmp  ",
      "sub/",   "!sub/", "*.o",    "!c.o",  "gen/**/k", "b/a",     "/sub/a", "*/",    "!*/",
      "**/dd/", "y.*",   "!y.txt", "k\\",   " k",       "dd/**/a",
  };
  IgnoreTree t;
  std::vector<std::string> dirs = {""};
  // The list grows while it is walked, breadth first, hence the index instead of an iterator. The
  // limit is tested between parents, and one parent can add six folders, so the list may end
  // slightly above 24, at most 29.
  for (size_t i = 0; i < dirs.size() && dirs.size() < 24; i++) {
    const int depth =
        dirs[i].empty() ? 0 : static_cast<int>(std::count(dirs[i].begin(), dirs[i].end(), '/'));
    // Depth is the number of slashes: "a/b/" counts 2 and may still get subfolders, "a/b/dd/"
    // counts 3 and may not.
    if (depth >= 3) continue;
    for (const std::string& f : folders) {
      if (chance(35)) dirs.push_back(dirs[i] + f + "/");
    }
  }
  std::set<std::string> taken;
  for (const std::string& d : dirs) {
    if (chance(60)) {
      std::string gi;
      for (int n = std::uniform_int_distribution<int>(1, 4)(rng); n > 0; n--)
        gi += pick(patterns) + "\n";
      t.files.push_back({d + ".gitignore", gi});
    }
    for (const std::string& n : names) {
      // A name may not be both a file and a folder of the same folder.
      if (!chance(45) || std::find(folders.begin(), folders.end(), n) != folders.end()) continue;
      if (!taken.insert(d + n).second) continue;
      t.files.push_back({d + n, "alpha\n"});
      // Tracking ignores the patterns, so some tracked files are also covered by one, the case
      // where git lists a file despite its rules.
      if (chance(15)) t.tracked.push_back(d + n);
    }
  }
  if (chance(50)) t.info_exclude = pick(patterns) + "\n";
  if (chance(50)) t.global_excludes = pick(patterns) + "\n";
  return t;
}

base::Result<GitIgnoreRepo> GitIgnoreRepo::Create(const IgnoreTree& tree) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "vorlan-gitignore-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::Error("create repository folder", base::Error::FromErrno(errno)));
  }
  // From here r owns the folder, and every early return below removes it through the destructor.
  GitIgnoreRepo r(tmpl);
  auto put = [](const fs::path& p, std::string_view content) -> base::Result<void> {
    std::error_code e;
    // An error here is not checked on its own: the file then fails to open and the test of the
    // stream below reports it.
    fs::create_directories(p.parent_path(), e);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Tested after close, so a failure to flush the last bytes counts too.
    if (!out) return base::Fail("write {}", p.string());
    return base::Ok();
  };
  fs::create_directories(r.Repo(), ec);
  fs::create_directories(r.Home() + "/.config", ec);
  // git expands ~ from HOME, which Env() points at this home, so the file meant is the one written
  // next.
  if (auto w = put(r.Home() + "/.gitconfig", "[core]\n\texcludesFile = ~/global-excludes\n"); !w)
    return base::Fail(w.error());
  if (auto w = put(r.Home() + "/global-excludes", tree.global_excludes); !w)
    return base::Fail(w.error());
  auto git = [&](std::vector<std::string> args) -> base::Result<void> {
    base::ProcessSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.dir = r.Repo();
    spec.env_additions = r.Env();
    // Puts git's own message into out, where the failure text below picks it up.
    spec.merge_stderr = true;
    auto out = base::RunProcess(base::Context::Background(), spec);
    if (!out) return base::Fail(out.error());
    if (!out->Succeeded()) return base::Fail("git {}: {}", spec.args[0], out->out);
    return base::Ok();
  };
  if (auto g = git({"init", "-q", "."}); !g) return base::Fail(g.error());
  for (const auto& [path, content] : tree.files) {
    if (auto w = put(fs::path(r.Repo()) / path, content); !w) return base::Fail(w.error());
  }
  // Comes after git init, which creates .git; whatever init put into this file is replaced.
  if (auto w = put(r.Repo() + "/.git/info/exclude", tree.info_exclude); !w)
    return base::Fail(w.error());
  if (!tree.tracked.empty()) {
    // Without -f git refuses paths that a pattern ignores, which is just what some tracked files
    // are. The -- keeps a path from being read as an option.
    std::vector<std::string> args = {"add", "-f", "--"};
    args.insert(args.end(), tree.tracked.begin(), tree.tracked.end());
    if (auto g = git(args); !g) return base::Fail(g.error());
  }
  return r;
}

GitIgnoreRepo::GitIgnoreRepo(GitIgnoreRepo&& other) noexcept : base_(std::move(other.base_)) {
  // A moved-from string has no guaranteed value. Emptying it marks the source as owning nothing,
  // or its destructor could delete the folder the new object still uses.
  other.base_.clear();
}

GitIgnoreRepo::~GitIgnoreRepo() {
  if (base_.empty()) return;
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor must not throw.
  fs::remove_all(base_, ec);
}

std::vector<std::string> GitIgnoreRepo::Env() const {
  // Shuts out the configuration of whoever runs the test: a personal excludes file or a
  // system-wide setting would change what git lists.
  return {"HOME=" + Home(), "XDG_CONFIG_HOME=" + Home() + "/.config", "GIT_CONFIG_NOSYSTEM=1"};
}

base::Result<std::set<std::string>> GitIgnoreRepo::GitFiles() const {
  return GitListing(Repo(), Env());
}

base::Result<std::set<std::string>> GitListing(const std::string& dir,
                                               const std::vector<std::string>& env) {
  base::ProcessSpec spec;
  spec.program = "git";
  // --cached brings in tracked files even where a pattern covers them, --others the untracked ones
  // that survive the patterns. -z ends names with a zero byte and leaves them unquoted, so names
  // with tabs or carriage returns compare exactly.
  spec.args = {"ls-files", "-z", "--others", "--cached", "--exclude-standard"};
  spec.dir = dir;
  spec.env_additions = env;
  auto out = base::RunProcess(base::Context::Background(), spec);
  if (!out) return base::Fail(out.error());
  if (!out->Succeeded()) return base::Fail("git ls-files: {}", out->err);
  std::set<std::string> files;
  // Each name runs up to its zero byte: for "a\0b\0" the starts are 0 and 2, and the search from 4
  // finds nothing and ends the loop. Empty output gives an empty set.
  for (size_t start = 0, nul; (nul = out->out.find('\0', start)) != std::string::npos;
       start = nul + 1) {
    files.insert(out->out.substr(start, nul - start));
  }
  return files;
}

std::string ListingDiff(const std::set<std::string>& got, const std::set<std::string>& git,
                        std::string_view who) {
  std::string out;
  // The brackets make blanks at the end of a name visible, such as "sp " against "sp". Equal sets
  // give an empty string.
  const std::string mine = "  only " + std::string(who) + ": [";
  for (const auto& p : got) {
    if (!git.count(p)) out += mine + p + "]\n";
  }
  for (const auto& p : git) {
    if (!got.count(p)) out += "  only git: [" + p + "]\n";
  }
  return out;
}

}  // namespace vorlan::testing
