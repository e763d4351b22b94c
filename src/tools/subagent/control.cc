// The manager's operations on sub-agents that already exist: queries,
// reads, kills, cleanup and the summaries the parent and its tools read.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/gostr.h"
#include "swarmlog/swarmlog.h"
#include "tools/subagent/manager.h"
#include "tools/subagent/manager_state.h"

namespace vorlan::tools::subagent {
namespace {

constexpr std::string_view kControlLogCategory = "swarm.subagent.manager";
// Used by kReadLastN when the caller's count is zero or negative.
constexpr int64_t kDefaultLastN = 10;

// Pending counts as active, so an agent that has not started running can still be killed and
// appears in the active counts.
bool isActive(std::string_view status) { return status == kStatusRunning || status == kStatusPending; }

// Finds an optional ability that a runner offers by also deriving from interface T; a null runner,
// or one without it, gives nullptr. The result is borrowed, so the caller must keep the runner
// alive while using it.
template <class T>
T* capabilityOf(const RunnerPtr& runner) {
  return runner ? dynamic_cast<T*>(runner.get()) : nullptr;
}

base::TimePoint nowOn(const std::shared_ptr<base::Clock>& clock) {
  return clock ? clock->Now() : base::RealClock()->Now();
}

// Starts at index from; when from equals the size the result is an empty array.
base::Json conversationJson(const std::vector<ConversationMessage>& messages, size_t from) {
  base::Json list = base::Json::array();
  for (size_t i = from; i < messages.size(); ++i) {
    list.push_back({{"role", messages[i].Role},
                    {"content", messages[i].Content},
                    {"time", base::FormatRFC3339Nano(messages[i].Time)}});
  }
  return list;
}

}  // namespace

// ---- reading one record ----

std::optional<SubagentInstance> SubagentManager::GetSubagent(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(id);
  if (it == agents_.end()) return std::nullopt;
  SubagentInstance out = it->second->pub;
  // The flag is worked out from the record at read time, overwriting whatever the stored copy
  // holds.
  out.HasRunner = it->second->runner != nullptr;
  return out;
}

std::vector<SubagentInstance> SubagentManager::GetAllSubagents() const {
  std::shared_lock lock(mu_);
  std::vector<SubagentInstance> out;
  out.reserve(agents_.size());
  for (const auto& [id, rec] : agents_) {
    out.push_back(rec->pub);
    out.back().HasRunner = rec->runner != nullptr;
  }
  return out;
}

base::Result<ReadResult> SubagentManager::ReadSubagent(const std::string& id, int64_t mode, int64_t count) const {
  // Held until the JSON is built, because r and p below refer straight into the record.
  std::shared_lock lock(mu_);
  auto it = agents_.find(id);
  if (it == agents_.end()) return base::Fail("subagent {} not found", id);
  const Record& r = *it->second;
  const SubagentInstance& p = r.pub;
  switch (mode) {
    case kReadFull: {
      base::Json out = base::Json::object();
      out["agent_id"] = p.AgentID;
      out["task"] = p.Task;
      out["status"] = p.Status;
      out["started_at"] = base::FormatRFC3339Nano(p.StartedAt);
      // An unfinished agent gets an empty Json value, so the key is present in every full read.
      out["completed_at"] = p.CompletedAt ? base::Json(base::FormatRFC3339Nano(*p.CompletedAt)) : base::Json();
      out["conversation"] = conversationJson(p.ConversationHistory, 0);
      return ReadResult(std::move(out));
    }
    case kReadLastN: {
      // The sign is tested before the cast; a negative count cast to size_t would become a huge
      // number.
      const size_t n = static_cast<size_t>(count <= 0 ? kDefaultLastN : count);
      const size_t size = p.ConversationHistory.size();
      base::Json out = base::Json::object();
      out["agent_id"] = p.AgentID;
      out["status"] = p.Status;
      // With 25 messages and n = 10 the list starts at index 15. Without the n >= size case the
      // unsigned subtraction would wrap.
      out["conversation"] = conversationJson(p.ConversationHistory, n >= size ? 0 : size - n);
      return ReadResult(std::move(out));
    }
    case kReadStatus: {
      // A finished agent is measured to its completion time, so its duration stops growing; an
      // active one is measured to now.
      const base::TimePoint end = p.CompletedAt ? *p.CompletedAt : nowOn(r.clock);
      base::Json out = base::Json::object();
      out["agent_id"] = p.AgentID;
      out["task"] = TruncateString(p.Task, 100);
      out["status"] = p.Status;
      out["duration"] = base::FormatDuration(end - p.StartedAt);
      out["tool_calls_count"] = p.ToolCallsCount;
      out["tokens_used"] = p.TokensUsed;
      out["files_read"] = static_cast<int64_t>(p.FilesRead.size());
      out["files_edited"] = static_cast<int64_t>(p.FilesEdited.size());
      return ReadResult(std::move(out));
    }
    case kReadCompletion: {
      // Asking too early is not an error: the caller gets the current status and a message, and
      // can ask again.
      if (p.CompletionResult) return ReadResult(*p.CompletionResult);
      return ReadResult(base::Json{
          {"agent_id", p.AgentID}, {"status", p.Status}, {"message", "subagent has not completed yet"}});
    }
    default:
      return base::Fail("invalid read mode: {}", mode);
  }
}

// ---- query ----

base::Result<std::string> SubagentManager::QuerySubagent(const base::Context& ctx, const std::string& id,
                                                         const std::string& message) {
  std::string status, type;
  RunnerPtr runner;
  {
    // Takes a snapshot and releases the lock, so the follow-up, event and nudge below run without
    // it. The copied RunnerPtr keeps the runner alive even if a kill or cleanup drops it
    // meanwhile, though the status may be out of date by then.
    std::shared_lock lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return base::Fail("subagent {} not found", id);
    status = it->second->pub.Status;
    type = it->second->pub.SubagentType;
    runner = it->second->runner;
  }
  if (status == kStatusCompleted) {
    // Only these two types can be resumed, and only while their runner is kept; any other
    // completed agent gets the advice to spawn a new one.
    if ((type == kTypeSubplanner || type == kTypeGeneral) && runner) {
      // The runner was needed only to show that one exists. ContinueSubagent works from the id, so
      // this extra reference is let go first.
      runner.reset();
      swarmlog::Debugf(kControlLogCategory, 1, "reengage_completed_agent agent={} type={} message={}", id, type,
                       base::GoQuote(TruncateString(message, 100)));
      auto follow = ContinueSubagent(ctx, id, message);
      if (!follow) {
        return base::Fail(base::Error::Wrapped(
            fmt::format("failed to re-engage {} agent {}: {}", type, id, follow.error().Message()), follow.error()));
      }
      return *follow ? (*follow)->OutputText : std::string();
    }
    return base::Fail(
        "subagent {} has already completed and cannot be resumed (type: {}). Spawn a new subagent via "
        "start_subagent instead",
        id, type);
  }
  // The event goes out before the runner's ability is checked, so it is emitted even when the call
  // then fails for lack of a nudge queue.
  if (isActive(status)) {
    SubagentEvent query;
    query.Type = "subagent_query";
    query.AgentID = id;
    query.Message = message;
    emitEvent(query);
    if (auto* nudges = capabilityOf<NudgeQueue>(runner)) {
      // This only queues the text, so success means the message was accepted, not that the agent
      // has read or answered it.
      nudges->QueueNudge("[Message from orchestrator] " + message, {});
      swarmlog::Debugf(kControlLogCategory, 1, "query_forwarded agent={} message={}", id,
                       base::GoQuote(TruncateString(message, 100)));
      return std::string(
          "Message forwarded to running subagent. It will be incorporated on the subagent's next turn.");
    }
    return base::Fail("subagent {} is running but does not support nudging", id);
  }
  return base::Fail("subagent {} is not running (status: {})", id, status);
}

// ---- kills and cleanup ----

base::Result<void> SubagentManager::KillSubagent(const std::string& id) {
  // The exclusive lock makes the status check and the change one step: of two concurrent kills,
  // the second finds the agent no longer active and fails.
  std::unique_lock lock(mu_);
  auto it = agents_.find(id);
  if (it == agents_.end()) return base::Fail("subagent {} not found", id);
  Record& r = *it->second;
  if (!isActive(r.pub.Status)) return base::Fail("subagent {} is not running (status: {})", id, r.pub.Status);
  // Cancel and Close run with mu_ held, so neither may call back into a manager method that locks
  // it. A Close error is dropped and the kill goes ahead.
  if (r.cancel) r.cancel();
  if (auto* closer = capabilityOf<ClosableRunner>(r.runner)) (void)closer->Close();
  r.pub.Status = std::string(kStatusKilled);
  r.pub.CompletedAt = nowOn(r.clock);
  // Raised after the status and time are set, so whoever it wakes finds the final state in the
  // record.
  r.done->Raise();
  swarmlog::Debugf(kControlLogCategory, 1, "kill agent={}", id);
  return base::Ok();
}

void SubagentManager::KillAllSubagents() {
  // Declared outside the inner block so that runner destructors run once mu_ is free.
  std::vector<RunnerPtr> dropped;  // released after the lock
  {
    std::unique_lock lock(mu_);
    std::optional<base::TimePoint> now;
    int killed = 0;
    for (auto& [id, rec] : agents_) {
      Record& r = *rec;
      if (!isActive(r.pub.Status)) continue;
      // Read at the first active record and reused, so the whole batch shares one completion time;
      // with nothing active no clock is read.
      if (!now) now = nowOn(r.clock);
      if (r.cancel) r.cancel();
      if (auto* closer = capabilityOf<ClosableRunner>(r.runner)) (void)closer->Close();
      r.pub.Status = std::string(kStatusKilled);
      r.pub.CompletedAt = *now;
      // The record stays in agents_ without its runner: it can still be read, but HasRunner
      // becomes false and the search for a reusable agent passes it over.
      if (r.runner) dropped.push_back(std::move(r.runner));
      r.done->Raise();
      ++killed;
    }
    swarmlog::Debugf(kControlLogCategory, 1, "kill_all killed={}", killed);
  }
}

void SubagentManager::CleanupCompletedSubagents(base::Duration max_age) {
  std::vector<RunnerPtr> dropped;  // released after the lock
  std::unique_lock lock(mu_);
  for (auto it = agents_.begin(); it != agents_.end();) {
    Record& r = *it->second;
    // An agent with no completion time is kept however old it is. The limit itself is also kept:
    // with a max_age of 60 s, one that finished exactly 60 s ago stays and one at 61 s goes.
    if (!r.pub.CompletedAt || nowOn(r.clock) - *r.pub.CompletedAt <= max_age) {
      ++it;
      continue;
    }
    // Close must come before the move below, which empties r.runner.
    if (auto* closer = capabilityOf<ClosableRunner>(r.runner)) (void)closer->Close();
    if (r.runner) dropped.push_back(std::move(r.runner));
    // erase destroys the record behind r and returns the next position, so this branch must not
    // advance the iterator itself.
    it = agents_.erase(it);
  }
  // The runners in dropped are released on return, after this unlock.
  lock.unlock();
}

std::vector<std::string> SubagentManager::DrainCompletedNudges() {
  std::unique_lock lock(mu_);
  std::vector<std::string> out;
  // Swapping takes and empties the list in one step under the lock, so each nudge goes to a single
  // caller.
  out.swap(completedNudges_);
  return out;
}

// ---- summaries ----

int64_t SubagentManager::ActiveSubagentCount() const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  for (const auto& [id, rec] : agents_) n += isActive(rec->pub.Status);
  return n;
}

