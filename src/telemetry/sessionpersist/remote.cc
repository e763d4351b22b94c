// The remote session: registered once on the account service, a checkpoint
// each time the conversation moves on or is compacted, ended at Close.
//
// Every request runs on the caller's thread with a 5-second deadline on a
// fresh context and never under mu. Registration is single-flight: the first
// caller leaves a CreateSignal in remoteSessionCreateWait, later callers wait
// on it with no lock held and then look again (after a failed registration
// they find no id and no signal, and try themselves).
#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/context.h"
#include "base/gostr.h"
#include "http/client.h"
#include "llog/llog.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using agent::Shared;
using agent::WindowSavePayload;

namespace {

// The limit holds for one request, not for a whole sync: a caller that waited for another's
// registration can spend it again on its own checkpoint.
constexpr base::Duration kRemoteRequestTimeout = std::chrono::seconds(5);

const char* boolText(bool v) { return v ? "true" : "false"; }

// Unset and blank variables both come out empty, so callers need one test. getenv returns null for
// an unset name, which must not reach the string conversion.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : std::string();
}

// The fields the create and end bodies share, filled in one place.
struct SessionFields {
  // sessionFields trims each of these strings, so a value of blanks and a missing one look the
  // same in the request bodies.
  std::string title, cwd, branch, sha, model, modelSelectionID, systemPromptID, reasoningLevel, mode, submitter;
  std::string previousResponseID;
  int64_t turn = 0, turnsSinceCompaction = 0, serverSyncedWindowSize = 0;
  bool inPlanMode = false;
  std::optional<http::SessionPlanState> planState;
  http::SessionClientMeta clientMeta;
};

// Conversation values come from the payload, while folder, mode and reasoning effort are read from
// the context at the time of the call. A null payload is allowed and stands for a session that has
// not saved yet.
SessionFields sessionFields(const context::AppContext& ctx, const WindowSavePayload* given, const RemoteCounts& counts) {
  // Declared outside the branch because given may point to it for the rest of the function.
  WindowSavePayload fallback;
  if (given == nullptr) {
    // No save yet: only the plan-mode flag is known, from the context.
    fallback.InPlanMode = base::TrimSpace(ctx.Mode()) == "plan";
    given = &fallback;
  }
  const WindowSavePayload& p = *given;
  SessionFields f;
  f.title = base::TrimSpace(sessionTitle(p));
  f.cwd = base::TrimSpace(ctx.CWD());
  // The git state is asked for with each body, not kept from registration, so the create and end
  // bodies can carry different branches.
  GitState git = detectGitState(f.cwd);
  f.branch = base::TrimSpace(git.branch);
  f.sha = base::TrimSpace(git.sha);
  f.model = base::TrimSpace(p.Model);
  f.modelSelectionID = base::TrimSpace(p.ModelSelectionID);
  f.systemPromptID = base::TrimSpace(p.SystemPromptID);
  f.reasoningLevel = base::TrimSpace(ctx.ReasoningEffort());
  f.mode = base::TrimSpace(ctx.Mode());
  f.submitter = base::TrimSpace(counts.submitter);
  f.previousResponseID = base::TrimSpace(p.PreviousResponseID);
  f.turn = p.Turn;
  f.turnsSinceCompaction = p.TurnsSinceCompaction;
  f.serverSyncedWindowSize = p.ServerSyncedWindowSize;
  // Once a save exists its own flag decides, even if the mode in the context has changed since.
  f.inPlanMode = p.InPlanMode;
  f.planState = remotePlanState(p);
  f.clientMeta = remoteClientMeta();
  return f;
}

bool clientMetaEmpty(const http::SessionClientMeta& m) {
  return m.username.empty() && m.platform.empty() && m.client_version.empty();
}

}  // namespace

// ---- switch and bodies ----

