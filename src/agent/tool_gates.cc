// The confirmation and external-access gates, the screenshot-permission
// question, and the switches that decide when a gate asks.
#include <atomic>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "agent/tool_executor.h"
#include "agent/toolset/tool_sets.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/code2/patch.h"
#include "tools/effects.h"
#include "tools/filesystem/filesystem.h"
#include "tools/pdfcreate/pdfcreate.h"

namespace vorlan::agent {

// Asks the user before a tool call goes ahead and turns the reply into an outcome. The gates share
// one sequence: take the gate token, register a waiter on the host's event bus, emit the question
// as a stream event, then block for the reply. The Send methods put replies on that same bus,
// where the waiter picks them up. The switches live under settingsMu, and confirmation cannot be
// switched on while auto-accept holds. detectExternalAccess supplies the external-access question
// with its paths, by finding which of those a call names resolve outside the workspace root.
void ToolExecutor::SetRequireConfirmation(bool on) {
  std::lock_guard lock(settingsMu);
  requireConfirm = on && !autoAccept;
}

void ToolExecutor::SetAutoAccept(bool on) {
  std::lock_guard lock(settingsMu);
  autoAccept = on;
  // The two flags are not true together. Turning auto-accept off does not bring the old value
  // back, so a caller that wants manual mode again has to call SetRequireConfirmation(true)
  // afterwards.
  if (on) requireConfirm = false;
}

bool ToolExecutor::RequiresConfirmation() const {
  std::lock_guard lock(settingsMu);
  // Auto-accept decides first: with it on, plan mode is not consulted.
  if (autoAccept) return false;
  // Plan mode promises to change nothing until the plan is accepted, so
  // there every call that can change the workspace or the machine asks as
  // in manual mode, whoever switched plan mode on (the thread's mode or the
  // model's enter_plan_mode).
  return requireConfirm || host.inPlanMode();
}

bool ToolExecutor::AutoAccept() const {
  std::lock_guard lock(settingsMu);
  return autoAccept;
}

void ToolExecutor::SetBeforeToolExec(BeforeToolExecFunc hook) {
  std::lock_guard lock(settingsMu);
  beforeToolExec = std::move(hook);
}

// Hands out a copy made under the lock, so the caller can run the hook without holding settingsMu.
BeforeToolExecFunc ToolExecutor::BeforeToolExec() const {
  std::lock_guard lock(settingsMu);
  return beforeToolExec;
}

// Without a bus the answer is dropped. AwaitConfirmation and AskWorkspaceServer both wait for this
// event, so the id tells their answers apart; an empty id fits whichever of them is open.
void ToolExecutor::SendConfirmation(bool approved, std::string toolCallID) {
  if (auto bus = host.bus()) bus->EmitConfirmation(host.busContext(), approved, std::move(toolCallID));
}

// An empty path list with confirmed set means the asked paths, for this call only; allowForSession
// then has no effect.
void ToolExecutor::SendExternalAccessConfirmation(bool confirmed, bool allowForSession,
                                                  std::vector<std::string> paths, std::string toolCallID) {
  if (auto bus = host.bus()) {
    bus->EmitExternalAccess(host.busContext(), confirmed, allowForSession, std::move(paths), std::move(toolCallID));
  }
}

void ToolExecutor::SendPermissionRetryConfirmation(bool confirmed) {
  if (auto bus = host.bus()) bus->EmitPermissionRetry(host.busContext(), confirmed);
}

// An unknown name counts as touching files here, while needsConfirmation answers false for it.
tools::ToolEffects ToolExecutor::effectsOf(const std::string& name) const {
  if (ToolPtr t = toolFor(name)) return tools::EffectsOf(t.get(), name);
  return tools::ToolEffects::Files();
}

// The name rule comes first and depends on the inference mode; a name it lets through still asks
// if its tool declares effects.
bool ToolExecutor::needsConfirmation(const std::string& name) const {
  if (needsConfirmationName(name, host.inferenceMode())) return true;
  // A name no family answers runs nothing, so there is nothing to ask about.
  if (ToolPtr t = toolFor(name)) return tools::EffectsOf(t.get(), name).Any();
  return false;
}

// Putting the token in takes the gate. False means nothing was sent, and releaseGate must then not
// run, since it would take out the token of another question.
bool ToolExecutor::acquireGate(const base::Context& ctx) { return gateToken->Send(ctx, std::monostate{}).has_value(); }

void ToolExecutor::releaseGate() { gateToken->TryReceive(); }

namespace {

// Holds the gate token for one question.
class GateHold {
 public:
  // Built even when the gate was not obtained; the destructor then leaves the token alone, and the
  // caller must check held() before asking.
  GateHold(ToolExecutor* executor, bool held, void (ToolExecutor::*release)())
      : executor_(executor), held_(held), release_(release) {}
  ~GateHold() {
    if (held_) (executor_->*release_)();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  bool held() const { return held_; }

 private:
  ToolExecutor* executor_;
  bool held_;
  void (ToolExecutor::*release_)();
};

// Marks a question that ended without a decision: no bus, no gate, or a cancelled context. A
// refusal differs by carrying text and an output item.
GateOutcome cancelledOutcome() {
  GateOutcome out;
  out.cancelled = true;
  return out;
}

// Answers that name another call belong to another question; an answer
// without an id is taken (the local API and the remote runtime send none).
bool answersCall(const std::string& answerID, const std::string& callID, std::string_view kind) {
  if (answerID.empty() || answerID == callID) return true;
  llog::Infof("[gates] ignored a {} answer for call {} while asking about call {}", kind, answerID, callID);
  return false;
}

}  // namespace

GateOutcome ToolExecutor::AwaitConfirmation(const base::Context& ctx, const ToolCall& call) {
  auto bus = host.bus();
  if (!bus) return cancelledOutcome();
  // Declared before the waiter, so on return the waiter is destroyed first and the gate opens to
  // the next question after that.
  GateHold hold(this, acquireGate(ctx), &ToolExecutor::releaseGate);
  if (!hold.held()) return cancelledOutcome();

  // The waiter has to exist before the question is emitted. A listener may answer from inside the
  // emit, and that answer would be lost if nothing were waiting yet.
  EventWaiter waiter = bus->PrepareAwait(kEventConfirmation, [id = call.ID](const Event& ev) {
    return answersCall(ev.Confirmation().ToolCallID, id, "confirmation");
  });
  StreamEvent question;
  question.Type = kStreamEventToolConfirmationNeeded;
  question.ToolCallID = call.ID;
  question.ToolName = call.Name;
  question.ToolArgs = Share(call.Args);
  emitStreamEvent(Publisher(bus.get()), std::move(question));

  std::optional<Event> answer = waiter.Wait(ctx);
  // The context is checked even when an answer came, so an approval that races with a cancelled
  // turn does not start the tool.
  if (!answer || ctx.IsDone()) return cancelledOutcome();
  GateOutcome out;
  if (answer->Confirmation().Approved) {
    out.approved = true;
    return out;
  }
  const base::Json refusal = {{"status", "rejected"}, {"message", kToolRejectedMessage}};
  out.text = formatRefusal(refusal);
  // The tool does not run after a refusal, so its result is published here. Listeners get the text
  // and the JSON record, and the model gets the same text through out.item.
  PublishToolResult(call, out.text, &refusal);
  out.item = makeToolCallOutputItem(call, out.text);
  return out;
}

GateOutcome ToolExecutor::awaitExternalAccessConfirmation(const base::Context& ctx,
                                                          const std::vector<std::string>& paths, const ToolCall& call) {
  auto bus = host.bus();
  if (!bus) return cancelledOutcome();
  GateHold hold(this, acquireGate(ctx), &ToolExecutor::releaseGate);
  if (!hold.held()) return cancelledOutcome();

  const base::Json askedList = paths;
  EventWaiter waiter = bus->PrepareAwait(kEventExternalAccess, [id = call.ID](const Event& ev) {
    return answersCall(ev.ExternalAccess().ToolCallID, id, "external access");
  });
  StreamEvent question;
  question.Type = kStreamEventToolConfirmationNeeded;
  question.ToolCallID = call.ID;
  question.ToolName = call.Name;
  question.ToolArgs = Share(base::Json{{"external_access", true}, {"external_paths", askedList}});
  emitStreamEvent(Publisher(bus.get()), std::move(question));

  std::optional<Event> answer = waiter.Wait(ctx);
  // Checked before the reply is read, so a cancelled turn records no folder in the app context.
  if (!answer || ctx.IsDone()) return cancelledOutcome();
  const ExternalAccessConfirmation& reply = answer->ExternalAccess();
  GateOutcome out;
  if (!reply.Confirmed) {
    const base::Json refusal = {
        {"status", "rejected"}, {"message", kExternalAccessRejectedMessage}, {"external_paths", askedList}};
    out.text = formatRefusal(refusal);
    PublishToolResult(call, out.text, &refusal);
    out.item = makeToolCallOutputItem(call, out.text);
    return out;
  }
  out.approved = true;
  if (reply.Paths.empty()) {
    // Approval without a list: the asked paths, for this call only.
    out.approvedPaths = paths;
    return out;
  }
  // Matching is by exact string. The reply is trimmed and cleaned first but the asked paths are
  // used as passed in, so they must already be in clean form to match.
  const std::set<std::string> asked(paths.begin(), paths.end());
  const context::AppContextPtr app = host.appContext();
  std::set<std::string> approved;
  for (const std::string& given : reply.Paths) {
    const std::string path = base::PathClean(base::TrimSpace(given));
    if (!asked.contains(path)) {
      // Only what was asked can be granted; "/" in an answer opens nothing.
      llog::Infof("[gates] external access answer names {}, which was not asked; dropped", base::GoQuote(given));
      continue;
    }
    approved.insert(path);
    // For a session the parent folder is recorded: approving /o/f.txt allows /o. Otherwise just
    // /o/f.txt is recorded. Without an app context the approval still holds for this call through
    // approvedPaths.
    if (app) app->AllowFolder(reply.AllowForSession ? base::PathDir(path) : path);
  }
  // Walking the asked list keeps its order and ignores repeats in the reply. If the reply named
  // none of the asked paths, approved is still true but approvedPaths is empty, so a caller has to
  // look at both.
  for (const std::string& p : paths) {
    if (approved.contains(p)) out.approvedPaths.push_back(p);
  }
  return out;
}

bool ToolExecutor::AwaitPermissionRetry(const std::string& toolName, const std::string&) {
  auto bus = host.bus();
  if (!bus) return false;
  // No turn context is passed in, so the wait for the gate runs under the bus's own context.
  const base::Context ctx = host.busContext();
  GateHold hold(this, acquireGate(ctx), &ToolExecutor::releaseGate);
  if (!hold.held()) return false;
  // This answer carries no call id, so there is nothing to filter on and the first one is taken.
  EventWaiter waiter = bus->PrepareAwait(kEventPermissionRetry);
  StreamEvent question;
  question.Type = kStreamEventPermissionRetryNeeded;
  question.ToolName = toolName;
  // Both screenshot tools are listed, whichever of them toolName names.
  question.PermissionTools = Share(std::vector<std::string>{"os_screenshot_desktop", "os_screenshot_app"});
  emitStreamEvent(Publisher(bus.get()), std::move(question));
  std::optional<Event> answer = waiter.Wait();
  return answer && answer->PermissionRetry().Confirmed;
}

// Three results: true or false is the user's answer, and nullopt means that none was obtained,
// because nobody can be asked or the context ended. Callers should not read nullopt as a refusal.
std::optional<bool> ToolExecutor::AskWorkspaceServer(const base::Context& ctx, const lsp::WorkspaceServer& server) {
  if (!host.interactive()) return std::nullopt;
  auto bus = host.bus();
  if (!bus) return std::nullopt;
  GateHold hold(this, acquireGate(ctx), &ToolExecutor::releaseGate);
  if (!hold.held()) return std::nullopt;
  // Shared by all executors in the process, hence atomic. The first id is workspace_server_1, and
  // a fresh number for each question keeps a late answer to an earlier one from matching.
  static std::atomic<uint64_t> questions{0};
  const std::string id = fmt::format("workspace_server_{}", ++questions);
  // Answered as a tool confirmation is: approve or reject, naming the id.
  EventWaiter waiter = bus->PrepareAwait(kEventConfirmation, [id](const Event& ev) {
    return answersCall(ev.Confirmation().ToolCallID, id, "workspace server");
  });
  StreamEvent question;
  question.Type = kStreamEventWorkspaceServerConfirmationNeeded;
  question.ToolCallID = id;
  question.ToolName = server.Server;
  question.ToolArgs =
      Share(base::Json{{"server", server.Server}, {"command", server.Command}, {"workspace", server.Workspace}});
  emitStreamEvent(Publisher(bus.get()), std::move(question));
  std::optional<Event> answer = waiter.Wait(ctx);
  if (!answer || ctx.IsDone()) return std::nullopt;
  return answer->Confirmation().Approved;
}

namespace {

// Arguments that are not an object and values that cannot be read as text both give "", which
// detectExternalAccess skips.
std::string stringArg(const tools::Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto value = tools::GetStringArg(args, key, false);
  return value ? *value : std::string();
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The paths a call names, by tool.
std::vector<std::string> candidatePaths(const ToolCall& call) {
  // Entries may be blank; the caller drops those. A tool without a branch here yields no paths and
  // so raises no external-access question, as shell does even with a directory argument. A new
  // tool that takes paths needs its own branch.
  const tools::Json& args = call.Args;
  const std::string& name = call.Name;
  std::vector<std::string> out;
  if (name == "edit") {
    out.push_back(stringArg(args, "filePath"));
  } else if (name == "code_edit") {
    out.push_back(stringArg(args, "file"));
    // new_code is a path just for a rename; for other statuses it is not treated as one.
    if (equalFoldASCII(stringArg(args, "status"), "renamed")) out.push_back(stringArg(args, "new_code"));
  } else if (name == "move_file") {
    out.push_back(stringArg(args, "from_path"));
    out.push_back(stringArg(args, "to_path"));
  } else if (name == "read_file") {
    const std::string query = stringArg(args, "query");
    // The query can carry a line range, which is cut off: /o/f.txt:10-20 gives /o/f.txt.
    if (!query.empty()) out.push_back(tools::filesystem::ParseReadFileQuery(query).path);
  } else if (name == "apply_patch" || name == "apply_patch2") {
    // The list includes move targets. A patch that does not parse leaves it empty.
    if (auto patched = tools::code2::PatchPaths(stringArg(args, "patchText"))) out = std::move(*patched);
  } else if (name == "delete_file") {
    out.push_back(stringArg(args, "file_path"));
  } else if (name == "directory_tree") {
    out.push_back(stringArg(args, "start_dir"));
  } else if (name == "grep" || name == "filename_search") {
    out.push_back(stringArg(args, "directory"));
  } else if (name == "find_replace_in_file") {
    out.push_back(stringArg(args, "path"));
  } else if (name == "pdf_create") {
    // The path the tool will write, so that an approval names that file.
    out.push_back(tools::pdfcreate::ensurePDFOutputPath(stringArg(args, "output_path")));
    out.push_back(stringArg(args, "markdown_file_path"));
  } else if (name == "deploy_instant_site") {
    // The folder a site deploy publishes to the world.
    out.push_back(stringArg(args, "source_dir"));
  }
  return out;
}

}  // namespace

std::vector<pathpolicy::ExternalPathDetail> ToolExecutor::detectExternalAccess(const ToolCall& call) const {
  std::vector<pathpolicy::ExternalPathDetail> out;
  const base::FileSystemPtr fs = host.fs();
  if (!fs) return out;
  const std::string root = host.root();
  for (const std::string& raw : candidatePaths(call)) {
    const std::string path = base::TrimSpace(raw);
    if (path.empty()) continue;
    // The last argument is empty, so folders granted earlier through AllowFolder play no part and
    // their paths are still reported.
    auto resolved = pathpolicy::ResolvePathWithAllowlist(*fs, root, path, {});
    if (resolved) continue;
    // Other resolve errors are passed over, since they do not say that the path is external.
    // Details keep the order of the candidates, so a move lists its source before its target.
    if (auto external = pathpolicy::ExternalPathError::From(resolved.error())) {
      out.insert(out.end(), external->Details.begin(), external->Details.end());
    }
  }
  return out;
}

}  // namespace vorlan::agent
