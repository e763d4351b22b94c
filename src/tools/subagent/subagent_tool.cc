/*
 * Turns the model's four sub-agent calls into SubagentManager operations and their answers into
 * JSON. A call enters through Exec or ExecWithMetadata, takes one copy of the context and mode,
 * and is dispatched by name; each handler checks for a manager first and its arguments next.
 * Starting a child is the longest path: the mode limits the type and the write access, the manager
 * runs the child, an idle subplanner may be sent back to work once, and StartResultMap shapes the
 * reply. The tool definitions draw on the same type list as the start check, so what is offered
 * and what is accepted agree.
 */
#include "tools/subagent/subagent_tool.h"

#include <cmath>
#include <cstdint>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "base/gostr.h"
#include "swarmlog/swarmlog.h"
#include "tools/args.h"
#include "tools/definition.h"

namespace vorlan::tools::subagent {
namespace {

constexpr std::string_view kToolLogCategory = "swarm.subagent.manager";
constexpr const char* kNotConfigured = "subagent manager not configured - Swarm mode may not be enabled";
// Follow-up task that execStartSubagent sends to a subplanner which succeeded without editing a
// file.
constexpr const char* kReengageIdleSubplanner =
    "You completed your stream but no files were edited. Your workers (if any) did not produce code changes. "
    "Please review your research findings and spawn worker subagents to implement the required code changes.";
constexpr const char* kQueryDescription =
    "Send a message to a subagent and get its response. For running subagents, this sends a query and waits for a "
    "response. For completed subplanners and general agents, this re-engages the agent with the message as a "
    "follow-up task \u2014 use this when a subagent completed but needs further work (e.g. an escalation to address, "
    "verification failure, or incomplete implementation). The existing agent retains its full conversation "
    "context. Completed explore/web/qa agents cannot be resumed \u2014 spawn a new one instead.";

// kArgFields ties each JSON key to its member. RunInBackground is parsed here but is not among the
// properties DefinitionsForMode describes to the model.
struct startSubagentArgs {
  std::string Task;
  std::string SubagentType;
  std::string ShortLabel;
  bool RunInBackground = false;
  // Kept as raw JSON so that imageIndices can judge each element by itself; one odd element then
  // does not spoil the whole call.
  std::vector<base::Json> ImageIndices;
  bool ReadOnlyMode = false;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("task", &startSubagentArgs::Task), Arg("subagent_type", &startSubagentArgs::SubagentType),
      Arg("short_label,optional", &startSubagentArgs::ShortLabel),
      Arg("run_in_background,optional", &startSubagentArgs::RunInBackground),
      Arg("image_indices,optional", &startSubagentArgs::ImageIndices),
      Arg("read_only_mode,optional", &startSubagentArgs::ReadOnlyMode));
};

// Outside these two modes execStartSubagent forces every child to be read-only.
bool isSwarmMode(std::string_view mode) { return mode == "swarm" || mode == "swarm-subplanner"; }

// Names the same three types as SupportsFollowUp. Change both together, or the "resumable" flag in
// a start result will contradict that rule.
bool isResumableType(std::string_view type) {
  return type == kTypeSubplanner || type == kTypeGeneral || type == kTypeBrowser;
}

// Without a mode the call reads the status summary. The 10 is also promised in the schema text for
// last_n, so the two must change together.
struct readSubagentArgs {
  int64_t Mode = kReadStatus;
  int64_t LastN = 10;
  static constexpr auto kArgFields = std::make_tuple(Arg("mode,optional", &readSubagentArgs::Mode),
                                                     Arg("last_n,optional", &readSubagentArgs::LastN));
};

// Converts what it can and silently drops the rest, so the result may be shorter than the input.
// 2.9 becomes 2, -2.9 becomes -2, and a string or null is skipped. Negative values pass through;
// whether an index names an existing image is not checked here.
std::vector<int64_t> imageIndices(const std::vector<base::Json>& raw) {
  std::vector<int64_t> out;
  for (const base::Json& v : raw) {
    // Must come before the integer test, which also holds for unsigned values: one above INT64_MAX
    // would otherwise be read as a signed number and change its value.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) out.push_back(static_cast<int64_t>(u));
    } else if (v.is_number_integer()) {
      out.push_back(v.get<int64_t>());
    } else if (v.is_number_float()) {
      double d = std::trunc(v.get<double>());
      // Casting a double outside the int64_t range is undefined, so the bounds sit just inside
      // 2^63, about 9.223e18. The finite test drops NaN and the infinities.
      if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) out.push_back(static_cast<int64_t>(d));
    }
  }
  return out;
}

