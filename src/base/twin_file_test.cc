#include "base/twin_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "testing/temp_dir.h"

namespace vorlan::base {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "(unreadable)";
}

// Each update keeps some of the content, may put a new start over it, and
// puts a new end after it; the file is the content after each, whichever
// copy the spare lagged in: ends that grow, that shrink, a keep shorter than
// the last update's, starts of other lengths, the whole file anew, an end
// beyond the copy's 1 MiB pieces.
TEST(TwinFile, EachUpdateLeavesTheContentItDescribes) {
  vorlan::testing::TempDir tmp("twin");
  TwinFile file(tmp.Str() + "/doc.json", 0600);
  struct Update {
    size_t keep;
    std::string tail, start = "";
  };
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  const std::vector<Update> updates = {
      {0, "{head}"},        {6, "[a]"},      {6, "[a,bb]", "{HE"}, {9, "b,ccc]"},  {11, "x", "{h"},
      {12, "y", "{HEAD}"},  {2, "short"},    {7, big},            {7 + big.size(), "]", "12345"},
      {8 + big.size(), "", "1"},             {0, "anew"},          {4, "+" + big + "-", "AN"},
      {3, "w", "a"},
  };
  std::string want;
  for (const auto& u : updates) {
    SCOPED_TRACE("keep " + std::to_string(u.keep) + " of " + std::to_string(want.size()) + ", start " + u.start);
    ASSERT_LE(u.keep, want.size());
    ASSERT_EQ(file.Intact(), static_cast<int64_t>(want.size()));
    ASSERT_TRUE(file.Write(static_cast<int64_t>(u.keep), u.tail, u.start));
    want = u.start + want.substr(u.start.size(), u.keep - u.start.size()) + u.tail;
    ASSERT_EQ(readAll(file.Path()), want);
  }
  EXPECT_FALSE(file.Write(1, "x", "too long"));
  EXPECT_EQ(readAll(file.Path()), want);
  struct stat st {};
  ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.SparePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once dropped, the spare is made anew whole.
  file.DropSpare();
  EXPECT_FALSE(fs::exists(file.SparePath()));
  ASSERT_TRUE(file.Write(2, "z"));
  EXPECT_EQ(readAll(file.Path()), want.substr(0, 2) + "z");
  ASSERT_TRUE(file.Write(1, "q"));
  EXPECT_EQ(readAll(file.Path()), want.substr(0, 1) + "q");
}

// A file someone removed or replaced keeps nothing of what was written; an
// update that would keep some of it fails, one that begins anew writes it,
// and a spare someone else put there is written whole.
TEST(TwinFile, AFileReplacedBySomeoneElseIsNotBuiltOn) {
  vorlan::testing::TempDir tmp("twin");
  TwinFile file(tmp.Str() + "/doc.json", 0600);
  ASSERT_TRUE(file.Write(0, "first"));
  ASSERT_TRUE(file.Write(5, " second"));
  EXPECT_EQ(file.Intact(), 12);

  fs::remove(file.Path());
  std::ofstream(file.Path()) << "theirs, and longer than ours";
  EXPECT_EQ(file.Intact(), 0);
  auto kept = file.Write(5, "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(readAll(file.Path()), "theirs, and longer than ours");

  fs::remove(file.SparePath());
  std::ofstream(file.SparePath()) << "a spare of someone else's";
  ASSERT_TRUE(file.Write(0, "ours again"));
  EXPECT_EQ(readAll(file.Path()), "ours again");
  ASSERT_TRUE(file.Write(4, " and more"));
  EXPECT_EQ(readAll(file.Path()), "ours and more");

  // The file a link: the link is exchanged away and the next spare is made
  // anew in its place.
  fs::remove(file.Path());
  std::ofstream(tmp.Str() + "/target") << "target";
  fs::create_symlink(tmp.Str() + "/target", file.Path());
  ASSERT_TRUE(file.Write(0, "over the link"));
  ASSERT_TRUE(file.Write(5, " again"));
  EXPECT_EQ(readAll(file.Path()), "over  again");
  ASSERT_TRUE(file.Write(4, "!"));
  EXPECT_EQ(readAll(file.Path()), "over!");
  EXPECT_EQ(readAll(tmp.Str() + "/target"), "target");

  fs::remove(file.Path());
  fs::create_directory(file.Path());
  auto folder = file.Write(0, "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "open " + file.Path() + ": is a directory");
}

}  // namespace
}  // namespace vorlan::base
