// QA checks at the end of a turn, the swarm role and the observers' view of
// the agent: what the completion gates consult.
#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent.h"
#include "agent/events/agent_policies.h"
#include "agent/events/startup_hooks.h"
#include "agent/events/stream_emit.h"
#include "agent/subagent_seam.h"
#include "agent/window/window_snapshot.h"
#include "base/gostr.h"

namespace vorlan::agent {

namespace {


// Paths of caches, build output and tool state: edits there are no work to
// review.
constexpr std::array<std::string_view, 11> kNonSubstantiveMarkers = {
    "__pycache__/", ".pyc",          ".pyo",         ".mypy_cache/", ".pytest_cache/", ".ruff_cache/",
    ".egg-info/",   ".DS_Store",     ".coverage",    "node_modules/", "checkpoints/",
};

// Changes only the bytes a to z, whatever the locale, so multi-byte UTF-8 text passes through as
// it is.
std::string upperASCII(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// A marker counts anywhere in the path, so web/node_modules/x/index.js is left out at any depth.
// The artifact names are tried only when no marker matches, first on the base name and then on the
// whole trimmed path.
bool isNonSubstantivePath(std::string_view path) {
  if (std::any_of(kNonSubstantiveMarkers.begin(), kNonSubstantiveMarkers.end(),
                  [&](std::string_view marker) { return path.find(marker) != std::string_view::npos; })) {
    return true;
  }
  const std::string trimmed = base::TrimSpace(path);
  const size_t slash = trimmed.rfind('/');
  const std::string baseName = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The base name only by the artifact names: a bare lower-case name is an
  // artifact at the top of the workspace, not inside a folder (app/myserver
  // is work).
  return isRuntimeArtifactFileName(baseName) || shouldTreatAsRuntimeArtifact(trimmed);
}

// Keeps the order, spelling and repeats of the input: blank entries are found on a trimmed copy,
// but a kept path goes out untrimmed. The work gate, the fingerprint and the summary below all
// start from this list, so they agree on what counts as work.
std::vector<std::string> filterSubstantiveEditedPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!base::TrimSpace(p).empty() && !isNonSubstantivePath(p)) out.push_back(p);
  }
  return out;
}

// Writes out a digest with at least one finding; a success without one falls back to the raw
// output. A result without Success reads as inconclusive, so an unfinished check is not taken for
// a pass.
std::string formatQAResultForAgent(const QAResult& result) {
  if (result.Success && result.Findings && result.Findings->Summary.Total > 0) {
    const auto& digest = *result.Findings;
    const bool blocking = digest.Summary.HasBlocking;
    std::string text = blocking ? "[QA BLOCKING — critical/high/medium issues must be fixed before proceeding]\n\n"
                                : "[QA completed]\n\n";
    text += fmt::format("Total findings: {}", digest.Summary.Total);
    if (!digest.Summary.BySeverity.empty()) {
      std::vector<std::string> parts;
      // The list fixes the order of the counts, worst first, and zero counts are dropped: high 1,
      // low 2 and a total of 3 give "Total findings: 3 (1 high, 2 low)".
      for (const char* sev : {"critical", "high", "medium", "low", "info"}) {
        auto it = digest.Summary.BySeverity.find(sev);
        if (it != digest.Summary.BySeverity.end() && it->second > 0) parts.push_back(fmt::format("{} {}", it->second, sev));
      }
      text += fmt::format(" ({})", fmt::join(parts, ", "));
    }
    text += "\n";
    for (const auto& f : digest.Findings) {
      text += fmt::format("\n- [{}/{}] {}: {}", upperASCII(f.Severity), upperASCII(f.Type), f.Title,
                          f.Description);
    }
    if (blocking) {
      text += "\n\nYou MUST fix the critical/high/medium severity issues listed above before proceeding to the next "
              "phase.";
    }
    return text;
  }
  if (result.Success) {
    return result.Output.empty() ? "[QA completed — no findings recorded]" : "[QA completed]\n\n" + result.Output;
  }
  std::string text;
  // The time-out is tested first, so a result with both a time-out and an error names only the
  // time-out. Output gathered before the stop is still appended as partial.
  if (result.TimedOut) {
    text = "[QA INCONCLUSIVE — timed out before completing verification]";
  } else if (!result.Error.empty()) {
    text = fmt::format("[QA INCONCLUSIVE — did not complete: {}]", result.Error);
  } else {
    text = "[QA INCONCLUSIVE — did not complete]";
  }
  if (!result.Output.empty()) text += "\n\nPartial output:\n" + result.Output;
  return text;
}

