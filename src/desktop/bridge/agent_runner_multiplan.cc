// Multi-model planning beside a plan-mode run of the AgentRunner.
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "agent/agent.h"
#include "agent/events/stream_event.h"
#include "base/gostr.h"
#include "desktop/bridge/agent_runner.h"
#include "fmt/format.h"
#include "llog/llog.h"

namespace vorlan::desktop::bridge {

namespace {

// This is one nanosecond under two seconds. The check that uses it drops gaps up to and including
// this value, so a gap of exactly 2 s gets through.
constexpr auto kMultiPlanProgressSpacing = std::chrono::nanoseconds(1'999'999'999);

// The progress times of one comparison's plan agents.
struct multiPlanProgress {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> lastProgress;  // guarded by mu
};

agent::StreamEvent multiPlanEvent(const char* type) {
  agent::StreamEvent ev;
  ev.Type = type;
  return ev;
}

// The separator goes between parts and not after the last, so a single part comes back unchanged
// and an empty list gives an empty string.
std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string multiPlanTask(const std::string& label) { return "MultiPlan: " + label; }

}  // namespace

void AgentRunner::SetMultiPlanSeam(MultiPlanSeam seam) {
  std::lock_guard lock(mu_);
  multiPlanSeam_ = std::move(seam);
}

// After a launch this turns null again once handleMultiPlanComplete has delivered the outcome, so
// a waiter can poll it.
multiplan::ManagerPtr AgentRunner::MultiPlanManager() const {
  std::lock_guard lock(mu_);
  return multiPlanManager_;
}

// Picks at most two models to set beside the current one. Overrides and table are copied under mu_
// and the rest works on the copies. Without an override the package's own selection decides;
// otherwise the rules below run on the patched table.
std::vector<multiplan::ModelInfo> AgentRunner::resolveMultiPlanModels() {
  std::array<std::optional<MultiPlanModel>, kMultiPlanSlots> overrides;
  std::vector<multiplan::ModelInfo> table;
  {
    std::lock_guard lock(mu_);
    overrides = multiPlanModelOverrides_;
    table = multiPlanSeam_.table ? *multiPlanSeam_.table : multiplan::comparisonModels();
  }
  const std::string current = agent_ ? agent_->Choice().Model() : "";
  bool anySet = false;
  for (const auto& o : overrides) anySet = anySet || o.has_value();
  if (!anySet) return multiplan::SelectModelsFrom(table, current);

  // The smaller size bounds the loop, so an override for a slot past the table's end is ignored
  // and adds no row.
  for (size_t i = 0; i < overrides.size() && i < table.size(); ++i)
    if (overrides[i]) table[i] = *overrides[i];
  auto firstTwo = [](const std::vector<multiplan::ModelInfo>& list) {
    return std::vector<multiplan::ModelInfo>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                                              std::min<size_t>(2, list.size())));
  };
  bool listed = false;
  std::vector<multiplan::ModelInfo> others;
  for (const auto& m : table) {
    if (m.ID == current) {
      listed = true;
    } else {
      others.push_back(m);
    }
  }
  if (listed) return firstTwo(others);
  const std::string provider = multiplan::InferProvider(base::ToLowerASCII(current));
  if (!provider.empty()) {
    std::vector<multiplan::ModelInfo> otherProviders;
    for (const auto& m : table)
      if (m.Provider != provider) otherProviders.push_back(m);
    // One model of another provider is too few, so the table's first two are used then, even if
    // they share the current model's provider. For gpt-5 over gpt-y and gpt-x (both openai) and
    // gemini-x (google), only gemini-x is left here, and the result is gpt-y and gpt-x.
    if (otherProviders.size() >= 2) return firstTwo(otherProviders);
  }
  return firstTwo(table);
}

