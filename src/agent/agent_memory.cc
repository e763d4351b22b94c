// Memory observation and proactive memory recall: the agent's side of the
// memory observers.
//
// A memory observation is a side agent ("memory_observation") that reads the
// nearest agents.md and the observer snapshot and may store project
// memories with the memory tools, its only tools. Its tool activity shows in
// this agent's stream under "[background] " names and "background-<ns>-"
// call ids. A proactive recall asks the "memories" model for a search query,
// searches the project memories and leaves the block for a later tool
// result.
#include "agent/agent_memory.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/watched_agent.h"
#include "agent/model/responses_client.h"
#include "agent/events/stream_emit.h"
#include "agent/events/stream_event.h"
#include "agent/window/window_items.h"
#include "agent/window/window_snapshot.h"
#include "base/gostr.h"
#include "llog/stack.h"
#include "memory/memory.h"
#include "projectstate/projectstate.h"
#include "telemetry/sentry/sentry.h"
#include "tokenizer/tokenizer.h"
#include "tools/tool.h"

namespace vorlan::agent {

namespace {

// One fixed key is enough, because each observation subscribes on a private bus it has just
// created.
constexpr const char* kMemoryForwarderKey = "memory-observation-forwarder";
constexpr const char* kBackgroundNamePrefix = "[background] ";
constexpr const char* kQueryMemoriesToolName = "query_memories";
constexpr int64_t kMemoryPromptReserveTokens = 2000;

// Decides which events of the side agent cross to the agent's bus. A type not listed here stays on
// the private bus, so the side agent's text does not mix with the user's stream.
bool isForwardedMemoryEvent(const std::string& type) {
  return type == kStreamEventToolResult || type == kStreamEventToolCallDelta || type == kStreamEventToolCallStart ||
         type == kStreamEventToolCallComplete || type == kStreamEventToolExecutionStart;
}

// Gives each frame two lines, the function and then a tab with file and line, as in
// "run\n\tagent.cc:12\n".
std::string panicStack() {
  std::string out;
  for (const auto& f : llog::CallerFrames(1)) out += fmt::format("{}\n\t{}:{}\n", f.function, f.file, f.line);
  return out;
}

}  // namespace

// ---- prompt and budget ----

std::string memoryObservationHeader(std::string_view agentsContent, std::string_view agentsPath, int64_t toolCalls) {
  std::string header = "Current agents.md (nearest): " + std::string(agentsPath) + "\n\n";
  // Blank content gets an explicit placeholder, so the model can tell an empty file from a missing
  // section.
  header += base::TrimSpace(agentsContent).empty() ? std::string("(agents.md is empty)\n")
                                                   : std::string(agentsContent) + "\n";
  header += "\n---\n\n";
  header += fmt::format("Context window snapshot (tool calls in the last turn: {}):\n\n", toolCalls);
  return header;
}

// truncateMemoryObservationContext measures this text, while the side agent's window is seeded
// from the header and the snapshot separately. Both take the header from memoryObservationHeader,
// so the measured size stands for what is sent.
std::string buildMemoryObservationPrompt(std::string_view agentsContent, std::string_view agentsPath,
                                         std::string_view snapshot, int64_t toolCalls) {
  return memoryObservationHeader(agentsContent, agentsPath, toolCalls) + std::string(snapshot);
}

std::string truncateMemoryObservationContext(std::string_view agentsContent, std::string_view agentsPath,
                                             std::string_view snapshot, int64_t toolCalls, const std::string& model) {
  if (base::TrimSpace(snapshot).empty()) return std::string(snapshot);
  // The smaller limit counts: a window of 128000 and a prompt limit of 100000 leave 100000 - 2000
  // = 98000 tokens.
  const int64_t budget = static_cast<int64_t>(std::min(tokenizer::GetContextWindowSize(model),
                                                       tokenizer::GetMaxPromptLength(model))) -
                         kMemoryPromptReserveTokens;
  // A model whose limit does not exceed the reserve has no room at all. The caller takes the empty
  // text as a reason not to run.
  if (budget <= 0) return "";
  auto tok = tokenizer::Tokenizer::New(model);
  // The count includes the header, so a long agents.md leaves less room for the snapshot.
  int64_t total = static_cast<int64_t>(
      tok->CountTokens(buildMemoryObservationPrompt(agentsContent, agentsPath, snapshot, toolCalls)));
  if (total <= budget) return std::string(snapshot);
  const std::vector<std::string_view> parts = splitParagraphs(snapshot);
  const int64_t separator = static_cast<int64_t>(tok->CountTokens("\n\n"));
  // Drops paragraphs from the front and subtracts their tokens instead of counting the rest again.
  // With a total of 1000, a budget of 700, paragraphs of 200, 150 and 400 and a separator of 1,
  // the total falls to 799, then 648, and the third paragraph is kept. The subtraction is an
  // estimate, as tokens may merge across a join.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (total <= budget) {
      std::string kept;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j != i) kept += "\n\n";
        kept += parts[j];
      }
      return base::TrimSpace(kept);
    }
    total -= static_cast<int64_t>(tok->CountTokens(parts[i]));
    // The last paragraph has no separator after it, so none is taken off.
    if (i + 1 < parts.size()) total -= separator;
  }
  // Reached when even the last paragraph had to go; whether the header alone would fit no longer
  // matters, since there is nothing left to observe.
  return "";
}

