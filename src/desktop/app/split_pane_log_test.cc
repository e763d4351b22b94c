// The developer build's split-pane trace (run in a copy of this test
// program named like the developer build).
#include <gtest/gtest.h>
#include <cstring>
#include <sys/file.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/records/desktop_ops.h"
#include "desktop/app/settings_test_support.h"
#include "http/records.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

TEST(SplitPaneTrace, TheDeveloperBuildsNameTurnsItOn) {
  for (const auto& [path, on] : std::vector<std::pair<std::string, bool>>{{"/opt/x/Kalvest", true},
                                                                         {"kalvest", true},
                                                                         {"/a/KALVEST.exe", true},
                                                                         {"Kalvest.1234", true},
                                                                         {"/a/Kalvest.tar.gz", false},
                                                                         {"/a/Kalvest2", false},
                                                                         {"/Kalvest/vorlan", false},
                                                                         {"vorlan_desktop_app_test", false},
                                                                         {"", false}}) {
    EXPECT_EQ(isSplitPaneDebugExecutable(path), on) << path;
  }
  EXPECT_FALSE(splitPaneDebugLoggingEnabled()) << "this program is no developer build";
}

// Runs in the child programs started below (disabled in the program's own
// run): two front-end lines and one from the prompt path's seam.
TEST(SplitPaneChild, DISABLED_WritesItsLines) {
  auto app = NewApp({});
  app->Window().DebugLogFromFrontend("hi");
  app->Window().DebugLogFromFrontend("hi");
  app->splitPaneLog("from the prompt path");
}

int RunSplitPaneChild(const std::string& program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A shard's index would leave the child another share of the cases.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::execl(program.c_str(), program.c_str(), "--gtest_filter=SplitPaneChild.*", "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One test, so its steps on the shared trace file never run at once; the
// file's folder is the user's, so the test also holds a lock that keeps the
// same test of another build folder on this machine out meanwhile.
TEST(SplitPaneTrace, OnlyTheDeveloperBuildWrites) {
  struct MachineLock {
    int fd = ::open(fmt::format("/tmp/vorlan-split-pane-test-{}.lock", ::geteuid()).c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    MachineLock() {
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~MachineLock() {
      if (fd >= 0) ::close(fd);
    }
  } machine_lock;
  ASSERT_GE(machine_lock.fd, 0) << std::strerror(errno);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path dev = exe.parent_path() / fmt::format("Kalvest.{}", ::getpid());
  std::error_code ec;
  fs::create_hard_link(exe, dev, ec);
  if (ec) fs::copy_file(exe, dev, fs::copy_options::overwrite_existing);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove_dev{dev};
  const std::string dir = "/tmp/vorlan-" + std::to_string(::geteuid());
  const std::string log = dir + "/vorlan-split-pane-debug.log";
  fs::remove(log, ec);

  ASSERT_EQ(RunSplitPaneChild(dev.string()), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dst {};
  ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  std::istringstream lines(SettingsReadFile(log));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << SettingsReadFile(log);
  const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d{3} (.*)$)");
  std::vector<std::string> messages;
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, stamp)) << l;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"[frontend] hi", "[frontend] hi", "from the prompt path"}));

  // A symbolic link planted at the name is not followed.
  fs::remove(log);
  const std::string target = dir + fmt::format("/split-pane-target.{}", ::getpid());
  std::ofstream(target) << "keep";
  fs::create_symlink(target, log);
  ASSERT_EQ(RunSplitPaneChild(dev.string()), 0);
  EXPECT_EQ(SettingsReadFile(target), "keep");
  EXPECT_TRUE(fs::is_symlink(log));
  fs::remove(log);
  fs::remove(target);

  // The ordinary program writes nothing.
  ASSERT_EQ(RunSplitPaneChild(exe.string()), 0);
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace vorlan::desktop::app
