// The agent's QA seams over the real parts: the dispatcher that runs "qa"
// sub-agents through the agent's manager (qadispatch), and the findings
// tool of a QA sub-agent's toolset that its runner reads (tools/qa).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/defaults/agent_qa_dispatch.h"
#include "agent/events/event_bus.h"
#include "qadispatch/qadispatch.h"
#include "subagentrun/subagentrun.h"
#include "tools/qa/qa.h"

namespace vorlan::agent {

namespace {

// Adapts the bus to the dispatcher's event interface. It shares ownership of the bus, which
// therefore lives at least as long as this adapter. Both methods use bus_ unchecked, so it must
// never be built over a null bus; eventsOf sees to that.
class busEvents : public qadispatch::Events {
 public:
  explicit busEvents(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)) {}
  void QAStarted(const base::Context& ctx, const std::string& agentID, const std::string& sourceAgentID,
                 const std::string& summary) override {
    bus_->EmitQAStarted(ctx, agentID, sourceAgentID, summary);
  }
  void QACompleted(const base::Context& ctx, const std::string& agentID, bool success, const std::string& output,
                   const std::string& error) override {
    bus_->EmitQACompleted(ctx, agentID, success, output, error);
  }

 private:
  std::shared_ptr<EventBus> bus_;
};

// A missing bus becomes a null Events pointer instead of an adapter around nothing, so the
// dispatcher itself is told that there is no listener.
std::shared_ptr<qadispatch::Events> eventsOf(const std::shared_ptr<EventBus>& bus) {
  return bus ? std::make_shared<busEvents>(bus) : nullptr;
}

// Takes the result by value so that the caller decides the cost: Dispatch moves its result in,
// while the background callback has only a const reference and hands in a copy.
QAResult fromOutcome(qadispatch::Result r) {
  QAResult out;
  out.AgentID = std::move(r.AgentID);
  out.Output = std::move(r.Output);
  out.Success = r.Success;
  out.TimedOut = r.TimedOut;
  out.Error = std::move(r.Error);
  out.HasBlockingFindings = r.HasBlockingFindings;
  out.Findings = std::move(r.Findings);
  return out;
}

class managerQADispatcher : public QADispatcher {
 public:
  managerQADispatcher(std::shared_ptr<tools::subagent::SubagentManager> manager, std::shared_ptr<EventBus> bus)
      : impl_(std::move(manager), eventsOf(bus)) {}

  base::Result<QAResult> Dispatch(const base::Context& ctx, const std::string& summary, const std::string& agentName,
                                  int64_t tier) override {
    auto r = impl_.Dispatch(ctx, summary, agentName, tier);
    // An error means there is no QAResult at all. A value still has to be judged by its Success,
    // TimedOut and Error fields, which fromOutcome carries over as they are.
    if (!r) return std::unexpected(r.error());
    return fromOutcome(std::move(*r));
  }

  base::Result<std::string> DispatchBackground(const base::Context& ctx, const std::string& summary,
                                               const std::string& agentName, int64_t tier,
                                               CompletionFunc onComplete) override {
    // The callback captures a copy of onComplete and not this, so running it later does not depend
    // on this dispatcher object being alive.
    return impl_.DispatchBackground(ctx, summary, agentName, tier,
                                            [onComplete](const base::Result<qadispatch::Result>& r) {
                                              // An empty onComplete is accepted, and the outcome
                                              // is then dropped here.
                                              if (!onComplete) return;
                                              if (!r) {
                                                onComplete(std::unexpected(r.error()));
                                              } else {
                                                onComplete(fromOutcome(*r));
                                              }
                                            });
  }

 private:
  qadispatch::Dispatcher impl_;
};

// One object with two faces: the sub-agent uses it as a tool, and the runner reads the same
// instance through FindingsSource. Splitting it in two would leave the runner reading a list that
// the tool never filled.
class findingsTool : public tools::qa::Tool, public subagentrun::FindingsSource {
 public:
  std::vector<tools::subagent::QAFindingItem> Findings() const override {
    std::vector<tools::subagent::QAFindingItem> out;
    for (const auto& f : GetList().Items) {
      // The braces fill QAFindingItem by position, so this order must follow its field order.
      // Swapping two fields of the same type would still compile and would mislabel the findings.
      out.push_back({f.ID, f.Type, f.Title, f.Description, f.Severity, f.Status, f.Category});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<QADispatcher> NewManagerQADispatcher(std::shared_ptr<tools::subagent::SubagentManager> manager,
                                                     std::shared_ptr<EventBus> bus) {
  return std::make_shared<managerQADispatcher>(std::move(manager), std::move(bus));
}

std::shared_ptr<tools::Tool> NewQAFindingsTool() { return std::make_shared<findingsTool>(); }

}  // namespace vorlan::agent