void Agent::SetNodeID(std::string id) {
  std::lock_guard lock(nodeMu);
  nodeID = std::move(id);
}

void Agent::SetNodeName(std::string name) {
  std::lock_guard lock(nodeMu);
  nodeName = std::move(name);
}

// The fallback is made on reading; the field itself stays empty, which is how swarmRole tells an
// agent without an ID from one with an ID.
std::string Agent::NodeID() const {
  std::lock_guard lock(nodeMu);
  return nodeID.empty() ? "primary" : nodeID;
}

std::string Agent::NodeName() const {
  std::lock_guard lock(nodeMu);
  if (!nodeName.empty()) return nodeName;
  if (!nodeID.empty()) return nodeID;
  return "primary";
}

// The ID is copied first so that nodeMu is not held while the engine is asked. A non-empty role
// from the engine wins. Otherwise an agent with an ID gets "" and one without gets "orchestrator",
// whether or not an engine is attached.
std::string Agent::swarmRole() const {
  std::string id;
  {
    std::lock_guard lock(nodeMu);
    id = nodeID;
  }
  if (auto engine = attachedSwarmEngine()) {
    auto role = engine->NodeRole(id.empty() ? "primary" : id);
    if (role && (!role->empty() || !id.empty())) return *role;
    if (!id.empty()) return "";
    return "orchestrator";
  }
  return id.empty() ? "orchestrator" : "";
}

int64_t Agent::pendingQARemediation() const {
  auto engine = attachedSwarmEngine();
  return engine ? engine->PendingQARemediation() : 0;
}

bool Agent::hasBlockingQARemediation() const {
  auto engine = attachedSwarmEngine();
  return engine && engine->HasBlockingQARemediation();
}

bool Agent::hasSubstantiveWork() const {
  const auto paths = filterSubstantiveEditedPaths(checkpoints.EditedFiles());
  if (paths.empty()) return false;
  if (swarmDebugEnabled()) {
    // The end is capped at the list's size, as an iterator past end() is undefined: 12 files log
    // files=12 with five paths, 3 files log all three.
    std::vector<std::string> sample(paths.begin(), paths.begin() + std::min<size_t>(paths.size(), 5));
    swarmDebugf(kQACategory, 1, "has_substantive_work agent={} files={} sample=[{}]", NodeName(),
                paths.size(), fmt::join(sample, " "));
  }
  return true;
}

// Sorting gives one key for one set of files whatever the edit order: b.cc then a.cc gives
// "a.cc|b.cc". The key is built from paths alone, so further edits to the same files leave it
// unchanged. It is empty when no substantive path was edited.
std::string Agent::computeQAFingerprint() const {
  auto paths = filterSubstantiveEditedPaths(checkpoints.EditedFiles());
  std::sort(paths.begin(), paths.end());
  return fmt::format("{}", fmt::join(paths, "|"));
}

std::string Agent::buildAutoQASummary() const {
  const auto paths = filterSubstantiveEditedPaths(checkpoints.EditedFiles());
  std::string text = "Automatic QA triggered at end of agent trajectory.\n\n";
  if (!paths.empty()) {
    text += "Files modified:\n";
    for (const auto& p : paths) text += "- " + p + "\n";
    text += "\n";
  }
  text += "Please verify all changes are correct and the implementation is complete.";
  return text;
}

void Agent::SetQADispatcher(std::shared_ptr<QADispatcher> dispatcher) {
  std::lock_guard lock(subagentMu);
  qaDispatcher = std::move(dispatcher);
}

// A dispatch already under way holds its own shared pointer, so clearing affects only later calls
// of handleQADispatch.
void Agent::ClearQADispatcher() {
  std::lock_guard lock(subagentMu);
  qaDispatcher = nullptr;
}

