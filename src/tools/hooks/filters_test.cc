/*
 * Checks the helpers that decide whether a save hook applies to a file and what command text it
 * runs, comparing literal inputs with literal results and starting no hook process. The match
 * tests pass lists already in normal form, lower-case extensions without a dot and clean relative
 * folders, because the hook runner normalizes before it matches. Only the path test needs file
 * systems, one with a root of its own and one without.
 */
#include <gtest/gtest.h>

#include "agentfs/agentfs.h"
#include "tools/hooks/internal.h"

namespace vorlan::tools::hooks {
namespace {

using Strings = std::vector<std::string>;

TEST(NormalizeHookLists, TrimmedCleanedSortedAndUnique) {
  // The first three spellings collapse into one "ts", while ".", "" and "  " have nothing left
  // after trimming and are dropped.
  EXPECT_EQ(normalizeHookExtensions({".TS", " ts ", "ts", " .Md", ".", "", "  "}),
            (Strings{"md", "ts"}));
  // "/", "./" and "." leave a single ".", and "/src" loses its leading slash, so it means a folder
  // below the root.
  EXPECT_EQ(normalizeHookDirectories({"./web/", "/", "./", ".", " web ", "a//b/../c", "/src"}),
            (Strings{".", "a/c", "src", "web"}));
  EXPECT_EQ(normalizeHookDirectories({}), Strings{});
}

TEST(HookMatchesDirectory, WholeFolderNamesOnly) {
  struct Case {
    const char* file;
    Strings dirs;
    bool want;
  } cases[] = {
      {"/r/web/app.ts", {"web"}, true},
      {"/r/web/deep/app.ts", {"web"}, true},
      {"/r/webapp/x.ts", {"web"}, false},
      {"/r/any/where.ts", {"."}, true},
      {"/r/web", {"web"}, true},
      {"/elsewhere/x.ts", {"."}, false},
      {"/r/../r/web/a", {"web"}, true},
      {"/r/b/x", {"a", "b"}, true},
  };
  // "/r/webapp/x.ts" shares the letters of "web" but not a whole folder name, so it must not
  // match. "." accepts what lies under the root and still refuses "/elsewhere/x.ts".
  for (const auto& c : cases) {
    EXPECT_EQ(hookMatchesDirectory("/r", c.file, c.dirs), c.want) << c.file;
  }
  // A relative root cannot take an absolute file.
  EXPECT_FALSE(hookMatchesDirectory("r", "/r/web/a", {"."}));
}

TEST(HookMatchesExtension, LastDotOfTheLastElement) {
  const Strings ts{"ts"};
  EXPECT_TRUE(hookMatchesExtension("/r/src/a.TS", ts));
  EXPECT_FALSE(hookMatchesExtension("/r/src/a.tsx", ts));
  EXPECT_FALSE(hookMatchesExtension("/r/Makefile", ts));
  // The dot belongs to a folder here, so the file has no extension.
  EXPECT_FALSE(hookMatchesExtension("/r/dir.ts/Makefile", ts));
  EXPECT_FALSE(hookMatchesExtension("/r/a.", ts));
  // A leading dot counts like any other, so the whole rest of the name is the extension.
  EXPECT_TRUE(hookMatchesExtension("/r/.bashrc", {"bashrc"}));
  EXPECT_TRUE(hookMatchesExtension("/r/x.test.ts", ts));
}

TEST(ReplaceFilePlaceholder, EachPlaceholderBecomesAQuotedReference) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"fmt {file}", "fmt \"${1}\""},
      {"fmt \"{file}\"", "fmt \"${1}\""},
      {"fmt '{file}'", "fmt ''\"${1}\"''"},
      {"echo \"x {file} y\" '{file}' {file}", "echo \"x ${1} y\" ''\"${1}\"'' \"${1}\""},
      // The double-brace form wins; the single-brace one stays as it is.
      {"a {{file}} {file}", "a \"${1}\" {file}"},
      {"a \\{file}", "a \\{file}"},
      {"echo \"it's {file}\"", "echo \"it's ${1}\""},
      {"echo 'say \"hi\"' {file}", "echo 'say \"hi\"' \"${1}\""},
      {"no placeholder", "no placeholder"},
  };
  // The shell doesn't expand $1 inside single quotes, so there the replacement closes them, adds a
  // double-quoted reference and opens them again. Inside double quotes the bare ${1} is enough,
  // since further quotes would end the string.
  for (const auto& c : cases) EXPECT_EQ(replaceFilePlaceholder(c.command), c.want) << c.command;
}

TEST(CompileRegex, FailureReadsAsGoWordsIt) {
  auto bad = compileRegex("[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error parsing regexp: missing closing ]: `[`");
  auto good = compileRegex("^find_\\w+$");
  ASSERT_TRUE(good);
  EXPECT_TRUE(re2::RE2::PartialMatch("find_replace_in_file", **good));
  EXPECT_TRUE(compileRegex("\\p{Greek}+"));
}

TEST(AbsolutizeHookPath, RelativePathsLandUnderTheRightRoot) {
  auto disk = agentfs::NewOSWithRoot("/w");
  auto mem = base::NewMemMapFs();
  struct Case {
    const char* what;
    base::FileSystem* fs;
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"empty path", disk.get(), "/w", "  ", ""},
      {"absolute path cleaned", disk.get(), "/w", " /w/a/../b.ts ", "/w/b.ts"},
      {"relative under the view's root", disk.get(), "", "src/a.ts", "/w/src/a.ts"},
      {"relative root placed under the view's root", disk.get(), "sub", "a.ts", "/w/sub/a.ts"},
      {"path already holding the relative root", disk.get(), "sub", "sub/a.ts", "/w/sub/a.ts"},
      {"absolute configuration root", disk.get(), "/cfg", "a.ts", "/cfg/a.ts"},
      {"no view root: configuration root", mem.get(), "/cfg", "x/a.ts", "/cfg/x/a.ts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolutizeHookPath(*c.fs, c.root, c.path), c.want) << c.what;
  }
}

}  // namespace
}  // namespace vorlan::tools::hooks
