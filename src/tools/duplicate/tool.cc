// The duplicate-code tool: its three model-facing tools, the job queue and
// the scan body.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/file_io.h"
#include "base/gostr.h"
#include "tools/args.h"
#include "tools/definition.h"
#include "tools/duplicate/duplicate.h"
#include "tools/duplicate/internal.h"

namespace vorlan::tools::duplicate {

// Sentinels that waitForEngine wraps into longer messages. runJob recognises kEngineNotReady
// through Is, not by its text, and counts it towards disabling the tool; an indexing failure just
// fails the job.
const base::Error kEngineNotReady("duplicate engine not ready before timeout");
const base::Error kEngineIndexingFailed("duplicate engine indexing failed");

namespace {

constexpr const char* kDisabledRequestText =
    "duplicate tool disabled for this session due to repeated indexing readiness failures";
constexpr const char* kDisabledTimeoutsText = "duplicate tool disabled after repeated indexing readiness timeouts";
// Text for a time that was never set, such as finished_at of a job still queued.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Arguments of the start call. A field left out stays zero or empty, and Exec turns that into the
// default.
struct StartScanArgs {
  int64_t TimeoutSeconds = 0;
  int64_t MinTokens = 0;
  int64_t MinLines = 0;
  std::string BaseRef;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("timeout_seconds,optional", &StartScanArgs::TimeoutSeconds),
      Arg("min_tokens,optional", &StartScanArgs::MinTokens), Arg("min_lines,optional", &StartScanArgs::MinLines),
      Arg("base_ref,optional", &StartScanArgs::BaseRef));
};

// Shared by the status and result calls; an empty id selects the latest job.
struct JobArgs {
  std::string JobID;
  static constexpr auto kArgFields = std::make_tuple(Arg("job_id,optional", &JobArgs::JobID));
};

base::Json cloneJSON(const dupengine::Clone& c) {
  auto side = [](const dupengine::CloneFile& f) {
    return base::Json{{"name", f.Name}, {"start", f.StartLine}, {"end", f.EndLine}};
  };
  return base::Json{{"format", c.Format},
                    {"lines", c.Lines},
                    {"fragment", c.Fragment},
                    {"firstFile", side(c.First)},
                    {"secondFile", side(c.Second)}};
}

// The list begins as an explicit array so that a report without clones gives [] and not null.
base::Json reportJSON(const ScanReport& r) {
  base::Json list = base::Json::array();
  for (const dupengine::Clone& c : r.RelevantDuplicates) list.push_back(cloneJSON(c));
  return base::Json{{"relevantDuplicates", std::move(list)}, {"metadata", r.Metadata}};
}

std::string timeText(base::TimePoint t) {
  return t == base::TimePoint{} ? std::string(kZeroTime) : base::FormatRFC3339Nano(t, true);
}

// Ends a thread taken out of the tool. A thread can't join itself, so when the caller runs on t,
// for instance in a callback that closes the tool, it is detached instead. An empty handle, never
// started or already moved from, is ignored.
void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

// Sets up the life context, from which every job's timeout context descends, so that cancelling it
// in Close stops whatever is in progress. The scope is not derived here; New does that through
// SetSessionRoot.
Tool::Tool(ToolConfig config)
    : root_(base::TrimSpace(config.root)),
      debounceWait_(config.debounceWait),
      clock_(config.clock ? config.clock : base::RealClock()),
      eng_(std::move(config.engine)),
      runScan_(std::move(config.runScan)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock_));
  lifeCtx_ = ctx;
  cancelLife_ = cancel;
  sessionRoot_ = base::TrimSpace(config.sessionRoot);
}

// Threads must be joined or detached before their members are destroyed, or the program
// terminates. Close returns at once if it has run before.
Tool::~Tool() { Close(); }

// Builds the tool in a shared_ptr because ScheduleTurnEndScan relies on weak_from_this. The
// session root is copied out first, since config is moved into the constructor.
std::shared_ptr<Tool> New(ToolConfig config) {
  const std::string sessionRoot = config.sessionRoot;
  auto tool = std::make_shared<Tool>(std::move(config));
  tool->SetSessionRoot(sessionRoot);
  return tool;
}