// ---- memory observation ----

// What the memory's side runs reach of their side agents beyond what the
// agent offers: only their own window and tokenizer.
struct memorySideAgent {
  // Replaces the side agent's whole window, so this has to happen before RunStreaming adds the
  // prompt. The token counts come from the side agent's own tokenizer, which is lent as a raw
  // pointer.
  static void seedWindow(Agent& side, const std::string& header, const std::string& snapshot) {
    side.conversation.window() = buildSplitObserverWindow(header, snapshot, side.tokenizer.get());
  }
};

AgentMemory::AgentMemory(AgentMemoryHost host) : host_(std::move(host)) {}

void AgentMemory::SetRecallSettings(std::string mode, std::string detail) {
  recallMode_ = std::move(mode);
  recallDetail_ = std::move(detail);
}

// Both cases mean no tool: a host without the function, and a function that returns null.
bool AgentMemory::HasMemoryTool() const { return host_.memoryTool && host_.memoryTool() != nullptr; }

bool AgentMemory::Wait(const base::Context& ctx) {
  // Both waits run before their results are combined; joining the calls with && would skip the
  // observer tasks whenever the recalls ran out of time. They share ctx, so its deadline covers
  // the two together.
  const bool recalls = recalls_->Wait(ctx);
  const bool observed = observerTasks_->Wait(ctx);
  return recalls && observed;
}

namespace {

// The side agent's tool events, renamed, re-emitted on the agent's bus from
// the side agent's tasks.
RemoveFunc forwardObservationEvents(const std::shared_ptr<agent::EventBus>& from, std::shared_ptr<agent::EventBus> to,
                                    context::AppContextPtr appContext, const std::string& idPrefix) {
  // The closure owns the target bus, the application context and a copy of the prefix, because it
  // is called long after this function has returned.
  return from->Subscribe(kMemoryForwarderKey, [to = std::move(to), appContext = std::move(appContext), idPrefix](
                                                  const base::Context&, const Event& ev) {
    // The kind and the payload type are checked before ev.StreamEvent() is read.
    if (!to || ev.Kind != kEventStream || !std::holds_alternative<StreamEvent>(ev.Payload())) return;
    if (!isForwardedMemoryEvent(ev.StreamEvent().Type)) return;
    // The event is const here, so the renaming works on a copy and the private bus's other
    // subscribers see the original names.
    StreamEvent copy = ev.StreamEvent();
    // An empty id stays empty instead of turning into a bare prefix. With the prefix
    // "background-17", the id "call_1" becomes "background-17-call_1", and all events of one call
    // keep the same id.
    if (!copy.ToolCallID.empty()) copy.ToolCallID = idPrefix + "-" + copy.ToolCallID;
    if (!base::TrimSpace(copy.ToolName).empty()) copy.ToolName = kBackgroundNamePrefix + copy.ToolName;
    emitStreamEvent(StreamPublisher{to.get(), appContext.get(), nullptr}, std::move(copy));
  });
}

}  // namespace

