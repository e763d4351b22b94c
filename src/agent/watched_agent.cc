#include "agent/watched_agent.h"

#include <string>
#include <thread>
#include <utility>

#include "agent/agent.h"

namespace vorlan::agent {

namespace {

// The todo tool's list, when the agent has one.
std::optional<std::vector<observers::WatchedAgent::TodoEntry>> todoItems(const Agent& a) {
  auto* list = dynamic_cast<tools::TodoListTool*>(a.Todo().Tool().get());
  if (!list) return std::nullopt;
  const base::Json doc = list->TodoListJSON();
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) return std::nullopt;
  std::vector<observers::WatchedAgent::TodoEntry> out;
  for (const auto& item : doc["items"]) {
    if (!item.is_object()) continue;
    observers::WatchedAgent::TodoEntry e;
    if (auto it = item.find("content"); it != item.end() && it->is_string()) e.content = it->get<std::string>();
    if (auto it = item.find("state"); it != item.end() && it->is_string()) e.state = it->get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

class agentWatch final : public observers::WatchedAgent {
 public:
  agentWatch(std::weak_ptr<const Agent> agent, std::string root, std::string projectRoot)
      : agent_(std::move(agent)), root_(std::move(root)), projectRoot_(std::move(projectRoot)) {}
  std::string WorkingDirectory() const override { return root_; }
  std::string ProjectRoot() const override { return projectRoot_; }

  std::optional<std::vector<TodoEntry>> TodoItems() const override {
    auto a = agent_.lock();
    return a ? todoItems(*a) : std::nullopt;
  }
  bool InPlanMode() const override {
    auto a = agent_.lock();
    return a && a->Plan().Active();
  }
  std::string PlanContent() const override {
    auto a = agent_.lock();
    return a ? a->Plan().Content() : std::string();
  }
  std::string ModelID() const override {
    auto a = agent_.lock();
    return a ? a->Choice().Model() : std::string();
  }
  std::optional<bool> HasSpawnedWorkers() const override {
    auto a = agent_.lock();
    auto subagents = a ? a->Subagents().View() : nullptr;
    if (!subagents) return std::nullopt;
    return subagents->HasSpawnedWorkers();
  }
  std::string NodeName() const override {
    auto a = agent_.lock();
    return a ? a->Node().RawName() : std::string();
  }
  std::string NodeID() const override {
    auto a = agent_.lock();
    return a ? a->Node().RawID() : std::string();
  }
  void SwarmDebugf(std::string_view category, int depth, std::string_view message) const override {
    if (auto a = agent_.lock(); a && a->Node().DebugEnabled()) a->Node().DebugLog()->Write(category, depth, message);
  }

 private:
  const std::weak_ptr<const Agent> agent_;
  const std::string root_;
  const std::string projectRoot_;
};

}  // namespace

std::shared_ptr<const observers::WatchedAgent> WatchAgent(const Agent& agent) {
  return std::make_shared<agentWatch>(agent.weak_from_this(), agent.Roots().Root(), agent.Roots().ProjectRoot());
}

void runObserverTask(const std::weak_ptr<Agent>& agent, std::function<void()> task) {
  std::shared_ptr<WaitGroup> tasks;
  if (AgentPtr a = agent.lock()) tasks = a->Memory().ObserverTasks();
  if (tasks) tasks->Add();
  std::thread([tasks = std::move(tasks), task = std::move(task)]() mutable {
    task();
    // What the task holds goes before its end is counted.
    task = nullptr;
    if (tasks) tasks->Done();
  }).detach();
}

}  // namespace vorlan::agent
