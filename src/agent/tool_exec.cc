// Running one call: finding the tool, preparing it, the span around it, and
// the text the model reads for its result.
#include "agent/tool_exec.h"

#include <algorithm>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/formatter/formatter.h"
#include "agent/events/secret_redaction.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "computeruse/computeruse.h"
#include "context/context.h"
#include "llog/llog.h"
#include "tools/capabilities.h"
#include "tools/readtoolresult/readtoolresult.h"

namespace vorlan::agent {

namespace tracing = telemetry::tracing;

WindowItem makeToolCallOutputItem(const ToolCall& call, std::string_view output) {
  if (!call.Custom) return buildFunctionCallOutputItem(call.CallID, output);
  // Sent as written: members in this order, not the built item's order.
  std::string json = R"({"call_id":)";
  base::AppendGoJSONString(json, base::SanitizeUTF8(call.CallID));
  json += R"(,"output":)";
  base::AppendGoJSONString(json, base::SanitizeUTF8(output));
  json += R"(,"type":"custom_tool_call_output"})";
  return WindowItem::Verbatim(std::move(json));
}

std::string extractToolCallName(std::string_view outputItemJSON) {
  auto item = base::ParseJSON(outputItemJSON);
  if (!item || !item->is_object()) return "";
  auto it = item->find("name");
  if (it == item->end() || !it->is_string()) return "";
  return base::TrimSpace(it->get<std::string>());
}

std::string formatRefusal(const base::Json& refusal) { return formatter::formatJSON(refusal); }

std::string truncatedResultNote(int64_t maxTokens, std::string_view callID, int64_t offset, bool pageable,
                                size_t storedBytes, size_t wholeBytes) {
  std::string kept;
  if (storedBytes < wholeBytes) {
    kept = fmt::format(" Only the first {} bytes of its {} are kept.", storedBytes, wholeBytes);
  }
  if (!pageable) {
    return fmt::format("\n\n[Output truncated at ~{} tokens; the rest of this result cannot be read back.]",
                       maxTokens);
  }
  return fmt::format(
      "\n\n[Output truncated at ~{} tokens. Use read_tool_result with call_id {} and offset {} to read more.{}]",
      maxTokens, base::GoQuote(callID), offset, kept);
}

std::string toolResultsFolder(const context::AppContext* app) {
  if (!app || app->StartTime() == base::TimePoint{}) return "";
  const std::string id = base::TrimSpace(app->SessionID());
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return "";
  }
  return tools::readtoolresult::ResultsFolder(agentfs::CliSessionDir(id, app->StartTime()));
}

bool isCodeEditName(const std::string& name) {
  return name == "code_edit" || name == "edit" || name == "apply_patch" || name == "apply_patch2";
}

bool offersTool(const std::vector<std::shared_ptr<tools::Tool>>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const ToolPtr& t) { return t && t->Has(std::string(name)); });
}

// ---- the record's operations ----

base::Result<tools::Json> Agent::ExecTool(const std::string& name, const tools::Json& args) {
  ToolCall call;
  call.Name = name;
  call.Args = args.is_null() ? tools::Json::object() : args;
  return execTool(call);
}

base::Result<tools::Json> Agent::execTool(const ToolCall& call) {
  const base::Context background = base::Context::Background();
  for (const ToolPtr& tool : toolSets.List().Tools()) {
    if (tool && tool->Has(call.Name)) return execMatchedTool(background, tool, call);
  }
  return base::Fail("unknown tool: {}", call.Name);
}

base::Result<tools::Json> Agent::execToolWithCallback(const base::Context& ctx, const ToolCall& call) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  for (const ToolPtr& tool : toolSets.List().Tools()) {
    if (tool && tool->Has(call.Name)) return execMatchedTool(ctx, tool, call);
  }
  return base::Fail("unknown tool: {}", call.Name);
}

base::Context Agent::toolTraceContext(const base::Context* ctx) const {
  if (ctx != nullptr && tracing::SpanFromContext(*ctx)->Context().IsValid()) return *ctx;
  if (appContext && appContext->TracingEnabled()) return appContext->Context();
  return ctx != nullptr ? *ctx : base::Context::Background();
}

std::vector<tracing::Attribute> Agent::toolTraceAttributes(const ToolCall& call) const {
  std::vector<tracing::Attribute> attrs{tracing::StringAttr("tool.name", base::TrimSpace(call.Name)),
                                        tracing::BoolAttr("tool.custom", call.Custom),
                                        tracing::IntAttr("agent.turn", turns)};
  if (std::string id = base::TrimSpace(call.ID); !id.empty()) attrs.push_back(tracing::StringAttr("tool.item_id", id));
  if (std::string id = base::TrimSpace(call.CallID); !id.empty()) {
    attrs.push_back(tracing::StringAttr("tool.call_id", id));
  }
  return attrs;
}