void AgentMemory::runMemoryObservation(const base::Context& ctx, const MemorySideInputs& in,
                                 const std::string& snapshotText, int64_t toolCalls) {
  if (ctx.IsDone() || !in.seams) return;
  projectstate::AgentsContext agents = projectstate::LoadNearestAgentsContext(in.root);
  // Without a readable agents.md there is no directory to keep memories in, so the observation
  // ends before any side agent is built.
  if (agents.Err || base::TrimSpace(agents.Path).empty()) return;
  // The directory of the nearest agents.md, which may differ from in.root, serves both the memory
  // tools and the side agent as their root.
  const std::string dir = base::PathDir(agents.Path);
  ToolPtr memoryTools = in.seams->tools.memory ? in.seams->tools.memory(MemoryToolsArgs{dir, in.appContext}) : nullptr;
  auto privateBus = std::make_shared<agent::EventBus>();
  // The start time becomes part of the call ids, which keeps the calls of successive observations
  // apart in the agent's stream.
  const int64_t startedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  RemoveFunc unsubscribe =
      forwardObservationEvents(privateBus, in.bus, in.appContext, fmt::format("background-{}", startedNs));
  // Declared before the side agent, so it is destroyed after it: the side agent is closed and
  // released first, and tool events from its closing are still forwarded. It covers each return
  // below.
  struct Unsubscribe {
    RemoveFunc& f;
    ~Unsubscribe() {
      if (f) f();
    }
  } unsubscribed{unsubscribe};

  std::vector<ToolPtr> toolset;
  if (memoryTools) toolset.push_back(memoryTools);
  // Nobody answers questions in this run, so it is not interactive and accepts its tool calls by
  // itself. Terminal and browser are off, and the toolset holds the memory tools or nothing. The
  // private bus keeps its events off the agent's bus except for what the forwarder lets through.
  AgentPtr side = newChildAgentWithSeams(
      *in.seams, dir, in.cfg, in.appContext, "memory_observation",
      {WithModel(kMemoryModel), WithRequestTrackingTags({"feature:memories"}), WithBaseURL(in.baseURL),
       agent::WithHTTPClient(in.httpClient), WithEventBus(privateBus), WithGivenSecrets(in.givenSecrets),
       WithToolset(toolset),
       WithDisableTerminal(true), WithDisableBrowser(true), WithInteractiveMode(false), WithAutoAccept(true),
       WithMaxTurns(kMemoryObservationMaxTurns)});
  if (!side) return;
  struct CloseSide {
    Agent& s;
    ~CloseSide() { s.Close(); }
  } closeSide{*side};
  // The memory model writes what it learns into the project's files; a
  // secret the user gave is no fact to keep there.
  const std::string given = in.givenSecrets ? in.givenSecrets->Redact(snapshotText) : snapshotText;
  // Redaction comes before truncation, so the tokens are counted on the text that is really sent.
  const std::string snapshot =
      truncateMemoryObservationContext(agents.Content, agents.Path, given, toolCalls, kMemoryModel);
  if (base::TrimSpace(snapshot).empty()) return;
  // Built from the same arguments the truncation measured; a different header here would make the
  // computed budget wrong.
  const std::string header = memoryObservationHeader(agents.Content, agents.Path, toolCalls);
  memorySideAgent::seedWindow(*side, header, snapshot);
  (void)side->RunStreaming(ctx, kMemoryObservationSystemPromptID, std::string(kMemoryObservationPrompt), {});
}

