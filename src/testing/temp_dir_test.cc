#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "base/vfs.h"
#include "testing/ignore_fixture.h"

namespace vorlan::testing {
namespace {

namespace fs = std::filesystem;

unsigned FileMode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string FileText(const std::string& path) {
  return base::ReadFile(*base::NewOsFs(), path).value_or("<unreadable>");
}

TEST(TempDir, IsAFreshFolderOfItsOwnAtItsRealPathUnderTheTemporaryFolder) {
  TempDir outer("outer");
  const std::string real = outer.Mkdir("real");
  fs::create_directory_symlink(real, outer / "via-link");
  ScopedEnv tmpdir({"TMPDIR=" + outer / "via-link"});
  TempDir a("same"), b("same");
  EXPECT_NE(a.Str(), b.Str());
  for (const TempDir* d : {&a, &b}) {
    EXPECT_EQ(d->Path().parent_path(), fs::path(real)) << "reached through the link, not at its real path";
    EXPECT_EQ(d->Path().filename().string().rfind("vorlan-same-", 0), 0u) << d->Str();
    EXPECT_EQ(d->Str(), d->Path().string());
    EXPECT_TRUE(fs::is_empty(d->Path()));
    EXPECT_EQ(FileMode(d->Str()), 0700u) << "a folder others can reach";
  }
}

TEST(TempDir, ATemporaryFolderThatIsNotThereIsAFailureNotAnotherPath) {
  TempDir outer("outer");
  ScopedEnv tmpdir({"TMPDIR=" + outer / "missing"});
  EXPECT_THROW(TempDir("x"), std::system_error);
  ScopedEnv file({"TMPDIR=" + outer.Write("plain-file", "x")});
  EXPECT_THROW(TempDir("x"), std::system_error);
}

TEST(TempDir, RemovalTakesWhatTheTestLeftReadOnlyAndNothingOutside) {
  TempDir outside("outside");
  const std::string kept = outside.Write("locked/kept.txt", "keep me");
  ASSERT_EQ(::chmod((outside / "locked").c_str(), 0500), 0);
  std::string path;
  {
    TempDir d("removal");
    path = d.Str();
    d.Write("a/b/c.txt", "deep");
    d.Write("ro/file", "x");
    d.Mkdir("none/inner");
    d.Write("none/inner/f", "y");
    ASSERT_EQ(::chmod((d / "ro").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((d / "none/inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod((d / "none").c_str(), 0), 0);
    // Links to a folder and a file outside: removal takes the links only.
    fs::create_directory_symlink(outside / "locked", d / "to-outside");
    fs::create_symlink(kept, d / "to-file");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(FileText(kept), "keep me");
  EXPECT_EQ(FileMode(outside / "locked"), 0500u) << "a folder outside was made writable through a link";
  ASSERT_EQ(::chmod((outside / "locked").c_str(), 0700), 0);
}

TEST(TempDir, AMovedFolderIsRemovedOnceByItsLastOwner) {
  std::string first, second;
  {
    std::optional<TempDir> a(std::in_place, "move");
    first = a->Str();
    TempDir b(std::move(*a));
    EXPECT_EQ(b.Str(), first);
    EXPECT_TRUE(a->Str().empty());
    a.reset();
    EXPECT_TRUE(fs::is_directory(first)) << "the moved-from object removed the folder";
    TempDir c("move");
    second = c.Str();
    c = std::move(b);
    EXPECT_FALSE(fs::exists(second)) << "the folder an assignment replaced was left";
    EXPECT_EQ(c.Str(), first);
  }
  EXPECT_FALSE(fs::exists(first));
}

TEST(TempDir, WriteMakesTheFoldersAndGivesTheModeWhateverTheUmask) {
  TempDir d("write");
  const mode_t old = ::umask(077);
  const std::string script = d.Write("bin/tool", "#!/bin/sh\necho hi\n", 0755);
  const std::string plain = d.Write("notes/a.txt", "first version, longer");
  ::umask(old);
  EXPECT_EQ(script, d / "bin/tool");
  EXPECT_EQ(FileMode(script), 0755u);
  EXPECT_EQ(FileMode(plain), 0644u);
  // A second write replaces the content and the mode of the file there.
  d.Write("notes/a.txt", "second", 0600);
  EXPECT_EQ(FileText(plain), "second");
  EXPECT_EQ(FileMode(plain), 0600u);
  EXPECT_EQ(d.Mkdir("x/y/z"), d / "x/y/z");
  EXPECT_TRUE(fs::is_directory(d / "x/y/z"));
}

TEST(TempDir, AWriteOrAFolderThatCannotBeMadeThrows) {
  TempDir d("write-fail");
  d.Write("file", "x");
  EXPECT_THROW(d.Write("file/below", "x"), std::system_error);
  EXPECT_THROW(d.Mkdir("file"), std::system_error) << "a file taken for a folder";
  EXPECT_THROW(d.Mkdir("file/sub"), std::system_error);
  d.Mkdir("folder");
  EXPECT_THROW(d.Write("folder", "x"), std::system_error);
}

}  // namespace
}  // namespace vorlan::testing
