/*
 * Checks the input side of a duplicate scan: edited paths read from tool results, changed lines
 * read from git, base refs, path mapping between repository and scan folder, and the scan log. The
 * pure parsers and path functions run through tables of literal cases. The others run against real
 * files, real git repositories and a log under a test home. These parts meet in the clone filter,
 * which takes the per-file line ranges that the diff collector yields and keeps the clones
 * touching them. Failures are checked mostly by message prefix, since the tail holds text from git
 * or the system.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/gostr.h"
#include "base/json.h"
#include "tools/duplicate/internal.h"
#include "tools/duplicate/test_support.h"

namespace vorlan::tools::duplicate {
namespace {

using testsupport::Git;
using testsupport::HomeScope;
using testsupport::Repo;
using testsupport::TempDir;

const base::Context kBg = base::Context::Background();

// Keys are chosen by tool name, not merged: edit reads both file and path, while delete_file reads
// path and ignores file. Only an array under files counts for apply_patch, and in it only objects
// with a non-blank file. Values of another type yield no path instead of an error, and spaces
// around a path stay.
TEST(DupInputs, EditedPathsComeFromEachToolsOwnKeys) {
  struct Case {
    const char* tool;
    const char* result;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"edit", R"({"file": "a.go", "path": "b.go"})", {"a.go", "b.go"}},
      {"find_replace_in_file", R"({"path": " x.go "})", {" x.go "}},
      {"move_file", R"({"from": "old.go", "to": "new.go"})", {"old.go", "new.go"}},
      {"delete_file", R"({"path": "gone.go", "file": "ignored.go"})", {"gone.go"}},
      {"apply_patch", R"({"files": [{"file": "a.ts"}, {"file": "  "}, 3, {"path": "p.ts"}]})", {"a.ts"}},
      {"apply_patch", R"({"files": {"file": "a.ts"}})", {}},
      {"apply_patch", R"({})", {}},
      {"write_notebook", R"({"file": "n.ipynb", "path": "no.ipynb"})", {"n.ipynb"}},
      {"edit", R"({"file": 7})", {}},
      {"edit", R"(["a.go"])", {}},
      {"edit", R"("a.go")", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractEditedPaths(c.tool, *base::ParseJSON(c.result)), c.want) << c.tool << " " << c.result;
  }
}

// The end is start plus count minus one, so +12,3 gives 12 to 14. A missing count means one line,
// as in +3, and a count of zero leaves no new line to report. The plus sign in the text after the
// closing @@ must not be taken for a range.
TEST(DupInputs, HunkHeadersGiveTheNewSidesRange) {
  struct Case {
    const char* line;
    std::optional<ChangedRange> want;
  };
  const Case cases[] = {
      {"@@ -10,2 +12,3 @@ func f() {", ChangedRange{12, 14}},
      {"@@ -1 +3 @@", ChangedRange{3, 3}},
      {"@@ -5,2 +6,0 @@", std::nullopt},  // a deletion only
      {"@@ -5,2 @@", std::nullopt},
      {"@@ -5,2 +x,2 @@", std::nullopt},
      {"@@ -5,2 + @@", std::nullopt},
      {"@@ -5 +7,1 @@ a + b", ChangedRange{7, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHunkRange(c.line), c.want) << c.line;
}

TEST(DupInputs, ClonesAreRelevantWhenEitherSideTouchesAChange) {
  // The clone's line count comes from the first side alone, so 5 to 10 gives 6; the second side's
  // range is passed through unchecked.
  auto clone = [](const char* a, int as, int ae, const char* b, int bs, int be) {
    return dupengine::Clone{"go", ae - as + 1, "", {a, as, ae}, {b, bs, be}};
  };
  ChangedLines changed;
  changed["new.go"] = std::nullopt;
  changed["mod.go"] = std::vector<ChangedRange>{{10, 12}};
  // An empty list is not the same as nullopt. The file changed but has no new lines, so no clone
  // in it is relevant, whereas nullopt makes the entire file count.
  changed["deleted_only.go"] = std::vector<ChangedRange>{};
  const std::vector<dupengine::Clone> clones = {
      clone("new.go", 1, 9, "old.go", 1, 9),             // whole new file
      clone("mod.go", 1, 9, "old.go", 1, 9),             // ends before the change
      clone("mod.go", 5, 10, "old.go", 1, 6),            // reaches line 10
      clone("old.go", 1, 9, "mod.go", 12, 20),           // second side only
      clone("deleted_only.go", 1, 30, "old.go", 1, 30),  // no range at all
      clone("other.go", 1, 9, "new.go", 40, 48),
  };
  const std::vector<dupengine::Clone> got = filterClones(clones, changed);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], clones[0]);
  EXPECT_EQ(got[1], clones[2]);
  EXPECT_EQ(got[2], clones[3]);
  EXPECT_EQ(got[3], clones[5]);
  EXPECT_TRUE(filterClones({clones[1]}, changed).empty());
}

TEST(DupInputs, ScopesAndPathMapping) {
  struct ScopeCase {
    const char* root;
    const char* session;
    const char* want;
  };
  // The scope is the first folder below the root on the way to the session, so /repo/services/api
  // gives services. It falls back to "." when the session is the root itself, lies outside it, is
  // relative, or when either path is empty.
  const ScopeCase scopes[] = {
      {"/repo", "/repo/services/api", "services"},
      {"/repo", "/repo", "."},
      {"/repo", "/elsewhere/x", "."},
      {"/repo", "", "."},
      {"", "/repo/a", "."},
      {"/repo", "/repo/./lib/", "lib"},
      {"/repo", "relative/path", "."},
  };
  for (const ScopeCase& c : scopes) EXPECT_EQ(deriveScope(c.root, c.session), c.want) << c.session;

  struct NormCase {
    const char* base;
    const char* path;
    const char* want;
  };
  // Paths under the base become relative and lose "." parts, doubled slashes and inner "..". A
  // path outside the base keeps its absolute or "../" form, and a blank one becomes empty instead
  // of ".".
  const NormCase norms[] = {
      {"/repo", "/repo/a/b.go", "a/b.go"}, {"/repo", "./a//b.go", "a/b.go"}, {"/repo", "/repo", "."},
      {"/repo", "/other/x.go", "/other/x.go"}, {"/repo/", "/repo/x/../y.go", "y.go"}, {"/repo", "  ", ""},
      {"/repo", "../up.go", "../up.go"},
  };
  for (const NormCase& c : norms) EXPECT_EQ(normalizeClonePath(c.base, c.path), c.want) << c.path;

  // Going to the scan folder strips the scope prefix. A path outside the scope has no form
  // relative to it and stays relative to the repository, and the scope folder itself becomes ".".
  EXPECT_EQ(repoPathToScanPath("/repo", "services", "services/api/x.ts"), "api/x.ts");
  EXPECT_EQ(repoPathToScanPath("/repo", "services", "lib/y.ts"), "lib/y.ts");
  EXPECT_EQ(repoPathToScanPath("/repo", "services", "services"), ".");
  EXPECT_EQ(repoPathToScanPath("/repo", ".", "/repo/a.ts"), "a.ts");
  // The way back puts the scope in front of a relative path. An absolute path is cut at the
  // repository root, so services is not added twice.
  EXPECT_EQ(scanPathToRepoPath("/repo", "services", "api/x.ts"), "services/api/x.ts");
  EXPECT_EQ(scanPathToRepoPath("/repo", "services", "/repo/services/api/x.ts"), "services/api/x.ts");
  EXPECT_EQ(scanPathToRepoPath("/repo", ".", "./a.ts"), "a.ts");
  // An empty path stays empty; joining it would turn it into the scope folder.
  EXPECT_EQ(scanPathToRepoPath("/repo", "services", ""), "");

  // Resolving against the files that exist.
  TempDir t;
  // These files must exist, because the same relative name can be meant from the root, the scope
  // folder or the session folder, and the lookup picks the place where a file is found.
  t.Write("repo/top.go", "x");
  t.Write("repo/services/api/inner.go", "x");
  const std::string root = t / "repo";
  const std::string session = t / "repo/services/api";
  EXPECT_EQ(resolveRepoPath(root, "services", session, "top.go"), "top.go");
  EXPECT_EQ(resolveRepoPath(root, "services", session, "inner.go"), "services/api/inner.go");
  // With no session folder the scope folder is still tried: api/inner.go is found under services.
  EXPECT_EQ(resolveRepoPath(root, "services", "", "api/inner.go"), "services/api/inner.go");
  EXPECT_EQ(resolveRepoPath(root, "services", session, t / "repo/top.go"), "top.go");
  EXPECT_EQ(resolveRepoPath(root, "services", session, "/outside/file.go"), "/outside/file.go");
  // A name found in none of the places comes back as given, so a deleted file still has a usable
  // path.
  EXPECT_EQ(resolveRepoPath(root, "services", session, "missing.go"), "missing.go");
}

TEST(DupInputs, FormatsFallBackToTheExtension) {
  EXPECT_EQ(inferFormat("a/b.go"), "go");
  EXPECT_EQ(inferFormat("x.py"), "python");
  // Makefile is recognised by its name. In both dir.v2 cases the dot belongs to the folder, so v2
  // must not be read as an extension.
  EXPECT_EQ(inferFormat("dir.v2/Makefile"), "makefile");
  EXPECT_EQ(inferFormat("dir.v2/NOTES"), "");
  EXPECT_EQ(inferFormat("a.ZZQ"), "zzq");
}

TEST(DupInputs, CommandErrorsNameTheProgramTheStatusAndTheOutput) {
  TempDir t;
  auto r = execCommand(kBg, t.Str(), "git", {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(r.has_value());
  // Calling rfind with position 0 and comparing with 0 is a prefix test. The prefix holds the exit
  // status and the start of git's own output, so both must reach the message.
  EXPECT_EQ(r.error().Message().rfind("git failed: exit status 128 (fatal: ", 0), 0u) << r.error().Message();
  auto missing = execCommand(kBg, t.Str(), "vorlan-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("vorlan-no-such-program failed: ", 0), 0u);
}

TEST(DupInputs, BaseRefsComeFromTheUpstreamThenOriginHead) {
  Repo repo;
  repo.Write("a.go", "package a\n");
  repo.Commit("second");
  EXPECT_EQ(inferBaseRef(kBg, repo.work()).value_or("?"), "origin/main");
  EXPECT_EQ(resolveBaseRef(kBg, repo.work(), "").value_or("?"), "origin/main");
  // HEAD~1 is trimmed and then treated like an empty request, so the inferred ref wins although
  // HEAD~1 would resolve here.
  EXPECT_EQ(resolveBaseRef(kBg, repo.work(), " HEAD~1 ").value_or("?"), "origin/main");
  EXPECT_EQ(resolveBaseRef(kBg, repo.work(), "main").value_or("?"), "main");

  // A branch without upstream: origin's default branch.
  Git(repo.work(), {"checkout", "-q", "-b", "feature"});
  EXPECT_EQ(inferBaseRef(kBg, repo.work()).value_or("?"), "origin/main");

  // Neither: HEAD~1 as asked or as the fallback.
  Repo bare(false);
  bare.Write("b.go", "package b\n");
  // HEAD~1 needs a parent commit, or the fallback below would not resolve.
  bare.Commit("second");
  auto none = inferBaseRef(kBg, bare.work());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "could not determine base ref from upstream or origin/HEAD");
  EXPECT_EQ(resolveBaseRef(kBg, bare.work(), "").value_or("?"), "HEAD~1");
  EXPECT_EQ(resolveBaseRef(kBg, bare.work(), "HEAD~1").value_or("?"), "HEAD~1");
}

TEST(DupInputs, ABaseRefThatIsAnOptionOrNoCommitIsRefused) {
  Repo repo;
  const std::string target = repo.dir() / "pwn";
  // The last form has a leading space, so the check for a dash has to come after trimming.
  for (const std::string& ref : std::vector<std::string>{"--output=" + target, "-p", " --output=" + target}) {
    auto r = resolveBaseRef(kBg, repo.work(), ref);
    ASSERT_FALSE(r.has_value()) << ref;
    EXPECT_EQ(r.error().Message(), "invalid base_ref");
  }
  // Given to git diff as an option, --output= would create this file, so its absence shows that
  // the ref was not used that way.
  EXPECT_FALSE(std::filesystem::exists(target));
  auto unknown = resolveBaseRef(kBg, repo.work(), "no-such-branch");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message().rfind("invalid base_ref: git failed: ", 0), 0u);
  // A tree is not a commit.
  const std::string tree = base::TrimSpace(Git(repo.work(), {"rev-parse", "HEAD^{tree}"}));
  // The tree id names a real object, so a check that the object merely exists would accept it.
  EXPECT_FALSE(resolveBaseRef(kBg, repo.work(), tree).has_value());
}

TEST(DupInputs, ChangedLinesFromRealDiffs) {
  Repo repo;
  std::string lines;
  for (int i = 1; i <= 20; i++) lines += "line " + std::to_string(i) + "\n";
  repo.Write("mod.txt", lines);
  repo.Write("trim.txt", lines);
  repo.Write("orig.go", testsupport::GoFunc("Orig"));
  repo.Commit("files");
  // Pushing moves origin/main to this commit, so the diff below holds only the edits that follow.
  repo.Push();

  std::string mod = lines;
  mod.replace(mod.find("line 3\n"), 7, "LINE 3\nextra\n");
  mod += "tail\n";
  repo.Write("mod.txt", mod);
  std::string trim = lines;
  // Each of the two lines is 7 bytes with its newline, hence 14.
  trim.erase(trim.find("line 5\n"), 14);  // lines 5 and 6 go
  repo.Write("trim.txt", trim);
  repo.Write("fresh.go", "package fresh\n");
  repo.Write("copy.go", testsupport::GoFunc("Orig"));
  Git(repo.work(), {"config", "diff.renames", "copies"});
  // git diff leaves out untracked files, so the new ones are staged. The edits to mod.txt and
  // trim.txt stay unstaged and must be found as well.
  Git(repo.work(), {"add", "fresh.go", "copy.go"});

  auto changed = collectChangedLines(kBg, repo.work(), "origin/main");
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  ChangedLines want;
  want["fresh.go"] = std::nullopt;
  want["copy.go"] = std::nullopt;
  want["mod.txt"] = std::vector<ChangedRange>{{3, 4}, {22, 22}};
  want["trim.txt"] = std::vector<ChangedRange>{};
  EXPECT_EQ(*changed, want);

  auto bad = collectChangedLines(kBg, repo.work(), "no-such-ref");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("git failed: exit status 128", 0), 0u) << bad.error().Message();
}

TEST(DupInputs, TheScanLogIsAnArrayThatGrowsOneRecordAtATime) {
  HomeScope home;
  const base::TimePoint when = *base::ParseRFC3339("2026-01-02T03:04:05.120Z");
  LogOutcome first = appendEditedFilesLog("origin/main", ".", 2, {"a.go", "b/c.go"}, when);
  ASSERT_FALSE(first.err.has_value()) << first.err->Message();
  EXPECT_EQ(first.path, home.LogPath());
  // The comparison is byte for byte: keys in alphabetical order, two spaces of indent, no final
  // newline, and .120 seconds written as .12.
  EXPECT_EQ(testsupport::ReadAll(first.path),
            "[\n"
            "  {\n"
            "    \"base_ref\": \"origin/main\",\n"
            "    \"changed_files\": 2,\n"
            "    \"edited_files\": [\n"
            "      \"a.go\",\n"
            "      \"b/c.go\"\n"
            "    ],\n"
            "    \"scope\": \".\",\n"
            "    \"timestamp\": \"2026-01-02T03:04:05.12Z\"\n"
            "  }\n"
            "]");

  // An append to a JSON array has to rewrite the closing bracket, so two unserialised writers
  // could lose a record. One record from above plus eight here must give 9.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&] { EXPECT_FALSE(appendEditedFilesLog("m", "s", 0, {}, when).err.has_value()); });
  }
  for (auto& w : writers) w.join();
  auto all = base::ParseJSON(testsupport::ReadAll(home.LogPath()));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 9u);

  // An object, an array whose items are not objects, and a cut-off array are all refused. The path
  // is still returned with the error, and the file must keep its content instead of being replaced
  // by a new log.
  for (const char* foreign : {"{\"not\": \"an array\"}", "[1, 2]", "[{\"a\": 1"}) {
    { std::ofstream(home.LogPath(), std::ios::trunc) << foreign; }
    LogOutcome bad = appendEditedFilesLog("m", "s", 0, {}, when);
    ASSERT_TRUE(bad.err.has_value()) << foreign;
    EXPECT_EQ(bad.err->Message().rfind("failed to parse duplicate log file: ", 0), 0u) << bad.err->Message();
    EXPECT_EQ(bad.path, home.LogPath());
    EXPECT_EQ(testsupport::ReadAll(home.LogPath()), foreign);
  }
  { std::ofstream(home.LogPath(), std::ios::trunc) << "  \n"; }
  // A log holding only white space counts as empty, not as broken JSON.
  EXPECT_FALSE(appendEditedFilesLog("m", "s", 0, {}, when).err.has_value());
}

}  // namespace
}  // namespace vorlan::tools::duplicate