void AgentMemory::startMemoryObservation(const std::string& snapshotText, int64_t toolCalls) {
  // Checked before the slot is taken, as nothing on this path would release it.
  if (base::TrimSpace(snapshotText).empty()) return;
  std::shared_ptr<observationSlot> slot = observation_;
  {
    // Test and set happen under one lock, so two callers cannot both start a run. A snapshot that
    // arrives during a run is dropped, not queued.
    std::lock_guard lock(slot->mu);
    if (slot->inFlight) return;
    slot->inFlight = true;
  }
  // Copied on the caller's thread, while the agent is still there to be read; the observation's
  // thread sees only these copies.
  MemorySideInputs in = host_.sideInputs();
  // The run ends at its limit, with the application, or when the agent is
  // closed, so it never outlasts the agent's Close.
  base::Context appCtx = in.appContext ? in.appContext->Context() : base::Context::Background();
  auto [observationCtx, cancel] = base::WithTimeout(appCtx, kMemoryObservationTimeout);
  // Closing the agent calls the same cancel as the normal end of the run, so either one stops the
  // side agent's work.
  std::shared_ptr<base::TimerHandle> onClose = host_.closing.AfterDone(cancel);
  // Counted among the observer tasks: the agent's owner waits for it.
  std::shared_ptr<WaitGroup> tasks = observerTasks_;
  // Added before the thread exists, so a Wait that begins right after this function returns
  // already counts the run.
  tasks->Add();
  // The thread captures no this pointer, and the function it calls is static. It may therefore go
  // on while the AgentMemory is being destroyed.
  std::thread([slot = std::move(slot), tasks = std::move(tasks), in = std::move(in), ctx = std::move(observationCtx),
               cancel = std::move(cancel), onClose = std::move(onClose), snapshotText, toolCalls]() mutable {
    // An exception leaving a thread function would end the process, and the steps below, which
    // free the slot and count the task out, would not run.
    try {
      runMemoryObservation(ctx, in, snapshotText, toolCalls);
    } catch (...) {
      telemetry::sentry::CaptureRecoveredPanic(
          "agent.memory_observation", telemetry::sentry::PanicValueFromException(std::current_exception()),
          panicStack());
    }
    // Drops the hook on the closing context first, then releases the timeout; otherwise each
    // finished run would leave its hook there until the agent closes.
    onClose->Stop();
    cancel();
    {
      std::lock_guard lock(slot->mu);
      slot->inFlight = false;
    }
    // What the thread holds goes before its end is counted.
    in = MemorySideInputs{};
    // Last step: once this is counted, the waiting owner may go on with its teardown.
    tasks->Done();
  }).detach();
}

// ---- proactive recall ----

AgentMemory::memoryQuery AgentMemory::generateMemoryQuery(const base::Context& ctx, const std::string& recent) {
  // Each failure comes back in out.err, with the query left empty. The side agent serves for its
  // model client and settings; no run is started on it, just one request.
  memoryQuery out;
  out.model = kMemoryModel;
  const MemorySideInputs in = host_.sideInputs();
  AgentPtr side = in.seams ? newChildAgentWithSeams(*in.seams, in.root, in.cfg, in.appContext, "memory_recall_query",
                                                    {WithModel(kMemoryModel), WithBaseURL(in.baseURL),
                                                     agent::WithHTTPClient(in.httpClient)})
                           : nullptr;
  if (!side) {
    out.err = base::Error("no side agent for the memory query");
    return out;
  }
  struct CloseSide {
    Agent& s;
    ~CloseSide() { s.Close(); }
  } closeSide{*side};
  responses::CreateRequest request;
  request.model = side->Models().RequestModelID(kMemoryModel);
  request.instructions = std::string(kMemoryQueryInstructions);
  request.input = {buildUserMessageItem(recent, {}, {}).JSON()};
  // Set explicitly, because the Responses API stores responses by default.
  request.store.Set(false);
  http::transport::RequestOptions opts = side->Models().ApplyRequestTracking(
      kMemoryModel, request, "feature:memory_recall_query", {"feature:memories"});
  std::shared_ptr<ResponsesClient> client = side->Models().ClientForModel(kMemoryModel);
  if (!client) {
    // An authentication error tells why there is no client, so it goes before the general message.
    const std::optional<base::Error>& authError = side->AuthError();
    out.err = authError ? *authError : base::Error("no inference client for the memory query");
    return out;
  }
  // The query ends at whichever comes first, the caller's ctx or the 15 seconds. The limit covers
  // this request and not the memory search that follows.
  auto [queryCtx, cancel] = base::WithTimeout(ctx, kMemoryQueryTimeout);
  auto response = client->New(queryCtx, request, opts);
  cancel();
  if (!response) {
    out.err = response.error();
    return out;
  }
  out.query = base::TrimSpace(response->OutputTextOfEveryItem());
  return out;
}

