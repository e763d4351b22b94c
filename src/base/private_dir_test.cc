/*
 * Checks MakePrivateDir on a missing path, on a folder it made before, and on each kind of entry
 * it must refuse, then the folder name UserPrivateFolder builds. Each case works in a temporary
 * folder of its own, so no planted entry meets another.
 */
#include "base/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace vorlan::base {
namespace {

// Covers both ways in: the first call makes the folder, the second finds it there and must accept
// it.
TEST(MakePrivateDir, MakesAMissingFolderClosedToOthers) {
  testing::TempDir tmp{"private-dir"};
  const std::string path = tmp / "mine";
  const mode_t old = ::umask(0);  // an open umask must not widen the folder
  // The umask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  auto made = MakePrivateDir(path);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Found again as it was left: taken.
  EXPECT_TRUE(MakePrivateDir(path));
}

// Each case plants one entry at the path and expects the exact refusal, so a case refused by the
// wrong check fails too.
TEST(MakePrivateDir, RefusesWhatAnotherUserCouldHavePlanted) {
  struct Case {
    std::string what;
    // Returns void because the ASSERT macros inside the plants need a function that does.
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
    std::string why;  // "" for a failed mkdir
    bool needs_root = false;
  };
  // A folder made 0700, then given the mode.
  auto chmodded = [](mode_t mode) {
    return [mode](const std::string& p, const std::string&) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      // mkdir's mode is cut down by the umask, chmod's is not, so the folder has exactly the bits
      // under test.
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
  };
  const Case cases[] = {
      {"a link to a private folder",
       [](const std::string& p, const std::string& e) {
         // The target is itself private and owned by this user, so only the link check can refuse
         // it.
         ASSERT_EQ(::mkdir(e.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(e.c_str(), p.c_str()), 0);
       },
       "it is a symbolic link"},
      {"a dangling link",
       [](const std::string& p, const std::string& e) { ASSERT_EQ(::symlink(e.c_str(), p.c_str()), 0); },
       "it is a symbolic link"},
      {"a plain file", [](const std::string& p, const std::string&) { std::ofstream(p) << "x"; },
       "it is not a directory"},
      {"group-readable", chmodded(0750), "it is open to group or others"},
      {"group-writable", chmodded(0770), "it is open to group or others"},
      {"world-writable and sticky", chmodded(01777), "it is open to group or others"},
      {"open to others alone", chmodded(0701), "it is open to group or others"},
      {"another user's, mode 0700",
       [](const std::string& p, const std::string&) {
         // The mode stays 0700, which leaves ownership as the one ground for refusal.
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "it is owned by another user", true},
      {"a missing parent", [](const std::string&, const std::string&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root hands a folder to another user
    testing::TempDir tmp{"private-dir"};
    // With no "missing" folder made, mkdir has no parent to work in and fails with a not-exist
    // error.
    const std::string path = c.why.empty() ? tmp / "missing/mine" : tmp / "mine";
    // A failed ASSERT in a plant leaves only the plant; the case goes on.
    c.plant(path, tmp / "elsewhere");
    auto made = MakePrivateDir(path, "trajectory folder");
    ASSERT_FALSE(made);
    if (c.why.empty()) {
      EXPECT_TRUE(made.error().Is(kNotExist)) << made.error().Message();
    } else {
      EXPECT_EQ(made.error().Message(), "refusing trajectory folder " + path + ": " + c.why);
    }
  }
}

TEST(UserPrivateFolder, IsNamedForTheEffectiveUser) {
  testing::TempDir tmp{"private-dir"};
  auto dir = UserPrivateFolder(tmp.Str());
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, tmp / ("vorlan-" + std::to_string(::geteuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call finds the same folder, now 0755; 0755 & 077 is 055, so it is refused and not
  // repaired.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  EXPECT_FALSE(UserPrivateFolder(tmp.Str()));
}

}  // namespace
}  // namespace vorlan::base
