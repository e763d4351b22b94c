// The agent's settings: the switches, limits and session values New and the
// construction options (agent_options.cc) fix before a run, which the turn
// loop and the agent's parts then only read.
//
// A plain record the agent holds; readers outside the package see it
// through Agent::Settings(), read-only. New fills it from the options and the
// configuration. The controls that change a value later stay the agent's
// (SetInteractiveMode renews the tool list, SetInferenceMode the resilient
// policies and the sub-agents' tool mode, SetSubmitter trims), and the run
// that owns the agent narrows maxContextTokens to the model's window.
//
// Threads: none of its own and no lock; like the rest of the turn loop's
// state it is written in New, between runs or by the run that owns the
// agent. interactiveMode alone is read by other tasks (the tool executor's
// gates, the workspace language-server question) while the window may switch
// it: the agent reads and switches it through std::atomic_ref.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/events/agent_policies.h"
#include "base/json.h"

namespace vorlan::agent {

struct AgentSettings {
  // The inference endpoints (model access reads them, and builds its
  // clients, through the agent as its session); empty: the configuration's.
  std::string baseURL;
  std::string upstreamBaseURL;

  // Switches and limits. skipInference is set with the agent's authError
  // when no login or endpoint was found.
  bool skipInference = false;
  bool disableMCP = false;
  bool dryRun = false;
  int64_t maxTurns = 0;
  int64_t maxContextTokens = 0;

  // The tool families New builds or leaves out.
  bool disableTerminal = false;
  bool enableTmuxInteractiveTerminal = false;
  bool disableBrowser = false;
  bool skipMCP = false;
  // The browser tool family New chose.
  std::string browserBackend;

  // Compaction and the session's modes.
  bool enableServerSideCompaction = false;
  bool interactiveMode = false;
  bool debugMode = false;

  // Prompt inputs.
  std::string cliVersion;
  bool lspDiagnosticsOnFileRead = false;
  bool duplicateToolEnabled = false;
  bool visualizerEnabled = false;
  bool artifactEnabled = false;
  std::optional<base::Json> responseFormat;

  // The session's environment as the requests describe it.
  std::string inferenceMode;
  std::string submitter;
  std::vector<std::string> requestTrackingTags;
  bool trajectoryMode = false;
  bool trainingMode = false;
  std::string trainingInferenceModel;
  bool disableIntermediateUpdates = false;
  bool rawAPI = false;
  bool disableParallelToolCalls = false;
  bool resilientMode = false;
  ResilienceConfig resilienceConfig;

  // Where the debug-capture transport may write; empty outside debug mode.
  std::string debugCaptureDir;
};

}  // namespace vorlan::agent
