#include "observers/guards.h"

#include <sys/time.h>
#include <time.h>

#include <fmt/format.h>

#include "base/gostr.h"

namespace vorlan::observers {

const std::string_view kPlanContinuationNudge =
    "You are in plan mode but haven't written a plan yet. Please use the edit_plan tool to write your "
    "implementation plan to the plan file, then call exit_plan_mode when finished.";
const std::string_view kPrematureStopNudge =
    "Your last message indicated you had more work to do (you mentioned next steps or upcoming actions) but you "
    "stopped without executing them. Please continue working \u2014 make the tool calls needed to complete what "
    "you described.";
const std::string_view kSubplannerCompletionNudge =
    "You have completed research but have not yet delegated any implementation work to worker subagents. You "
    "MUST spawn worker subagents (type \"general\") to implement the code changes before completing your "
    "stream. Review your research findings, create a todo list if you haven't already, and spawn focused worker "
    "tasks now.";

const std::vector<std::string_view>& PrematureStopPhrases() {
  static const std::vector<std::string_view> kPhrases = {
      "next i'll",      "next, i'll",     "next i will",    "next, i will",  "the next step",  "my next step",
      "let me now",     "let me also",    "i'll now",       "i will now",    "now i'll",       "now i will",
      "now let me",     "after that",     "then i'll",      "then i will",   "moving on to",   "let's move on",
      "let's proceed",  "let me proceed", "i need to also", "i should also", "i also need to", "i still need to",
      "there's still",  "we still need",  "remaining task", "remaining step",
  };
  return kPhrases;
}

namespace {

std::string guardAgentName(const WatchedAgent& agent) {
  if (std::string name = agent.NodeName(); !name.empty()) return name;
  if (std::string id = agent.NodeID(); !id.empty()) return id;
  return "primary";
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// At most n characters (code points) of s.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += std::min(len, s.size() - i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

Action nudge(std::string text) {
  Action a;
  a.InjectPrompt = std::move(text);
  return a;
}

}  // namespace

// ---- todo completion ----

TodoCompletionObserver::TodoCompletionObserver(std::shared_ptr<const WatchedAgent> agent, int maxFires)
    : agent_(std::move(agent)), maxFires_(maxFires) {}

void TodoCompletionObserver::Reset() {
  std::lock_guard lock(mu_);
  fireCount_ = 0;
}

Action TodoCompletionObserver::Observe(const base::Context&, Trigger, const Snapshot&) {
  {
    std::lock_guard lock(mu_);
    if (fireCount_ >= maxFires_) return {};
  }
  if (!agent_) return {};
  auto items = agent_->TodoItems();
  if (!items || items->empty()) return {};
  std::vector<WatchedAgent::TodoEntry> unfinished;
  for (const auto& item : *items) {
    if (item.state != "completed") unfinished.push_back(item);
  }
  if (unfinished.empty()) return {};
  int fire = 0;
  {
    std::lock_guard lock(mu_);
    fire = ++fireCount_;
  }
  agent_->SwarmDebugf("swarm.todo", 0,
                      fmt::format("unfinished_todos agent={} count={} fire={}/{}", guardAgentName(*agent_),
                                  unfinished.size(), fire, maxFires_));
  std::string text = fmt::format(
      "You have {} unfinished todo item(s). You cannot finish until all todo items are completed:\n\n",
      unfinished.size());
  for (const auto& item : unfinished) {
    text += fmt::format("  {} {} (state: {})\n", item.state == "in_progress" ? "\u25d0" : "\u25cb", item.content,
                        item.state);
  }
  text +=
      "\nPlease complete or address all remaining items before finishing. If an item is no longer needed, mark it "
      "as completed with a note explaining why.";
  return nudge(std::move(text));
}

// ---- plan continuation ----

std::shared_ptr<PlanObserverLog> PlanObserverLog::Process() {
  static const std::shared_ptr<PlanObserverLog> kLog = [] {
    auto file = PrivateLog::Open("vor2-multiplan-debug.log");
    return std::make_shared<PlanObserverLog>(file ? std::make_shared<const PrivateLog>(std::move(*file)) : nullptr);
  }();
  return kLog;
}

void PlanObserverLog::Line(std::string_view message) const {
  if (!file_) return;
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm local {};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  file_->Write(fmt::format("[{:02d}:{:02d}:{:02d}.{:03d}] [plan-observer] {}\n", local.tm_hour, local.tm_min,
                           local.tm_sec, static_cast<int>(tv.tv_usec / 1000), message));
}

PlanContinuationObserver::PlanContinuationObserver(std::shared_ptr<const WatchedAgent> agent, int maxFires,
                                                   std::shared_ptr<PlanObserverLog> log)
    : agent_(std::move(agent)), maxFires_(maxFires), log_(std::move(log)) {}

void PlanContinuationObserver::Reset() {
  std::lock_guard lock(mu_);
  fireCount_ = 0;
}

Action PlanContinuationObserver::Observe(const base::Context&, Trigger, const Snapshot& snapshot) {
  if (!agent_) return {};
  const std::shared_ptr<PlanObserverLog> log = log_ ? log_ : PlanObserverLog::Process();
  const bool inPlan = agent_->InPlanMode();
  const std::string plan = agent_->PlanContent();
  log->Line(fmt::format("fired: inPlanMode={} planContentLen={} turn={} model={}", inPlan,
                         base::TrimSpace(plan).size(), snapshot.Turn, agent_->ModelID()));
  if (!inPlan) {
    log->Line("skipped: not in plan mode");
    return {};
  }
  if (!base::TrimSpace(plan).empty()) {
    log->Line(fmt::format("skipped: plan already has content ({} bytes)", plan.size()));
    return {};
  }
  int fire = 0;
  int count = 0;
  {
    std::lock_guard lock(mu_);
    if (fireCount_ < maxFires_) fire = ++fireCount_;
    count = fireCount_;
  }
  if (fire == 0) {
    log->Line(fmt::format("skipped: max fires reached ({}/{})", count, maxFires_));
    return {};
  }
  log->Line(fmt::format("INJECTING nudge fire={}/{} modelOutput={}", fire, maxFires_,
                         firstChars(snapshot.ModelOutputText, 200)));
  return nudge(std::string(kPlanContinuationNudge));
}

// ---- premature stop ----

PrematureStopObserver::PrematureStopObserver(std::shared_ptr<const WatchedAgent> agent, int maxFires)
    : agent_(std::move(agent)), maxFires_(maxFires) {}

void PrematureStopObserver::Reset() {
  std::lock_guard lock(mu_);
  fireCount_ = 0;
}

Action PrematureStopObserver::Observe(const base::Context&, Trigger, const Snapshot& snapshot) {
  {
    std::lock_guard lock(mu_);
    if (fireCount_ >= maxFires_) return {};
  }
  const std::string text = asciiLower(base::TrimSpace(snapshot.ModelOutputText));
  if (text.empty()) return {};
  for (std::string_view phrase : PrematureStopPhrases()) {
    if (text.find(phrase) == std::string::npos) continue;
    {
      std::lock_guard lock(mu_);
      ++fireCount_;
    }
    return nudge(std::string(kPrematureStopNudge));
  }
  return {};
}

// ---- sub-planner completion ----

SubplannerCompletionGuard::SubplannerCompletionGuard(std::shared_ptr<const WatchedAgent> agent)
    : agent_(std::move(agent)) {}

void SubplannerCompletionGuard::Reset() {
  std::lock_guard lock(mu_);
  fireCount_ = 0;
}

Action SubplannerCompletionGuard::Observe(const base::Context&, Trigger trigger, const Snapshot& snapshot) {
  if (!agent_) return {};
  const std::optional<bool> workers = agent_->HasSpawnedWorkers();
  if (!workers) return {};
  if (*workers) {
    if (trigger != Trigger::kConversationEnd) return {};
    Action a;
    a.SuppressFollowing = true;
    return a;
  }
  if (trigger == Trigger::kTurnEnd && snapshot.ToolCallsSinceUser > 0) return {};
  {
    std::lock_guard lock(mu_);
    if (fireCount_ >= kSubplannerGuardMaxFires) return {};
    ++fireCount_;
  }
  return nudge(std::string(kSubplannerCompletionNudge));
}

void RegisterRoleObservers(Registry& registry, std::string_view role, std::shared_ptr<const WatchedAgent> agent) {
  if (role == "task_owner") registry.Register(std::make_shared<SubplannerCompletionGuard>(std::move(agent)));
}

}  // namespace vorlan::observers
