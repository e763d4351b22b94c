// Memory recall at prompt time: each run appends what the previous run's
// recall found to its system prompt, and starts a recall for its own
// prompt in the background, so a run benefits from its memories one prompt
// later and never waits for the memory service.
//
// A recall runs on a thread of its own holding the agent, the memory tool
// and the application context it was started with; it touches the memory
// only through the locked pending-text setter and the event bus. Recalls
// may overlap: the one that ends last leaves its text pending. Failures
// leave nothing behind: no text, no event, no log line.
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "agent/agent_memory.h"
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

std::string AgentMemory::appendRelevantMemories(const std::string& systemPrompt, const std::string& userPrompt) {
  const std::string pending = consumePendingPromptMemorySnippets();
  std::string out = pending.empty() ? systemPrompt : systemPrompt + "\n\n" + pending;
  if (!HasMemoryTool()) return out;
  if (recallMode_ == "first" && recallDone_) return out;
  recallDone_ = true;
  std::string query = base::TrimSpace(userPrompt);
  if (query.empty()) return out;
  startPromptMemoryRecall(std::move(query), recallDetail_.empty() ? std::string(memory::kDetailSnippet)
                                                                  : recallDetail_);
  return out;
}

void AgentMemory::startPromptMemoryRecall(std::string query, std::string detail) {
  std::shared_ptr<const void> owner = host_.holdOwner ? host_.holdOwner() : nullptr;
  if (!owner) return;
  ToolPtr tool = host_.memoryTool();
  context::AppContextPtr app = host_.sideInputs().appContext;
  std::shared_ptr<WaitGroup> tasks = recalls_;
  tasks->Add();
  // Not joined: the thread holds the agent until the recall is over, and the
  // agent's owner waits for it (WaitBackgroundTasks).
  std::thread([this, owner = std::move(owner), heldTool = std::move(tool), heldApp = std::move(app),
               tasks = std::move(tasks), query = std::move(query), detail = std::move(detail)]() mutable {
    recallTaskScope scope(tasks);
    {
      // Everything the recall holds is let go before its end is signalled.
      std::shared_ptr<const void> held = std::move(owner);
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
      setPendingPromptMemorySnippets(found.text);

      StreamEvent ev;
      ev.Type = kStreamEventMemoryRecall;
      ev.MemoryRecallSource = "prompt";
      ev.MemoryRecallQuery = query;
      ev.MemoryRecallCount = found.count;
      auto bus = host_.bus();
      emitStreamEvent(StreamPublisher{bus.get(), app.get(), nullptr}, std::move(ev));
    }
  }).detach();
}

void AgentMemory::setPendingMemorySnippets(const std::string& text) {
  std::lock_guard lock(pendingMu_);
  pending_ = text;
}

std::string AgentMemory::consumePendingMemorySnippets() {
  std::lock_guard lock(pendingMu_);
  return std::exchange(pending_, std::string());
}

// A blank recall result must not wipe snippets an earlier query found.
void AgentMemory::setPendingPromptMemorySnippets(const std::string& text) {
  if (base::TrimSpace(text).empty()) return;
  std::lock_guard lock(pendingMu_);
  pendingPrompt_ = text;
}

std::string AgentMemory::consumePendingPromptMemorySnippets() {
  std::lock_guard lock(pendingMu_);
  return std::exchange(pendingPrompt_, std::string());
}

}  // namespace vorlan::agent