base::Json stringProperty(const char* description) { return {{"type", "string"}, {"description", description}}; }

}  // namespace

// Feeds both the enum in the schema and the check in execStartSubagent. "swarm-subplanner" differs
// from "swarm" only in lacking "subplanner", so a subplanner cannot start another one through this
// tool. An unknown mode gets the narrowest list.
std::vector<std::string> AllowedSubagentTypes(std::string_view mode) {
  if (mode == "swarm") return {"subplanner", "explore", "web", "general", "browser", "qa"};
  if (mode == "swarm-subplanner") return {"explore", "web", "general", "browser", "qa"};
  return {"explore", "web"};
}

// Only the subagent_type enum depends on the mode; names, texts and the other properties are the
// same in all modes.
std::vector<tools::ToolDefinition> DefinitionsForMode(std::string_view mode) {
  base::Json types = base::Json::array();
  for (const std::string& t : AllowedSubagentTypes(mode)) types.push_back(t);
  base::Json start_props = {
      {"task", stringProperty("The task description for the subagent to work on")},
      {"subagent_type", {{"type", "string"}, {"enum", types}, {"description", "Type of subagent to spawn"}}},
      {"short_label",
       stringProperty("Short display name for this subagent (max 50 chars). Shown in the agent hierarchy tree. Use a "
                      "unique, concise label that distinguishes this agent from siblings.")},
      {"read_only_mode",
       {{"type", "boolean"},
        {"description", "If true, subagent cannot edit files (research-only mode). Default: false"}}},
      {"image_indices",
       {{"type", "array"},
        {"items", {{"type", "integer"}}},
        {"description", "Optional indices of orchestrator images to pass to this subagent"}}},
  };
  base::Json query_props = {
      {"agent_id", stringProperty("ID of the subagent to query")},
      {"message", stringProperty("Message or feedback to send to the subagent")},
  };
  base::Json read_props = {
      {"agent_id", stringProperty("ID of the subagent to read from")},
      {"mode",
       {{"type", "integer"},
        {"description",
         "Read mode: 0/1=FULL (entire conversation), 2=LAST_N (last N messages), 3=STATUS (summary), "
         "4=COMPLETION (structured completion data)"}}},
      {"last_n",
       {{"type", "integer"}, {"description", "For LAST_N mode, number of messages to return (default: 10)"}}},
  };
  base::Json kill_props = {{"agent_id", stringProperty("ID of the subagent to terminate")}};
  // The last argument is true just for query_subagent and kill_subagent, the two tools whose
  // properties are all required. Adding an optional property to either calls for another look at
  // it.
  return {
      DefineTool("start_subagent", std::string(kStartSubagentGuide),
                 ObjectSchema(std::move(start_props), {"task", "subagent_type"}), false),
      DefineTool("query_subagent", kQueryDescription, ObjectSchema(std::move(query_props), {"agent_id", "message"}),
                 true),
      DefineTool("read_subagent", "Read the current state or output of a subagent",
                 ObjectSchema(std::move(read_props), {"agent_id"}), false),
      DefineTool("kill_subagent", "Terminate a running subagent", ObjectSchema(std::move(kill_props), {"agent_id"}),
                 true),
  };
}