// Each early return leaves the pending block and the bus as they were, so a failed recall does not
// wipe what an earlier one found.
void AgentMemory::recallMemoriesProactively(const base::Context& ctx, const std::string& recent) {
  ToolPtr tool = host_.memoryTool ? host_.memoryTool() : nullptr;
  if (!tool) return;
  memoryQuery q = generateMemoryQuery(ctx, recent);
  const std::string query = base::TrimSpace(q.query);
  if (q.err || query.empty()) return;
  // Not every tool takes a context, hence the cast. It has to be set before Exec, which has no
  // context parameter.
  if (auto* aware = dynamic_cast<tools::ContextAwareTool*>(tool.get())) aware->SetContext(ctx);
  auto result = tool->Exec(kQueryMemoriesToolName, tools::Json{{"query", query}, {"limit", kMemoryRecallLimit}});
  // Ends the call before the result is looked at, so a failed search is closed like a successful
  // one.
  if (auto* perCall = dynamic_cast<tools::ToolBase*>(tool.get())) perCall->EndCall();
  if (!result) return;
  memory::FormattedMemories found = memory::formatProactiveMemorySnippets(*result, recallDetail_);
  if (found.text.empty()) return;
  // Stored before the event goes out, so whoever reacts to the event finds the block already
  // pending.
  setPendingMemorySnippets(found.text);
  StreamEvent ev;
  ev.Type = kStreamEventMemoryRecall;
  ev.MemoryRecallSource = "proactive";
  ev.MemoryRecallQuery = query;
  ev.MemoryRecallCount = found.count;
  ev.MemoryRecallModel = q.model;
  // Kept in locals because StreamPublisher takes raw pointers; the bus and the application context
  // must outlive the emit.
  auto bus = host_.bus();
  const context::AppContextPtr app = host_.sideInputs().appContext;
  emitStreamEvent(StreamPublisher{bus.get(), app.get(), nullptr}, std::move(ev));
}

// ---- the watch ----

namespace {

// Reaches the agent through a weak pointer, so the observers do not keep it alive. Each call locks
// it for its own duration; once the agent is gone, the memory calls do nothing, HasMemoryTool is
// false and RecallContext falls back to the background context.
class agentMemoryWatch final : public observers::MemoryWork {
 public:
  explicit agentMemoryWatch(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}

  void RunInBackground(std::function<void()> task) const override { runObserverTask(agent_, std::move(task)); }

  void StartMemoryObservation(const std::string& snapshotText, int64_t toolCalls) const override {
    if (AgentPtr a = agent_.lock()) a->Memory().startMemoryObservation(snapshotText, toolCalls);
  }
  bool HasMemoryTool() const override {
    AgentPtr a = agent_.lock();
    return a && a->Memory().HasMemoryTool();
  }
  base::Context RecallContext() const override {
    AgentPtr a = agent_.lock();
    return a && a->AppContext() ? a->AppContext()->Context() : base::Context::Background();
  }
  void RecallMemories(const base::Context& ctx, const std::string& recent) const override {
    if (AgentPtr a = agent_.lock()) a->Memory().recallMemoriesProactively(ctx, recent);
  }

 private:
  const std::weak_ptr<Agent> agent_;
};

}  // namespace

// The functions refer to the agent by reference, so they may be called only while it lives. A
// prompt recall takes the owner first for this reason, and an observation copies its inputs before
// its thread starts.
AgentMemoryHost AgentWiring::memoryHost(Agent& a) {
  return AgentMemoryHost{
      [&a] { return a.memoryTool; },
      [&a] { return a.Events().Bus(); },
      [&a] {
        // Filled by position, so the order must match the fields of MemorySideInputs.
        return MemorySideInputs{a.Roots().Root(), a.seams, a.cfg, a.appContext, a.settings.baseURL, a.httpClient, a.Events().Bus(),
                                a.givenSecrets};
      },
      // A prompt recall holds the agent, as its tool and bus are the agent's.
      [&a]() -> std::shared_ptr<const void> { return a.weak_from_this().lock(); },
      a.closing.first,
  };
}

// The agent must already be owned by a shared_ptr. Otherwise the lock gives null, and the watch
// behaves as if the agent were gone. The const is cast away because the memory's work changes the
// agent's state.
std::shared_ptr<const observers::MemoryWork> WatchAgentMemory(const Agent& agent) {
  return std::make_shared<agentMemoryWatch>(std::const_pointer_cast<Agent>(agent.weak_from_this().lock()));
}

}  // namespace vorlan::agent
