// Loading a saved thread's timeline: the whole conversation from the
// session store, its size estimate, the plan, the timestamps and the
// tool-block labels. Nothing is cached; every request builds it anew.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "agent/window/tool_pairing.h"
#include "base/gostr.h"
#include "base/json.h"
#include "checkpoint/manager.h"
#include "desktop/app/envelope.h"
#include "desktop/app/threads.h"
#include "desktop/records/run_failures.h"
#include "desktop/records/timeline.h"
#include "desktop/records/timeline_notes.h"
#include "desktop/records/tool_blocks.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

namespace sp = telemetry::sessionpersist;

namespace {

// "2006-01-02T15:04:05Z07:00" in the zone of offset_seconds.
std::string FormatInZone(base::TimePoint t, int32_t offset_seconds) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t.time_since_epoch()).count() + offset_seconds;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (offset_seconds == 0) return out + "Z";
  const int32_t abs_off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
  return out;
}

bool IsZeroTime(const std::optional<sp::ZonedTime>& t) { return !t || t->At == base::TimePoint{}; }

}  // namespace

void stampTimelineItems(const std::string& session_id, std::vector<ThreadTimelineItem>& items) {
  if (items.empty()) return;
  auto list = sp::ListSessions();
  if (!list) return;
  std::string dir;
  bool found = false;
  for (const auto& e : list->Entries) {
    if (e.SessionID == session_id) {
      dir = e.Path;
      found = true;
      break;
    }
  }
  if (!found || base::TrimSpace(dir).empty()) return;
  auto meta = sp::LoadMetadata(dir);
  if (!meta || IsZeroTime(meta->TimeStarted)) return;
  const sp::ZonedTime start = *meta->TimeStarted;
  const base::TimePoint end =
      (IsZeroTime(meta->TimeEnded) || meta->TimeEnded->At < start.At) ? start.At : meta->TimeEnded->At;
  const double span = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start.At).count());
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    base::TimePoint at = start.At;
    if (n > 1) {
      const double off = span * static_cast<double>(i) / static_cast<double>(n - 1);
      at += std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(static_cast<int64_t>(off)));
    }
    items[i].Timestamp = FormatInZone(at, start.OffsetSeconds);
  }
}

base::Result<std::vector<ThreadTimelineItem>> ThreadList::LoadThreadTimeline(
    const std::string& session_id) {
  auto out = loadThreadTimelineInner(session_id);
  if (out) {
    if (!host_.outlets.callResultsHeard()) return out;
    base::OrderedJson arr = base::OrderedJson::array();
    for (const auto& item : *out) arr.push_back(ToJSON(item));
    host_.outlets.emitCallResult("LoadThreadTimeline", arr, nullptr);
  } else {
    host_.outlets.emitCallResult("LoadThreadTimeline", nullptr, &out.error());
  }
  return out;
}

