// The agent as a swarm node (swarm_node.h): its identity and role, and the
// QA checks the completion gates dispatch.
#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/swarm_node.h"
#include "agent/events/agent_policies.h"
#include "agent/events/startup_hooks.h"
#include "agent/events/stream_emit.h"
#include "agent/subagent_seam.h"
#include "base/gostr.h"

namespace vorlan::agent {

namespace {


// Paths of caches, build output and tool state: edits there are no work to
// review.
constexpr std::array<std::string_view, 11> kNonSubstantiveMarkers = {
    "__pycache__/", ".pyc",          ".pyo",         ".mypy_cache/", ".pytest_cache/", ".ruff_cache/",
    ".egg-info/",   ".DS_Store",     ".coverage",    "node_modules/", "checkpoints/",
};

// Changes only the bytes a to z, whatever the locale: "high" becomes "HIGH", and the bytes of
// multi-byte UTF-8 characters stay as they are.
std::string upperASCII(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// The gate for what counts as work to review. Markers match anywhere in the path, so "lib/a.pyc"
// and "web/node_modules/x/index.js" are both left out.
bool isNonSubstantivePath(std::string_view path) {
  if (std::any_of(kNonSubstantiveMarkers.begin(), kNonSubstantiveMarkers.end(),
                  [&](std::string_view marker) { return path.find(marker) != std::string_view::npos; })) {
    return true;
  }
  // The name checks below use the trimmed path, while the marker search above took the path as
  // given.
  const std::string trimmed = base::TrimSpace(path);
  const size_t slash = trimmed.rfind('/');
  // "app/out/main" gives "main"; a path without a slash is its own base name.
  const std::string baseName = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The base name only by the artifact names: a bare lower-case name is an
  // artifact at the top of the workspace, not inside a folder (app/myserver
  // is work).
  return isRuntimeArtifactFileName(baseName) || shouldTreatAsRuntimeArtifact(trimmed);
}

// Keeps the order, the duplicates and the original, untrimmed spelling of the paths that pass.
// Blank entries are dropped.
std::vector<std::string> filterSubstantiveEditedPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!base::TrimSpace(p).empty() && !isNonSubstantivePath(p)) out.push_back(p);
  }
  return out;
}