// ---- settings -----------------------------------------------------------------

void Tool::SetSessionRoot(std::string root) {
  std::lock_guard lock(mu_);
  // The scope freezes once indexing has started, because the index covers the folder chosen then.
  // A later session root still changes how relative edited paths are resolved.
  if (!indexingStarted_) scope_ = deriveScope(root_, root);
  sessionRoot_ = base::TrimSpace(root);
}

void Tool::SetDisableCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  onDisable_ = std::move(callback);
}

void Tool::SetEditedFilesProvider(std::function<std::vector<std::string>()> provider) {
  std::lock_guard lock(mu_);
  editedFilesProvider_ = std::move(provider);
}

std::string Tool::Scope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

bool Tool::IsDisabled() const {
  std::lock_guard lock(mu_);
  return disabled_;
}

// Setting the flag and reading the scope under one lock keeps SetSessionRoot from changing the
// scope in between. The engine is started after the lock is released. Does nothing without an
// engine or after Close.
void Tool::StartBackgroundIndexing() {
  if (!eng_) return;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    indexingStarted_ = true;
    folder = scanFolder(root_, scope_);
  }
  eng_->Start(folder);
}

// True means that an engine is present, not that its index is ready; indexing goes on in the
// background.
bool Tool::BootstrapServer() {
  if (!eng_) return false;
  StartBackgroundIndexing();
  return true;
}

// ---- the tool contract --------------------------------------------------------------

std::vector<ToolDefinition> Tool::Definitions() {
  // Once disabled, the tool offers no definitions, and Has denies the same names.
  if (IsDisabled()) return {};
  return {
      DefineTool(kStartScanName,
                 "Start a duplicate-code scan of the files you edited in this session against an index of "
                 "the repository. The scan always runs in the background and this call returns a job id at "
                 "once; poll duplicate_code_scan_status and duplicate_code_scan_result for its completion "
                 "and results.",
                 ObjectSchema(
                     Json{{"timeout_seconds",
                           {{"type", "integer"}, {"description", "Per-scan timeout in seconds (default: 180)"}}},
                          {"min_tokens",
                           {{"type", "integer"},
                            {"description", "Minimum token threshold for duplicate detection (default: 80)"}}},
                          {"min_lines",
                           {{"type", "integer"},
                            {"description", "Minimum line threshold for duplicate detection (default: 5)"}}},
                          {"base_ref",
                           {{"type", "string"},
                            {"description",
                             "Git base ref used to compute changed hunks (default: inferred upstream, then "
                             "HEAD~1)"}}}},
                     Json::array()),
                 false),
      DefineTool(kScanStatusName, "Get the status for a running or completed duplicate scan job.",
                 ObjectSchema(Json{{"job_id",
                                    {{"type", "string"},
                                     {"description", "Optional job id. If omitted, returns the latest job status."}}}},
                              Json::array()),
                 false),
      DefineTool(kScanResultName,
                 "Return duplicatedCodeReport for a duplicate scan job, including changed-hunk-filtered relevant "
                 "duplicates.",
                 ObjectSchema(
                     Json{{"job_id",
                           {{"type", "string"},
                            {"description",
                             "Optional job id. If omitted, returns the latest completed/known job result."}}}},
                     Json::array()),
                 false),
  };
}

bool Tool::Has(const std::string& name) {
  if (name != kStartScanName && name != kScanStatusName && name != kScanResultName) return false;
  return !IsDisabled();
}

// Answers by name alone, so the effects stay known even after the tool is disabled.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (name != kStartScanName && name != kScanStatusName && name != kScanResultName) return std::nullopt;
  return ToolEffects::None();
}