// Three early returns leave a short result: an error, a background start, and a waited start
// without a payload. The id and the task, cut to 100 bytes, are in all of them.
base::Json StartResultMap(const std::string& task, const std::string& type, bool background,
                          const std::string& agent_id, const std::optional<SubagentCompletionPayload>& payload,
                          const std::optional<base::Error>& err) {
  base::Json out = base::Json::object();
  out["agent_id"] = agent_id;
  out["task"] = TruncateString(task, 100);
  if (err) {
    out["status"] = "failed";
    out["error"] = err->Message();
    return out;
  }
  if (background) {
    out["status"] = "started";
    out["mode"] = "background";
    return out;
  }
  // Here the reply carries no status at all, so a reader must not count on that key.
  if (!payload) return out;
  // The status tests below run in order and the first match wins: a failed run with TimedOut set
  // and the reason "cancelled" is reported as "timeout", not "killed".
  const SubagentCompletionPayload& p = *payload;
  // The run's own end, as read_subagent reports it: a child that failed
  // must not read as one that finished its task.
  out["status"] = std::string(p.Success                          ? kStatusCompleted
                              : p.TimedOut                       ? kStatusTimeout
                              : p.TerminalReason == "cancelled"  ? kStatusKilled
                                                                 : kStatusFailed);
  out["success"] = p.Success;
  out["output"] = p.OutputText;
  out["tool_calls_count"] = p.ToolCallsCount;
  out["tokens_used"] = p.TokensUsed;
  // Present on every failed run, even if the message is empty, so the key itself marks a failure.
  if (!p.Success) out["error"] = p.ErrorMessage;
  if (p.TimedOut) out["timed_out"] = true;
  // Empty file lists are left out here, whereas SubagentCompletionPayload::ToJson writes them as
  // empty arrays.
  if (!p.FilesEdited.empty()) out["files_edited"] = p.FilesEdited;
  if (!p.FilesRead.empty()) out["files_read"] = p.FilesRead;
  if (!p.Escalations.empty()) {
    base::Json list = base::Json::array();
    for (const Escalation& e : p.Escalations) list.push_back({{"message", e.Message}, {"severity", e.Severity}});
    out["escalations"] = std::move(list);
  }
  // Follows from the type alone, so a failed or timed-out general agent is marked resumable too.
  out["resumable"] = isResumableType(type);
  return out;
}

// ---- the tool ----

Tool::Tool(std::shared_ptr<SubagentManager> manager, std::string mode)
    : manager_(std::move(manager)), ctx_(base::Context::Background()), mode_(std::move(mode)) {}

std::shared_ptr<Tool> New(std::shared_ptr<SubagentManager> manager, std::string mode) {
  return std::make_shared<Tool>(std::move(manager), std::move(mode));
}

// Copies both values and releases the lock before any manager call. A start that waits for its
// child therefore does not hold up SetMode or SetContext.
Tool::Settings Tool::settings() const {
  std::lock_guard lock(mu_);
  return {ctx_, mode_};
}

// Affects later calls only; a call already under way goes on with the mode it copied.
void Tool::SetMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

void Tool::SetContext(base::Context ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

std::string Tool::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// The answer follows the current mode, so definitions fetched before a SetMode may offer a
// different set of types.
std::vector<tools::ToolDefinition> Tool::Definitions() { return DefinitionsForMode(Mode()); }

// These names must match those in DefinitionsForMode and the dispatch in ExecWithMetadata; a new
// tool needs all three.
bool Tool::Has(const std::string& name) {
  return name == "start_subagent" || name == "query_subagent" || name == "read_subagent" || name == "kill_subagent";
}

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  // No value means the name is not handled here, which differs from a known tool that declares
  // None.
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// Passes default metadata, so a child started this way is not tied to a particular tool call.
base::Result<base::Json> Tool::Exec(const std::string& name, base::Json args) {
  return ExecWithMetadata(name, std::move(args), {});
}

base::Result<base::Json> Tool::ExecWithMetadata(const std::string& name, base::Json args,
                                                tools::ExecMetadata metadata) {
  // Only start and query use the copy; read and kill need neither context nor mode.
  const Settings s = settings();
  if (name == "start_subagent") return execStartSubagent(s, args, metadata.ToolCallID);
  if (name == "query_subagent") return execQuerySubagent(s, args);
  if (name == "read_subagent") return execReadSubagent(args);
  if (name == "kill_subagent") return execKillSubagent(args);
  return base::Fail("unknown tool");
}

base::Result<base::Json> Tool::execStartSubagent(const Settings& s, const base::Json& args,
                                                 const std::string& call_id) {
  if (!manager_) return base::Fail(kNotConfigured);
  startSubagentArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) {
    return base::Fail(base::Error::Wrapped("invalid arguments: " + r.error().Message(), r.error()));
  }
  if (a.Task.empty()) return base::Fail("task is required");
  if (a.SubagentType.empty()) return base::Fail("subagent_type is required");
  const std::vector<std::string> allowed = AllowedSubagentTypes(s.mode);
  // The schema's enum is not relied on, since the mode may have changed after the definitions were
  // handed out. "qa", for example, is refused in any mode other than the two swarm ones.
  if (std::find(allowed.begin(), allowed.end(), a.SubagentType) == allowed.end()) {
    return base::Fail("invalid subagent_type for mode {}: {}", base::GoQuote(s.mode), a.SubagentType);
  }
  // In a swarm mode the model's choice counts, with false as the default. Elsewhere a request for
  // read_only_mode false is overridden.
  const bool read_only = isSwarmMode(s.mode) ? a.ReadOnlyMode : true;
  const std::vector<int64_t> indices = imageIndices(a.ImageIndices);

  SubagentManager::StartResult got = manager_->StartSubagent(s.ctx, a.Task, a.SubagentType, a.RunInBackground,
                                                             read_only, indices, call_id, a.ShortLabel);
  std::optional<SubagentCompletionPayload> payload = std::move(got.Payload);
  // Applies only to a waited subplanner that reports success with no edited files. A background
  // start is excluded because its caller is not waiting for an outcome.
  if (a.SubagentType == kTypeSubplanner && !a.RunInBackground && payload && payload->Success &&
      payload->FilesEdited.empty()) {
    swarmlog::Debugf(kToolLogCategory, 1, "auto-reengage agent={}: subplanner completed with 0 files edited",
                     got.AgentID);
    // Done at most once: the answer to this follow-up is not tested again for edits, so a
    // subplanner that stays idle cannot loop.
    auto again = manager_->ContinueSubagent(s.ctx, got.AgentID, kReengageIdleSubplanner);
    // On an error the first run's payload is kept and reported, so a failed follow-up shows up in
    // the log but not in the reply.
    if (!again) {
      swarmlog::Debugf(kToolLogCategory, 1, "auto-reengage failed agent={} err={}", got.AgentID,
                       again.error().Message());
    } else if (!*again) {
      // No payload means the agent is still working. The reply then describes the first run, and
      // later results have to be fetched through read_subagent.
      swarmlog::Debugf(kToolLogCategory, 1, "auto-reengage sent agent={}: agent continues async", got.AgentID);
    } else {
      // The outer Result and the optional inside it both hold a value here. The second run
      // replaces the first entirely, even if it failed.
      payload = std::move(**again);
    }
  }
  // The manager's start reports a failed run in the payload, never as an
  // error.
  return StartResultMap(a.Task, a.SubagentType, a.RunInBackground, got.AgentID, payload, std::nullopt);
}