std::vector<ActiveSubagentSummary> SubagentManager::ActiveSubagents() const {
  std::shared_lock lock(mu_);
  std::vector<ActiveSubagentSummary> out;
  for (const auto& [id, rec] : agents_) {
    const SubagentInstance& p = rec->pub;
    if (isActive(p.Status)) out.push_back({p.AgentID, p.ShortLabel, p.Task, p.SubagentType});
  }
  return out;
}

std::vector<std::string> SubagentManager::AggregateEditedFiles() const {
  std::set<std::string> paths;  // byte order, each once
  std::shared_lock lock(mu_);
  for (const auto& [id, rec] : agents_) {
    const SubagentInstance& p = rec->pub;
    // Files of killed, timed-out or still active agents are left out; a failed agent's edits
    // count, since they may already be on disk.
    if (p.Status != kStatusCompleted && p.Status != kStatusFailed) continue;
    paths.insert(p.FilesEdited.begin(), p.FilesEdited.end());
  }
  return {paths.begin(), paths.end()};
}

// Looks at the type and not the status, so a finished or killed worker still counts until cleanup
// erases its record.
bool SubagentManager::HasSpawnedWorkers() const {
  std::shared_lock lock(mu_);
  return std::any_of(agents_.begin(), agents_.end(),
                     [](const auto& entry) { return entry.second->pub.SubagentType == kTypeGeneral; });
}

