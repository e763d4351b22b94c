/*
 * Checks the find-and-replace tool at two levels: through Tool::Exec on real files, and by direct
 * calls to the text functions. For whole runs, the sed command serves as the reference for the
 * expected bytes. Other tests pin the template and spec grammar, the exact error messages and the
 * order in which they win. The last ones make sure that dry runs, runs without a match and failed
 * writes leave the file as it was, using a temporary tree or an in-memory file system that refuses
 * writes.
 */
#include "tools/filesystem/find_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/vfs_testing.h"
#include "filestate/filestate.h"
#include "testing/command.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using testing::TempTree;

// Binary mode keeps "\r\n" as it is on disk. A file that cannot be opened reads as "", so a
// comparison with expected text would fail rather than stop the test here.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// -E selects extended syntax, where groups are written (a) as in RE2. The result is sed's standard
// output, and the file itself is not changed.
std::string Sed(const std::string& script, const std::string& file) {
  return vorlan::testing::RunArgv({"sed", "-E", script, file}).out;
}

// Member order matters: the tool is built from tree and tracker, so both must be declared before
// it.
struct Fixture {
  TempTree tree;
  std::shared_ptr<filestate::Tracker> tracker = filestate::NewTracker();
  std::shared_ptr<Tool> tool = New(tree.path(), false, tracker, nullptr);
};