bool remoteResumeEnabled(const context::AppContextPtr& ctx) {
  // The client, the switch, the endpoint, the token and the team must all be there; one missing
  // part turns every remote call off. Values of blanks count as missing.
  if (!ctx || !ctx->HTTPClient() || !ctx->APISessionsEnabled()) return false;
  return !base::TrimSpace(ctx->APIEndpoint()).empty() && !base::TrimSpace(ctx->AuthToken()).empty() &&
         !base::TrimSpace(ctx->TeamID()).empty();
}

// The token is reported as present or not, so its text stays out of the log. Endpoint and team are
// quoted, which makes an empty or blank value visible.
std::string remoteResumeDisabledReason(const context::AppContext& ctx) {
  return fmt::format("remote resume disabled (httpClient={}, apiSessionsEnabled={}, endpoint={}, authToken={}, teamID={})",
                     boolText(ctx.HTTPClient() != nullptr), boolText(ctx.APISessionsEnabled()),
                     base::GoQuote(ctx.APIEndpoint()), boolText(!ctx.AuthToken().empty()), base::GoQuote(ctx.TeamID()));
}

std::string remoteTimestamp(base::TimePoint t) {
  // floor rounds towards the past on both sides of 1970, where a plain cast would round towards
  // zero: 06:40:00.999 becomes 06:40:00, and half a second before 1970 becomes 23:59:59 of the day
  // before.
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  // gmtime_r fills the local struct, so threads do not share the static buffer of gmtime. tm_year
  // counts from 1900 and tm_mon from 0, hence the additions below: 125 becomes 2025.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A build without the version macro yields an empty string, which stands for an unknown version.
std::string cliVersion() {
#ifdef VORLAN_BUILD_VERSION
  return base::TrimSpace(VORLAN_BUILD_VERSION);
#else
  return {};
#endif
}

http::SessionClientMeta remoteClientMeta() {
  http::SessionClientMeta m;
  m.username = envTrimmed("USER");
  // USERNAME is the second choice, used when USER is unset or holds nothing but blanks.
  if (m.username.empty()) m.username = envTrimmed("USERNAME");
  m.platform = "linux";
  m.client_version = cliVersion();
  return m;
}

// Either the file name or the preview is enough for a plan state. With both blank the result is
// nullopt, so the body has no empty plan object.
std::optional<http::SessionPlanState> remotePlanState(const WindowSavePayload& payload) {
  http::SessionPlanState s;
  s.current_plan_file = base::TrimSpace(payload.CurrentPlanFile);
  s.plan_preview = base::TrimSpace(payload.PlanContent);
  if (s.current_plan_file.empty() && s.plan_preview.empty()) return std::nullopt;
  return s;
}

// The caller passes the time and the counters in, so the body is built without touching the
// engine's lock or clock. Team and project are sent here and not in the end body, which belongs to
// a session id.
http::CreateSessionRequest remoteCreateSessionRequest(const context::AppContext& ctx, const WindowSavePayload* payload,
                                                      const RemoteCounts& counts, base::TimePoint now) {
  SessionFields f = sessionFields(ctx, payload, counts);
  http::CreateSessionRequest r;
  r.team_id = base::TrimSpace(ctx.TeamID());
  r.project_id = base::TrimSpace(ctx.ProjectID());
  r.title = f.title;
  r.cwd = f.cwd;
  r.branch = f.branch;
  r.sha = f.sha;
  r.model = f.model;
  r.model_selection_id = f.modelSelectionID;
  r.system_prompt_id = f.systemPromptID;
  r.reasoning_level = f.reasoningLevel;
  r.mode = f.mode;
  r.submitter = f.submitter;
  r.turn = f.turn;
  r.turns_since_compaction = f.turnsSinceCompaction;
  r.in_plan_mode = f.inPlanMode;
  r.server_synced_window_size = f.serverSyncedWindowSize;
  r.previous_response_id = f.previousResponseID;
  r.files_edited_count = counts.editedFiles;
  r.lines_added = counts.linesAdded;
  r.lines_removed = counts.linesRemoved;
  r.plan_state = f.planState;
  if (!clientMetaEmpty(f.clientMeta)) r.client_meta = f.clientMeta;
  r.started_at = remoteTimestamp(ctx.StartTime());
  r.last_active_at = remoteTimestamp(now);
  return r;
}

http::EndSessionRequest remoteEndSessionRequest(const context::AppContext& ctx, const WindowSavePayload* payload,
                                                const RemoteCounts& counts, base::TimePoint now) {
  SessionFields f = sessionFields(ctx, payload, counts);
  http::EndSessionRequest r;
  r.previous_response_id = f.previousResponseID;
  r.turn = f.turn;
  r.turns_since_compaction = f.turnsSinceCompaction;
  r.server_synced_window_size = f.serverSyncedWindowSize;
  r.title = f.title;
  r.cwd = f.cwd;
  r.branch = f.branch;
  r.sha = f.sha;
  r.model = f.model;
  r.model_selection_id = f.modelSelectionID;
  r.system_prompt_id = f.systemPromptID;
  r.reasoning_level = f.reasoningLevel;
  r.mode = f.mode;
  r.submitter = f.submitter;
  r.in_plan_mode = f.inPlanMode;
  r.files_edited_count = counts.editedFiles;
  r.lines_added = counts.linesAdded;
  r.lines_removed = counts.linesRemoved;
  r.plan_state = f.planState;
  if (!clientMetaEmpty(f.clientMeta)) r.client_meta = f.clientMeta;
  // A default start time means it is not known. Without this test it would be sent as
  // 1970-01-01T00:00:00Z.
  if (ctx.StartTime() != base::TimePoint{}) r.started_at = remoteTimestamp(ctx.StartTime());
  r.last_active_at = remoteTimestamp(now);
  // Copied rather than computed again, so the end and the last activity carry the same second.
  r.ended_at = r.last_active_at;
  return r;
}

// The response id is a separate argument because at a compaction boundary it may differ from the
// payload's own PreviousResponseID.
http::CreateSessionCheckpointRequest remoteCheckpointRequest(const WindowSavePayload& payload,
                                                             const std::string& responseID, bool boundary) {
  http::CreateSessionCheckpointRequest r;
  r.previous_response_id = base::TrimSpace(responseID);
  r.turn = payload.Turn;
  r.turns_since_compaction = payload.TurnsSinceCompaction;
  r.server_synced_window_size = payload.ServerSyncedWindowSize;
  http::SessionCheckpointSummary summary;
  summary.title = base::TrimSpace(payload.SessionTitle);
  summary.model = base::TrimSpace(payload.Model);
  summary.in_plan_mode = payload.InPlanMode;
  // The summary is attached if at least one of its parts says something. Its title is the
  // payload's SessionTitle as stored, not the result of sessionTitle that the create and end
  // bodies use.
  if (!summary.title.empty() || !summary.model.empty() || summary.in_plan_mode) r.summary = summary;
  r.is_compaction_boundary = boundary;
  return r;
}

// ---- registration ----

struct Engine::CreateSignal {
  std::mutex m;
  std::condition_variable cv;
  // Goes to true once and is not reset; each registration attempt makes a new signal. A caller
  // that starts to wait after the release therefore returns at once.
  bool released = false;

  // The flag changes under m, so a waiter cannot miss it between its test and its sleep. Several
  // callers may be waiting, hence notify_all.
  void Release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return released; });
  }
};

