// The automatic model router's trigger: for the "vorlan:auto" selection, the
// router is asked at the end of a commentary turn and each time the run's
// tool calls pass a new multiple of 20, never twice about the same input.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/window_snapshot.h"
#include "base/gostr.h"

namespace vorlan::agent {

namespace {

constexpr int64_t kToolCallBucketSize = 20;

bool isAutoSelection(const std::string& selectionID) {
  std::string s = base::TrimSpace(selectionID);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "vorlan:auto";
}

// The user's and the assistant's words and thinking, without tool traffic.
std::string formatAutoModelWindow(const Window& window) {
  std::string out;
  for (const WindowItem& item : window) {
    auto parsed = item.Object();
    if (!parsed || !parsed->is_object()) continue;
    const std::string& type = item.Type();
    const std::string& role = item.Role();
    if (role == "system" || role == "developer" || type == "function_call" || type == "function_call_output") {
      continue;
    }
    if (type == "reasoning") {
      std::string text = base::TrimSpace(extractReasoningText(*parsed));
      if (!text.empty()) out += "## Thinking\n\n" + text + "\n\n";
      continue;
    }
    if (!type.empty() && type != "message" && type != "output_message") continue;
    auto content = parsed->find("content");
    std::string text = content == parsed->end() ? "" : base::TrimSpace(extractContentText(*content));
    if (text.empty()) continue;
    if (role == "user") out += "## User\n\n" + text + "\n\n";
    if (role == "assistant") out += "## Assistant\n\n" + text + "\n\n";
  }
  return base::TrimSpace(out);
}

}  // namespace

base::Result<void> Agent::maybeRunAutoModelRouter(const base::Context& ctx, const std::string& trigger,
                                                  int64_t turnIndex, int64_t toolCallsSoFar, int consecutiveErrors) {
  (void)turnIndex;
  if (!autoModel || !isAutoSelection(modelSelectionID) || !autoModel->router) return {};
  autoModelController& c = *autoModel;

  if (trigger == "tool-call-interval") {
    if (toolCallsSoFar < c.lastToolCallCount) c.lastToolCallBucket = 0;  // a new run began
    c.lastToolCallCount = toolCallsSoFar;
    const int64_t bucket = toolCallsSoFar / kToolCallBucketSize;
    if (bucket <= 0 || bucket <= c.lastToolCallBucket) return {};
    c.lastToolCallBucket = bucket;
  }

  const std::string windowText = formatAutoModelWindow(window);
  if (windowText.empty()) return {};

  const std::string signature =
      fmt::format("{}\n---\n{}\n---\n{}\n---\n{}\n---\n{}\n---\n{}", trigger, model, EffectiveReasoningEffort(),
                  toolCallsSoFar, consecutiveErrors, windowText);
  if (signature == c.lastSignature) return {};

  auto decision = c.router(ctx, signature);
  if (!decision) return std::unexpected(decision.error());
  c.lastSignature = signature;
  const std::string next = base::TrimSpace(*decision);
  if (!next.empty() && next != model) {
    // The model changes, the selection stays automatic: the auto selection's
    // own canonical model must not override the router's choice.
    const std::string selection = modelSelectionID;
    setModelSelection(next, "");
    modelSelectionID = selection;
    refreshModelRouting();
  }
  return {};
}

}  // namespace vorlan::agent
