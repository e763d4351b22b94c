// The workflow operations as bound methods of the window shell, with
// positional arguments: ids and filters as texts, records as JSON objects
// in the local API's form, the audit limit as a whole number.
#include "desktop/app/bindings.h"
#include "desktop/records/bound_args.h"

#include <algorithm>
#include <limits>

namespace vorlan::desktop::app {
namespace {

// An operation of one text argument.
template <class F>
BoundOperation orchByText(const char* op, F f) {
  // Keeps op as a bare pointer, so the name must outlive the returned operation; the callers below
  // pass string literals. It names the operation in argument errors.
  return [op, f](const base::Json& a) -> BoundReply {
    // The index counts from 0 but the error text from 1: a number passed here to OrchGetWorkflow
    // gives "argument 1 must be a text". An absent argument is not refused at this point;
    // OrchDeleteWorkflow without one fails with the workflows' own "workflow id is required".
    auto v = TextArg(a, 0, op);
    if (!v) return std::unexpected(v.error());
    return f(*v);
  };
}

// An operation of one record argument.
template <class R, class F>
BoundOperation orchByRecord(const char* op, F f) {
  return [op, f](const base::Json& a) -> BoundReply {
    // R cannot be deduced from the parameters, so each caller names its record type.
    auto v = RecordArg<R>(a, 0, op);
    if (!v) return std::unexpected(v.error());
    return f(std::move(*v));
  };
}

}  // namespace

// Every operation captures the application by reference, so the table must not be used after the
// application is gone. An entry already under one of these names is replaced.
void addOrchestrationBindings(App& app, std::map<std::string, BoundOperation>& t) {
  t["OrchListAgents"] = [&app](const base::Json&) { return EncodedList(app.Workflows().ListAgents()); };
  t["OrchGetAgent"] = orchByText("OrchGetAgent", [&app](const std::string& id) { return Encoded(app.Workflows().GetAgent(id)); });
  t["OrchSaveAgent"] = orchByRecord<OrchAgentDefinition>(
      "OrchSaveAgent", [&app](OrchAgentDefinition d) { return Encoded(app.Workflows().SaveAgent(std::move(d))); });
  t["OrchDeleteAgent"] =
      orchByText("OrchDeleteAgent", [&app](const std::string& id) { return Nothing(app.Workflows().DeleteAgent(id)); });
  t["OrchListWorkflows"] = [&app](const base::Json&) { return EncodedList(app.Workflows().ListWorkflows()); };
  t["OrchGetWorkflow"] =
      orchByText("OrchGetWorkflow", [&app](const std::string& id) { return Encoded(app.Workflows().GetWorkflow(id)); });
  t["OrchSaveWorkflow"] = orchByRecord<OrchWorkflowDefinition>(
      "OrchSaveWorkflow", [&app](OrchWorkflowDefinition d) { return Encoded(app.Workflows().SaveWorkflow(std::move(d))); });
  t["OrchDeleteWorkflow"] = orchByText(
      "OrchDeleteWorkflow", [&app](const std::string& id) { return Nothing(app.Workflows().DeleteWorkflow(id)); });
  t["OrchListRuns"] =
      orchByText("OrchListRuns", [&app](const std::string& id) { return EncodedList(app.Workflows().ListRuns(id)); });
  t["OrchGetRun"] = orchByText("OrchGetRun", [&app](const std::string& id) { return Encoded(app.Workflows().GetRun(id)); });
  t["OrchCreateRun"] = orchByRecord<OrchRunRecord>(
      "OrchCreateRun", [&app](OrchRunRecord r) { return Encoded(app.Workflows().CreateRun(std::move(r))); });
  t["OrchUpdateRun"] = orchByRecord<OrchRunRecord>(
      "OrchUpdateRun", [&app](OrchRunRecord r) { return Encoded(app.Workflows().UpdateRun(std::move(r))); });
  t["OrchExecuteWorkflow"] = orchByText("OrchExecuteWorkflow", [&app](const std::string& id) {
    // The second argument ends up as the run's triggerContext.eventType, which tells these runs
    // from those started by a webhook.
    return Encoded(app.Workflows().ExecuteWorkflow(id, "manual"));
  });
  t["OrchQueryAuditLog"] = [&app](const base::Json& a) -> BoundReply {
    auto filter = TextArg(a, 0, "OrchQueryAuditLog");
    if (!filter) return std::unexpected(filter.error());
    auto limit = IntArg(a, 1, "OrchQueryAuditLog");
    if (!limit) return std::unexpected(limit.error());
    // Brought into int's range before the cast, which would otherwise wrap: 4294967297 would turn
    // into 1, but is passed on as 2147483647. Negative limits all become -1, and 0 stays 0.
    const int64_t clamped = std::clamp<int64_t>(*limit, -1, std::numeric_limits<int>::max());
    return EncodedList(app.Workflows().QueryAuditLog(*filter, static_cast<int>(clamped)));
  };
  // The statistics come as a plain value with no error to pass on, so they are turned into JSON
  // directly.
  t["OrchGetDashboardStats"] = [&app](const base::Json&) -> BoundReply { return ToJSON(app.Workflows().GetDashboardStats()); };
  t["OrchAppendAuditEntry"] = orchByRecord<OrchAuditEntry>(
      "OrchAppendAuditEntry", [&app](OrchAuditEntry e) { return Nothing(app.Workflows().AppendAuditEntry(std::move(e))); });
  t["OrchEnsureDirectories"] = [&app](const base::Json&) { return Nothing(app.Workflows().EnsureDirectories()); };
}

}  // namespace vorlan::desktop::app