namespace {

bool isTerminalStreamType(const std::string& type) {
  return type == tools::kStreamEventTerminalLabel || type == tools::kStreamEventTerminalAppend ||
         type == tools::kStreamEventTerminalSummary || type == tools::kStreamEventTerminalRespawned;
}

// Runs the tool's own code; an exception that escapes it becomes the call's
// error, so one faulty tool cannot take the batch (or the process) down.
base::Result<tools::Json> runContained(const ToolPtr& tool, const ToolCall& call, tools::Json args) {
  try {
    if (auto* meta = dynamic_cast<tools::ToolWithMetadata*>(tool.get())) {
      return meta->ExecWithMetadata(call.Name, std::move(args), tools::ExecMetadata{call.ID});
    }
    return tool->Exec(call.Name, std::move(args));
  } catch (const std::exception& e) {
    return base::Fail("tool {} failed: {}", call.Name, e.what());
  } catch (...) {
    return base::Fail("tool {} failed with an unknown exception", call.Name);
  }
}

}  // namespace

base::Result<tools::Json> Agent::execMatchedTool(const base::Context& ctx, const ToolPtr& tool, const ToolCall& call) {
  // A call that may change files has the run's workspace read first (the
  // store reads it once, at the run's first such call); one whose change
  // could not be kept does not run.
  if (auto store = checkpoints.Store(); store && effectsOf(call.Name).Any()) {
    if (auto ready = store->BeforeChange(); !ready) return base::Fail(ready.error());
  }
  const base::Context parent = toolTraceContext(&ctx);
  std::shared_ptr<tracing::Span> span =
      tracing::StartChild(parent, "agent.tool.call",
                          tracing::SpanStartOptions{tracing::SpanKind::kInternal, toolTraceAttributes(call)})
          .second;
  const auto started = std::chrono::steady_clock::now();
  // The tool works under the turn's context (so a cancelled turn reaches
  // it) carrying this call's span, also when the span's parent is the
  // session's.
  const base::Context callCtx = tracing::ContextWithSpan(ctx, span);

  if (auto* aware = dynamic_cast<tools::ContextAwareTool*>(tool.get())) aware->SetContext(callCtx);
  if (auto* nudges = dynamic_cast<tools::NudgeAwareTool*>(tool.get())) {
    std::weak_ptr<Agent> self = weak_from_this();
    nudges->SetNudgeCallback([self](std::string message) {
      if (auto agent = self.lock()) agent->Nudges().QueueNudge(std::move(message));
    });
  }
  if (auto* interrupts = dynamic_cast<tools::NudgeInterruptAwareTool*>(tool.get())) {
    interrupts->SetNudgeInterruptProvider(nudges.InterruptProvider());
  }
  if (auto* streaming = dynamic_cast<tools::StreamingTool*>(tool.get())) {
    std::weak_ptr<Agent> self = weak_from_this();
    streaming->SetStreamCallback([self](const tools::ToolStreamEvent& ev) {
      const bool progress = ev.Type == tools::kStreamEventToolProgress;
      if (!isTerminalStreamType(ev.Type) && !progress) return;
      auto agent = self.lock();
      if (!agent) return;
      StreamEvent out;
      out.Type = ev.Type;
      out.TerminalStreamID = ev.TerminalStreamID;
      out.TerminalLabel = ev.TerminalLabel;
      out.TerminalOutput = ev.TerminalOutput;
      out.TerminalExitCode = ev.TerminalExitCode;
      if (progress) {
        out.ToolCallID = ev.ToolCallID;
        out.ToolProgress = ev.ToolProgress;
      }
      auto bus = agent->EventBus();
      emitStreamEvent(agent->toolPublisher(bus.get()), std::move(out));
    });
  }

  tools::Json args = call.Args.is_null() ? tools::Json::object() : call.Args;
  // The checkpoint store learns when each call ran and what it was asked:
  // a run sharing the workspace with another tells its changes apart by
  // them.
  std::shared_ptr<checkpoint::CheckpointCreator> store = checkpoints.Store();
  const std::string callKey = !call.CallID.empty() ? call.CallID : call.ID;
  if (store) store->ToolCallStarted(callKey, call.Name + " " + args.dump(-1, ' ', false, tools::Json::error_handler_t::replace));
  base::Result<tools::Json> result = runContained(tool, call, std::move(args));
  if (auto* base = dynamic_cast<tools::ToolBase*>(tool.get())) base->EndCall();
  if (store) store->ToolCallEnded(callKey);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  span->SetAttributes({tracing::IntAttr("tool.duration_ms", elapsed.count())});
  if (!result) {
    span->AddEvent("exception", {tracing::StringAttr("exception.message", result.error().Message())});
    span->SetStatus(tracing::StatusCode::kError, result.error().Message());
  }
  span->End();
  return result;
}

bool Agent::hasTodoList() const {
  auto* todo = dynamic_cast<tools::TodoListTool*>(todoTool.get());
  if (todo == nullptr) return false;
  const base::Json list = todo->TodoListJSON();
  auto it = list.is_object() ? list.find("items") : list.end();
  return list.is_object() && it != list.end() && it->is_array() && !it->empty();
}

