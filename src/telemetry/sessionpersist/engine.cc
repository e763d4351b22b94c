/*
 * Saves a session to its folder and to the shared index while the agent works. Bus events reach
 * onEvent, which keeps the time and token counters and passes window saves to
 * persistWindowPayload; PersistNow enters the same path as a forced save. A save writes the
 * journal, the metadata and the index in that order, then turns to the remote sync and pending
 * artifacts. saveMu covers a whole save and mu the shared counters and callbacks; where both are
 * needed, saveMu is taken first. Failed writes are logged, not returned.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "telemetry/sessionpersist/debug_transcript.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using agent::Shared;
using agent::WindowSavePayload;

namespace {

constexpr const char* kListenerKey = "session-persist";

// Cuts toward zero, so 59.9 seconds count as 59.
int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

void logFailure(std::string_view what, const base::Error& err) {
  llog::Infof("[sessionpersist] {}: {}", what, err.Message());
}

}  // namespace

std::shared_ptr<Engine> New(context::AppContextPtr ctx, std::shared_ptr<agent::EventBus> bus,
                            std::shared_ptr<base::Clock> clock) {
  std::shared_ptr<Engine> e(new Engine(clock ? std::move(clock) : base::RealClock()));
  e->weakSelf = e;
  // Without a context or a bus the engine comes back unconnected: appContext stays null, and a
  // save returns before it writes.
  if (!ctx || !bus) return e;
  e->appContext = ctx;
  e->bus = bus;
  // The engine holds the context and the bus, and they hold these handlers, so a shared pointer in
  // a handler would form a cycle that keeps the engine alive. A handler called after the engine is
  // gone gets null from lock() and does nothing.
  std::weak_ptr<Engine> weak = e;
  auto cleanup = ctx->AddExportedArtifactHandler([weak](const context::ExportedArtifact& artifact) {
    if (auto self = weak.lock()) self->queueExportedArtifact(artifact);
  });
  auto unsubscribe = bus->Subscribe(kListenerKey, [weak](const base::Context&, const agent::Event& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  std::lock_guard lock(e->mu);
  e->artifactHandlerCleanup = std::move(cleanup);
  e->unsubscribe = std::move(unsubscribe);
  return e;
}

Engine::Engine(std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)), journal(std::make_unique<JournalState>()) {}

// Close leaves both functions null, so after it nothing is called here. Unlike Close, this neither
// flushes pending artifacts nor syncs the remote end.
Engine::~Engine() {
  // An engine dropped without Close must not be called again by the bus or
  // the context.
  if (unsubscribe) unsubscribe();
  if (artifactHandlerCleanup) artifactHandlerCleanup();
}

void Engine::SetSubmitter(std::string name) {
  std::lock_guard lock(mu);
  submitter = std::move(name);
}

void Engine::SetFileChangeCallback(FileChangeFunc callback) {
  FileChangeWithBeforeFunc wrapped;
  // An empty callback must give an empty wrapper; a lambda around it would make onFileChange look
  // set with nothing behind it to call.
  if (callback) {
    wrapped = [callback = std::move(callback)](const std::string& path, const std::string& content, bool created,
                                               const std::optional<std::string>&) { callback(path, content, created); };
  }
  SetFileChangeCallback(std::move(wrapped));
}

void Engine::SetFileChangeCallback(FileChangeWithBeforeFunc callback) {
  std::lock_guard lock(mu);
  onFileChange = std::move(callback);
}

void Engine::SetFileDeletionCallback(FileDeletionFunc callback) {
  std::lock_guard lock(mu);
  onFileDeletion = std::move(callback);
}

std::vector<std::string> Engine::EditedFiles() const {
  std::lock_guard lock(mu);
  return {filesEdited.begin(), filesEdited.end()};
}

// A forced save runs even when the window adds nothing to the last one, and in debug mode it
// writes the transcript too.
void Engine::PersistNow(const Shared<WindowSavePayload>& payload) {
  if (payload) persistWindowPayload(payload, true);
}

// The order matters. The context stops handing over artifacts and the retry timer is stopped
// before the pending ones are flushed; the bus is left last, so events still count meanwhile. Each
// handle is swapped out under mu but called outside it, so a callback that locks mu does not
// deadlock, and a second Close finds null.
void Engine::Close() {
  std::function<void()> cleanup;
  std::shared_ptr<base::TimerHandle> timer;
  {
    std::lock_guard lock(mu);
    cleanup = std::exchange(artifactHandlerCleanup, nullptr);
  }
  if (cleanup) cleanup();
  {
    std::lock_guard lock(mu);
    closed = true;
    timer = std::exchange(exportedArtifactRetryTimer, nullptr);
  }
  if (timer) timer->Stop();
  flushPendingExportedArtifacts();
  syncRemoteEnd();
  std::function<void()> unsub;
  {
    std::lock_guard lock(mu);
    unsub = std::exchange(unsubscribe, nullptr);
  }
  if (unsub) unsub();
}

// ---- dispatch ----

void Engine::onEvent(const agent::Event& ev) {
  if (ev.Kind != agent::kEventStream || !std::holds_alternative<agent::StreamEvent>(ev.Payload())) return;
  const agent::StreamEvent& se = ev.StreamEvent();
  const std::string& type = se.Type;
  if (type == agent::kStreamEventWindowSave) {
    if (se.WindowSave) persistWindowPayload(se.WindowSave, false);
  } else if (type == agent::kStreamEventCompactionSnapshot) {
    if (se.CompactionSnapshot) handleCompactionSnapshot(se.CompactionSnapshot);
  } else if (type == agent::kStreamEventSyncAPISession) {
    if (se.SyncAPISession) syncAPISessionProgress(se.SyncAPISession);
  } else if (type == agent::kStreamEventAPIRequestStarted) {
    apiRequestStarted(ev.Timestamp);
  } else if (type == agent::kStreamEventTurnComplete) {
    turnComplete(ev.Timestamp);
  } else if (type == agent::kStreamEventTurnUsage) {
    std::lock_guard lock(mu);
    promptTokens += se.TurnInputTokens;
    completionTokens += se.TurnOutputTokens;
  } else if (type == agent::kStreamEventToolExecutionStart) {
    rememberPlanEditArgs(se);
  } else if (type == agent::kStreamEventToolResult) {
    handleToolResult(se);
  }
}

// ---- active time ----

void Engine::apiRequestStarted(base::TimePoint t) {
  if (t == base::TimePoint{}) t = clock_->Now();
  std::lock_guard lock(mu);
  // Further requests within a running turn change nothing, so a turn is timed from its first one.
  if (activeTurnStartedAt != base::TimePoint{}) return;
  // The gap since the last turn's end is human time. If that turn ended at 100 s and this request
  // comes at 130 s, 30 s are added; completion at 150 s then adds 20 s of agent time.
  if (lastTurnCompletedAt != base::TimePoint{} && t > lastTurnCompletedAt) {
    humanActiveDuration += t - lastTurnCompletedAt;
  }
  activeTurnStartedAt = t;
}

void Engine::turnComplete(base::TimePoint t) {
  if (t == base::TimePoint{}) t = clock_->Now();
  std::lock_guard lock(mu);
  finishActiveTurnLocked(t);
}

// mu must be held. With no active turn no agent time is added, yet t still becomes the start of
// the next human gap.
void Engine::finishActiveTurnLocked(base::TimePoint t) {
  if (activeTurnStartedAt != base::TimePoint{}) {
    if (t > activeTurnStartedAt) agentActiveDuration += t - activeTurnStartedAt;
    activeTurnStartedAt = {};
  }
  lastTurnCompletedAt = t;
}

// mu must be held. A running turn's time so far goes into the copy and not the member, so several
// saves within a turn do not count it twice: 20 s stored and a turn 5 s old give 25 s, and 20 s
// stay stored.
Engine::Metrics Engine::sessionMetricsLocked(base::TimePoint now) const {
  Metrics m;
  m.agent = agentActiveDuration;
  if (activeTurnStartedAt != base::TimePoint{} && now > activeTurnStartedAt) m.agent += now - activeTurnStartedAt;
  m.human = humanActiveDuration;
  m.promptTokens = promptTokens;
  m.completionTokens = completionTokens;
  return m;
}

// ---- saving ----

std::optional<Engine::SessionPlace> Engine::sessionPlace(base::TimePoint now) const {
  if (!appContext) return std::nullopt;
  SessionPlace place;
  place.id = base::TrimSpace(appContext->SessionID());
  if (place.id.empty()) return std::nullopt;
  // The id becomes a folder name, so one made of several path components would point somewhere
  // else. As with the other nullopt results, the caller then skips the save.
  if (!isOnePathComponent(place.id)) {
    llog::Infof("[sessionpersist] not saving session {}: the id is not a folder name", base::GoQuote(place.id));
    return std::nullopt;
  }
  place.start = appContext->StartTime();
  if (place.start == base::TimePoint{}) place.start = now;
  place.dir = agentfs::CliSessionDir(place.id, place.start);
  if (place.dir.empty()) return std::nullopt;
  return place;
}

void Engine::persistWindowPayload(const Shared<WindowSavePayload>& payload, bool forced) {
  if (!payload || !appContext) return;
  // Held to the end of the function, so saves from the bus and from PersistNow run one after
  // another and share the journal state in turn. mu is held just for the copies below, which keeps
  // file work from blocking the counters.
  std::lock_guard saving(saveMu);
  const base::TimePoint now = clock_->Now();
  base::TimePoint stamp{};  // the session's end: its last activity
  std::vector<std::string> files;
  int64_t added = 0, removed = 0;
  Metrics metrics;
  std::string sub;
  {
    std::lock_guard lock(mu);
    // A turn saves more than once: the prompt, the model's answer and the
    // tools' results each reach the disk before the next step starts, so
    // only a save that adds nothing to the window of the same turn is
    // skipped.
    const auto windowSize = static_cast<int64_t>(payload->Window.size());
    // A window that shrank counts as a change too. After a save of turn 3 with 8 items, turn 3
    // with 8 again is skipped unless forced, while 9 or 5 items are saved.
    const bool adds = payload->Turn != lastSavedTurn || windowSize != lastSavedWindowSize;
    if (!forced && !adds) return;
    // A forced save counts as activity only if it changes something and an earlier save has set
    // lastSavedTurn. A first forced save therefore leaves lastActivity unset, which turns into
    // keepEnd below.
    if (!forced || (adds && lastSavedTurn >= 0)) lastActivity = now;
    stamp = lastActivity;
    lastSavedTurn = payload->Turn;
    lastSavedWindowSize = windowSize;
    lastPayload = payload;
    files.assign(filesEdited.begin(), filesEdited.end());
    added = linesAdded;
    removed = linesRemoved;
    metrics = sessionMetricsLocked(now);
    sub = submitter;
  }

  auto place = sessionPlace(now);
  if (!place) return;
  if (auto r = base::MkdirAll(place->dir, kDirMode); !r) {
    logFailure("create session folder", r.error());
    return;
  }

  // The journal and the metadata may both be placed in the session folder;
  // it is flushed once, before the index names the session.
  FolderFlushes flushes;
  step("journal");
  if (auto w = saveJournal(*journal, base::PathJoin({place->dir, kJournalFile}), *payload); !w) {
    logFailure("write context.jsonl", w.error());
  } else if (w->rewritten) {
    // A session saved before the journal keeps its window in context.json;
    // the journal stands for it now.
    const std::string old = base::PathJoin({place->dir, kContextFile});
    // Done only after the journal was written: removing the old file first would leave no stored
    // window if that write failed. ENOENT just means there was nothing to remove.
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
      logFailure("remove context.json", base::Error::FromErrno(errno, "unlink", old));
    }
  }
  if (forced && appContext->DebugMode()) writeDebugTranscript(place->dir, *payload);
  step("metadata");

  // Nothing happened since this engine began: a stored session keeps its
  // end and duration, and a new one ends now.
  const bool keepEnd = stamp == base::TimePoint{};
  const base::TimePoint end = keepEnd ? now : stamp;
  const base::Duration duration = end - place->start;
  Metadata m;
  m.SessionID = place->id;
  m.Title = sessionTitle(*payload);
  m.CWD = base::TrimSpace(appContext->CWD());
  m.TimeStarted = LocalTime(place->start);
  m.TimeEnded = LocalTime(end);
  m.DurationSeconds = wholeSeconds(duration);
  m.AgentActiveSeconds = wholeSeconds(metrics.agent);
  m.HumanActiveSeconds = wholeSeconds(metrics.human);
  // A duration of 100 s with 40 s agent and 25 s human time leaves 35 s idle. The two can exceed
  // the duration, as when the start time is unset and now takes its place; idle is then 0.
  m.IdleSeconds = std::max<int64_t>(0, m.DurationSeconds - m.AgentActiveSeconds - m.HumanActiveSeconds);
  m.Duration = base::FormatDuration(duration);
  m.FilesEdited = files;
  m.LinesAdded = added;
  m.LinesRemoved = removed;
  m.PromptTokens = metrics.promptTokens;
  m.CompletionTokens = metrics.completionTokens;
  m.TotalTokens = metrics.promptTokens + metrics.completionTokens;
  m.Model = base::TrimSpace(payload->Model);
  m.SystemPromptID = base::TrimSpace(payload->SystemPromptID);
  m.ReasoningLevel = appContext->ReasoningEffort();
  m.Mode = base::TrimSpace(appContext->Mode());
  // The desktop's keys (the launch, the workspace root and the
  // orchestration agent) belong to its own writer; keep what it stored.
  base::TimePoint stored_end{};
  auto merged = UpdateMetadata(place->dir, [&](Metadata& out, const Metadata* stored) {
    Metadata next = m;
    // End, duration and idle time are taken over together so that they agree with one another;
    // stored_end carries the same end to the index entry.
    if (keepEnd && stored && stored->TimeEnded && stored->TimeEnded->At != base::TimePoint{}) {
      stored_end = stored->TimeEnded->At;
      next.TimeEnded = stored->TimeEnded;
      next.DurationSeconds = stored->DurationSeconds;
      next.Duration = stored->Duration;
      next.IdleSeconds = stored->IdleSeconds;
    }
    if (stored) {
      next.OrchestrationAgentID = stored->OrchestrationAgentID;
      next.LaunchLocation = stored->LaunchLocation;
      next.LaunchBaseBranch = stored->LaunchBaseBranch;
      next.LaunchBranch = stored->LaunchBranch;
      next.LaunchEnvironment = stored->LaunchEnvironment;
      next.LaunchRuntimeID = stored->LaunchRuntimeID;
      next.WorkspaceRoot = stored->WorkspaceRoot;
    }
    out = std::move(next);
  });
  if (!merged) logFailure("write metadata.toml", merged.error());
  flushes.Flush();

  IndexEntry entry;
  entry.SessionID = place->id;
  entry.Title = m.Title;
  entry.CWD = m.CWD;
  entry.Date = zonedDate(*m.TimeStarted);
  entry.Path = place->dir;
  const base::TimePoint ended = stored_end != base::TimePoint{} ? stored_end : end;
  entry.EndUnix = std::chrono::floor<std::chrono::seconds>(ended.time_since_epoch()).count();
  entry.Branch = detectBranch(m.CWD);
  entry.Submitter = sub;
  step("index");
  if (auto w = updateIndex(base::PathJoin({agentfs::VorlanHome(), kIndexFile}), entry); !w) {
    logFailure("update sessions.json", w.error());
  }

  // Runs again for what the index update may have placed, before the remote sync begins.
  flushes.Flush();
  step("saved");
  syncRemotePersist(payload, sub, static_cast<int64_t>(files.size()), added, removed);
  flushPendingExportedArtifacts();
}

// During a save this gets "journal", "metadata" and "index" ahead of those stages and "saved"
// after the last flush. Without a saveStep it does nothing.
void Engine::step(std::string_view name) {
  if (saveStep) saveStep(name);
}

// saveMu is released before the remote call, so that call does not hold up saves. A snapshot that
// fails to write is logged and the checkpoint is still synced; without a session place or a
// snapshots folder the call ends early.
void Engine::handleCompactionSnapshot(const Shared<WindowSavePayload>& payload) {
  if (!payload || !appContext) return;
  {
    std::lock_guard saving(saveMu);
    auto place = sessionPlace(clock_->Now());
    if (!place) return;
    if (auto r = base::MkdirAll(base::PathJoin({place->dir, kSnapshotsDir}), kDirMode); !r) {
      logFailure("create compaction_snapshots", r.error());
      return;
    }
    if (auto w = writeCompactionSnapshot(place->dir, *payload); !w) logFailure("write compaction snapshot", w.error());
  }
  syncRemoteCheckpoint(payload, true);
}

}  // namespace vorlan::telemetry::sessionpersist