// Counts under the lock and formats afterwards. Three general agents, one completed with 2 files,
// one running and one killed, give "3 worker(s) spawned (1 completed, 1 running, 1 failed), 2
// file(s) edited total".
std::string SubagentManager::WorkerSummary() const {
  int64_t total = 0, completed = 0, running = 0, failed = 0, edited = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, rec] : agents_) {
      const SubagentInstance& p = rec->pub;
      if (p.SubagentType != kTypeGeneral) continue;
      // Counted before the status is looked at, so an agent with a status not listed below is in
      // the total but in none of the parts.
      ++total;
      if (p.Status == kStatusCompleted) {
        ++completed;
        // Adds the list sizes without comparing paths, so a file edited by two completed workers
        // counts twice.
        edited += static_cast<int64_t>(p.FilesEdited.size());
      } else if (isActive(p.Status)) {
        ++running;
      } else if (p.Status == kStatusFailed || p.Status == kStatusKilled || p.Status == kStatusTimeout) {
        ++failed;
      }
    }
  }
  if (total == 0) return "";
  std::string text = fmt::format("{} worker(s) spawned", total);
  std::vector<std::string> parts;
  if (completed > 0) parts.push_back(fmt::format("{} completed", completed));
  if (running > 0) parts.push_back(fmt::format("{} running", running));
  if (failed > 0) parts.push_back(fmt::format("{} failed", failed));
  if (!parts.empty()) {
    text += " (";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    text += ")";
  }
  if (edited > 0) text += fmt::format(", {} file(s) edited total", edited);
  return text;
}

