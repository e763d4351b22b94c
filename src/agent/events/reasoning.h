// Reasoning parameters of a turn request and the reasoning text a turn's
// stream delivers.
//
// responseReasoningConfig turns a model and an effort into the request's
// "reasoning" object and "include" list; the effort in force for an agent is
// ModelChoice::EffectiveReasoningEffort (agent/model_choice.h).
// turnReasoningCapture collects the reasoning blocks of one turn from its
// stream events so the turn can be recorded with them.
//
// Threads: responseReasoningConfig is a pure function. A capture belongs to
// the turn loop's task (its stream callback runs there) and is not locked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/events/stream_event.h"
#include "responses/responses.h"

namespace vorlan::agent {

// What a request carries for reasoning: an empty reasoning record is left
// out of the request, and so is an empty include list.
struct ResponseReasoning {
  responses::ReasoningConfig reasoning;
  std::vector<std::string> include;

  bool operator==(const ResponseReasoning&) const = default;
};

ResponseReasoning responseReasoningConfig(std::string_view model, std::string_view effort);

// The reasoning of one turn: created empty at the start of the turn and fed
// every stream event of the turn's request.
class turnReasoningCapture {
 public:
  void HandleEvent(const StreamEvent& ev);
  // The completed blocks joined by a blank line; without any, the text of a
  // block that never completed, trimmed.
  std::string Content() const;

 private:
  std::string current_;
  std::vector<std::string> parts_;
};

}  // namespace vorlan::agent
