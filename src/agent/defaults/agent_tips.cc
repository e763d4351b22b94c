// The tip observer's side agent: a child agent whose only tool is the tip
// tool, over the watched agent's model, base URL and HTTP client, with the
// prompt cut to the model's limit and, when still long, moved into a split
// window.
#include "agent/defaults/agent_tips.h"

#include <utility>

#include "agent/agent.h"
#include "agent/watched_agent.h"
#include "agent/events/stream_emit.h"
#include "agent/subagent/side_run.h"
#include "agent/events/stream_event.h"
#include "agent/window/window_snapshot.h"
#include "context/context.h"
#include "tips/tips.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

class agentTipWatch final : public observers::TipWork {
 public:
  explicit agentTipWatch(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}

  void RunInBackground(std::function<void()> task) const override { runObserverTask(agent_, std::move(task)); }

  bool Interactive() const override {
    AgentPtr a = agent_.lock();
    return a && a->Watchers().Interactive();
  }
  bool IsInternalUser() const override {
    AgentPtr a = agent_.lock();
    return a && a->AppContext() && context::IsInternalUser(a->AppContext()->CurrentUser());
  }
  void EmitTip(const std::string& text) const override {
    AgentPtr a = agent_.lock();
    if (!a) return;
    StreamEvent ev;
    ev.Type = kStreamEventTip;
    ev.TipText = text;
    auto bus = a->Events().Bus();
    emitStreamEvent(StreamPublisher{bus.get(), a->AppContext().get(), nullptr}, std::move(ev));
  }
  base::Context EvaluationContext() const override {
    AgentPtr a = agent_.lock();
    return a && a->AppContext() ? a->AppContext()->Context() : base::Context::Background();
  }
  bool RunTipAgent(const base::Context& ctx, const std::string& prompt,
                   const std::shared_ptr<tips::TipTool>& tool) const override {
    AgentPtr side;
    std::string text;
    {
      AgentPtr a = agent_.lock();
      if (!a) return false;
      const ObserverSideAgentBase base = a->Watchers().SideAgentBase();
      if (!base.seams) return false;
      side = newChildAgentWithSeams(
          *base.seams, base.root, base.cfg, base.appContext, kTipObserverSubthread,
          {WithModel(a->Choice().Model()), WithBaseURL(base.baseURL), agent::WithHTTPClient(base.httpClient),
           WithToolset(std::vector<ToolPtr>{tool}), WithDisableTerminal(true), WithDisableBrowser(true),
           WithInteractiveMode(false), WithAutoAccept(true), WithMaxTurns(kTipObserverMaxTurns)});
      if (!side) return false;
      text = prepareSideRun(*side, prompt, a->Choice().Model(), kTipObserverSplitPrompt);
    }
    // The side agent holds copies of what it needs; the watched agent is not
    // held while it runs, so dropping it mid-run ends it on its owner's
    // thread, never on this one.
    struct CloseSide {
      Agent& s;
      ~CloseSide() { s.Close(); }
    } closeSide{*side};
    auto [out, err] = side->RunStreaming(ctx, kTipObserverSystemPromptID, text, {});
    return !err.has_value();
  }

 private:
  const std::weak_ptr<Agent> agent_;
};

std::shared_ptr<const observers::TipWork> WatchAgentTips(const Agent& agent) {
  return std::make_shared<agentTipWatch>(std::const_pointer_cast<Agent>(agent.weak_from_this().lock()));
}

}  // namespace vorlan::agent
