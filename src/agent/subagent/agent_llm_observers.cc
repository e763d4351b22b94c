// The model-driven observers' side agent: a child agent named after the
// observer whose only tool is a fresh verdict tool, with the prompt cut to
// the model's limit and, when still long, moved into a split window.
#include "agent/subagent/agent_llm_observers.h"

#include <utility>

#include "agent/agent.h"
#include "agent/subagent/side_run.h"
#include "agent/watched_agent.h"
#include "agent/window/window_snapshot.h"
#include "tokenizer/tokenizer.h"
#include "tools/observer/observer.h"

namespace vorlan::agent {

class agentObserverWatch final : public observers::ObserverWork {
 public:
  explicit agentObserverWatch(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}

  void RunInBackground(std::function<void()> task) const override { runObserverTask(agent_, std::move(task)); }

  std::string CurrentModel() const override {
    AgentPtr a = agent_.lock();
    return a ? a->Choice().Model() : std::string();
  }

  std::optional<observers::ObserverVerdict> RunObserverAgent(const base::Context& ctx, const std::string& name,
                                                             const std::string& promptID, const std::string& model,
                                                             const std::string& prompt) const override {
    auto verdicts = std::make_shared<tools::observer::VerdictTool>();
    AgentPtr side;
    std::string text;
    {
      AgentPtr a = agent_.lock();
      if (!a) return std::nullopt;
      const ObserverSideAgentBase base = a->Watchers().SideAgentBase();
      if (!base.seams) return std::nullopt;
      side = newChildAgentWithSeams(
          *base.seams, base.root, base.cfg, base.appContext, name,
          {WithModel(model), WithBaseURL(base.baseURL), agent::WithHTTPClient(base.httpClient),
           WithGivenSecrets(base.givenSecrets), WithToolset(std::vector<ToolPtr>{verdicts}), WithDisableTerminal(true),
           WithDisableBrowser(true),
           WithInteractiveMode(false), WithAutoAccept(true), WithMaxTurns(kObserverAgentMaxTurns)});
      if (!side) return std::nullopt;
      text = prepareSideRun(*side, prompt, model, kObserverSplitPrompt);
    }
    // The watched agent is not held while the side agent runs (it holds
    // copies of what it needs): dropping it mid-run ends it on its owner's
    // thread, never on a background evaluation's.
    struct CloseSide {
      Agent& s;
      ~CloseSide() { s.Close(); }
    } closeSide{*side};
    auto [out, err] = side->RunStreaming(ctx, promptID, text, {});
    if (err) return std::nullopt;
    auto verdict = verdicts->LastVerdict();
    if (!verdict) return std::nullopt;
    return observers::ObserverVerdict{verdict->Action, verdict->Message};
  }

 private:
  const std::weak_ptr<Agent> agent_;
};

std::shared_ptr<const observers::ObserverWork> WatchAgentObservers(const Agent& agent) {
  return std::make_shared<agentObserverWatch>(std::const_pointer_cast<Agent>(agent.weak_from_this().lock()));
}

void RegisterRoleObservers(Agent& agent, std::string_view role) {
  observers::RegisterRoleObservers(agent.Watchers().Registry().get(), agent.Settings().trainingMode, role,
                                   WatchAgent(agent), WatchAgentObservers(agent));
}

}  // namespace vorlan::agent