// Starting a scan returns at once with a job id, while the status and result calls only read the
// job table. Neither path waits for a scan to finish.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name == kStartScanName) {
    StartScanArgs a;
    if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
    ScanOptions o;
    // Zero and negative values both mean the default of 180 seconds.
    o.Timeout = a.TimeoutSeconds <= 0 ? base::Duration(std::chrono::seconds(180))
                                      : base::Duration(std::chrono::seconds(a.TimeoutSeconds));
    // The arguments are 64-bit but the options hold an int, so a larger value is capped:
    // 5000000000 becomes 2147483647, while 0 or -3 becomes 80.
    o.MinTokens = a.MinTokens <= 0 ? 80 : static_cast<int>(std::min<int64_t>(a.MinTokens, INT32_MAX));
    o.MinLines = a.MinLines <= 0 ? 5 : static_cast<int>(std::min<int64_t>(a.MinLines, INT32_MAX));
    o.BaseRef = base::TrimSpace(a.BaseRef);
    o.Trigger = "manual";
    // While another scan is active, this is that scan's job, so the caller may get an id it has
    // seen before.
    const ScanJob job = startOrQueueScan(o);
    return Json{{"job_id", job.id}, {"status", job.status}};
  }
  if (name == kScanStatusName || name == kScanResultName) {
    JobArgs a;
    if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
    std::optional<ScanJob> job;
    {
      std::lock_guard lock(mu_);
      const std::string id = base::TrimSpace(a.JobID).empty() ? latestJobID_ : a.JobID;
      // The job is copied under the lock, so the payload can be built without holding it. The test
      // for an empty id covers a call made before the first job exists.
      if (auto it = jobs_.find(id); !id.empty() && it != jobs_.end()) job = it->second;
    }
    if (!job) return base::Fail("no duplicate scan job found");
    return jobPayload(*job, name == kScanResultName);
  }
  return base::Fail("unknown tool: {}", name);
}

// Engine readiness is read at the time of the call, so it may differ from what the job met when it
// ran. The report appears only for a result call on a job that has one; a failed or running job
// simply lacks the key.
base::Json Tool::jobPayload(const ScanJob& job, bool withReport) {
  const EngineStatus st = eng_ ? eng_->Status() : EngineStatus{};
  base::Json out{{"job_id", job.id},
                 {"status", job.status},
                 {"started_at", timeText(job.startedAt)},
                 {"finished_at", timeText(job.finishedAt)},
                 {"error", job.err},
                 {"metadata", job.metadata ? *job.metadata : base::Json(nullptr)},
                 {"engine_ready", st.ready},
                 {"engine_start_error", st.startErr}};
  if (withReport && job.report) out["duplicatedCodeReport"] = reportJSON(*job.report);
  return out;
}

// ---- edited files --------------------------------------------------------------

void Tool::RecordToolResult(const std::string& toolName, const Json& result) {
  if (result.is_object()) {
    // Only an explicit false drops the result. A missing or non-boolean "success" counts as a
    // success.
    if (auto it = result.find("success"); it != result.end() && it->is_boolean() && !it->get<bool>()) return;
  }
  const std::vector<std::string> paths = extractEditedPaths(toolName, result);
  if (paths.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& p : paths) {
    // Paths are resolved when they are recorded, against the session root of that moment, so a
    // later change of root doesn't alter them. An empty answer means the path is not tracked.
    std::string resolved = duplicate::resolveRepoPath(root_, scope_, sessionRoot_, p);
    if (!resolved.empty()) trackedEditedFiles_.insert(std::move(resolved));
  }
}

std::vector<std::string> Tool::TrackedEditedFiles() const {
  std::lock_guard lock(mu_);
  return {trackedEditedFiles_.begin(), trackedEditedFiles_.end()};
}

