// The tool's life against its session threads: a stream callback may let go
// of the last owner of the tool on a pump thread (an agent it locked from a
// weak reference for one event). The sessions then end, and the pump goes on
// only with a tool that is still there: the tool must outlive that callback
// (once destroyed under the running pump, the pump went on on freed memory
// and corrupted the heap).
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
  auto owner = std::make_shared<std::shared_ptr<Tool>>(New(root.Str()));
  (*owner)->SetPreferredShell("/bin/bash");
  std::mutex mu;
  std::atomic<bool> armed{false}, letGo{false};
  enum Outcome { kNotYet, kLived, kDestroyed };
  std::atomic<Outcome> outcome{kNotYet};
  // The tool itself, not the handle: whether it still exists once the
  // handle's last copy went, on the pump that is still running.
  std::weak_ptr<Tool> tool_itself = (*owner)->weak_from_this();
  // The callback holds the only handle, as an agent's callback holds the
  // only agent for the length of one event.
  (*owner)->SetStreamCallback([owner, tool_itself, &mu, &armed, &letGo, &outcome](const ToolStreamEvent& ev) {
    if (!armed || ev.Type != kStreamEventTerminalAppend || ev.TerminalOutput.find("ready") == std::string::npos)
      return;
    std::lock_guard lock(mu);
    if (letGo.exchange(true)) return;
    owner->reset();
    outcome = tool_itself.expired() ? kDestroyed : kLived;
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
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return outcome.load() != kNotYet; }));
  // Destroyed there, the tool would have freed the pump's own session and
  // loop state under it.
  EXPECT_EQ(outcome.load(), kLived) << "the tool was destroyed inside its pump's callback";
  // The handle's last copy went on the pump: the session was ended, and the
  // callback that held it is gone with the tool.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return ReadProcFile(shell, "stat").empty(); }));
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return cycle.expired(); }));
}

}  // namespace
}  // namespace vorlan::tools::terminal