// Returns once the comparison's thread is started; the plans arrive later through
// handleMultiPlanComplete. Both early returns come before the first event and the pending flag, so
// a run without a comparison shows no sign of one.
void AgentRunner::launchMultiPlan(const base::Context& ctx, const std::string& prompt,
                                  const std::vector<std::string>& images, const std::shared_ptr<eventQueue>& queue) {
  std::vector<multiplan::ModelInfo> models = resolveMultiPlanModels();
  if (models.size() < 2) return;

  auto progress = std::make_shared<multiPlanProgress>();
  auto creator = std::make_shared<multiplan::DefaultAgentCreator>();
  creator->Parent = agent_;
  creator->OnAgentEvent = [queue, progress](const std::string& agentID, const agent::StreamEvent& raw) {
    agent::StreamEvent ev = raw;
    ev.SubagentID = agentID;
    queue->push(std::move(ev));
    const bool start = raw.Type == agent::kStreamEventToolCallStart;
    if (!start && raw.Type != agent::kStreamEventToolResult) return;
    {
      std::lock_guard lock(progress->mu);
      const auto now = std::chrono::steady_clock::now();
      auto it = progress->lastProgress.find(agentID);
      // A dropped event leaves the stored time alone, so the spacing counts from the last progress
      // sent. With tool events at 0 s, 1.5 s and 2.5 s, the first and the third give progress.
      if (it != progress->lastProgress.end() && now - it->second <= kMultiPlanProgressSpacing) return;
      progress->lastProgress[agentID] = now;
    }
    agent::StreamEvent p = multiPlanEvent(agent::kStreamEventSubagentProgress);
    p.SubagentID = agentID;
    p.SubagentStatus = "running";
    p.SubagentType = "subplanner";
    if (start) p.SubagentCurrentTool = raw.ToolName;
    queue->push(std::move(p));
  };

  // An agent's start or finish becomes a pair, first the MultiPlan event and then the subagent
  // event. Other types have no effect here, as handleMultiPlanComplete announces the end of the
  // comparison.
  multiplan::ProgressCallback onProgress = [queue](const multiplan::Event& e) {
    if (e.Type == multiplan::EventType::EventAgentStarted) {
      agent::StreamEvent a = multiPlanEvent(agent::kStreamEventMultiPlanAgentStarted);
      a.MultiPlanAgentID = e.AgentID;
      a.MultiPlanModel = e.Model;
      a.MultiPlanLabel = e.Label;
      queue->push(std::move(a));
      agent::StreamEvent s = multiPlanEvent(agent::kStreamEventSubagentStarted);
      s.SubagentID = e.AgentID;
      s.SubagentTask = multiPlanTask(e.Label);
      s.SubagentStatus = "started";
      s.SubagentType = "subplanner";
      s.SubagentShortLabel = e.Label;
      queue->push(std::move(s));
    } else if (e.Type == multiplan::EventType::EventAgentFinished) {
      const bool ok = e.Status == multiplan::kStatusComplete;
      agent::StreamEvent a = multiPlanEvent(agent::kStreamEventMultiPlanAgentCompleted);
      a.MultiPlanAgentID = e.AgentID;
      a.MultiPlanModel = e.Model;
      a.MultiPlanLabel = e.Label;
      a.MultiPlanSuccess = ok;
      a.MultiPlanContent = e.PlanContent;
      if (e.Error) a.MultiPlanError = e.Error->Message();
      queue->push(std::move(a));
      agent::StreamEvent s = multiPlanEvent(agent::kStreamEventSubagentCompleted);
      s.SubagentID = e.AgentID;
      s.SubagentTask = multiPlanTask(e.Label);
      s.SubagentStatus = ok ? "completed" : "failed";
      s.SubagentSuccess = ok;
      s.SubagentType = "subplanner";
      queue->push(std::move(s));
    }
  };

  // The factory is copied out so that it runs without mu_ held.
  decltype(multiPlanSeam_.newManager) newManager;
  {
    std::lock_guard lock(mu_);
    newManager = multiPlanSeam_.newManager;
  }
  multiplan::ManagerPtr manager = newManager ? newManager(creator, models, onProgress, agent_->Filesystem(),
                                                          agent_->AppContext(), agent_->Roots().Root())
                                             : multiplan::New(creator, models, onProgress, agent_->Filesystem(),
                                                              agent_->AppContext(), agent_->Roots().Root());
  if (!manager) return;

  agent::StreamEvent started = multiPlanEvent(agent::kStreamEventMultiPlanStarted);
  std::vector<std::string> labels;
  labels.reserve(models.size());
  for (const auto& m : models) labels.push_back(m.Label);
  started.MultiPlanModels = agent::Share(std::move(labels));
  queue->push(std::move(started));

  {
    std::lock_guard lock(mu_);
    multiPlanManager_ = manager;
  }
  // The flag must be set before the thread exists, because handleMultiPlanComplete clears it
  // there. Set afterwards, a quick comparison could finish first and leave the flag on for good.
  agent_->Plan().SetMultiPlanPending(true);
  llog::Infof("[desktop-bridge] MultiPlan launching {} sub-plan agents", models.size());

  // The thread keeps its own copies of everything but the runner, which it reaches through this,
  // so the runner must outlive it.
  std::thread task([this, manager, queue, ctx, prompt, images]() {
    (void)manager->Start(ctx, prompt, images);
    manager->AllDone().Wait();
    handleMultiPlanComplete(manager, queue);
  });
  std::lock_guard lock(mu_);
  multiPlanTasks_.emplace_back(std::move(task), manager);
}