FormattedToolResult Agent::formatToolResultForModel(const std::string& callID, const std::string& toolName,
                                                    const base::Result<tools::Json>& result) {
  FormattedToolResult out;
  // A result that is cut for the model is kept whole for paging; one that
  // is not cut here gets the formatter's cap.
  const bool cutHere = maxToolResultTokens > 0 && tokenizer && toolName != "read_tool_result";
  if (result) {
    out.text = cutHere ? formatter::RenderToolResult(toolName, *result, hasTodoList())
                       : formatter::FormatToolResult(toolName, *result, hasTodoList());
    out.data = *result;
  } else if (computeruse::IsPermissionDenied(result.error())) {
    toolSets.AddDisabledTool({"os_screenshot_desktop", "os_screenshot_app"});
    out.data = base::Json{{"status", "permission_denied"}, {"message", kPermissionDeniedMessage}};
    out.text = formatRefusal(out.data);
  } else {
    out.text = formatter::FormatError(result.error());
  }
  // A read of the program's own credential files (a shell's cat, a file
  // read) gives the model, the requests, the session and the kept pages the
  // values redacted, so this comes before anything is stored. An edit's
  // data keeps what it wrote: the checkpoints take the file's content from
  // it.
  if (const SecretValues account = accountCredentials(); !account.Empty()) {
    out.text = account.Redact(out.text);
    if (!isCodeEditName(toolName)) account.Redact(out.data);
  }

  if (cutHere && static_cast<int64_t>(tokenizer->CountTokens(out.text)) > maxToolResultTokens) {
    const bool pageable = offersTool(toolSets.List().Tools(), "read_tool_result");
    const size_t whole = out.text.size();
    const size_t stored = std::min(whole, kMaxStoredToolResultBytes);
    if (pageable) keepWholeResult(callID, out.text.substr(0, stored));
    size_t cut = std::min<size_t>(out.text.size(), static_cast<size_t>(4 * maxToolResultTokens));
    if (cut > 0) {
      size_t lf = out.text.rfind('\n', cut - 1);
      if (lf != std::string::npos && lf > cut / 2) cut = lf + 1;
    }
    // A character split at the cut is left to the item's JSON writer,
    // which replaces the broken bytes as Go's encoder does.
    out.text = out.text.substr(0, cut) +
               truncatedResultNote(maxToolResultTokens, callID, static_cast<int64_t>(cut), pageable, stored, whole);
  }
  return out;
}

void Agent::keepWholeResult(const std::string& callID, std::string whole) {
  // The session's file lets the result be paged after a restart too; it is
  // a session file, so a secret the user gave is written redacted.
  const std::string folder = toolResultsFolder(appContext.get());
  bool onDisk = false;
  if (!folder.empty()) {
    std::string redacted = givenSecrets->Redact(whole);
    auto saved = tools::readtoolresult::SaveResult(folder, callID, redacted);
    if (!saved) llog::Info("tool result", callID, "kept in memory only:", saved.error());
    // The pages come from the file then, unless they would differ from
    // what the model was shown (a given secret in it): a long session
    // would otherwise hold every cut result twice.
    onDisk = saved && redacted == whole;
  }
  std::unique_lock lock(toolResultStoreMu);
  if (onDisk) {
    toolResultStore.erase(callID);
  } else {
    toolResultStore[callID] = std::move(whole);
  }
}

StreamPublisher Agent::toolPublisher(agent::EventBus* bus) const {
  return StreamPublisher{bus, appContext.get(), nullptr};
}

void Agent::publishToolResult(const ToolCall& call, const std::string& text, const base::Json* data) {
  StreamEvent ev;
  ev.Type = kStreamEventToolResult;
  ev.ToolCallID = call.ID;
  ev.ToolName = call.Name;
  ev.ToolResult = text;
  if (data != nullptr && !data->is_null()) ev.ToolResultData = Share(*data);
  auto bus = EventBus();
  emitStreamEvent(toolPublisher(bus.get()), std::move(ev));
}

std::vector<ToolDefinition> Agent::multistepToolDefinitions() const {
  std::vector<ToolDefinition> out;
  for (auto& def : const_cast<ToolList&>(toolSets.List()).definitions()) {
    std::string name = toolDefinitionName(def);
    if (name == "tool_multistep_scripting" || name == "tool_run_multitool_script" ||
        name == "tool_edit_multitool_script") {
      continue;
    }
    out.push_back(std::move(def));
  }
  return out;
}

base::Result<tools::Json> Agent::execMultistepToolCall(const base::Context& ctx, const std::string& name,
                                                       const tools::Json& args) {
  if (toolSets.List().isToolDisabled(name)) return base::Fail("Tool '{}' is not available in the current mode.", name);
  ToolCall call;
  call.Name = name;
  call.Args = args;
  return execGatedToolCall(ctx, call);
}

}  // namespace vorlan::agent