// Merges the tracked files with those of the provider. State is copied under the lock and the
// provider called without it, so a provider that calls back into the tool can't deadlock.
std::vector<std::string> Tool::getEditedFiles() {
  std::vector<std::string> paths;
  std::function<std::vector<std::string>()> provider;
  std::string scope, sessionRoot;
  {
    std::lock_guard lock(mu_);
    paths.assign(trackedEditedFiles_.begin(), trackedEditedFiles_.end());
    provider = editedFilesProvider_;
    scope = scope_;
    sessionRoot = sessionRoot_;
  }
  if (provider) {
    for (std::string& p : provider()) paths.push_back(std::move(p));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    std::string r = duplicate::resolveRepoPath(root_, scope, sessionRoot, p);
    // Duplicates are judged after resolution, so two spellings of one file count once. The first
    // one seen stays, tracked files before provided ones.
    if (r.empty() || !seen.insert(r).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Looks once right away, then every 100 ms until a file shows up, the time is up or ctx ends. With
// a limit of 2 seconds that is about 20 further looks. Also returns the time spent, which goes
// into the scan's metadata.
std::pair<std::vector<std::string>, base::Duration> Tool::waitForEditedFiles(const base::Context& ctx,
                                                                             base::Duration longest) {
  const base::TimePoint start = clock_->Now();
  std::vector<std::string> files = getEditedFiles();
  while (files.empty() && longest > base::Duration::zero() && clock_->Now() < start + longest) {
    if (!sleepOn(ctx, std::chrono::milliseconds(100))) break;
    files = getEditedFiles();
  }
  return {std::move(files), clock_->Now() - start};
}

// False means the sleep was cut short because ctx ended, which callers take as the signal to stop
// waiting.
bool Tool::sleepOn(const base::Context& ctx, base::Duration d) { return base::SleepFor(ctx, d).has_value(); }

// ---- jobs -------------------------------------------------------------------------

Tool::ScanJob Tool::startOrQueueScan(const ScanOptions& options) {
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_->Now();
  // A refused request still gets a job, already failed, so that the returned id can be polled like
  // any other and shows the reason.
  if (disabled_ || closed_) {
    ScanJob job;
    job.id = fmt::format("duplicate-{}", counter_.fetch_add(1) + 1);
    job.status = "failed";
    job.startedAt = now;
    job.finishedAt = now;
    job.err = disabled_ ? kDisabledRequestText : "duplicate tool closed";
    job.options = options;
    jobs_[job.id] = job;
    jobOrder_.push_back(job.id);
    latestJobID_ = job.id;
    return job;
  }
  // One scan runs at a time and only one request waits behind it. If A is running and B then C
  // arrive, C's options replace B's and a single rerun follows A.
  if (!runningJobID_.empty()) {
    pendingRerun_ = true;
    pendingOptions_ = options;
    return jobs_[runningJobID_];
  }
  ScanJob job;
  job.id = fmt::format("duplicate-{}", counter_.fetch_add(1) + 1);
  job.status = "queued";
  job.startedAt = now;
  job.options = options;
  jobs_[job.id] = job;
  jobOrder_.push_back(job.id);
  latestJobID_ = job.id;
  // Marked as running while still queued, so a second request made before the job thread wakes is
  // also folded into the pending rerun.
  runningJobID_ = job.id;
  toRun_.emplace_back(job.id, options);
  // The thread starts with the first scan and serves all later ones. closed_ was checked under
  // this same lock, so no thread can be created after Close has taken the handle.
  if (!jobThread_.joinable()) jobThread_ = std::thread([this] { jobLoop(); });
  jobCv_.notify_all();
  return job;
}

// Body of the job thread. The lock is dropped before runJob, which takes mu_ itself many times
// over.
void Tool::jobLoop() {
  for (;;) {
    std::pair<std::string, ScanOptions> next;
    {
      std::unique_lock lock(mu_);
      jobCv_.wait(lock, [&] { return closed_ || !toRun_.empty(); });
      // Closing wins over queued work, so entries still in toRun_ are not run.
      if (closed_) return;
      next = std::move(toRun_.front());
      toRun_.pop_front();
    }
    runJob(next.first, std::move(next.second));
  }
}

// The error text is overwritten each time, but an absent report or metadata leaves the stored
// value alone. The finish time is set only for the three final states, so "waiting_for_index"
// keeps it unset.
void Tool::setJobStatus(const std::string& id, const std::string& status, const std::string& err,
                        std::optional<ScanReport> report, std::optional<base::Json> metadata) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.status = status;
  it->second.err = err;
  if (report) it->second.report = std::move(report);
  if (metadata) it->second.metadata = std::move(metadata);
  if (status == "completed" || status == "failed" || status == "stale") it->second.finishedAt = clock_->Now();
}

// Takes one job from "running" to its final or waiting state, on the job thread. Once the context
// is set up, each way out goes through finish().
void Tool::runJob(const std::string& id, ScanOptions options) {
  setJobStatus(id, "running", "", std::nullopt, std::nullopt);
  // Taken before the scan so that edits made meanwhile can be noticed. A failed fingerprint
  // becomes an empty string, which switches the comparison below off.
  const std::string before = workspaceFingerprint(root_).value_or("");
  auto [ctx, cancel] = base::WithTimeout(lifeCtx_, options.Timeout);
  // Clears runningJobID_ and starts any pending rerun. An exit that left this out would make later
  // requests queue forever behind a job that had ended.
  auto finish = [&] {
    afterJobCompletion();
    cancel();
  };
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second.options = options;
  }
  auto ref = resolveBaseRef(ctx, root_, options.BaseRef);
  if (!ref) {
    setJobStatus(id, "failed", ref.error().Message(), std::nullopt, std::nullopt);
    finish();
    return;
  }
  // Stored back so that the job shows the ref actually used, and a stale rerun compares against
  // the same one.
  options.BaseRef = *ref;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second.options = options;
  }

  base::Json errMeta = nullptr;
  RunScanFunc run = runScan_;
  // An injected runScan_ takes the place of the real scan; the handling of its outcome is the same
  // for both.
  auto outcome = run ? run(ctx, options, &errMeta) : RunScanOnce(ctx, options, &errMeta);
  std::optional<base::Json> scanMeta;
  if (!errMeta.is_null()) scanMeta = errMeta;

  if (!outcome) {
    const base::Error& err = outcome.error();
    if (err.Is(kEngineNotReady)) {
      // Counts this timeout and, on the third in a row, has already disabled the tool. The job
      // then fails with the disabling text and no retry is queued.
      if (recordNotReadyTimeout()) {
        setJobStatus(id, "failed", kDisabledTimeoutsText, std::nullopt, scanMeta);
      } else if (options.Trigger == "turn_end") {
        ScanOptions retry = options;
        {
          std::lock_guard lock(mu_);
          // A request that came in during this job takes the retry's place. Clearing the flag
          // keeps finish() from starting it at once against an index that isn't ready.
          if (pendingRerun_) retry = pendingOptions_;
          pendingRerun_ = false;
          pendingOptions_ = ScanOptions{};
        }
        base::Json meta = scanMeta && scanMeta->is_object() ? *scanMeta : base::Json::object();
        meta["retry_scheduled_when_index_ready"] = true;
        meta["retry_reason"] = "background_indexing_not_ready";
        setJobStatus(id, "waiting_for_index", err.Message(), std::nullopt, std::move(meta));
        queueRetryWhenIndexReady(retry);
      } else {
        // Manual scans are not retried; the caller sees the failure and can ask again.
        setJobStatus(id, "failed", err.Message(), std::nullopt, scanMeta);
      }
    } else {
      setJobStatus(id, "failed", err.Message(), std::nullopt, scanMeta);
    }
    finish();
    return;
  }

  // Needed here as well as in RunScanOnce, because an injected scan doesn't reset the count
  // itself.
  resetNotReadyTimeouts();
  const std::string after = workspaceFingerprint(root_).value_or("");
  ScanOutcome& o = *outcome;
  // Files moved under the scan, so its line numbers may no longer fit. The report is kept but
  // marked stale, and a rerun is requested.
  if (!before.empty() && !after.empty() && before != after) {
    base::Json meta = o.metadata && o.metadata->is_object() ? *o.metadata : base::Json::object();
    meta["stale_reason"] = "workspace_changed_during_scan";
    if (o.report) o.report->Metadata = meta;
    setJobStatus(id, "stale", "", std::move(o.report), std::move(meta));
    // This lock ends with the branch, before finish() takes mu_ again.
    std::lock_guard lock(mu_);
    pendingRerun_ = true;
    pendingOptions_ = options;
  } else {
    setJobStatus(id, "completed", "", std::move(o.report), std::move(o.metadata));
  }
  finish();
}