std::vector<SubplannerScope> SubagentManager::CompletedSubplannerScopes() const {
  std::shared_lock lock(mu_);
  std::vector<SubplannerScope> out;
  for (const auto& [id, rec] : agents_) {
    const SubagentInstance& p = rec->pub;
    // A subplanner that completed without editing a file has no scope to report.
    if (p.SubagentType != kTypeSubplanner || p.Status != kStatusCompleted || p.FilesEdited.empty()) continue;
    out.push_back({p.ShortLabel, p.Task, p.CompletionResult ? p.CompletionResult->OutputText : "", p.FilesEdited});
  }
  return out;
}

std::optional<std::string> SubagentManager::FindLatestReusableSubagent(std::string_view type) const {
  std::shared_lock lock(mu_);
  // Points into agents_, so it is valid only under the lock; the id is copied out before
  // returning.
  const Record* best = nullptr;
  for (const auto& [id, rec] : agents_) {
    const Record& r = *rec;
    // Killed agents need their own test because KillSubagent leaves the runner in the record.
    if (r.pub.SubagentType != type || !r.runner || r.pub.Status == kStatusKilled) continue;
    // The strict comparison keeps the first one met when two agents started at the same time.
    if (!best || r.pub.StartedAt > best->pub.StartedAt) best = &r;
  }
  if (!best) return std::nullopt;
  return best->pub.AgentID;
}

// Replaces the whole list. An empty vector still counts as a list that was set, and the getter
// returns it as such rather than as nullopt.
void SubagentManager::SetExternalAllowlist(std::vector<std::string> paths) {
  std::unique_lock lock(mu_);
  externalAllowlist_ = std::move(paths);
}

std::optional<std::vector<std::string>> SubagentManager::GetExternalAllowlist() const {
  std::shared_lock lock(mu_);
  return externalAllowlist_;
}

}  // namespace vorlan::tools::subagent
