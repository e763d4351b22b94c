// The record-keeping tools of a QA sub-agent: "record_finding",
// "update_finding" and "get_findings_summary". One Tool belongs to one QA
// sub-agent and keeps its findings in memory; its runner reads them once
// more when the sub-agent's run ends.
//
// Threads: the calls of one batch run at once, so one mutex per instance
// guards the list and is held for each whole call. The emitter is called
// with the mutex held and must not call back into the tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::qa {

// Values compared exactly, case-sensitively.
using FindingType = std::string;      // "bug", "regression", "observation", "pass", "question"
using FindingSeverity = std::string;  // "critical", "high", "medium", "low", "info"
using FindingStatus = std::string;    // "open", "confirmed", "fixed", "wont_fix", "by_design"

inline constexpr std::string_view kFindingTypes[] = {"bug", "regression", "observation", "pass", "question"};
inline constexpr std::string_view kFindingSeverities[] = {"critical", "high", "medium", "low", "info"};
inline constexpr std::string_view kFindingStatuses[] = {"open", "confirmed", "fixed", "wont_fix", "by_design"};

struct FindingStep {
  int64_t Order = 0;
  std::string Action;
  std::string Expected;
  std::string Actual;

  // {"order","action","expected","actual"}.
  base::OrderedJson ToJson() const;
};

struct Finding {
  std::string ID;
  FindingType Type;
  std::string Title;
  std::string Description;
  FindingSeverity Severity;
  FindingStatus Status;
  std::string Category;
  std::vector<FindingStep> Steps;
  std::vector<std::string> Evidence;
  base::TimePoint FoundAt;
  int64_t Order = 0;  // 1-based, in recording order

  // Keys "id", "type", "title", "description", "severity", "status",
  // "category", "steps", "evidence", "found_at" (RFC 3339), "order".
  base::OrderedJson ToJson() const;
};

struct FindingList {
  std::vector<Finding> Items;
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Both receive the live record inside the list.
  virtual void EmitFindingRecorded(Finding& finding) = 0;
  virtual void EmitFindingUpdated(Finding& finding) = 0;
};

class Tool : public tools::EffectsDeclaringTool {
 public:
  // clock: FoundAt of new findings; null is the system clock.
  explicit Tool(std::shared_ptr<base::Clock> clock = nullptr);

  std::vector<ToolDefinition> Definitions() override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

  void SetEventEmitter(std::shared_ptr<EventEmitter> emitter);
  // A copy of the current list.
  FindingList GetList() const;
  int64_t GetFindingCount() const;
  // All five keys, each 0, plus one per finding.
  std::map<std::string, int64_t> GetFindingCountBySeverity() const;
  std::map<std::string, int64_t> GetFindingCountByType() const;
  // A fresh empty list; copies taken earlier keep their findings.
  void Reset();

 private:
  base::Result<Json> recordFinding(const Json& args);
  base::Result<Json> updateFinding(const Json& args);
  Json findingsSummary() const;
  Finding* find(const std::string& id);

  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<FindingList> list_;
  std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace vorlan::tools::qa
