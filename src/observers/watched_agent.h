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
  // The folder the agent works in.
  virtual std::string WorkingDirectory() const = 0;
  // The project's root folder (the working folder unless set apart).
  virtual std::string ProjectRoot() const = 0;
};

}  // namespace vorlan::observers
