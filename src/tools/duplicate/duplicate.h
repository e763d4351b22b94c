// The duplicate-code tool family: "duplicate_code_start_scan",
// "duplicate_code_scan_status" and "duplicate_code_scan_result". The tool
// owns one duplicate-code engine (tools/duplicate/dupengine), built and
// indexed in the background when the tool starts, and runs scans as jobs: a
// scan waits for the engine, checks every file the agent edited in the
// session against the index, and keeps the clones that touch lines changed
// against a git base ref. Scans start on the model's request or 1.5 s after
// the last of a run of turns that edited files.
//
// Threads: one job thread (started with the first scan, it runs one job at
// a time), at most one retry waiter (waits for a late index), the engine's
// start thread (one per engine generation), and the debounce timer's
// function on the clock's timer thread. The tool lock guards the jobs and
// counters, the holder's lock the engine; neither is held while the other
// is taken, nor while callbacks run. Every operation is safe from any
// thread. Close (also run by the destructor) stops the timer, cancels and
// joins the job and the waiter, stops the engine's start and saves its
// snapshot; a closed tool answers calls but starts nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/capabilities.h"
#include "tools/duplicate/dupengine/dupengine.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::duplicate {

extern const base::Error kEngineNotReady;        // "duplicate engine not ready before timeout"
extern const base::Error kEngineIndexingFailed;  // "duplicate engine indexing failed"

inline constexpr const char* kStartScanName = "duplicate_code_start_scan";
inline constexpr const char* kScanStatusName = "duplicate_code_scan_status";
inline constexpr const char* kScanResultName = "duplicate_code_scan_result";

// What a scan needs of an indexed engine.
class ScanEngine {
 public:
  virtual ~ScanEngine() = default;
  virtual std::vector<dupengine::Clone> CheckFile(const std::string& path, std::string_view text,
                                                  std::string_view format) = 0;
  virtual base::Result<void> SaveSnapshot() = 0;
};

struct EngineStatus {
  bool ready = false;
  std::string startErr;  // why the last start failed; empty otherwise
};

// The engine holder: starts an engine in the background once per
// generation, publishes it when indexing has ended, and restarts it.
class EngineHolder {
 public:
  virtual ~EngineHolder() = default;
  // Starts the engine over folder when this generation has not started it
  // yet; returns at once.
  virtual void Start(const std::string& folder) = 0;
  virtual EngineStatus Status() = 0;
  // Takes the engine out, saves its snapshot and starts a new generation;
  // a restart already pending is success without effect.
  virtual base::Result<void> Restart() = 0;
  // The published engine, or null.
  virtual std::shared_ptr<ScanEngine> Engine() = 0;
  // Stops a start in progress (waiting for it) and saves the snapshot of
  // the published engine; later Starts do nothing.
  virtual void Close() = 0;
};

// The real holder: an engine of 80 tokens, 5 lines, mode "mild", what git's
// ignore rules and .vorlanignore hide and test files skipped.
std::shared_ptr<EngineHolder> NewEngineHolder();

struct ScanOptions {
  base::Duration Timeout = std::chrono::seconds(180);
  int MinTokens = 80;
  int MinLines = 5;
  std::string BaseRef;
  std::string Trigger = "manual";  // or "turn_end"
};

struct ScanReport {
  std::vector<dupengine::Clone> RelevantDuplicates;  // names are repository paths
  base::Json Metadata = base::Json::object();
};

struct ScanOutcome {
  std::optional<ScanReport> report;
  std::optional<base::Json> metadata;
};

using RunScanFunc = std::function<base::Result<ScanOutcome>(const base::Context&, const ScanOptions&,
                                                            base::Json* metadataOnError)>;

struct ToolConfig {
  std::string root;  // the repository root
  std::string sessionRoot;
  base::Duration debounceWait = std::chrono::milliseconds(1500);
  std::shared_ptr<base::Clock> clock;  // the real clock when null
  // The engine holder; null leaves the tool without one (New gives the
  // real holder).
  std::shared_ptr<EngineHolder> engine;
  // Replaces the scan body (tests).
  RunScanFunc runScan;
};