// Takes the payload from lastPayload, so a caller with a newer state must store it first. The
// result tells whether there is a session and whether this very call created it.
Engine::RemoteSession Engine::ensureRemoteSessionWithPayload() {
  if (!remoteResumeEnabled(appContext)) {
    if (!appContext) {
      llog::Infof("[sessionpersist] cannot create remote session: app context is nil");
    } else {
      llog::Infof("[sessionpersist] cannot create remote session: {}", remoteResumeDisabledReason(*appContext));
    }
    return {};
  }
  for (;;) {
    // The usual case after registration: the id is known and mu is not needed.
    if (std::string id = base::TrimSpace(appContext->PersistedSessionID()); !id.empty()) return {id, false, true};
    std::shared_ptr<CreateSignal> signal;
    Shared<WindowSavePayload> payload;
    RemoteCounts counts;
    {
      std::unique_lock lock(mu);
      // Looked up again under mu, because another caller may have stored an id since the first
      // look.
      if (std::string id = base::TrimSpace(appContext->PersistedSessionID()); !id.empty()) return {id, false, true};
      if (remoteSessionCreateWait) {
        signal = remoteSessionCreateWait;
        // mu must be free before waiting, since the registering caller needs it to store its id
        // before it releases the signal. Holding it here would block both for good.
        lock.unlock();
        signal->Wait();
        continue;
      }
      // Placing the signal and copying the payload and counters happen under one lock. Later
      // callers find the signal and wait, and the request describes a single moment.
      signal = std::make_shared<CreateSignal>();
      remoteSessionCreateWait = signal;
      payload = lastPayload;
      counts.editedFiles = static_cast<int64_t>(filesEdited.size());
      counts.linesAdded = linesAdded;
      counts.linesRemoved = linesRemoved;
      counts.submitter = submitter;
    }
    std::optional<std::string> id =
        createRemoteSession(payload, counts.submitter, counts.editedFiles, counts.linesAdded, counts.linesRemoved);
    {
      // The id is stored and the signal removed in one step, so no caller can find both missing
      // after a success and register a second time.
      std::lock_guard lock(mu);
      if (id) appContext->WithPersistedSessionID(*id);
      remoteSessionCreateWait.reset();
    }
    // Released after the state is final. A waiter woken earlier would find the old signal still in
    // place and go round the loop again.
    signal->Release();
    if (!id) return {};
    return {*id, true, true};
  }
}

