/*
 * Pins down how FileSystem picks its root folder, resolves names, writes, replaces, fails and
 * lists. The two root tests build their own FileSystem and compare the root and paths it gives;
 * the others share a fixture that opens a fresh root inside a temporary folder. What was written
 * is checked through slurp, which bypasses FileSystem, so a mistake in reading can't hide one in
 * writing. Two tests change state of the whole process (environment, file-size limit) and put it
 * back.
 */
#include "browseruse/filesystem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vorlan::browseruse {
namespace {

// Restores one environment variable when the scope ends, also when an ASSERT returns early, since
// later tests share the process's environment.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    // The text is copied at once: a later setenv or unsetenv may invalidate the pointer getenv
    // gave.
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_) ::setenv(name_, value_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; a string literal does.
  const char* name_;
  // Empty optional means the variable was unset, which differs from set to "".
  std::optional<std::string> value_;
};

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = FileSystem::New(dir_ + "/root");
    ASSERT_TRUE(fs.has_value()) << fs.error().Message();
    fs_.emplace(*fs);
  }
  // A file that can't be opened reads as "", the same as an empty one.
  std::string slurp(const std::string& name) {
    std::ifstream in(dir_ + "/root/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  vorlan::testing::TempDir tmp_{"scratch"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Str();
  // Optional because the root is opened in SetUp, where a failure can still stop the test.
  std::optional<FileSystem> fs_;
};

TEST(ScratchFolderRootTest, DefaultRootFallsBackToTmpAndNamesStayInside) {
  SavedEnv home("HOME"), tmpdir("TMPDIR");
  ::unsetenv("HOME");
  ::unsetenv("TMPDIR");
  auto fs = FileSystem::New("");
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  EXPECT_EQ(fs->Root(), "/tmp/.browseruse");

  struct Case {
    const char* name;
    const char* path;   // expected path, or null when refused
    const char* error;  // expected refusal
  };
  // "notes/../report.md" folds to a name inside the root, while "a/../../b" climbs one level above
  // it. "..notes" is refused too, although it holds no parent step.
  const Case cases[] = {
      {"notes/../report.md", "/tmp/.browseruse/report.md", nullptr},
      {"./report.md", "/tmp/.browseruse/report.md", nullptr},
      {"a//b.txt", "/tmp/.browseruse/a/b.txt", nullptr},
      {"notes/day1.md", "/tmp/.browseruse/notes/day1.md", nullptr},
      {"../x", nullptr, "path traversal not allowed"},
      {"a/../../b", nullptr, "path traversal not allowed"},
      {"..notes", nullptr, "path traversal not allowed"},
      {"/etc/hosts", nullptr, "absolute paths not allowed"},
      {"", nullptr, "file_name required"},
  };
  for (const Case& c : cases) {
    auto got = fs->resolvePath(c.name);
    if (c.path) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.path) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ScratchFolderRootTest, GivenRootIsKeptAsWrittenAndCreatedWithParents) {
  const vorlan::testing::TempDir tmp("scratch");
  // Neither x nor y exists yet. Root() must give back the "." and the trailing slash unchanged,
  // while the folder made on disk is x/y.
  std::string root = tmp.Str() + "/x/./y/";
  auto fs = FileSystem::New(root);
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  EXPECT_EQ(fs->Root(), root);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Str() + "/x/y"));
}

TEST_F(ScratchFolderTest, WritesAppendsAndNewlineFlags) {
  ASSERT_TRUE(fs_->WriteFile("a.md", "abc", false, true, true));
  EXPECT_EQ(slurp("a.md"), "\nabc\n");
  ASSERT_TRUE(fs_->WriteFile("a.md", "abc", false, false, false));
  ASSERT_TRUE(fs_->WriteFile("a.md", "x", true, false, false));
  EXPECT_EQ(slurp("a.md"), "abcx");
  // Overwriting "abcx" with a shorter text must leave no old tail behind.
  ASSERT_TRUE(fs_->WriteFile("a.md", "x", false, false, false));
  EXPECT_EQ(slurp("a.md"), "x");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/root/a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A write doesn't create the folders of its name; a missing one is an error.
  auto missingFolder = fs_->WriteFile("nofolder/a.md", "x", false, false, false);
  ASSERT_FALSE(missingFolder.has_value());
  EXPECT_FALSE(fs_->WriteFile("../escape.md", "x", false, false, false).has_value());
  // The root is dir_/root, so "../escape.md" would have landed here.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape.md"));

  auto read = fs_->ReadFile("a.md");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "x");
  EXPECT_FALSE(fs_->ReadFile("missing.md").has_value());
  auto stream = fs_->Open("a.md");
  ASSERT_TRUE(stream.has_value());
  auto all = stream->ReadAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "x");
}

TEST_F(ScratchFolderTest, ReplaceCases) {
  struct Case {
    const char* content;
    const char* oldText;
    const char* newText;
    const char* want;
  };
  // An empty oldText matches at every character boundary, both ends included: "ab" has three,
  // hence "xaxbx", and empty content has one. Matches don't overlap ("aaaa" holds two of "aa"),
  // and finding none still succeeds.
  const Case cases[] = {
      {"ab", "", "x", "xaxbx"},
      {"h\xc3\xa9", "", "-", "-h-\xc3\xa9-"},  // between characters, not bytes
      {"aaaa", "aa", "b", "bb"},
      {"one two one", "one", "1", "1 two 1"},
      {"abc", "zzz", "y", "abc"},
      {"", "", "x", "x"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs_->WriteFile("r.txt", c.content, false, false, false));
    auto r = fs_->ReplaceFile("r.txt", c.oldText, c.newText);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(slurp("r.txt"), c.want) << c.content << " / " << c.oldText;
  }
  EXPECT_FALSE(fs_->ReplaceFile("missing.txt", "a", "b").has_value());
}

// A write that fails part-way (here: past a file-size limit, which binds
// root too) must leave the notes as they were, for overwrite and replace.
TEST_F(ScratchFolderTest, FailedRewritesKeepTheFile) {
  ASSERT_TRUE(fs_->WriteFile("notes.md", "keep me", false, false, false));
  std::string big(4096, 'x');
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; ignored, the write past the limit fails with
  // an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit drops, so it can be raised again without privileges. The 4096 bytes of big
  // pass 1024 part-way through the write.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Results are kept and checked after the limit and handler are back, so a failing check can't
  // leave them changed for later tests.
  auto replaced = fs_->ReplaceFile("notes.md", "keep", big);
  auto overwritten = fs_->WriteFile("notes.md", big, false, false, false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(replaced.has_value());
  EXPECT_FALSE(overwritten.has_value());
  EXPECT_EQ(slurp("notes.md"), "keep me");
  auto names = fs_->ListFiles();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"notes.md"}));  // no temporary file left
}

TEST_F(ScratchFolderTest, ListFilesSkipsFoldersInByteOrder) {
  ASSERT_TRUE(fs_->WriteFile("b.txt", "b", false, false, false));
  ASSERT_TRUE(fs_->WriteFile("a.md", "a", false, false, false));
  ASSERT_TRUE(fs_->WriteFile("B.txt", "B", false, false, false));
  std::filesystem::create_directory(dir_ + "/root/notes");
  auto names = fs_->ListFiles();
  ASSERT_TRUE(names.has_value());
  // Byte order puts upper case first: 'B' is 0x42, 'a' 0x61, 'b' 0x62. The files were written in
  // another order, and the folder "notes" is left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"B.txt", "a.md", "b.txt"}));
}

}  // namespace
}  // namespace vorlan::browseruse