// Takes the pending request and frees the running slot in one locked step. The slot must be clear
// before startOrQueueScan, or the rerun would be queued behind the finished job. That call comes
// after the lock because it takes mu_ itself.
void Tool::afterJobCompletion() {
  bool rerun = false;
  ScanOptions options;
  {
    std::lock_guard lock(mu_);
    rerun = pendingRerun_ && !closed_;
    options = pendingOptions_;
    pendingRerun_ = false;
    pendingOptions_ = ScanOptions{};
    runningJobID_.clear();
  }
  if (rerun) startOrQueueScan(options);
}

// Returns a copy taken under the lock, so a caller can keep it while the job moves on; poll again
// for newer state.
std::optional<Tool::JobView> Tool::Job(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  const ScanJob& j = it->second;
  return JobView{j.id, j.status, j.err, j.options, j.report, j.metadata, j.startedAt, j.finishedAt};
}

std::vector<std::string> Tool::JobIDs() const {
  std::lock_guard lock(mu_);
  return jobOrder_;
}

// ---- readiness, retries and disabling ------------------------------------------------

bool Tool::recordNotReadyTimeout() {
  bool reached = false;
  {
    std::lock_guard lock(mu_);
    notReadyTimeouts_++;
    // Three timeouts without a reset in between are the limit. The count comes from failed scans
    // and from the retry waiter alike.
    reached = notReadyTimeouts_ >= 3;
  }
  // Called after the lock is released, since disabling takes mu_ too.
  if (reached) disableForSession(kDisabledTimeoutsText);
  return reached;
}