// Called without mu, as it blocks on the network. The payload may be null, in which case the body
// is filled from the context alone.
std::optional<std::string> Engine::createRemoteSession(const Shared<WindowSavePayload>& payload,
                                                       const std::string& sub, int64_t editedFiles, int64_t added,
                                                       int64_t removed) {
  const std::shared_ptr<http::Client> client = appContext ? appContext->HTTPClient() : nullptr;
  if (!client) return std::nullopt;
  RemoteCounts counts{sub, editedFiles, added, removed};
  http::CreateSessionRequest req = remoteCreateSessionRequest(*appContext, payload.get(), counts, clock_->Now());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRemoteRequestTimeout);
  base::Result<http::Session> reply = client->CreateSession(ctx, req);
  cancel();
  const std::string endpoint = base::GoQuote(appContext->APIEndpoint());
  if (reply) {
    // A reply with a blank id is a failure too, since no checkpoint could be addressed to it. The
    // log line below then shows err=<nil> with created=true, while a failed request shows its
    // error with created=false.
    if (std::string id = base::TrimSpace(reply->id); !id.empty()) {
      llog::Infof("[sessionpersist] created remote session {} teamID={} projectID={} endpoint={}", id,
                  base::GoQuote(req.team_id), base::GoQuote(req.project_id), endpoint);
      return id;
    }
  }
  llog::Infof("[sessionpersist] failed to create remote session: err={} created={} endpoint={} teamID={} projectID={} cwd={}",
              reply ? std::string("<nil>") : reply.error().Message(), boolText(reply.has_value()), endpoint,
              base::GoQuote(req.team_id), base::GoQuote(req.project_id), base::GoQuote(req.cwd));
  return std::nullopt;
}

// May be called before any save; the session is then registered without conversation data.
std::pair<std::string, bool> Engine::EnsureRemoteSession() {
  RemoteSession s = ensureRemoteSessionWithPayload();
  return {s.id, s.ok};
}

// ---- progress, checkpoints and the end ----

