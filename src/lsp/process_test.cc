#include "lsp/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/child_env.h"
#include "base/process_holders_testing.h"
#include "testing/eventually.h"

namespace vorlan::lsp::internal {
namespace processtest {

constexpr const char* kMarkerVar = "VORLAN_LSP_PROCESS_TEST_MARKER";

std::string readText(const std::string& path) { return base::testing::ReadProcText(path); }

size_t holders(const std::string& marker) { return base::testing::ProcessesHolding(kMarkerVar, marker).size(); }

// Waits until the count is reached; the cap only bounds a hang.
bool reaches(const std::string& marker, size_t n) {
  return vorlan::testing::Eventually([&] { return holders(marker) == n; });
}

// A server that starts a daemon of its own (in a new session, and through
// a double fork) ends with the daemon when it is killed: Kill reaches what
// left the server's group too, and the wait reads the server's end.
TEST(LspProcess, KillEndsTheServerAndTheDaemonsItStarted) {
  const std::string marker = std::to_string(::getpid());
  SpawnSpec spec;
  spec.command = "sh";
  spec.args = {"-c",
               "setsid sleep 641 </dev/null >/dev/null 2>&1 & (sleep 642 </dev/null >/dev/null 2>&1 &); exec sleep 643"};
  spec.env = base::ChildEnvironment({std::string(kMarkerVar) + "=" + marker});
  auto p = Process::Spawn(spec);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(reaches(marker, 3));
  EXPECT_NE(readText("/proc/" + std::to_string((*p)->Pid()) + "/cmdline").find("643"), std::string::npos)
      << "Pid() names the server, not its keeper";
  (*p)->Kill();
  auto exit = (*p)->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Message(), "signal: killed");
  EXPECT_EQ((*p)->TermSignal(), SIGKILL);
  EXPECT_TRUE(reaches(marker, 0));
}

}  // namespace processtest
}  // namespace vorlan::lsp::internal
