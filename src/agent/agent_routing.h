// What a model switch renews, and the plan-file manager it builds anew.
//
// Which route serves a model, and the id that goes on the wire, are model
// access's (agent/model/model_access.h). The switch itself is the model
// choice's (agent/model_choice.h: SetModel and SetModelSelection switch the
// model with its catalogue selection); what it renews in the agent (the
// stateful chain, the first-response limit, the tokenizer and limits, the
// tools that know the model and the plan-file manager) is the choice's host,
// in agent_routing.cc.
//
// Threads: the switch runs on the task that owns the agent's run (the turn
// loop or the desktop runner between runs); only the drop of the cached
// tool definitions takes the tool list's lock. The plan-file manager is
// immutable after construction and its providers may be called from any
// task that the agent outlives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/model/responses_client.h"
#include "base/vfs.h"
#include "context/context.h"
#include "http/transport/request_option.h"
#include "planmode/planmode.h"
#include "tools/planning/planning.h"

namespace vorlan::agent {

// What the plan-file manager asks the agent for at the time of each naming
// request, so a later model switch or sign-in change shows.
using PlanClientProvider = std::function<std::shared_ptr<ResponsesClient>()>;
using PlanRequestOptionsProvider = std::function<http::transport::RequestOptions()>;
using PlanInstructionsProvider = std::function<std::string()>;
using PlanPriorityTierProvider = std::function<bool()>;

// The plan-file manager that names plan files with a model call of the
// agent's current route (tools/planning); its providers answer at the time
// of each naming request.
using RoutedPlanFileManager = tools::planning::PlanFileManager;

std::shared_ptr<RoutedPlanFileManager> NewPlanFileManager(PlanClientProvider clientProvider, std::string model,
                                                          context::AppContextPtr appContext, base::FileSystemPtr fs,
                                                          std::string root,
                                                          PlanRequestOptionsProvider requestOptionsProvider,
                                                          PlanInstructionsProvider instructionsProvider,
                                                          PlanPriorityTierProvider usePriorityServiceTier);

}  // namespace vorlan::agent