base::Result<std::vector<ThreadTimelineItem>> ThreadList::loadThreadTimelineInner(
    const std::string& session_id) {
  const std::string id = base::TrimSpace(session_id);
  if (id.empty()) return std::vector<ThreadTimelineItem>{};
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  host_.outlets.log("info",
                    fmt::format("[desktop-ui] load-thread-timeline:start session_id={}", id));
  auto payload = sp::LoadFullSession(id);
  if (!payload) {
    host_.outlets.log(
        "error", fmt::format("[desktop-ui] load-thread-timeline:error session_id={} err={}", id,
                             payload.error().Message()));
    return std::unexpected(payload.error());
  }
  const std::string session_dir = sp::LookupSessionDir(id);
  const std::vector<runFailure> failures = LoadRunFailures(session_dir);
  if (payload->Window.empty() && base::TrimSpace(payload->PlanContent).empty() && failures.empty()) {
    host_.outlets.log(
        "info", fmt::format("[desktop-ui] load-thread-timeline:empty session_id={} duration_ms={}",
                            id, elapsed_ms()));
    return std::vector<ThreadTimelineItem>{};
  }
  // A call left without its output by a run that is not going on now (the
  // program was killed mid-call) reads as interrupted, as the agent tells
  // the model once the thread runs again; a live run's call is still on.
  std::shared_ptr<desktopRunner> runner;
  {
    std::shared_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(id); it != host_.state.runtimes->end() && it->second)
        runner = it->second->runner;
    }
  }
  if (!runner || !runner->IsRunning()) payload->Window = agent::pairInterruptedToolCalls(payload->Window);
  // The engine's own count when the save has one (it takes the instructions
  // and tool definitions in too, as the live meter does); else the items'
  // text by four.
  int64_t total = 0;
  std::vector<size_t> from;
  auto items = windowPayloadToTimeline(&*payload, 0, &from, payload->ContextTokens <= 0 ? &total : nullptr);
  placePlanMoments(items, from, payload->PlanContent);
  const int tokens = static_cast<int>(payload->ContextTokens > 0 ? payload->ContextTokens : total / 4);
  // A prompt asked in plan mode names the plan's file, as the window's
  // "Plan mode on" did.
  const std::string plan_file = base::TrimSpace(payload->CurrentPlanFile);
  for (auto& item : items) {
    item.ContextTokens = tokens;
    if (item.Kind == "message" && item.Role == "user" && item.Mode == "plan") item.PlanFile = plan_file;
  }
  const std::string plan = base::TrimSpace(payload->PlanContent);
  if (!plan.empty()) {
    ThreadTimelineItem p;
    p.ID = "plan-" + id;
    p.Kind = "plan_review";
    p.Role = "assistant";
    p.Text = "Implementation Plan";
    p.PlanContent = plan;
    p.PlanFile = base::TrimSpace(payload->CurrentPlanFile);
    items.push_back(std::move(p));
    from.push_back(payload->Window.size());  // after the whole conversation
  }
  stampTimelineItems(id, items);
  if (const std::string& dir = session_dir; !dir.empty()) {
    // A run that ended without its checkpoint (the program was killed) is
    // checkpointed from its journal when its thread is shown, so the card
    // is there before the thread runs again. A Manager built for the
    // session does that, and leaves a run still going alone.
    if ((!runner || !runner->IsRunning()) && checkpoint::HasRunJournal(dir)) {
      if (auto meta = sp::LoadMetadata(dir); meta && !base::TrimSpace(meta->CWD).empty())
        checkpoint::Manager::New(base::TrimSpace(meta->CWD), id, dir, kDesktopCheckpointClient);
    }
    // Without checkpoint records (a session that never changed a file) the
    // timeline simply carries none.
    if (auto checkpoints = checkpoint::ReadSessionManifest(dir); checkpoints) attachCheckpoints(items, *checkpoints);
    auto summaries = LoadToolBlockSummaries(dir);
    if (summaries && !summaries->empty()) {
      for (auto& item : items) {
        if (item.Kind != "tool_call") continue;
        if (!item.ToolCallID.empty()) {
          if (auto it = summaries->find(item.ToolCallID); it != summaries->end()) {
            item.ToolBlockSummary = it->second;
            continue;
          }
        }
        if (!item.ID.empty()) {
          if (auto it = summaries->find(item.ID); it != summaries->end()) item.ToolBlockSummary = it->second;
        }
      }
    }
  }
  // What the window drew between runs (an undo, a redo), then the failed
  // runs last: the checkpoints go by the runs the conversation holds.
  placeTimelineNotes(items, from, payload->Window.size(), LoadTimelineNotes(session_dir));
  placeRunFailures(items, from, payload->Window.size(), failures);
  host_.outlets.log(
      "info",
      fmt::format("[desktop-ui] load-thread-timeline:done session_id={} items={} window_items={} "
                  "duration_ms={}",
                  id, items.size(), payload->Window.size(), elapsed_ms()));
  return items;
}

}  // namespace vorlan::desktop::app
