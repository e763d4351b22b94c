// The observers of a run: the registry of the observers that watch the
// agent's turns (observers/observers.h), whether a turn's step is worth
// telling them, and the snapshot they are shown.
//
// It also gives the observers' side agents (the tip observer's, the
// model-driven observers') what they are built from.
//
// Ownership: each Agent holds one (Agent::Watchers()). It owns the pointer
// to the registry (New builds the registry and registers the observers of
// the Seams table; null: no observers); the registry is shared with the
// observers' own tasks. What it reads of the agent comes in its host: the
// window, the tokenizer that counts it, the sub-agent manager, and what a
// side agent is built from.
//
// Threads: the registry is set while the agent is built or between runs;
// Watches and Snapshot run on the task that owns the turn loop and read the
// window without a lock, like the turn loop. SideAgentBase and Interactive
// are read by the observers' tasks, of what is set while the agent is built
// or between runs. The registry keeps its own locks; the part takes none and
// starts no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/events/secret_redaction.h"
#include "agent/subagent_seam.h"
#include "agent/window/window_items.h"
#include "config/config.h"
#include "context/context.h"
#include "http/transport/transport.h"
#include "observers/observers.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

struct Seams;

// What an observer's side agent is built from: the watched agent's parts
// table, folder, configuration, application context, endpoint and HTTP
// client, and the values its user gave through request_secrets.
struct ObserverSideAgentBase {
  // Null: no side agent can be built.
  std::shared_ptr<const Seams> seams;
  std::string root;
  std::shared_ptr<config::Config> cfg;
  context::AppContextPtr appContext;
  std::string baseURL;
  std::shared_ptr<http::transport::HTTPClient> httpClient;
  std::shared_ptr<SecretValues> givenSecrets;
};

struct RunObserversHost {
  // The conversation, as the turn loop leaves it, and its tokenizer (may be
  // null).
  const Window& window;
  const std::shared_ptr<tokenizer::Tokenizer>& tokenizer;
  // The sub-agent manager whose workers the snapshot names; null: none.
  std::function<std::shared_ptr<SubagentManager>()> subagents;
  // Read when a side agent is built.
  std::function<ObserverSideAgentBase()> sideAgentBase;
  // Whether the agent runs for a user who sees it.
  std::function<bool()> interactive;
};

class RunObservers {
 public:
  explicit RunObservers(RunObserversHost host) : host_(std::move(host)) {}
  RunObservers(const RunObservers&) = delete;
  RunObservers& operator=(const RunObservers&) = delete;

  // Null: no observers.
  const std::shared_ptr<observers::Registry>& Registry() const { return registry_; }
  void SetRegistry(std::shared_ptr<observers::Registry> registry) { registry_ = std::move(registry); }

  // Whether a notification of trigger is worth its snapshot: someone watches
  // the trigger, or the inactivity observers, who are shown the last one.
  // When not, the activity is still marked, so the inactivity monitor knows
  // the agent is at work.
  bool Watches(observers::Trigger trigger);
  // What observers are shown (agent/window/window_snapshot.h formats the
  // window): the window snapshot, the turn, the counts and texts given, and
  // the workers from the sub-agent manager when there is one.
  observers::Snapshot Snapshot(int64_t turn, int64_t toolCallsSinceUser, std::string lastToolName,
                               std::string modelOutput) const;

  // What the observers' side agents are built from, and whether the agent
  // runs for a user who sees it (tips are for those).
  ObserverSideAgentBase SideAgentBase() const { return host_.sideAgentBase(); }
  bool Interactive() const { return host_.interactive(); }

 private:
  const RunObserversHost host_;
  std::shared_ptr<observers::Registry> registry_;
};

}  // namespace vorlan::agent
