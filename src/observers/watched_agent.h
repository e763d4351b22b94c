// The agent an observer watches, as observers see it. The agent package
// implements it (agent/watched_agent.h); observers never include the agent.
//
// Threads: implementations answer from any thread; what they answer was
// fixed when the agent was built.
#pragma once

#include <string>

namespace vorlan::observers {

class WatchedAgent {
 public:
  virtual ~WatchedAgent();
  // The name the agent shows in logs and swarm lines.
  virtual std::string AgentName() const = 0;
  // The folder the agent works in.
  virtual std::string WorkingDirectory() const = 0;
  // Whether the agent runs as a sub-agent of another.
  virtual bool IsSubagent() const = 0;
};

}  // namespace vorlan::observers