// Runs on the comparison's thread after AllDone. Usable plans are merged into one text and sent to
// the agent by the route that fits its state; without any, only an event with the reasons goes out
// and the agent is left alone.
void AgentRunner::handleMultiPlanComplete(const multiplan::ManagerPtr& manager,
                                          const std::shared_ptr<eventQueue>& queue) {
  std::vector<multiplan::PlanResult> results = manager->Results();
  std::vector<const multiplan::PlanResult*> usable;
  for (const auto& r : results)
    if (!r.Error && !base::TrimSpace(r.Content).empty()) usable.push_back(&r);

  if (!usable.empty()) {
    std::vector<std::string> parts;
    parts.push_back(
        "We came up with other points of view for this problem using different AI models. Please integrate aspects "
        "of what you think is useful from them into your plan.\n");
    for (const auto* r : usable)
      parts.push_back(fmt::format("## Sub-Plan from {} ({})\n\n{}\n", r->Label, r->Model, base::TrimSpace(r->Content)));
    parts.push_back(
        "Please review these alternative perspectives and incorporate any valuable insights into your existing plan "
        "using the edit_plan tool.");
    // The parts before the last end in a newline of their own, so joining with one more leaves a
    // blank line between sections.
    std::string text = joinWith(parts, "\n");
    agent_->Plan().SetMultiPlanPending(false);
    queue->push(multiPlanEvent(agent::kStreamEventMultiPlanAllCompleted));
    queue->push(multiPlanEvent(agent::kStreamEventMultiPlanIntegrating));
    bool running = false;
    {
      std::lock_guard lock(mu_);
      running = running_;
    }
    // The gate is tested before running, because an agent waiting there is still in the middle of
    // its run. A nudge would not answer the gate, while a rejection does and carries the text back
    // as feedback.
    if (agent_->Plan().IsAwaitingPlanAccept()) {
      agent_->Plan().SendPlanAcceptance(false, text, false);
      llog::Infof("[desktop-bridge] MultiPlan: integration sent via plan rejection (primary awaiting plan accept)");
    } else if (running) {
      agent_->Nudges().QueueNudge(text, {});
      llog::Infof("[desktop-bridge] MultiPlan: integration nudge queued (primary still running)");
    } else {
      agent_->Plan().SendPlanAcceptance(false, text, false);
      llog::Infof("[desktop-bridge] MultiPlan: integration sent via plan rejection (primary finished)");
    }
  } else {
    std::vector<std::string> reasons;
    for (const auto& r : results) {
      if (r.Error) {
        reasons.push_back(fmt::format("{}: {}", r.Label, r.Error->Message()));
      } else {
        reasons.push_back(fmt::format("{}: empty plan", r.Label));
      }
    }
    std::string message = "sub-plan agents produced no usable plans";
    // With a failed A and a blank B the part after the dash reads "A: boom; B: empty plan".
    // Without results the message ends before the dash.
    if (!reasons.empty()) message += " \u2014 " + joinWith(reasons, "; ");
    agent_->Plan().SetMultiPlanPending(false);
    agent::StreamEvent done = multiPlanEvent(agent::kStreamEventMultiPlanAllCompleted);
    done.MultiPlanError = message;
    queue->push(std::move(done));
    llog::Infof("[desktop-bridge] MultiPlan complete with no usable plans: {}", message);
  }

  std::lock_guard lock(mu_);
  // Clearing comes last, so a null manager means the outcome has been sent. The comparison keeps a
  // newer launch's manager in place if it has replaced this one meanwhile.
  if (multiPlanManager_ == manager) multiPlanManager_ = nullptr;
}

}  // namespace vorlan::desktop::bridge
