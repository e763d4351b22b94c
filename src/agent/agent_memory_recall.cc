// Memory recall at prompt time: each run appends what the previous run's
// recall found to its system prompt, and starts a recall for its own
// prompt in the background, so a run benefits from its memories one prompt
// later and never waits for the memory service.
//
// A recall runs on a thread of its own holding the agent, the memory tool
// and the application context it was started with; it touches the agent
// only through the locked pending-text setter and the event bus. Recalls
// may overlap: the one that ends last leaves its text pending. Failures
// leave nothing behind: no text, no event, no log line.
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "agent/agent.h"
#include "agent/events/stream_emit.h"
#include "agent/events/stream_event.h"
#include "base/gostr.h"
#include "memory/memory.h"
#include "tools/tool.h"

namespace vorlan::agent {

namespace {

constexpr int64_t kPromptRecallLimit = 5;
constexpr const char* kQueryMemoriesTool = "query_memories";

// Ends a recall's count as its thread ends, after the agent was let go.
class recallTaskScope {
 public:
  explicit recallTaskScope(std::shared_ptr<WaitGroup> tasks) : tasks_(std::move(tasks)) {}
  recallTaskScope(const recallTaskScope&) = delete;
  recallTaskScope& operator=(const recallTaskScope&) = delete;
  ~recallTaskScope() { tasks_->Done(); }

 private:
  std::shared_ptr<WaitGroup> tasks_;
};

}  // namespace

std::string Agent::appendRelevantMemories(const std::string& systemPrompt, const std::string& userPrompt) {
  const std::string pending = consumePendingPromptMemorySnippets();
  std::string out = pending.empty() ? systemPrompt : systemPrompt + "\n\n" + pending;
  if (!memoryTool) return out;
  if (memoryRecallMode == "first" && memoryRecallDone) return out;
  memoryRecallDone = true;
  std::string query = base::TrimSpace(userPrompt);
  if (query.empty()) return out;
  startPromptMemoryRecall(std::move(query), memoryRecallDetail.empty() ? std::string(memory::kDetailSnippet)
                                                                       : memoryRecallDetail);
  return out;
}

void Agent::startPromptMemoryRecall(std::string query, std::string detail) {
  AgentPtr self = weak_from_this().lock();
  if (!self) return;
  ToolPtr tool = memoryTool;
  context::AppContextPtr app = appContext;
  std::shared_ptr<WaitGroup> tasks = memoryRecalls;
  tasks->Add();
  // Not joined: the thread holds the agent until the recall is over, and the
  // agent's owner waits for it (WaitBackgroundTasks).
  std::thread([self = std::move(self), heldTool = std::move(tool), heldApp = std::move(app), tasks = std::move(tasks),
               query = std::move(query), detail = std::move(detail)]() mutable {
    recallTaskScope scope(tasks);
    {
      // Everything the recall holds is let go before its end is signalled.
      AgentPtr agent = std::move(self);
      ToolPtr tool = std::move(heldTool);
      context::AppContextPtr app = std::move(heldApp);
      if (auto* aware = dynamic_cast<tools::ContextAwareTool*>(tool.get())) {
        aware->SetContext(app ? app->Context() : base::Context::Background());
      }
      auto result = tool->Exec(kQueryMemoriesTool, tools::Json{{"query", query}, {"limit", kPromptRecallLimit}});
      if (auto* perCall = dynamic_cast<tools::ToolBase*>(tool.get())) perCall->EndCall();
      if (!result) return;
      memory::FormattedMemories found = memory::formatPromptMemorySnippets(*result, detail);
      if (found.text.empty()) return;
      agent->setPendingPromptMemorySnippets(found.text);

      StreamEvent ev;
      ev.Type = kStreamEventMemoryRecall;
      ev.MemoryRecallSource = "prompt";
      ev.MemoryRecallQuery = query;
      ev.MemoryRecallCount = found.count;
      auto bus = agent->EventBus();
      emitStreamEvent(StreamPublisher{bus.get(), app.get(), nullptr}, std::move(ev));
    }
  }).detach();
}

}  // namespace vorlan::agent
