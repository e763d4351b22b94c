// The run event loop: one relay task per runtime hands every event of its
// runner to the window ("agent:event") and ends with "agent:finished".
//
// Hand-over: a run started while the relay is still finishing the previous
// one (its runner already idle, the streaming flag not yet cleared) is
// served by the same task. startEventLoopForRuntime records such a start in
// pendingStarts under streamMu; before clearing the flag the task takes a
// recorded start, or a runner that is running again (a start whose call has
// not arrived yet, which it then counts in advance so the late call starts
// nothing), and relays once more. So every started run gets exactly one
// relay, and its events follow the previous run's "agent:finished".
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/records/timeline.h"
#include "desktop/records/tool_blocks.h"

namespace vorlan::desktop::app {
namespace {

bool IsUntracedDelta(const std::string& type) {
  return type == "text_delta" || type == "reasoning_delta" || type == "tool_call_delta";
}

bool IsPlanEvent(const std::string& type) {
  return type == "plan_mode_entered" || type == "plan_mode_exit_requested" || type == "plan_mode_exited" ||
         type == "plan_updated";
}

}  // namespace

base::OrderedJson agentFinishedEvent::ToJSON() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["thread_id"] = ThreadID;
  if (!WorkspaceID.empty()) j["workspace_id"] = WorkspaceID;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

void App::startEventLoop(const std::shared_ptr<threadRuntime>& rt) {
  if (!rt || !rt->runner) return;
  {
    std::lock_guard lock(rt->streamMu);
    if (rt->streaming) {
      ++rt->pendingStarts;
      return;
    }
    if (rt->pendingStarts < 0) {  // that run was relayed before this call came
      ++rt->pendingStarts;
      return;
    }
    rt->streaming = true;
  }
  tasks.Go([this, rt] {
    while (true) {
      relayOneRun(rt);
      std::lock_guard lock(rt->streamMu);
      if (rt->pendingStarts > 0) {
        --rt->pendingStarts;
        continue;
      }
      if (rt->runner->IsRunning()) {
        --rt->pendingStarts;
        continue;
      }
      rt->streaming = false;
      return;
    }
  });
}

void App::relayOneRun(const std::shared_ptr<threadRuntime>& rt) {
  auto pane = [this](const std::string& line) {
    if (splitPaneLog) splitPaneLog(line);
  };
  const std::string rt_thread = base::TrimSpace(rt->threadID);
  const std::string rt_ws = base::TrimSpace(rt->workspaceID);
  // The run being relayed has started, so the prompt it was sent with is
  // there (the next send comes after this run has ended).
  std::optional<threadRuntime::sentPromptRun> sent;
  {
    std::lock_guard lock(rt->streamMu);
    sent = std::exchange(rt->sentPrompt, std::nullopt);
  }
  toolBlockTracker tracker;
  // The run's labels start from the thread's file, so a persist never
  // forgets the labels of earlier runs.
  auto store = std::make_shared<toolBlockSummaryStore>();
  store->summaries = LoadToolBlockSummaries(toolBlockSessionDir(*rt)).value_or(std::map<std::string, std::string>{});
  auto summarise = [&](toolBlockTracker::Flush f, bool end_of_run) {
    pane(fmt::format("[tool-block-summary] {}block={} records={} thread={}", end_of_run ? "end-of-run flush " : "",
                     base::GoQuote(f.blockID), f.records.size(), base::GoQuote(rt->threadID)));
    tasks.Go([this, rt, store, id = std::move(f.blockID), recs = std::move(f.records)]() mutable {
      generateToolBlockSummary(rt, id, std::move(recs), store);
    });
  };
  auto deliver = [&](bridge::DesktopEvent got) {
    bridge::DesktopEvent ev = applyDesktopReasoningPresentation(rt->reasoningState, std::move(got));
    if (auto f = tracker.trackEvent(ev); f.flushed) summarise(std::move(f), false);
    const std::string type = base::TrimSpace(ev.Type);
    if (!type.empty() && !IsUntracedDelta(type)) {
      pane(fmt::format("event_emit seq={} type={} runtime_thread={} event_thread={} runtime_workspace={} "
                       "event_workspace={} tool_call_id={} terminal_stream_id={}",
                       ev.EventSeq, base::GoQuote(type), base::GoQuote(rt_thread),
                       base::GoQuote(base::TrimSpace(ev.ThreadID)), base::GoQuote(rt_ws),
                       base::GoQuote(base::TrimSpace(ev.WorkspaceID)), base::GoQuote(base::TrimSpace(ev.ToolCallID)),
                       base::GoQuote(base::TrimSpace(ev.TerminalStreamID))));
    }
    if (IsPlanEvent(ev.Type)) {
      logWithLevel("info", fmt::format("[desktop-ui] stream-event type={} thread_id={} plan_file={} plan_content_len={}",
                                       ev.Type, rt->threadID, ev.PlanFile, base::TrimSpace(ev.PlanContent).size()));
    }
    emitEvent(events::kAgentEvent, bridge::ToJSON(ev));
    publishOnTheGoRuntimeEvent(rt, ev);
    Attention().HandleEvent(ev);
  };
  // The run's failure reaches the window once, in "agent:finished": an
  // engine "error" event is held until the next event shows whether the run
  // goes on (a retry, more work) or ends on that failure, which then carries
  // it; and the wait's own error event goes to the mobile link only.
  std::optional<bridge::DesktopEvent> held_error;
  std::string wait_error;
  while (true) {
    auto got = rt->runner->WaitForEvent();
    if (!got) {
      wait_error = got.error().Message();
      pane(fmt::format("event_wait_error runtime_thread={} runtime_workspace={} err={}", base::GoQuote(rt_thread),
                       base::GoQuote(rt_ws), base::GoQuote(wait_error)));
      if (held_error) {
        pane(fmt::format("event_error_folded seq={} err={}", held_error->EventSeq, base::GoQuote(held_error->Error)));
      }
      bridge::DesktopEvent ev;
      ev.Type = "error";
      ev.Error = wait_error;
      ev.WorkspaceID = rt->workspaceID;
      ev.ThreadID = rt->threadID;
      publishOnTheGoRuntimeEvent(rt, ev);
      break;
    }
    if (!got->has_value()) {
      if (held_error) deliver(std::move(*held_error));
      break;
    }
    if (held_error) deliver(*std::exchange(held_error, std::nullopt));
    if (base::TrimSpace((*got)->Type) == "error") {
      held_error = std::move(**got);
      continue;
    }
    deliver(std::move(**got));
  }
  if (auto f = tracker.flushPending(); !f.blockID.empty()) summarise(std::move(f), true);
  const std::optional<windowMark> after = persistRuntimeThreadSnapshot(rt);
  // A failed run of the user's prompt is kept before the window hears of
  // its end, so a timeline read then already holds it.
  if (sent && after && !wait_error.empty()) {
    const runFailure failure{after->length, *after != sent->before, sent->prompt, wait_error, nowUnixMs()};
    if (auto kept = AppendRunFailure(toolBlockSessionDir(*rt), failure); !kept) {
      pane(fmt::format("run_failure_not_kept runtime_thread={} err={}", base::GoQuote(rt_thread),
                       base::GoQuote(kept.error().Message())));
    }
  }
  pane(fmt::format("event_finished runtime_thread={} runtime_workspace={} err={}", base::GoQuote(rt_thread),
                   base::GoQuote(rt_ws), base::GoQuote(wait_error)));
  emitEvent(events::kAgentFinished, agentFinishedEvent{rt->threadID, rt->workspaceID, wait_error}.ToJSON());
  Attention().HandleRunFinished(rt->threadID, wait_error);
}

}  // namespace vorlan::desktop::app
