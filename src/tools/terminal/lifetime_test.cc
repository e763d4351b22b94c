// The tool's life against its session threads: a stream callback may let go
// of the last owner of the tool on a pump thread (an agent it locked from a
// weak reference for one event). The sessions then end, and the pump goes on
// only with a tool that is still there (AddressSanitizer shows the fault this
// guards against as a use after free; without it the heap was corrupted).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "testing/eventually.h"
#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;

TEST(TerminalLifetime, TheLastOwnerLetGoInsideAStreamCallbackEndsTheSessionsAndNothingRunsOnAFreedTool) {
  TempDir root;
  auto owner = std::make_shared<std::shared_ptr<Tool>>(New(root.path()));
  (*owner)->SetPreferredShell("/bin/bash");
  std::mutex mu;
  std::atomic<bool> armed{false}, letGo{false};
  // The callback holds the only handle, as an agent's callback holds the
  // only agent for the length of one event.
  (*owner)->SetStreamCallback([owner, &mu, &armed, &letGo](const StreamEvent& ev) {
    if (!armed || ev.Type != kStreamEventTerminalAppend || ev.TerminalOutput.find("ready") == std::string::npos)
      return;
    std::lock_guard lock(mu);
    if (letGo.exchange(true)) return;
    owner->reset();
  });
  Tool& tool = **owner;
  // Output keeps coming, so the handle goes only once the test is done
  // with the tool.
  Json r = Call(tool, "shell", {{"command", "while :; do echo ready; sleep 0.05; done"}, {"run_in_background", true}});
  const pid_t shell = SessionPid(tool, r["session_id"]);
  ASSERT_GT(shell, 0);
  std::weak_ptr<std::shared_ptr<Tool>> cycle = owner;
  owner.reset();
  armed = true;
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return letGo.load(); }));
  // The handle's last copy went on the pump: the session was ended, and the
  // callback that held it is gone with the tool.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return ReadProcFile(shell, "stat").empty(); }));
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return cycle.expired(); }));
}

}  // namespace
}  // namespace vorlan::tools::terminal