class Tool final : public tools::EffectsDeclaringTool, public virtual tools::Tool,
                   public virtual TurnEndScanTool,
                   public virtual ToolResultRecorder,
                   public virtual ClosableTool,
                   public std::enable_shared_from_this<Tool> {
 public:
  explicit Tool(ToolConfig config);
  ~Tool() override;
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

  void ScheduleTurnEndScan() override;
  // Before indexing starts: the scope and the session root; afterwards only
  // the session root (the engine's folder stays).
  void SetSessionRoot(std::string root) override;
  void RecordToolResult(const std::string& toolName, const Json& result) override;
  void Close() override;

  void SetDisableCallback(std::function<void(const std::string&)> callback);
  void SetEditedFilesProvider(std::function<std::vector<std::string>()> provider);
  void StartBackgroundIndexing();
  bool BootstrapServer();

  std::string Scope() const;
  bool IsDisabled() const;

  // What the tests look at.
  struct JobView {
    std::string id;
    std::string status;
    std::string error;
    ScanOptions options;
    std::optional<ScanReport> report;
    std::optional<base::Json> metadata;
    base::TimePoint startedAt;
    base::TimePoint finishedAt;
  };
  std::optional<JobView> Job(const std::string& id) const;
  std::vector<std::string> JobIDs() const;  // in creation order
  std::vector<std::string> TrackedEditedFiles() const;
  bool RetryWaiting() const;
  int NotReadyTimeouts() const;
  // The real scan body (for a replacement that wraps it).
  base::Result<ScanOutcome> RunScanOnce(const base::Context& ctx, const ScanOptions& options,
                                        base::Json* metadataOnError);

 private:
  struct ScanJob {
    std::string id;
    std::string status;
    base::TimePoint startedAt;
    base::TimePoint finishedAt;
    std::string err;
    std::optional<ScanReport> report;
    std::optional<base::Json> metadata;
    ScanOptions options;
  };

  ScanJob startOrQueueScan(const ScanOptions& options);
  void jobLoop();
  void runJob(const std::string& id, ScanOptions options);
  void afterJobCompletion();
  void setJobStatus(const std::string& id, const std::string& status, const std::string& err,
                    std::optional<ScanReport> report, std::optional<base::Json> metadata);
  bool recordNotReadyTimeout();
  void resetNotReadyTimeouts();
  void disableForSession(const std::string& reason);
  void queueRetryWhenIndexReady(const ScanOptions& options);
  void waitForIndexReadyAndRetry();
  std::optional<ScanOptions> takeQueuedRetryOptions();
  void clearQueuedRetryState();
  base::Result<std::string> waitForEngine(const base::Context& ctx);
  base::Json jobPayload(const ScanJob& job, bool withReport);
  std::vector<std::string> getEditedFiles();
  std::pair<std::vector<std::string>, base::Duration> waitForEditedFiles(const base::Context& ctx,
                                                                         base::Duration longest);
  std::string resolveRepoPath(const std::string& path, const std::string& sessionRoot,
                              const std::string& scope) const;
  // Sleeps d on the tool's clock; false when ctx ended first.
  bool sleepOn(const base::Context& ctx, base::Duration d);

  const std::string root_;
  const base::Duration debounceWait_;
  const std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<EngineHolder> eng_;
  RunScanFunc runScan_;
  // Cancelled by Close; every job and waiter context derives from it.
  base::Context lifeCtx_;
  base::CancelFunc cancelLife_;

  mutable std::mutex mu_;
  std::condition_variable jobCv_;
  std::string scope_ = ".";           // guarded by mu_
  std::string sessionRoot_;           // guarded by mu_
  bool indexingStarted_ = false;      // guarded by mu_
  std::map<std::string, ScanJob> jobs_;  // guarded by mu_
  std::vector<std::string> jobOrder_;    // guarded by mu_
  std::string latestJobID_;              // guarded by mu_
  std::string runningJobID_;             // guarded by mu_
  std::deque<std::pair<std::string, ScanOptions>> toRun_;  // guarded by mu_
  std::atomic<uint64_t> counter_{0};
  bool pendingRerun_ = false;  // guarded by mu_
  ScanOptions pendingOptions_;  // guarded by mu_
  std::shared_ptr<base::TimerHandle> debounceTimer_;  // guarded by mu_
  int notReadyTimeouts_ = 0;      // guarded by mu_
  bool queuedRetryPending_ = false;  // guarded by mu_
  bool queuedRetryWaiting_ = false;  // guarded by mu_
  ScanOptions queuedRetryOptions_;   // guarded by mu_
  bool disabled_ = false;            // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  std::function<void(const std::string&)> onDisable_;  // guarded by mu_
  std::function<std::vector<std::string>()> editedFilesProvider_;  // guarded by mu_
  std::set<std::string> trackedEditedFiles_;  // guarded by mu_
  std::thread jobThread_;     // guarded by mu_ (started once)
  std::thread waiterThread_;  // guarded by mu_
};

// A tool for root with the real clock and the real engine holder, its
// session root set and background indexing started.
std::shared_ptr<Tool> New(ToolConfig config);

}  // namespace vorlan::tools::duplicate
