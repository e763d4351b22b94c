// The ways an Agent is made: New over a table of parts (the Seams table,
// agent/agent_seams.h), its variant for child agents, and the Options New
// applies in the order given after its first defaults. Each option copies
// its argument into the record (agent_options.cc), so a later option of the
// same kind wins; none fails.
//
// Threads: options run on New's caller's thread while the agent is being
// built, before any other task can reach it; they take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_seams.h"
#include "agent/events/agent_policies.h"
#include "base/clock.h"
#include "base/vfs.h"
#include "config/config.h"
#include "context/context.h"
#include "http/transport/transport.h"
#include "lsp/lsp.h"
#include "repoconfig/repoconfig.h"
#include "tools/tool.h"

namespace vorlan::agent {

class Agent;
class EventBus;
class SecretValues;
using AgentPtr = std::shared_ptr<Agent>;
using Option = std::function<void(Agent&)>;

// An agent over a table of parts (agent/defaults/defaults.h has New, over
// the table this build uses).
AgentPtr NewWithSeams(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                      std::vector<Option> options = {});
// For agents working on behalf of another: MCP and the duplicate-code scan
// tools (which would index the whole project again for a side run) skipped
// unless the caller's options say otherwise, and the parent context forked
// for the child last.
AgentPtr newChildAgentWithSeams(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                                const context::AppContextPtr& parent, std::string_view subthreadName,
                                std::vector<Option> options = {});
// "browseruse", "safari" or "browser".
std::string browserToolBackend(const config::Config* cfg, const context::AppContextPtr& app);

Option WithModel(std::string model);
Option WithRequestTrackingTags(std::vector<std::string> tags);
Option WithDryRun(bool on);
Option WithBaseURL(std::string url);
Option WithExperienceMode(std::string mode);
Option WithMaxTurns(int64_t n);
Option WithMaxContextTokens(int64_t n);
Option WithAutoAcceptPlans(bool on);
Option WithPlanOnly(bool on);
Option WithAutoAccept(bool on);
Option WithInteractiveMode(bool on);
Option WithVisualizerEnabled(bool on);
Option WithArtifactEnabled(bool on);
Option WithDisableTerminal(bool on);
Option WithEnableTmuxInteractiveTerminal(bool on);
// Records each run as a trajectory document (package trajectory); the
// folder is the session's unless a test names one.
Option WithTrajectoryMode(bool on);
Option WithDisableBrowser(bool on);
Option WithSkipMCP(bool on);
// The duplicate-code scan tools (config.toml's duplicate_tool gives the
// default; child agents start without them).
Option WithDuplicateTool(bool on);
Option WithSharedLSPManager(std::shared_ptr<lsp::Manager> manager);
// The language servers' diagnostics in read_file's results and in the
// results of the edit tools (config.toml's lsp_diagnostics_on_read and
// lsp_diagnostics_on_write give the desktop's and the scripted runner's).
Option WithLSPDiagnosticsOnFileRead(bool on);
Option WithLSPDiagnosticsOnFileWrite(bool on);
// A parent's set of the values its user handed to request_secrets, shared
// by the agents it starts (sub-agents, side agents), so what a child writes
// out redacts them too, also values the parent is given later.
Option WithGivenSecrets(std::shared_ptr<SecretValues> secrets);
Option WithHTTPClient(std::shared_ptr<http::transport::HTTPClient> client);
Option WithCLIVersion(std::string version);
Option WithFilesystem(base::FileSystemPtr fs);
Option WithExtraContext(std::string text, std::string source);
Option WithSystemPromptOverride(std::string text);
Option WithRepoConfig(std::shared_ptr<repoconfig::Config> cfg);
// nullopt (the absent list) and an empty list both leave the agent no tools.
Option WithToolset(std::optional<std::vector<ToolPtr>> tools);
Option WithAppContext(context::AppContextPtr app);
Option WithEventBus(std::shared_ptr<EventBus> bus);
Option WithTrainingMode(bool on);
// Debug mode: each turn's window dumped (secrets redacted), the model
// requests logged and captured under the plan folder's "inference-debug",
// and the MCP start-up's debug log.
Option WithDebugMode(bool on);
Option WithSubagentModel(std::string model);
Option WithResilientMode(bool on);
Option WithNativeToolSearch(bool on);
// For a run nobody sees as a thread: its conversation is not named, so no
// model request is made for a title.
Option WithoutSessionTitle();

// Model-call timings a host may shorten (scripted runs, tests): the idle
// watchdog's limit and tick, the first-response limit (zero switches that
// guard off) and the backoff between attempts. Absent values keep the
// defaults; the backoff given wins over the resilient mode's when this
// option comes after it.
struct ModelCallTimings {
  std::optional<base::Duration> idleStreamLimit;
  std::optional<base::Duration> idleStreamTick;
  std::optional<base::Duration> firstResponseTimeout;
  std::optional<RateLimitConfig> rateLimit;
};
Option WithModelCallTimings(ModelCallTimings timings);

}  // namespace vorlan::agent
