#include "agent/watched_agent.h"

#include <string>
#include <utility>

#include "agent/agent.h"

namespace vorlan::agent {
namespace {

class agentWatch final : public observers::WatchedAgent {
 public:
  agentWatch(std::string root, std::string projectRoot) : root_(std::move(root)), projectRoot_(std::move(projectRoot)) {}
  std::string WorkingDirectory() const override { return root_; }
  std::string ProjectRoot() const override { return projectRoot_; }

 private:
  const std::string root_;
  const std::string projectRoot_;
};

}  // namespace

std::shared_ptr<const observers::WatchedAgent> WatchAgent(const Agent& agent) {
  return std::make_shared<agentWatch>(agent.Root(), agent.ProjectRoot());
}

}  // namespace vorlan::agent