// Has three outcomes: a digest with findings is listed item by item, another success shows the raw
// output, and anything else is reported as inconclusive, never as passed. The foreground check
// returns this text to the caller, and both kinds of check publish it.
std::string formatQAResultForAgent(const QAResult& result) {
  // A digest with a total of zero isn't listed; it falls through to the plain success text below.
  if (result.Success && result.Findings && result.Findings->Summary.Total > 0) {
    const auto& digest = *result.Findings;
    const bool blocking = digest.Summary.HasBlocking;
    std::string text = blocking ? "[QA BLOCKING — critical/high/medium issues must be fixed before proceeding]\n\n"
                                : "[QA completed]\n\n";
    text += fmt::format("Total findings: {}", digest.Summary.Total);
    if (!digest.Summary.BySeverity.empty()) {
      std::vector<std::string> parts;
      // The fixed list sets the order, whatever order the map has, and zero counts are left out:
      // {low: 2, critical: 1, info: 0} gives " (1 critical, 2 low)".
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
  // A timeout takes precedence over an error text when both are set.
  if (result.TimedOut) {
    text = "[QA INCONCLUSIVE — timed out before completing verification]";
  } else if (!result.Error.empty()) {
    text = fmt::format("[QA INCONCLUSIVE — did not complete: {}]", result.Error);
  } else {
    text = "[QA INCONCLUSIVE — did not complete]";
  }
  // Partial output is kept in all three inconclusive cases, so what the check did find still
  // reaches the reader.
  if (!result.Output.empty()) text += "\n\nPartial output:\n" + result.Output;
  return text;
}

SwarmNode::SwarmNode(SwarmNodeHost host) : host_(std::move(host)) {}

void SwarmNode::SetID(std::string id) {
  std::lock_guard lock(nodeMu_);
  id_ = std::move(id);
}

void SwarmNode::SetName(std::string name) {
  std::lock_guard lock(nodeMu_);
  name_ = std::move(name);
}

std::string SwarmNode::ID() const {
  std::lock_guard lock(nodeMu_);
  return id_.empty() ? "primary" : id_;
}

// Falls back from name to id to "primary", with both fields read under one lock so that they
// belong together.
std::string SwarmNode::Name() const {
  std::lock_guard lock(nodeMu_);
  if (!name_.empty()) return name_;
  if (!id_.empty()) return id_;
  return "primary";
}

// Unlike ID(), this leaves an unset id empty. Role needs that difference to tell a top-level agent
// from a child that has an id.
std::string SwarmNode::RawID() const {
  std::lock_guard lock(nodeMu_);
  return id_;
}

std::string SwarmNode::RawName() const {
  std::lock_guard lock(nodeMu_);
  return name_;
}

// The engine's answer comes first, asked under "primary" when no id is set. Without an engine, the
// empty id alone decides: top-level agents are "orchestrator", children have no role.
std::string SwarmNode::Role() const {
  const std::string id = RawID();
  if (auto engine = AttachedEngine()) {
    auto role = engine->NodeRole(id.empty() ? "primary" : id);
    // An empty role counts as an answer only for a node with an id. For id "w1" an empty role is
    // returned as it is; with no id it falls through to "orchestrator".
    if (role && (!role->empty() || !id.empty())) return *role;
    if (!id.empty()) return "";
    return "orchestrator";
  }
  return id.empty() ? "orchestrator" : "";
}

int64_t SwarmNode::PendingQARemediation() const {
  auto engine = AttachedEngine();
  return engine ? engine->PendingQARemediation() : 0;
}

bool SwarmNode::HasBlockingQARemediation() const {
  auto engine = AttachedEngine();
  return engine && engine->HasBlockingQARemediation();
}

namespace {

// Asks the host anew on each call, so the result follows the edits made so far. A host without
// editedFiles counts as having none.
std::vector<std::string> substantivePaths(const SwarmNodeHost& host) {
  return filterSubstantiveEditedPaths(host.editedFiles ? host.editedFiles() : std::vector<std::string>{});
}

}  // namespace

bool SwarmNode::HasSubstantiveWork() const {
  const auto paths = substantivePaths(host_);
  if (paths.empty()) return false;
  if (DebugEnabled()) {
    // The sample is cut to five paths and built only when debugging is on; the answer doesn't
    // depend on it.
    std::vector<std::string> sample(paths.begin(), paths.begin() + std::min<size_t>(paths.size(), 5));
    Debugf(kQACategory, 1, "has_substantive_work agent={} files={} sample=[{}]", Name(), paths.size(),
           fmt::join(sample, " "));
  }
  return true;
}

// The key under which DispatchQA remembers checked work. Sorting makes it independent of edit
// order: "b.cc" then "a.cc" gives "a.cc|b.cc". It holds paths only, not contents, and is empty
// when there is no substantive edit.
std::string SwarmNode::QAFingerprint() const {
  auto paths = substantivePaths(host_);
  std::sort(paths.begin(), paths.end());
  return fmt::format("{}", fmt::join(paths, "|"));
}

std::string SwarmNode::AutoQASummary() const {
  const auto paths = substantivePaths(host_);
  std::string text = "Automatic QA triggered at end of agent trajectory.\n\n";
  if (!paths.empty()) {
    text += "Files modified:\n";
    for (const auto& p : paths) text += "- " + p + "\n";
    text += "\n";
  }
  text += "Please verify all changes are correct and the implementation is complete.";
  return text;
}

void SwarmNode::SetQADispatcher(std::shared_ptr<QADispatcher> dispatcher) {
  std::lock_guard lock(qaMu_);
  qaDispatcher_ = std::move(dispatcher);
}

std::shared_ptr<QADispatcher> SwarmNode::Dispatcher() const {
  std::lock_guard lock(qaMu_);
  return qaDispatcher_;
}

// An engine set on the node itself wins; otherwise the one attached to the sub-agent factory is
// used. Null means none, and callers must handle it.
std::shared_ptr<SwarmEngine> SwarmNode::AttachedEngine() const {
  if (engine_) return engine_;
  auto factory = host_.subagentFactory ? host_.subagentFactory() : nullptr;
  return factory ? factory->AttachedSwarmEngine() : nullptr;
}

// Picks the context for a check that may outlast the run, longest-lived first: the engine's
// session, then the app's context. The run's own context is used only when neither exists.
base::Context SwarmNode::backgroundQALifecycleContext(const base::Context* runCtx) const {
  if (auto engine = AttachedEngine()) {
    if (auto session = engine->SessionContext()) return *session;
  }
  if (auto app = host_.appContext ? host_.appContext() : nullptr) return app->Context();
  if (runCtx) return *runCtx;
  return base::Context::Background();
}

// Returns the text for the agent and whether blocking findings were reported. A skipped or failed
// dispatch gives an empty text and false. The caller owns `dispatchCount`, which must persist
// between calls for `cap` to have effect.
std::pair<std::string, bool> SwarmNode::DispatchQA(const base::Context& ctx, const std::string& qaRequestText,
                                                   int64_t& dispatchCount, int64_t cap) {
  const std::string agentName = Name();
  std::shared_ptr<QADispatcher> dispatcher = Dispatcher();
  if (!dispatcher) {
    Debugf(kQACategory, 1, "qa_skip agent={} reason=no_dispatcher", agentName);
    return {"", false};
  }
  if (dispatchCount >= cap) {
    Debugf(kQACategory, 1, "qa_skip agent={} reason=dispatch_cap_reached count={} max={}", agentName, dispatchCount,
           cap);
    return {"", false};
  }
  const std::string fp = QAFingerprint();
  // Without substantive edits there is no key to remember, so such a request is limited by the cap
  // alone.
  if (!fp.empty()) {
    bool inFlight = false, verified = false, lastBlocking = false;
    {
      // The three flags are copied in one locked step, so they agree with each other and logging
      // happens outside the lock.
      std::lock_guard lock(checked_->mu);
      inFlight = checked_->inFlight.contains(fp);
      verified = checked_->dispatched.contains(fp);
      lastBlocking = checked_->lastHadBlockingFindings;
    }
    if (inFlight) {
      Debugf(kQACategory, 1, "qa_skip agent={} reason=fingerprint_in_flight fp={}", agentName, fp);
      return {"", false};
    }
    // Work already checked is skipped unless the last recorded check had blocking findings; then
    // the same set of files may be checked again after the fixes.
    if (verified && !lastBlocking) {
      Debugf(kQACategory, 1, "qa_skip agent={} reason=fingerprint_already_verified fp={}", agentName, fp);
      return {"", false};
    }
  }

  // Counted before the dispatch, so one that fails uses up an attempt too. With a cap of 2, the
  // third call is turned away above.
  ++dispatchCount;
  Debugf(kQACategory, 1, "qa_dispatching agent={} dispatch={}/{} tier={} fp={}", agentName, dispatchCount, cap,
         qaTier_, fp);

  std::shared_ptr<agent::EventBus> bus = host_.eventBus ? host_.eventBus() : nullptr;
  const context::AppContextPtr app = host_.appContext ? host_.appContext() : nullptr;
  // Without a runtime context the message goes out on a background context,
  // as the background check's messages must (the run may be over by then).
  auto publishSystemMessage = [bus](const std::string& text, const context::AppContext* app) {
    StreamEvent ev;
    ev.Type = kStreamEventSystemMessage;
    ev.SystemMessage = text;
    emitStreamEvent(StreamPublisher{bus.get(), app, nullptr}, std::move(ev));
  };

  const std::string mode = host_.inferenceMode ? host_.inferenceMode() : std::string();
  // Only a task owner in plain "swarm" mode checks in the background; "swarm-subplanner" and every
  // other mode wait for the result.
  if (mode == "swarm" && Role() == "task_owner") {
    if (!fp.empty()) {
      // Marked before the check starts, because the handler may run on another task before
      // DispatchBackground returns. Marking afterwards could put back an entry the handler had
      // already erased.
      std::lock_guard lock(checked_->mu);
      checked_->dispatched[fp] = true;
      checked_->inFlight[fp] = true;
    }
    // The handler outlives the run; it holds the checked work weakly and
    // publishes on a background context, not the run's. A check that ends
    // without a clean answer gives the work back, so a later trigger checks
    // it again.
    std::weak_ptr<checkedWork> weak = checked_;
    // Resolved now and captured, since the handler must not reach back through `this` once the run
    // is over.
    std::shared_ptr<SwarmEngine> engine = AttachedEngine();
    auto onComplete = [weak, fp, publishSystemMessage, engine, agentName,
                       qaRequestText](const base::Result<QAResult>& result) {
      auto checked = weak.lock();
      // Clean means that the check ran to its end, not that it found nothing: a success with
      // blocking findings still counts.
      const bool clean = result && result->Success && !result->TimedOut;
      if (checked && !fp.empty()) {
        std::lock_guard lock(checked->mu);
        checked->inFlight.erase(fp);
        if (!clean) checked->dispatched.erase(fp);
      }
      // The bookkeeping above comes first, so a failed check also releases its fingerprint before
      // this return.
      if (!result) {
        publishSystemMessage(fmt::format("[Background QA failed: {}]", result.error().Message()), nullptr);
        return;
      }
      // Findings are queued before the result is published, so the queue notice precedes the full
      // text. A count of zero gives no notice.
      if (engine && engine->HasQAService()) {
        const int64_t queued = engine->EnqueueFindings(agentName, qaRequestText, *result);
        if (queued > 0) {
          publishSystemMessage(fmt::format("[Background QA queued {} blocking finding(s) for remediation]", queued),
                               nullptr);
        }
      }
      publishSystemMessage(formatQAResultForAgent(*result), nullptr);
    };
    auto started = dispatcher->DispatchBackground(backgroundQALifecycleContext(&ctx), qaRequestText, agentName,
                                                  qaTier_, std::move(onComplete));
    if (!started) {
      publishSystemMessage(fmt::format("[QA dispatch failed: {}]", started.error().Message()), app.get());
      return {"", false};
    }
    // False here means only that no findings are known yet; they arrive later through the handler.
    return {fmt::format("[QA started in background: {}]", *started), false};
  }

  // Waits on the run's own context, unlike the background check, because the caller needs the
  // answer before it goes on.
  auto result = dispatcher->Dispatch(ctx, qaRequestText, agentName, qaTier_);
  // An error leaves the checked work as it was, so a later trigger can try the same files again
  // while the cap allows.
  if (!result) {
    publishSystemMessage(fmt::format("[QA dispatch failed: {}]", result.error().Message()), app.get());
    return {"", false};
  }
  std::string text = formatQAResultForAgent(*result);
  publishSystemMessage(text, app.get());
  {
    std::lock_guard lock(checked_->mu);
    // Only a completed check marks the files as done; after a timeout or failure they stay open
    // for another one.
    if (!fp.empty() && result->Success && !result->TimedOut) checked_->dispatched[fp] = true;
    // Set after every foreground result, even an incomplete one. Together with the mark above,
    // true lets the same fingerprint through again and false makes the next call skip it.
    checked_->lastHadBlockingFindings = result->HasBlockingFindings;
  }
  return {text, result->HasBlockingFindings};
}

}  // namespace vorlan::agent
