// Tool families for tests that need a family's model-facing names and the
// capabilities the agent drives, but none of its work.
//
// A family answers exactly the names it was given: one definition per name
// (an empty object schema) and no effects. It takes the capabilities of
// tools/capabilities.h its kind lists and records what the agent did
// through them (the session root it was moved to, its closes, the
// turn-end scans it was asked for, the plan rejection it was told of), so a
// test sees how the agent built, moved and closed it. Calling one runs
// nothing: Exec fails, so a test that reaches it by mistake says so.
//
// Only tests link this package.
//
// Threads: every member is safe from any thread; what a family records sits
// behind one mutex per family.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/capabilities.h"
#include "tools/effects.h"
#include "tools/tool.h"

namespace vorlan::tools::testing {

class Family : public tools::EffectsDeclaringTool {
 public:
  // family names the family the test puts it in place of ("planning").
  Family(std::string family, std::vector<std::string> names);

  std::vector<ToolDefinition> Definitions() override;
  // "<name> runs nothing in a test family"; unknown names fail with
  // "unknown tool: <name>".
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

  const std::string& FamilyName() const { return family_; }
  const std::vector<std::string>& Names() const { return names_; }

  // What the capabilities recorded; empty until set.
  std::string sessionRoot() const;
  bool planRejected() const;
  int turnEndScans() const;
  int closes() const;

 protected:
  void storeSessionRoot(std::string root);
  void storePlanRejected(bool rejected);
  void countTurnEndScan();
  void countClose();

 private:
  const std::string family_;
  const std::vector<std::string> names_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string sessionRoot_;
  bool planRejected_ = false;
  int turnEndScans_ = 0;
  int closes_ = 0;
};

// A family the agent never moves or retunes.
class PlainFamily final : public Family {
 public:
  using Family::Family;
};

// In place of the tmux terminal: takes a root and a preferred shell, and
// counts the closes of its sessions.
class ShellFamily final : public Family, public RootAwareTool, public ShellAwareTool, public ClosableTool {
 public:
  using Family::Family;
  void SetRoot(std::string) override {}
  void SetPreferredShell(std::string) override {}
  void Close() override { countClose(); }
};

class PlanningFamily final : public Family, public ModelAwareTool, public PlanRejectionTool {
 public:
  using Family::Family;
  void SetModelID(std::string) override {}
  bool PlanRejected() override { return planRejected(); }
  void SetPlanRejected(bool rejected) override { storePlanRejected(rejected); }
};

class DuplicateFamily final : public Family, public TurnEndScanTool, public ClosableTool {
 public:
  using Family::Family;
  void ScheduleTurnEndScan() override { countTurnEndScan(); }
  void SetSessionRoot(std::string root) override;
  void Close() override { countClose(); }
};

// The model-facing names of real families, in the order each family lists
// them: what the tests expect a toolset to hold.
extern const std::vector<std::string> kDuplicateToolNames;
extern const std::vector<std::string> kInteractiveTerminalToolNames;
extern const std::vector<std::string> kMemoryToolNames;
extern const std::vector<std::string> kWebToolNames;
extern const std::vector<std::string> kComputerUseToolNames;
extern const std::vector<std::string> kBrowserToolNames;
extern const std::vector<std::string> kPlanningToolNames;
extern const std::vector<std::string> kQAFindingsToolNames;

}  // namespace vorlan::tools::testing
