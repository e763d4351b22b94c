/*
 * Checks path mapping, moves, line endings and the plain operations against a real temporary
 * folder. Dir supplies that folder and reads results back without going through StandardFileUtil,
 * so a mapping or writing mistake cannot hide itself. The mapping test compares path texts only
 * and needs no files.
 */
#include "fileops/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace vorlan::fileops::fileutil {
namespace {

namespace stdfs = std::filesystem;

struct Dir {
  vorlan::testing::TempDir tmp{"fileutil"};
  // Initialised from tmp, so tmp must stay declared above it.
  const std::string path = tmp.Str();
  // Binary mode keeps CR LF bytes visible to the comparison. A missing file reads as an empty
  // string, the same as an empty one.
  std::string Read(const std::string& rel) const {
    std::ifstream in(path + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(FullPathTest, MapsIntoBase) {
  // The empty source entry checks that it is skipped and does not keep the next one from matching.
  StandardFileUtil u("/w", {"", "/src/base"});
  EXPECT_EQ(u.FullPath("/etc/x"), "/w/etc/x");
  EXPECT_EQ(u.FullPath("sub/y"), "/w/sub/y");
  EXPECT_EQ(u.FullPath("/w/z"), "/w/z");
  EXPECT_EQ(u.FullPath("/src/base/k/l"), "/w/k/l");
  EXPECT_EQ(u.FullPath("///a"), "/w/a");
  EXPECT_FALSE(isUnderBaseDir("/w-evil/x", "/w"));
  EXPECT_TRUE(isUnderBaseDir("/w/", "/w"));
}

TEST(MoveFileTest, RefusesExistingDestinationAndMakesFolders) {
  Dir d;
  StandardFileUtil u(d.path);
  ASSERT_TRUE(u.WriteFile("a.txt", "a"));
  ASSERT_TRUE(u.WriteFile("b.txt", "b"));
  auto r = u.MoveFile("a.txt", "b.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "move " + d.path + "/b.txt: file already exists");
  EXPECT_TRUE(r.error().Is(base::kExist));
  // A refused move must leave both files as they were.
  EXPECT_EQ(d.Read("a.txt"), "a");
  EXPECT_EQ(d.Read("b.txt"), "b");
  ASSERT_TRUE(u.MoveFile("a.txt", "new/dir/c.txt"));
  EXPECT_EQ(d.Read("new/dir/c.txt"), "a");
  EXPECT_FALSE(stdfs::exists(d.path + "/a.txt"));
  // Looks at the intermediate folder, not just the last one. The exact match on 0755 holds only
  // under a umask that clears none of those bits, such as 022.
  EXPECT_EQ(stdfs::status(d.path + "/new").permissions() & stdfs::perms::all,
            stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                stdfs::perms::others_read | stdfs::perms::others_exec);
}

TEST(LinesTest, RoundTripsLineEndings) {
  Dir d;
  StandardFileUtil u(d.path);
  struct Case {
    std::vector<std::string> lines;
    std::string bytes;
  } cases[] = {
      {{"a", "b"}, "a\nb"},
      {{"a\r", "b\r", ""}, "a\r\nb\r\n"},
      {{"a\r", "b", "c\r"}, "a\r\nb\r\nc"},  // CRLF lines outnumber
      {{"a\r", "b\n", ""}, "a\nb\n"},        // a tie is LF
      {{"x", ""}, "x\n"},
      {{}, ""},
  };
  // The cases share one file, so a shorter result after a longer one also proves truncation: the
  // third writes 7 bytes, the fourth 4.
  for (const auto& c : cases) {
    ASSERT_TRUE(u.WriteLines("f", c.lines));
    EXPECT_EQ(d.Read("f"), c.bytes);
  }
  ASSERT_TRUE(u.WriteFile("crlf", "one\r\ntwo\r\n"));
  auto lines = u.ReadLines("crlf");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<std::string>{"one\r", "two\r", ""}));
  // The two lines ending in CR outvote zero LF lines, and the empty last element restores the
  // final line break.
  ASSERT_TRUE(u.WriteLines("crlf", *lines));
  EXPECT_EQ(d.Read("crlf"), "one\r\ntwo\r\n");
}

TEST(FileUtilTest, PlainOperations) {
  Dir d;
  StandardFileUtil u(d.path);
  ASSERT_TRUE(u.WriteFile("deep/er/f", "data"));
  // The absolute form lies outside the base, so it is re-rooted and reaches the file written
  // through the relative path.
  EXPECT_EQ(*u.ReadFile("/deep/er/f"), "data");
  EXPECT_EQ(u.Stat("deep/er/f")->size, 4);
  EXPECT_EQ(u.ReadDir("deep")->size(), 1u);
  EXPECT_FALSE(u.RemoveFile("deep").has_value());  // not empty
  ASSERT_TRUE(u.Rename("deep/er/f", "g"));
  ASSERT_TRUE(u.RemoveFile("g"));
  EXPECT_TRUE(u.Stat("g").error().Is(base::kNotExist));
}

}  // namespace
}  // namespace vorlan::fileops::fileutil
