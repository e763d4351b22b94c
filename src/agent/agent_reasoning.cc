// The reasoning a request asks for and the reasoning text of a turn.

#include "agent/agent.h"
#include "agent/model/encrypted_retry.h"
#include "agent/events/reasoning.h"
#include "base/gostr.h"
#include "config/catalogue.h"

namespace vorlan::agent {

namespace {

// The desktop also offers "max"; the strongest effort a request takes is
// "xhigh", so that is what it carries.
std::string EffortSent(std::string_view effort) {
  if (effort == "high" || effort == "xhigh" || effort == "medium" || effort == "adaptive") {
    return std::string(effort);
  }
  if (effort == "max") return "xhigh";
  return "low";
}

}  // namespace

// An empty result means the request carries no reasoning settings. "adaptive" is turned into
// "high" before EffortSent, which would otherwise pass it on to a model that does not support it.
ResponseReasoning responseReasoningConfig(std::string_view model, std::string_view effort) {
  if (effort.empty() || effort == "none") return {};
  if (config::IsGeminiModel(model) && !config::SupportsGeminiReasoningEffort(model)) return {};
  if (effort == "adaptive" && !config::SupportsAdaptiveReasoning(model)) effort = "high";

  ResponseReasoning out;
  out.reasoning.effort = EffortSent(effort);
  // The name is trimmed and lower-cased only for this comparison, so stray spaces or capitals
  // still leave the summary out.
  if (base::ToLowerASCII(base::TrimSpace(model)) != "gpt-5.3-codex-spark") out.reasoning.summary = "detailed";
  if (config::SupportsEncryptedReasoningContent(model)) {
    out.include.emplace_back(kEncryptedReasoningInclude);
  }
  return out;
}

// The completed text wins; the collected deltas are used only when it is blank. Clearing at both
// start and completion keeps one block's deltas out of the next.
void turnReasoningCapture::HandleEvent(const StreamEvent& ev) {
  if (ev.Type == kStreamEventReasoningStart) {
    current_.clear();
  } else if (ev.Type == kStreamEventReasoningDelta) {
    current_ += ev.ReasoningDelta;
  } else if (ev.Type == kStreamEventReasoningComplete) {
    std::string text = base::TrimSpace(ev.ReasoningText);
    if (text.empty()) text = base::TrimSpace(current_);
    if (!text.empty()) parts_.push_back(std::move(text));
    current_.clear();
  }
}

// An unfinished block shows only while no block has completed: "x" completed and "tail" pending
// give "x".
std::string turnReasoningCapture::Content() const {
  if (parts_.empty()) return base::TrimSpace(current_);
  std::string out;
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts_[i];
  }
  return out;
}

}  // namespace vorlan::agent