base::Result<base::Json> Tool::execQuerySubagent(const Settings& s, const base::Json& args) {
  if (!manager_) return base::Fail(kNotConfigured);
  auto id = GetStringArg(args, "agent_id", true);
  if (!id) return base::Fail(id.error());
  auto message = GetStringArg(args, "message", true);
  if (!message) return base::Fail(message.error());
  // Runs under the copied context, so a SetContext during the query does not affect it.
  auto response = manager_->QuerySubagent(s.ctx, *id, *message);
  if (!response) return base::Fail(response.error());
  return base::Json{{"agent_id", *id}, {"response", *response}};
}

base::Result<base::Json> Tool::execReadSubagent(const base::Json& args) {
  if (!manager_) return base::Fail(kNotConfigured);
  // Read apart from the other arguments because readSubagentArgs holds only mode and last_n.
  auto id = GetStringArg(args, "agent_id", true);
  if (!id) return base::Fail(id.error());
  readSubagentArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) {
    return base::Fail(base::Error::Wrapped("invalid arguments: " + r.error().Message(), r.error()));
  }
  // Mode and count go on without a range check; judging them is left to the manager.
  auto got = manager_->ReadSubagent(*id, a.Mode, a.LastN);
  if (!got) return base::Fail(got.error());
  // A structured completion comes back as a typed payload and is serialised here; other reads are
  // already JSON. The std::get below relies on there being just these two cases, as it throws on a
  // third.
  if (auto* payload = std::get_if<SubagentCompletionPayload>(&*got)) return base::Json(payload->ToJson());
  return std::get<base::Json>(std::move(*got));
}

base::Result<base::Json> Tool::execKillSubagent(const base::Json& args) {
  if (!manager_) return base::Fail(kNotConfigured);
  auto id = GetStringArg(args, "agent_id", true);
  if (!id) return base::Fail(id.error());
  if (auto r = manager_->KillSubagent(*id); !r) return base::Fail(r.error());
  // The status is fixed text for a kill that returned no error; it is not read back from the
  // agent.
  return base::Json{{"agent_id", *id}, {"status", "killed"}, {"message", "subagent terminated successfully"}};
}

}  // namespace vorlan::tools::subagent