TEST(FindReplaceTest, OutputsMatchGnuSed) {
  // Covers two matches on one line, an empty line for ^$, and a last line without a newline.
  const std::string input = "foo foo\nx\nfoo\na/b a/b\nkey: v\naa\nsome x text\n\nlast foo";
  // The sed scripts carry g even where the spec does not, because the tool replaces all matches on
  // a line either way. The address 0,/foo/ ends at the first line with foo, and the empty s//
  // reuses that regex, which gives the tool's meaning of the flag 1: first matching line, not
  // first match.
  struct Case {
    Json args;
    std::string sed;
  } cases[] = {
      {{{"regex", "s/foo/bar/"}}, "s/foo/bar/g"},
      {{{"regex", "  foo  =>  bar "}}, "s/foo/bar/g"},
      {{{"regex", "s|a/b|c|"}}, "s|a/b|c|g"},
      {{{"regex", "s/a\\/b/c/"}}, "s/a\\/b/c/g"},
      {{{"regex", "s/(\\w+):/\\1 =/"}}, "s/(\\w+):/\\1 =/g"},
      {{{"regex", "s/(a)/\\1b/"}}, "s/(a)/\\1b/g"},
      {{{"regex", "s/x/\\t/"}}, "s/x/\\t/g"},
      {{{"regex", "s/^$/EMPTY/"}}, "s/^$/EMPTY/g"},
      {{{"regex", "s/foo/bar/1"}}, "0,/foo/s//bar/g"},
      {{{"pattern", "foo"}, {"replacement", "bar"}, {"replace_all", false}}, "0,/foo/s//bar/g"},
      {{{"pattern", "FOO"}, {"replacement", "<$0>"}, {"flags", "gi"}}, "s/foo/<&>/g"},
      {{{"pattern", "o*"}, {"replacement", "-"}}, "s/o*/-/g"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.tree.Write("f.txt", input);
    // A second copy for sed, since the tool rewrites f.txt before sed runs.
    f.tree.Write("g.txt", input);
    Json args = c.args;
    args["path"] = "f.txt";
    auto r = f.tool->Exec("find_replace_in_file", args);
    ASSERT_TRUE(r.has_value()) << c.sed << ": " << r.error().Message();
    EXPECT_EQ(ReadBytes(f.tree / "f.txt"), Sed(c.sed, f.tree / "g.txt")) << c.args.dump();
  }
}

TEST(FindReplaceTest, CountsLinesNotMatches) {
  Fixture f;
  f.tree.Write("f.txt", "foo foo\nx\nfoo\n");
  auto r = f.tool->Exec("find_replace_in_file", {{"path", "./f.txt"}, {"regex", "s/foo/bar/"}});
  ASSERT_TRUE(r.has_value());
  // Comparing the whole object also proves that no other key, such as dry_run or on_save, is
  // present. The path comes back as given, with its "./".
  EXPECT_EQ(
      *r,
      (Json{{"path", "./f.txt"},
            {"regex", "s/foo/bar/"},
            {"replacements", 2},
            {"changed", true},
            {"before_content", "foo foo\nx\nfoo\n"},
            {"after_content", "bar bar\nx\nbar\n"}}));
  // Restores the text, as the first call has replaced every foo. Flag 1 alone would give a count
  // of 1, so the 2 below shows that replace_all wins.
  f.tree.Write("f.txt", "foo foo\nx\nfoo\n");
  r = f.tool->Exec("find_replace_in_file", {{"path", "f.txt"},
                                            {"pattern", "foo"},
                                            {"replacement", "bar"},
                                            {"flags", "1"},
                                            {"replace_all", true}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["replacements"], 2);
  EXPECT_EQ((*r)["regex"], "");
}

TEST(FindReplaceTest, BytesLineEndingsAndModeKept) {
  Fixture f;
  // The pattern a$ can match here only because the "\r" is cut off before matching. The expected
  // bytes show it put back.
  f.tree.Write("crlf.txt", "a\r\nb\r\na\r\n");
  ::chmod((f.tree / "crlf.txt").c_str(), 0755);
  ASSERT_TRUE(f.tool->Exec("find_replace_in_file",
                           {{"path", "crlf.txt"}, {"pattern", "a$"}, {"replacement", "z"}}));
  EXPECT_EQ(ReadBytes(f.tree / "crlf.txt"), "z\r\nb\r\nz\r\n");
  struct stat st;
  ASSERT_EQ(::stat((f.tree / "crlf.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  f.tree.Write("nolf.txt", "x\nlast x");
  ASSERT_TRUE(f.tool->Exec("find_replace_in_file", {{"path", "nolf.txt"}, {"regex", "s/x/y/"}}));
  EXPECT_EQ(ReadBytes(f.tree / "nolf.txt"), "y\nlast y");

  // The final newline ends the only line and does not start an empty one, so ^$ finds nothing.
  f.tree.Write("one.txt", "a\n");
  auto r = f.tool->Exec("find_replace_in_file", {{"path", "one.txt"}, {"regex", "s/^$/X/"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["replacements"], 0);
}

// Calls replaceMatchingLines directly, past the argument checks. The last case shows that
// templates know no backslash escapes: \n stays two characters, as decoding belongs to the spec
// parser.
TEST(FindReplaceTest, TemplateGroups) {
  struct Case {
    std::string pattern, replacement, line, want;
  } cases[] = {
      {"(a)", "$1", "xa", "xa"},      {"(a)", "[$$]", "a", "[$]"}, {"(a)", "[$5]", "a", "[]"},
      {"(a)", "${1}b", "a", "ab"},    {"(a)", "$1b", "a", ""},  // the name is "1b": no such group
      {"(a)|(b)", "<$2>", "a", "<>"}, {"(a)", "$", "a", "$"},      {"(a)", "${1", "a", "${1"},
      {"a", "\\n", "a", "\\n"},
  };
  for (const auto& c : cases) {
    re2::RE2 re(c.pattern);
    std::string out;
    replaceMatchingLines(c.line, re, c.replacement, true, &out);
    EXPECT_EQ(out, c.want) << c.pattern << " -> " << c.replacement;
  }
}

TEST(FindReplaceTest, SpecGrammar) {
  auto spec = parseFindReplaceSpec("s/a=>b/c/");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->pattern, "s/a");  // the arrow wins
  EXPECT_EQ(spec->replacement, "b/c/");
  spec = parseFindReplaceSpec("s#a\\\\#b\\1\\\\2#gi");  // even backslashes end the pattern
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->pattern, "a\\\\");
  EXPECT_EQ(spec->replacement, "b${1}${2}");
  EXPECT_EQ(spec->flags, "gi");
  EXPECT_EQ(unescapeCommonSequences("\\\\\\q\\"), "\\\\q\\");
  EXPECT_EQ(convertSedBackrefs("\\0x\\9"), "${0}x${9}");
  EXPECT_EQ(unescapeDelimiter("a\\|b\\c", '|'), "a|b\\c");
  // In "s/a\/" the only later slash is escaped, so the pattern has no end. " => x" is trimmed
  // first, which leaves the arrow at the start with nothing before it.
  struct Bad {
    std::string spec, error;
  } bad[] = {
      {"  ", "regex cannot be empty"},
      {" => x", "invalid regex spec: empty pattern"},
      {"x/a/b/",
       "invalid regex spec: expected s<delim>pattern<delim>replacement<delim>[flags] or "
       "pattern=>replacement"},
      {"s",
       "invalid regex spec: expected s<delim>pattern<delim>replacement<delim>[flags] or "
       "pattern=>replacement"},
      {"s\\a\\b\\", "invalid delimiter in substitution spec"},
      {"s a b ", "invalid delimiter in substitution spec"},
      {"s/a\\/", "unterminated pattern in substitution spec"},
      {"s/a/b\\/", "unterminated replacement in substitution spec"},
  };
  for (const auto& b : bad) {
    auto r = parseFindReplaceSpec(b.spec);
    ASSERT_FALSE(r.has_value()) << b.spec;
    EXPECT_EQ(r.error().Message(), b.error) << b.spec;
  }
}

TEST(FindReplaceTest, ErrorsInStepOrder) {
  Fixture f;
  f.tree.Write("f.txt", "abc\n");
  f.tree.Mkdir("folder");
  // Some cases are wrong in two ways to fix which error comes first: the missing file wins over
  // the spec "nonsense". A regex of only spaces counts as omitted, so that case asks for a
  // pattern.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"path", "missing.txt"}, {"regex", "nonsense"}}, "file not found: missing.txt"},
      {{{"path", "folder"}, {"regex", "s/a/b/"}}, "not a file: " + f.tree / "folder"},
      {{{"path", "f.txt"}, {"regex", "s/a/b/"}, {"flags", "g"}},
       "cannot combine regex with pattern/replacement fields"},
      {{{"path", "f.txt"}, {"regex", "s/a/b/"}, {"replace_all", false}},
       "cannot combine regex with pattern/replacement fields"},
      {{{"path", "f.txt"}, {"regex", "   "}, {"replacement", "b"}},
       "pattern is required when regex is omitted"},
      {{{"path", "f.txt"}, {"pattern", "a"}}, "replacement is required when using pattern"},
      {{{"path", "f.txt"}, {"pattern", "a"}, {"replacement_lines", Json::array()}},
       "replacement_lines is not supported; find_replace_in_file only allows single-line "
       "replacements"},
      {{{"path", "f.txt"}, {"pattern", "a"}, {"replacement", "b"}, {"replacement_lines", {"x"}}},
       "provide either replacement or replacement_lines, not both"},
      {{{"path", "f.txt"}, {"pattern", "(?:a)"}, {"replacement", "b"}},
       "inline regex mode groups are not allowed"},
      {{{"path", "f.txt"}, {"pattern", "a\\nb"}, {"replacement", "b"}},
       "pattern must match within a single line"},
      {{{"path", "f.txt"}, {"pattern", "a\nb"}, {"replacement", "b"}},
       "pattern must match within a single line"},
      {{{"path", "f.txt"}, {"regex", "s/a/x\\ny/"}}, "replacement must be a single line"},
      {{{"path", "f.txt"}, {"pattern", "a"}, {"replacement", "b"}, {"flags", "gm"}},
       "flags m and s are not supported"},
      {{{"path", "f.txt"}, {"regex", "s/a/b/s"}}, "flags m and s are not supported"},
      {{{"path", "f.txt"}, {"pattern", "a"}, {"replacement", "b"}, {"flags", "gx"}},
       "unsupported flag 'x'; allowed flags are i, g, and 1"},
      {{{"path", "f.txt"}, {"pattern", "a("}, {"replacement", "b"}},
       "invalid regex: missing ): a("},
  };
  for (const auto& c : cases) {
    auto r = f.tool->Exec("find_replace_in_file", c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error().Message(), c.error) << c.args.dump();
  }
  // All the cases share one fixture, so this shows that none of the failed calls wrote to the
  // file.
  EXPECT_EQ(ReadBytes(f.tree / "f.txt"), "abc\n");
}

TEST(FindReplaceTest, DryRunAndNoMatchTouchNothing) {
  TempTree tree;
  // The hook leaves a file behind, so whether it ran can be seen from the tree.
  tree.Write(".vorlan.toml", "[[hooks.on_save]]\ncommand = \"touch hook-ran\"\n");
  tree.Write("f.txt", "abc\n");
  struct stat before;
  ASSERT_EQ(::stat((tree / "f.txt").c_str(), &before), 0);
  auto dry = New(tree.path(), true, filestate::NewTracker(), nullptr);
  auto r = dry->Exec("find_replace_in_file", {{"path", "f.txt"}, {"regex", "s/a/b/"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["dry_run"], true);
  // Without a match the call returns before the dry-run branch, so the key is missing even from a
  // dry-run tool.
  r = dry->Exec("find_replace_in_file", {{"path", "f.txt"}, {"regex", "s/q/b/"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->contains("dry_run"));
  auto tracker = filestate::NewTracker();
  auto live = New(tree.path(), false, tracker, nullptr);
  r = live->Exec("find_replace_in_file", {{"path", "f.txt"}, {"regex", "s/q/b/"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["changed"], false);
  struct stat after;
  ASSERT_EQ(::stat((tree / "f.txt").c_str(), &after), 0);
  // Equal bytes alone would not rule out a rewrite with the same text, so the modification time is
  // compared too.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(ReadBytes(tree / "f.txt"), "abc\n");
  EXPECT_FALSE(std::filesystem::exists(tree / "hook-ran"));
  // No time may be recorded for a file that was not written. After the real write below, the same
  // lookup must succeed.
  EXPECT_FALSE(tracker->Get(tree / "f.txt").second);

  // A write runs the hook, records the new time and reports on_save.
  r = live->Exec("find_replace_in_file", {{"path", "f.txt"}, {"regex", "s/a/b/"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->contains("on_save"));
  EXPECT_TRUE(std::filesystem::exists(tree / "hook-ran"));
  EXPECT_TRUE(tracker->Get(tree / "f.txt").second);
}

TEST(FindReplaceTest, FailedWriteKeepsTheOriginal) {
  // Root is not held back by permission bits, so the write would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  Fixture f;
  // The directory is made read-only along with the file, because replacing a file by rename needs
  // write permission on its directory, not on the file.
  f.tree.Write("ro/f.txt", "abc\n");
  ::chmod((f.tree / "ro/f.txt").c_str(), 0444);
  ::chmod((f.tree / "ro").c_str(), 0555);
  auto r = f.tool->Exec("find_replace_in_file", {{"path", "ro/f.txt"}, {"regex", "s/a/b/"}});
  ::chmod((f.tree / "ro").c_str(), 0755);
  // The directory is writable again by now, as a failed assertion leaves the test at once and the
  // file could not then be deleted from the tree.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to write file: ")) << r.error().Message();
  EXPECT_EQ(ReadBytes(f.tree / "ro/f.txt"), "abc\n");
}

// An in-memory workspace whose writes all fail, so the failure path runs
// whoever the test runs as.
class WriteFailingFs final : public base::ForwardingFs {
 public:
  Result<std::unique_ptr<base::File>> OpenFile(const std::string& p, int flags,
                                               uint32_t perm) override {
    // Opening for reading still works, so the tool gets as far as the write before it fails.
    if (failWrites && (flags & (base::kOpenWrite | base::kOpenCreate | base::kOpenTruncate))) {
      return base::Fail(base::Error::FromErrno(ENOSPC, "open", p));
    }
    return ForwardingFs::OpenFile(p, flags, perm);
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    // Rename fails as well, so a new file cannot be moved over the old one either.
    if (failWrites) return base::Fail(base::Error::FromErrno(ENOSPC, "rename", to));
    return ForwardingFs::Rename(from, to);
  }
  // Starts off so that the test can create its file first, and is then switched on.
  bool failWrites = false;
};

TEST(FindReplaceTest, FailedWriteOnAFaultyFileSystemKeepsTheOriginal) {
  auto fs = std::make_shared<WriteFailingFs>();
  ASSERT_TRUE(fs->MkdirAll("/w", 0755));
  ASSERT_TRUE(base::WriteFile(*fs, "/w/f.txt", "abc\n", 0644));
  fs->failWrites = true;
  auto tracker = filestate::NewTracker();
  auto tool = New("/w", false, tracker, fs);
  auto r = tool->Exec("find_replace_in_file", {{"path", "f.txt"}, {"regex", "s/a/b/"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to write file: ")) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(*fs, "/w/f.txt"), "abc\n");
  // The failed write returns before the time is recorded, so the tracker must not know the file.
  EXPECT_FALSE(tracker->Get("/w/f.txt").second);
}

}  // namespace
}  // namespace vorlan::tools::filesystem