void Engine::syncRemotePersist(const Shared<WindowSavePayload>& payload, const std::string&, int64_t, int64_t,
                               int64_t) {
  // The registration reads the counters from the engine itself.
  syncAPISessionProgress(payload);
}

void Engine::syncAPISessionProgress(const Shared<WindowSavePayload>& payload) {
  if (!payload || !remoteResumeEnabled(appContext)) return;
  {
    std::lock_guard lock(mu);
    // Must be stored before the session is ensured, because a registration reads its payload from
    // lastPayload.
    lastPayload = payload;
  }
  RemoteSession s = ensureRemoteSessionWithPayload();
  // A session created just now was registered with this very state.
  if (s.ok && !s.createdNow) syncRemoteCheckpoint(payload, false);
}

// Does not register: without a session id it returns and sends nothing.
void Engine::syncRemoteCheckpoint(const Shared<WindowSavePayload>& payload, bool boundary) {
  if (!payload || !remoteResumeEnabled(appContext)) return;
  const std::string sessionID = base::TrimSpace(appContext->PersistedSessionID());
  if (sessionID.empty()) return;
  std::string responseID = base::TrimSpace(payload->PreviousResponseID);
  // A compaction replaces the response chain, so the boundary checkpoint names the id from before
  // the snapshot. If that is blank, the payload's current id is used.
  if (boundary) {
    if (std::string before = base::TrimSpace(payload->PreviousResponseIDBeforeSnapshot); !before.empty()) {
      responseID = before;
    }
  }
  // The key decides what counts as the same state, e.g. "rs-7|true|4|4|3|resp-before". Title,
  // model and plan mode are not part of it, so a change in those alone sends no checkpoint.
  const std::string key = fmt::format("{}|{}|{}|{}|{}|{}", sessionID, boolText(boundary), payload->Turn,
                                      payload->TurnsSinceCompaction, payload->ServerSyncedWindowSize, responseID);
  {
    std::lock_guard lock(mu);
    if (key == lastRemoteSync) return;
    // Claimed before the request goes out, so a second thread with the same state returns instead
    // of sending it twice. One key is kept, so states A, B, A lead to three requests.
    lastRemoteSync = key;
  }
  const std::shared_ptr<http::Client> client = appContext->HTTPClient();
  http::CreateSessionCheckpointRequest req = remoteCheckpointRequest(*payload, responseID, boundary);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRemoteRequestTimeout);
  auto reply = client->CreateSessionCheckpoint(ctx, sessionID, req);
  cancel();
  if (!reply) {
    // Sent again at the next sync of the same state.
    std::lock_guard lock(mu);
    // Cleared if it is still this call's key. Another thread may have recorded a newer state
    // during the request, and that one must not be forgotten.
    if (lastRemoteSync == key) lastRemoteSync.clear();
  }
}

// Ends a session that has an id and at least one payload; it does not register one just to end it.
void Engine::syncRemoteEnd() {
  if (!remoteResumeEnabled(appContext)) return;
  const std::string sessionID = base::TrimSpace(appContext->PersistedSessionID());
  if (sessionID.empty()) return;
  Shared<WindowSavePayload> payload;
  RemoteCounts counts;
  {
    // Payload and counters are copied together, so the closing numbers belong to one moment, and
    // mu is free again before the request.
    std::lock_guard lock(mu);
    payload = lastPayload;
    counts.editedFiles = static_cast<int64_t>(filesEdited.size());
    counts.linesAdded = linesAdded;
    counts.linesRemoved = linesRemoved;
    counts.submitter = submitter;
  }
  if (!payload) return;
  http::EndSessionRequest req = remoteEndSessionRequest(*appContext, payload.get(), counts, clock_->Now());
  // The result of the end request is dropped: a failure is neither reported to the caller nor
  // tried again here.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRemoteRequestTimeout);
  (void)appContext->HTTPClient()->EndSession(ctx, sessionID, req);
  cancel();
}

}  // namespace vorlan::telemetry::sessionpersist