void Tool::resetNotReadyTimeouts() {
  std::lock_guard lock(mu_);
  notReadyTimeouts_ = 0;
}

int Tool::NotReadyTimeouts() const {
  std::lock_guard lock(mu_);
  return notReadyTimeouts_;
}

// Only the call that flips disabled_ goes on to the callback, so it fires at most once. It runs
// without the lock and may therefore call back into the tool.
void Tool::disableForSession(const std::string& reason) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(mu_);
    if (disabled_) return;
    disabled_ = true;
    callback = onDisable_;
  }
  if (callback) callback(reason);
}

// Keeps one waiter and one set of options: a call made while a waiter is active only replaces the
// options it will use.
void Tool::queueRetryWhenIndexReady(const ScanOptions& options) {
  std::thread old;
  {
    std::lock_guard lock(mu_);
    if (disabled_ || closed_) return;
    queuedRetryOptions_ = options;
    queuedRetryPending_ = true;
    if (queuedRetryWaiting_) return;
    queuedRetryWaiting_ = true;
    // The old handle is moved out first, because assigning over a joinable std::thread terminates
    // the program. It is joined after the lock is released, as the old waiter may still need mu_
    // to finish.
    old = std::move(waiterThread_);
    waiterThread_ = std::thread([this] { waitForIndexReadyAndRetry(); });
  }
  // The earlier waiter has cleared its flag and is on its way out.
  joinOrDetach(old);
}

bool Tool::RetryWaiting() const {
  std::lock_guard lock(mu_);
  return queuedRetryWaiting_;
}

// Body of the waiter thread. It checks the engine every second and records a further timeout every
// 30 seconds. If the job that queued it was the first timeout, the next two fall at about 30 and
// 60 seconds, and the second of those disables the tool, unless a reset comes between.
void Tool::waitForIndexReadyAndRetry() {
  const base::Duration tick = std::chrono::seconds(1);
  const base::Duration timerPeriod = std::chrono::seconds(30);
  base::TimePoint timerDue = clock_->Now() + timerPeriod;
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return disabled_ || closed_;
  };
  while (!stopping()) {
    const EngineStatus st = eng_ ? eng_->Status() : EngineStatus{};
    if (st.ready) {
      // Taking the options also clears the waiting flag, so if the new scan times out in turn, it
      // can start a fresh waiter.
      if (std::optional<ScanOptions> o = takeQueuedRetryOptions()) {
        startOrQueueScan(*o);
      } else {
        clearQueuedRetryState();
      }
      return;
    }
    // The result is dropped on purpose: if the restart doesn't help, the next tick sees the error
    // and tries again.
    if (!st.startErr.empty() && eng_) (void)eng_->Restart();
    // Close cancels lifeCtx_, which ends this sleep early.
    if (!sleepOn(lifeCtx_, tick)) break;
    if (clock_->Now() >= timerDue) {
      if (recordNotReadyTimeout()) {
        clearQueuedRetryState();
        return;
      }
      timerDue = clock_->Now() + timerPeriod;
    }
  }
  clearQueuedRetryState();
}

