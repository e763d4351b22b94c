// Saves that cannot complete must leave the previous file as it was. The
// file-size limit makes the write fail part-way, as a full disk would; it is
// set in a child process so that the test program keeps its own limits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config/config.h"
#include "config/test_fixture.h"

namespace vorlan::config {
namespace {

using testfixture::ModeOf;
using testfixture::PutFile;
using testfixture::ReadDisk;
using testfixture::TempHome;

// Runs save in a child with writes limited to limit bytes per file; 0 when it
// reported an error, 1 when it succeeded, another value when it crashed.
int SaveUnderLimit(rlim_t limit, const std::function<base::Result<void>()>& save) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      limit, limit
    };
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
    ::_exit(save() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveFaults, FailedConfigSaveLeavesThePreviousFile) {
  TempHome home;
  const std::string before = "[config]\ntheme = \"light\"\n";
  PutFile(home.ConfigFile(), before, 0640);
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  cfg->Properties->Config.Shell = std::string(8192, 'x');

  EXPECT_EQ(SaveUnderLimit(1024, [&] { return cfg->Save(); }), 0);
  EXPECT_EQ(ReadDisk(home.ConfigFile()), before);
  EXPECT_EQ(ModeOf(home.ConfigFile()), 0640);
  EXPECT_EQ(Names(home.VorlanDir()), std::vector<std::string>{"config.toml"});

  // Within the limit the same save goes through and keeps the file's mode.
  EXPECT_EQ(SaveUnderLimit(1 << 20, [&] { return cfg->Save(); }), 1);
  EXPECT_EQ(testfixture::PythonToml(home.ConfigFile())["config"]["shell"], std::string(8192, 'x'));
  EXPECT_EQ(ModeOf(home.ConfigFile()), 0640);
}

TEST(SaveFaults, FailedServerSaveLeavesThePreviousFilePrivate) {
  TempHome home;
  const std::string before = R"({"mcpServers": {"a": {"command": "x"}}})";
  PutFile(home.MCPFile(), before, 0644);
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  (*cfg->Properties->MCP.Servers)["b"] =
      MCPServerConfig{.URL = "https://h", .Headers = {{"Authorization", std::string(8192, 't')}}};

  EXPECT_EQ(SaveUnderLimit(1024, [&] { return cfg->SaveMCPServers(); }), 0);
  EXPECT_EQ(ReadDisk(home.MCPFile()), before);
  EXPECT_EQ(ModeOf(home.MCPFile()), 0600);
  EXPECT_EQ(Names(home.VorlanDir()), std::vector<std::string>{"mcp.json"});

  EXPECT_EQ(SaveUnderLimit(1 << 20, [&] { return cfg->SaveMCPServers(); }), 1);
  EXPECT_EQ(testfixture::Jq(home.MCPFile())["mcpServers"].size(), 2u);
  EXPECT_EQ(ModeOf(home.MCPFile()), 0600);
}

}  // namespace
}  // namespace vorlan::config
