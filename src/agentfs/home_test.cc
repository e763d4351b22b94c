/*
 * Checks the home-folder paths against literal results. HomeEnv sets HOME for a scope so that the
 * expected strings do not depend on who runs the tests, and LocalNoon builds start times in the
 * local zone, the same zone CliSessionDir uses for its date folders. These tests change the
 * process environment, so they must not run on several threads at once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "agentfs/agentfs.h"
#include "agentfs/os_path.h"

namespace vorlan::agentfs {
namespace {

// Points HOME at a value for one test and puts the old one back.
class HomeEnv {
 public:
  // A null value removes HOME. The old value is copied before setenv, which may invalidate the
  // pointer from getenv; an empty old_ records that HOME was not set at all, as opposed to set to
  // "".
  explicit HomeEnv(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~HomeEnv() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

std::string Cwd() { return internal::Getwd().value(); }

TimePoint LocalNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving time applies on that date. Noon
  // keeps an hour's shift from moving the result to another day.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class FakeSession : public SessionInfo {
 public:
  FakeSession(std::string id, TimePoint start) : id_(std::move(id)), start_(start) {}
  std::string SessionID() const override { return id_; }
  TimePoint StartTime() const override { return start_; }

 private:
  std::string id_;
  TimePoint start_;
};

TEST(VorlanHomeTest, FollowsHomeAndFallsBackToWorkingDirectory) {
  {
    HomeEnv env("/tmp/vorlan-home-test");
    EXPECT_EQ(VorlanHome(), "/tmp/vorlan-home-test/.vorlan");
  }
  {
    HomeEnv env("/tmp/vorlan-home-test/");
    EXPECT_EQ(VorlanHome(), "/tmp/vorlan-home-test/.vorlan");
  }
  // Blank but set is a separate case from unset, which follows below; both have to end at the
  // working directory.
  for (const char* blank : {"", "  \t"}) {
    HomeEnv env(blank);
    EXPECT_EQ(VorlanHome(), Cwd() + "/.vorlan") << "HOME='" << blank << "'";
  }
  HomeEnv unset(nullptr);
  EXPECT_EQ(VorlanHome(), Cwd() + "/.vorlan");
}

TEST(ProjectIDTest, DigestOfAbsoluteCleanedPath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "default"},
      {"   \n", "default"},
      {"/work/proj", "277ae841cc3b5609"},  // sha256("/work/proj"), first 16 hex digits
      {"  /work/proj/  ", "277ae841cc3b5609"},
      {"/work/./other/../proj", "277ae841cc3b5609"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectID(c.path), c.want) << "'" << c.path << "'";

  EXPECT_EQ(ProjectID("."), ProjectID(Cwd()));
  // Cleaning is purely lexical, so "sub" need not exist for "sub/.." to equal the working
  // directory.
  EXPECT_EQ(ProjectID("sub/.."), ProjectID(Cwd()));
  EXPECT_NE(ProjectID("sub"), ProjectID(Cwd()));
  // Eight digest bytes give 16 hex digits, whatever the length of the path.
  EXPECT_EQ(ProjectID("x").size(), 16u);
}

TEST(ProjectDirTest, UnderProjectsOfHome) {
  HomeEnv env("/h");
  EXPECT_EQ(ProjectDir("/work/proj"), "/h/.vorlan/projects/277ae841cc3b5609");
  EXPECT_EQ(ProjectDir(" "), "/h/.vorlan/projects/default");
}

TEST(CliSessionDirTest, DatedFolderOrEmpty) {
  HomeEnv env("/h");
  EXPECT_EQ(CliSessionDir("abc", LocalNoon(2026, 3, 5)), "/h/.vorlan/sessions/2026/03/05/abc");
  EXPECT_EQ(CliSessionDir("  abc\t", LocalNoon(2026, 12, 31)),
            "/h/.vorlan/sessions/2026/12/31/abc");
  EXPECT_EQ(CliSessionDir("   ", LocalNoon(2026, 3, 5)), "");
  EXPECT_EQ(CliSessionDir("", LocalNoon(2026, 3, 5)), "");
  EXPECT_EQ(CliSessionDir("abc", TimePoint{}), "");
}

TEST(PlanDirectoryTest, SessionFolderOnDiskRootFolderInMemory) {
  HomeEnv env("/h");
  auto disk = NewOSWithRoot("/tmp");
  EXPECT_EQ(PlanDirectory(disk.get(), "/tmp"), "/h/.vorlan");
  FakeSession session("abc", LocalNoon(2026, 3, 5));
  EXPECT_EQ(PlanDirectoryWithContext(disk.get(), "/tmp", &session),
            "/h/.vorlan/sessions/2026/03/05/abc");
  FakeSession blank(" ", LocalNoon(2026, 3, 5));
  EXPECT_EQ(PlanDirectoryWithContext(disk.get(), "/tmp", &blank), "/h/.vorlan");
  // A session with an id but no start time has no dated folder, so the plans fall back to the home
  // folder just as with a blank id.
  FakeSession no_time("abc", TimePoint{});
  EXPECT_EQ(PlanDirectoryWithContext(disk.get(), "/tmp", &no_time), "/h/.vorlan");

  auto mem = base::NewMemMapFs();
  // A chroot view counts as the disk only if the system below it does, so this one is virtual. Its
  // "/snap" base does not show in the result, since the path is meant for use through the view.
  auto chroot_mem = base::NewBasePathFs(mem, "/snap");
  struct Case {
    const FileSystem* fs;
    std::string root, want;
  } cases[] = {
      {mem.get(), "work", "/work/.vorlan"},
      {mem.get(), " /work/ ", "/work/.vorlan"},
      {mem.get(), "", "/.vorlan"},
      {chroot_mem.get(), "a/b", "/a/b/.vorlan"},
      {nullptr, "work", "/work/.vorlan"},
  };
  // The session is passed in every case to show that a virtual system ignores it.
  for (const auto& c : cases) {
    EXPECT_EQ(PlanDirectoryWithContext(c.fs, c.root, &session), c.want) << "'" << c.root << "'";
  }
}

}  // namespace
}  // namespace vorlan::agentfs