// Options and waiting flag change under one lock. A retry queued at the same moment is therefore
// either picked up here or finds the flag clear and starts its own waiter.
std::optional<ScanOptions> Tool::takeQueuedRetryOptions() {
  std::lock_guard lock(mu_);
  if (queuedRetryPending_) {
    ScanOptions o = queuedRetryOptions_;
    queuedRetryPending_ = false;
    queuedRetryWaiting_ = false;
    queuedRetryOptions_ = ScanOptions{};
    return o;
  }
  queuedRetryWaiting_ = false;
  return std::nullopt;
}

void Tool::clearQueuedRetryState() {
  std::lock_guard lock(mu_);
  queuedRetryPending_ = false;
  queuedRetryWaiting_ = false;
  queuedRetryOptions_ = ScanOptions{};
}

// ---- turn ends and closing ----------------------------------------------------------------

void Tool::ScheduleTurnEndScan() {
  // The timer holds only a weak reference, so a pending scan doesn't keep the tool alive and a
  // late timer finds nothing to do.
  std::weak_ptr<Tool> self = weak_from_this();
  std::lock_guard lock(mu_);
  if (disabled_ || closed_) return;
  // Each turn end restarts the delay, so several in quick succession lead to one scan after the
  // last.
  if (debounceTimer_) debounceTimer_->Stop();
  debounceTimer_ = clock_->AfterFunc(debounceWait_, [self] {
    auto tool = self.lock();
    if (!tool) return;
    ScanOptions o;
    o.Timeout = std::chrono::seconds(180);
    o.MinTokens = 80;
    o.MinLines = 5;
    // This trigger is what lets runJob retry the scan once the index is ready.
    o.Trigger = "turn_end";
    tool->startOrQueueScan(o);
  });
}

// Shuts down in a fixed order: refuse new work, stop the timer, cancel running waits, wake the
// idle job thread, end both threads, and close the engine last, when joined threads can no longer
// be using it.
void Tool::Close() {
  std::shared_ptr<base::TimerHandle> timer;
  std::thread job, waiter;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Timer and threads are moved out so that they can be stopped without the lock. Joining while
    // holding mu_ would deadlock, since both threads need it to notice closed_.
    timer = std::move(debounceTimer_);
    job = std::move(jobThread_);
    waiter = std::move(waiterThread_);
  }
  if (timer) timer->Stop();
  cancelLife_();
  jobCv_.notify_all();
  joinOrDetach(job);
  joinOrDetach(waiter);
  if (eng_) eng_->Close();
}

// ---- one scan -------------------------------------------------------------------------------

base::Result<std::string> Tool::waitForEngine(const base::Context& ctx) {
  // Allows one restart per wait. A start error seen after that is final, which keeps a folder that
  // can't be indexed from looping here.
  bool restarted = false;
  auto notReady = [] {
    return base::Error::Wrapped(
        std::string(kEngineNotReady.Message()) + ": duplicate engine did not become ready before timeout",
        kEngineNotReady);
  };
  for (;;) {
    const EngineStatus st = eng_->Status();
    if (!st.startErr.empty()) {
      if (!restarted && eng_->Restart()) {
        restarted = true;
        continue;
      }
      return base::Fail(base::Error::Wrapped(
          std::string(kEngineIndexingFailed.Message()) + ": " + st.startErr, kEngineIndexingFailed));
    }
    // The empty string carries nothing; callers only look at whether the result succeeded.
    if (st.ready) return std::string();
    if (auto deadline = ctx.Deadline(); deadline && clock_->Now() >= *deadline) return base::Fail(notReady());
    if (!sleepOn(ctx, std::chrono::milliseconds(500))) {
      const std::optional<base::Error> e = ctx.Err();
      // Running out of time counts as "not ready" and so towards disabling, whereas a cancelled
      // context, as on Close, returns its own error and doesn't.
      if (e && e->Is(base::kDeadlineExceeded)) return base::Fail(notReady());
      return base::Fail(e ? *e : base::kCanceled);
    }
  }
}

