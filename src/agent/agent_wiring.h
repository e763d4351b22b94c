// How an Agent is put together: the views its parts are built over (each
// part's host, reading the agent's fields when the part calls), what plan
// mode changes in the rest of the agent as it switches, and New's steps.
//
// AgentWiring builds each part's host over one agent; the agent's member
// initialisers call it, in the order the parts are declared. A host that
// holds references to the agent's fields names only fields declared before
// its part (agent.h keeps that order and says so); the host's functions
// read the rest when called, never while the agent is being built. Its
// functions are defined beside the part they wire: agent_session.cc (the
// observers, the titles, the system prompt, the terminal panel),
// agent_roots.cc (what re-rooting renews), agent_memory.cc, agent_routing.cc (the model choice), window_ops.cc (the
// conversation: a loaded session and the session's side of a saved one),
// agent_tool_executor.cc, agent_plan_mode.cc (plan mode and its hooks) and
// agent_subagent_hosts.cc (the swarm node, the sub-agent control, the user
// requests). AgentConstruction is New (agent_new.cc) with
// its steps: the tool families (agent_families.cc) and plan mode's parts
// (agent_plan_mode.cc).
//
// Both are friends of Agent and hold no state of their own. A host's
// functions hold the agent by reference, as the part that calls them is the
// agent's own; the plan-mode hooks set on tools hold it weakly, as a tool
// may outlive it.
//
// Threads: New runs on its caller's thread and takes no lock; the hosts'
// functions run on whatever task their part calls them from and take only
// the locks of what they read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_memory.h"
#include "agent/agent_options.h"
#include "agent/agent_seams.h"
#include "agent/conversation.h"
#include "agent/model_choice.h"
#include "agent/plan_mode.h"
#include "agent/workspace_roots.h"
#include "agent/run_observers.h"
#include "agent/session_title.h"
#include "agent/subagent_control.h"
#include "agent/swarm_node.h"
#include "agent/system_prompt.h"
#include "agent/terminal_panel.h"
#include "agent/tool_executor.h"
#include "agent/user_requests.h"
#include "agent/window/window_save_payload.h"
#include "base/error.h"
#include "config/config.h"
#include "planmode/planmode.h"

namespace vorlan::agent {

class Agent;

struct AgentWiring {
  // ---- the parts' hosts ----
  static RunObserversHost runObserversHost(Agent& a);
  // What re-rooting renews in the agent (agent_roots.cc).
  static WorkspaceRootsHost rootsHost(Agent& a);
  // The title, its tasks and their seams; New sets the generator to the
  // side calls' GenerateSessionTitle.
  static SessionTitlesHost titlesHost(Agent& a);
  static AgentMemoryHost memoryHost(Agent& a);
  // The session as its system prompt describes it.
  static SystemPromptHost promptHost(Agent& a);
  // The terminal panel over the shell family.
  static TerminalPanelHost terminalHost(Agent& a);
  // What follows a switch of the model in the rest of the agent.
  static ModelChoiceHost modelChoiceHost(Agent& a);
  static ConversationHost conversationHost(Agent& a);
  static ToolExecutorHost toolExecutorHost(Agent& a);
  static SwarmNodeHost swarmNodeHost(Agent& a);
  static SubagentControlHost subagentControlHost(Agent& a);
  static UserRequestsHost userRequestsHost(Agent& a);

  // A loaded conversation's plan mode, tool lists, plan file, system
  // prompt id, title and loaded tools, after its window.
  static void restoreLoadedSession(Agent& a, const WindowSavePayload& p);

  // ---- plan mode and what it changes in the agent ----
  static PlanModeHost planModeHost(Agent& a);
  // The plan-mode list from the default list (the tool sets' filter).
  static std::vector<ToolPtr> planModeTools(const Agent& a, const std::vector<ToolPtr>& defaults);
  // The plan-mode list and the three disabled names in.
  static void applyPlanModeTools(Agent& a);
  static void refreshInstructionsForPlanState(Agent& a);
  // The window the implementation starts in once a plan is accepted.
  static std::optional<base::Error> prepareImplementationContext(Agent& a, const std::string& promptID);
  // The plan file manager over this agent's model route.
  static std::shared_ptr<planmode::PlanFileManager> makePlanFileManager(Agent& a);
  // Installs the planning, question, secret and todo hooks.
  static void installPlanModeHooks(Agent& a);
};

struct AgentConstruction {
  // New, in its fixed order of steps.
  static AgentPtr run(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                      std::vector<Option> options);
  // Step 18 of New: the tool families in their fixed order.
  static void buildToolFamilies(Agent& a);
  // Step 19 of New: plan mode's parts.
  static void initPlanMode(Agent& a);
  // Step 24: the MCP start, not awaited; the task holds the agent until it
  // ends.
  static void startMCP(const AgentPtr& agent);
};

}  // namespace vorlan::agent
