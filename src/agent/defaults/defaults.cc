
/*
 * Fills in the default seam table for the two agent constructors and passes the other arguments on
 * unchanged; the parent's app context goes by reference, and no state is kept here.
 */
#include "agent/defaults/defaults.h"
namespace vorlan::agent {

AgentPtr New(std::string root, std::shared_ptr<config::Config> cfg, std::vector<Option> options) {
  return NewWithSeams(DefaultSeams(), std::move(root), std::move(cfg), std::move(options));
}

AgentPtr newChildAgent(std::string root, std::shared_ptr<config::Config> cfg, const context::AppContextPtr& parent,
                       std::string_view subthreadName, std::vector<Option> options) {
  return newChildAgentWithSeams(DefaultSeams(), std::move(root), std::move(cfg), parent, subthreadName,
                                std::move(options));
}

}  // namespace vorlan::agent