void Agent::SetQATier(int64_t tier) { qaTier = tier; }

// The agent's own engine comes first, then the one its subagent factory carries, else null.
// subagentMu covers only the copy of the factory pointer and is released before the factory is
// called; do not call this with that mutex held.
std::shared_ptr<SwarmEngine> Agent::attachedSwarmEngine() const {
  if (swarmEngine) return swarmEngine;
  std::shared_ptr<SubagentRunnerFactory> factory;
  {
    std::lock_guard lock(subagentMu);
    factory = subagentFactory;
  }
  return factory ? factory->AttachedSwarmEngine() : nullptr;
}

// The run's context comes after the engine's session and the app context, so that a background
// check need not end with the run that started it.
base::Context Agent::backgroundQALifecycleContext(const base::Context* runCtx) const {
  if (auto engine = attachedSwarmEngine()) {
    if (auto session = engine->SessionContext()) return *session;
  }
  if (appContext) return appContext->Context();
  if (runCtx) return *runCtx;
  return base::Context::Background();
}

// Returns the text for the agent and whether findings block it; skips and failed dispatches give
// an empty text and false. dispatchCount belongs to the caller and rises only after the gates are
// passed, so a skip costs nothing.
std::pair<std::string, bool> Agent::handleQADispatch(const base::Context& ctx, const std::string& qaRequestText,
                                                     int64_t& dispatchCount, int64_t cap) {
  const std::string agentName = NodeName();
  std::shared_ptr<QADispatcher> dispatcher;
  {
    std::lock_guard lock(subagentMu);
    dispatcher = qaDispatcher;
  }
  if (!dispatcher) {
    swarmDebugf(kQACategory, 1, "qa_skip agent={} reason=no_dispatcher", agentName);
    return {"", false};
  }
  if (dispatchCount >= cap) {
    swarmDebugf(kQACategory, 1, "qa_skip agent={} reason=dispatch_cap_reached count={} max={}", agentName,
                dispatchCount, cap);
    return {"", false};
  }
  const std::string fp = computeQAFingerprint();
  // With no substantive edits there is no key to compare, and only the cap limits the checks. The
  // flags are copied under the lock and acted on after it is released.
  if (!fp.empty()) {
    bool inFlight = false, verified = false, lastBlocking = false;
    {
      std::lock_guard lock(qaStateMu);
      inFlight = qaInFlightFingerprints.contains(fp);
      verified = qaDispatchedFingerprints.contains(fp);
      lastBlocking = qaLastHadBlockingFindings;
    }
    if (inFlight) {
      swarmDebugf(kQACategory, 1, "qa_skip agent={} reason=fingerprint_in_flight fp={}", agentName, fp);
      return {"", false};
    }
    // Fixes to the same files leave the fingerprint as it was, so a verified set is let through
    // again while lastBlocking is set; without that the fixes would be skipped as already
    // verified.
    if (verified && !lastBlocking) {
      swarmDebugf(kQACategory, 1, "qa_skip agent={} reason=fingerprint_already_verified fp={}", agentName, fp);
      return {"", false};
    }
  }

  // Counted before the dispatch, so an attempt that fails to start still uses up one of cap.
  ++dispatchCount;
  swarmDebugf(kQACategory, 1, "qa_dispatching agent={} dispatch={}/{} tier={} fp={}", agentName, dispatchCount, cap,
              qaTier, fp);

  std::shared_ptr<agent::EventBus> bus = EventBus();
  // Without a runtime context the message goes out on a background context,
  // as the background check's messages must (the run may be over by then).
  auto publishSystemMessage = [bus](const std::string& text, const context::AppContext* app) {
    StreamEvent ev;
    ev.Type = kStreamEventSystemMessage;
    ev.SystemMessage = text;
    emitStreamEvent(StreamPublisher{bus.get(), app, nullptr}, std::move(ev));
  };

  if (inferenceMode == "swarm" && swarmRole() == "task_owner") {
    if (!fp.empty()) {
      // Both marks go in before the dispatch. A handler that finished first would otherwise have
      // its erase overwritten, and the fingerprint would stay in flight.
      std::lock_guard lock(qaStateMu);
      qaDispatchedFingerprints[fp] = true;
      qaInFlightFingerprints[fp] = true;
    }
    // The handler outlives the run; it holds the agent weakly and publishes
    // on a background context, not the run's. A check that ends without a
    // clean answer gives the work back, so a later trigger checks it again.
    std::weak_ptr<Agent> weak = weak_from_this();
    std::shared_ptr<SwarmEngine> engine = attachedSwarmEngine();
    auto onComplete = [weak, fp, publishSystemMessage, engine, agentName,
                       qaRequestText](const base::Result<QAResult>& result) {
      auto self = weak.lock();
      // Tests completion, not the verdict: a finished check with blocking findings still keeps its
      // verified mark.
      const bool clean = result && result->Success && !result->TimedOut;
      if (self && !fp.empty()) {
        std::lock_guard lock(self->qaStateMu);
        self->qaInFlightFingerprints.erase(fp);
        if (!clean) self->qaDispatchedFingerprints.erase(fp);
      }
      if (!result) {
        publishSystemMessage(fmt::format("[Background QA failed: {}]", result.error().Message()), nullptr);
        return;
      }
      if (engine && engine->HasQAService()) {
        const int64_t queued = engine->EnqueueFindings(agentName, qaRequestText, *result);
        // When findings are queued, their count is published first and the full text follows; with
        // none queued only the text goes out.
        if (queued > 0) {
          publishSystemMessage(fmt::format("[Background QA queued {} blocking finding(s) for remediation]", queued),
                               nullptr);
        }
      }
      publishSystemMessage(formatQAResultForAgent(*result), nullptr);
    };
    auto started = dispatcher->DispatchBackground(backgroundQALifecycleContext(&ctx), qaRequestText, agentName, qaTier,
                                                  std::move(onComplete));
    if (!started) {
      publishSystemMessage(fmt::format("[QA dispatch failed: {}]", started.error().Message()), appContext.get());
      return {"", false};
    }
    // The outcome is not known yet, so the blocking flag is false here; findings arrive later
    // through onComplete.
    return {fmt::format("[QA started in background: {}]", *started), false};
  }

  // The foreground check runs on the run's own context and its result is awaited, so its findings
  // can block the caller directly.
  auto result = dispatcher->Dispatch(ctx, qaRequestText, agentName, qaTier);
  if (!result) {
    publishSystemMessage(fmt::format("[QA dispatch failed: {}]", result.error().Message()), appContext.get());
    return {"", false};
  }
  std::string text = formatQAResultForAgent(*result);
  publishSystemMessage(text, appContext.get());
  {
    // The blocking flag follows each returned result, the verified mark only completed ones. For
    // a.cc, a completed check with blocking findings sets both, so the next trigger checks again;
    // if that one completes without blocking findings, a third trigger is skipped.
    std::lock_guard lock(qaStateMu);
    if (!fp.empty() && result->Success && !result->TimedOut) qaDispatchedFingerprints[fp] = true;
    qaLastHadBlockingFindings = result->HasBlockingFindings;
  }
  return {text, result->HasBlockingFindings};
}

observers::Snapshot Agent::buildObserverSnapshot(int64_t turn, int64_t toolCallsSinceUser, std::string lastToolName,
                                                 std::string modelOutput) const {
  observers::Snapshot snap;
  snap.ContextText = formatContextWindowSnapshot(window, tokenizer.get());
  snap.Turn = turn;
  snap.ToolCallsSinceUser = toolCallsSinceUser;
  snap.LastToolName = std::move(lastToolName);
  // The turn loop has no single result text or error run to show.
  snap.LastToolResult.clear();
  snap.ConsecutiveErrors = 0;
  snap.ModelOutputText = std::move(modelOutput);
  // Without a subagent manager the worker fields keep the defaults of Snapshot.
  if (subagentManager) {
    snap.HasSpawnedWorkers = subagentManager->HasSpawnedWorkers();
    snap.WorkerSummary = subagentManager->WorkerSummary();
  }
  return snap;
}

}  // namespace vorlan::agent
