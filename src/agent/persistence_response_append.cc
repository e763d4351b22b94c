// A completed response taken into the window; one that carries the
// provider's compaction item (a server-side compaction) cuts the window at
// its latest such item, after a snapshot of the session as it was.
#include <utility>

#include "agent/compaction/compaction.h"
#include "agent/events/stream_emit.h"
#include "agent/persistence.h"
#include "agent/run_state.h"
#include "base/gostr.h"

namespace vorlan::agent {

void SessionPersistence::AppendAssistantResponseAndHandleCompaction(const responses::Response* resp, int64_t turn) {
  if (resp == nullptr) return;
  Window& window = host_.window;
  const ContextAccounting acc{&window, host_.instructions, host_.toolDefinitionTokens, host_.tokenizer.get(),
                              host_.maxContextTokens};
  const auto beforeMessages = static_cast<int64_t>(window.size());
  const int64_t beforeTokens = contextRequestTokenCount(acc, window);

  const ResponseView view{resp->id, resp->OutputJSON()};
  Window next = appendAssistantResponse(window, view);
  const CompactionFound found = responseHasCompactionItem(view);
  if (found.found) {
    CompactedToLatest cut = compactWindowToLatestCompaction(next);
    if (cut.found) {
      host_.publish(typedEvent(kStreamEventCompactionStarted));
      // The snapshot still holds the window from before this response.
      EmitCompactionSnapshot(turn, host_.previousResponseID);
      window = std::move(cut.window);
      host_.turns = 0;
      host_.lastCompactionFailTurn = 0;
      StreamEvent done = typedEvent(kStreamEventCompactionComplete);
      done.CompactionBeforeMessages = beforeMessages;
      done.CompactionBeforeTokens = beforeTokens;
      done.CompactionAfterMessages = static_cast<int64_t>(window.size());
      done.CompactionAfterTokens = contextRequestTokenCount(acc, window);
      done.CompactionSummary = base::TrimSpace(found.summary).empty() ? cut.summary : found.summary;
      host_.publish(std::move(done));
      return;
    }
  }
  window = std::move(next);
}

}  // namespace vorlan::agent
