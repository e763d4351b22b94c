// The verdict tools of a model-driven observer's side agent: "mark_ok",
// "intervene", "kill" and "ready_for_qa". Each successful call replaces the
// recorded verdict, so the last call counts.
//
// A failed call (a missing, non-text or empty argument) leaves the recorded
// verdict as it was; the texts are recorded untrimmed.
//
// Threads: Exec may run on a tool worker while the observer reads
// LastVerdict; one lock guards the verdict, so calls of one model turn that
// run at once each replace it whole and the call that completes last wins.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::observer {

struct Verdict {
  std::string Action;  // "ok", "intervene", "kill" or "ready_for_qa"
  std::string Message;
};

class VerdictTool : public tools::EffectsDeclaringTool {
 public:
  std::vector<ToolDefinition> Definitions() override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

  // None until a verdict tool succeeded, and again after Reset. Result is
  // the same as LastVerdict.
  std::optional<Verdict> LastVerdict() const;
  std::optional<Verdict> Result() const;
  // Forgets the recorded verdict, for a caller that reuses one tool.
  void Reset();

 private:
  mutable std::mutex mu_;
  std::optional<Verdict> verdict_;  // guarded by mu_
};

}  // namespace vorlan::tools::observer