base::Result<ScanOutcome> Tool::RunScanOnce(const base::Context& ctx, const ScanOptions& options,
                                            base::Json* metadataOnError) {
  (void)metadataOnError;
  // The diff comes first so that a bad base ref fails at once and doesn't wait for the engine.
  auto changed = collectChangedLines(ctx, root_, options.BaseRef);
  if (!changed) return base::Fail(changed.error());
  if (!eng_) return base::Fail("duplicate detection engine unavailable");
  if (auto ready = waitForEngine(ctx); !ready) return base::Fail(ready.error());
  resetNotReadyTimeouts();

  auto [edited, waited] = waitForEditedFiles(ctx, std::chrono::seconds(2));
  const int64_t waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  const std::string scope = Scope();
  // Logged before the check for an empty list, so scans with nothing to check leave an entry too.
  // A logging error is only noted in the metadata and doesn't fail the scan.
  const LogOutcome log = appendEditedFilesLog(options.BaseRef, scope, changed->size(), edited, clock_->Now());

  base::Json meta{{"source", "dupengine"},
                  {"base_ref", options.BaseRef},
                  {"changed_files", changed->size()},
                  {"checked_file_source", "edited_files_provider"},
                  {"checked_file_wait_ms", waitedMs},
                  {"edited_files_log_path", log.path}};
  if (log.err) meta["edited_files_log_error"] = log.err->Message();

  ScanOutcome out;
  // No edited files is a normal outcome: the job completes with an empty report, and the metadata
  // gives the reason.
  if (edited.empty()) {
    meta["checked_files"] = 0;
    meta["checked_file_reason"] = "no_agent_authored_files_available";
    meta["total_clones"] = 0;
    meta["relevant_clones"] = 0;
    out.report = ScanReport{{}, meta};
    out.metadata = meta;
    return out;
  }

  std::shared_ptr<ScanEngine> engine = eng_->Engine();
  if (!engine) return base::Fail("duplicate engine not initialized");
  std::vector<dupengine::Clone> collected;
  for (const std::string& path : edited) {
    const std::string format = inferFormat(path);
    // Files of an unknown format or that can't be read, such as deleted ones, are passed over
    // without failing the scan. They still count in checked_files, which is the size of the edited
    // list.
    if (format.empty()) continue;
    auto content = base::ReadWholeFile(base::PathJoin({root_, path}));
    if (!content) continue;
    // The engine names files by scan path, while users and the changed lines go by repository
    // path. Names are translated on the way in and back again for both sides of each clone, before
    // filterClones compares them.
    std::string scanPath = repoPathToScanPath(root_, scope, path);
    if (scanPath.empty()) scanPath = path;
    for (dupengine::Clone c : engine->CheckFile(scanPath, *content, format)) {
      std::string first = scanPathToRepoPath(root_, scope, c.First.Name);
      c.First.Name = first.empty() ? path : first;
      c.Second.Name = scanPathToRepoPath(root_, scope, c.Second.Name);
      collected.push_back(std::move(c));
    }
  }
  // Keeps the clones that touch changed lines. total_clones is counted before this step and
  // relevant_clones after it.
  std::vector<dupengine::Clone> relevant = filterClones(collected, *changed);
  meta["checked_files"] = edited.size();
  meta["total_clones"] = collected.size();
  meta["relevant_clones"] = relevant.size();
  out.report = ScanReport{std::move(relevant), meta};
  out.metadata = meta;
  return out;
}

}  // namespace vorlan::tools::duplicate
