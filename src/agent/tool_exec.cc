// Running one call: finding the tool, preparing it, the span around it, the
// text the model reads for its result, and the store of cut results.
#include "agent/tool_exec.h"

#include <algorithm>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "agent/agent_terminal.h"
#include "agent/formatter/formatter.h"
#include "agent/tool_executor.h"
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

size_t cutPoint(std::string_view s, size_t from, size_t end, LineFeedRule rule) {
  size_t cut = base::CutIndexUTF8(s, end);
  if (cut <= from && end > from) {
    // A limit smaller than the character at from: take that character whole
    // so a reader always moves on.
    size_t size = 0;
    base::DecodeRuneUTF8(s, from, &size);
    cut = std::min(s.size(), from + std::max<size_t>(size, 1));
  }
  if (cut == 0) return cut;
  const size_t after = rule == LineFeedRule::kPastHalf ? cut / 2 : from;
  size_t lf = s.rfind('\n', cut - 1);
  if (lf != std::string_view::npos && lf >= from && lf > after) cut = lf + 1;
  return cut;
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

// ---- the executor's operations ----

ToolExecutor::ToolExecutor(ToolExecutorHost h) : host(std::move(h)) {}

ToolPtr ToolExecutor::toolFor(const std::string& name) const {
  for (const ToolPtr& tool : host.tools->Tools()) {
    if (tool && tool->Has(name)) return tool;
  }
  return nullptr;
}

base::Result<tools::Json> ToolExecutor::ExecTool(const std::string& name, const tools::Json& args) {
  ToolCall call;
  call.Name = name;
  call.Args = args.is_null() ? tools::Json::object() : args;
  if (ToolPtr tool = toolFor(call.Name)) return execMatchedTool(base::Context::Background(), tool, call);
  return base::Fail("unknown tool: {}", call.Name);
}

base::Result<tools::Json> ToolExecutor::ExecCall(const base::Context& ctx, const ToolCall& call) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (ToolPtr tool = toolFor(call.Name)) return execMatchedTool(ctx, tool, call);
  return base::Fail("unknown tool: {}", call.Name);
}

base::Context ToolExecutor::toolTraceContext(const base::Context* ctx) const {
  if (ctx != nullptr && tracing::SpanFromContext(*ctx)->Context().IsValid()) return *ctx;
  if (auto app = host.appContext(); app && app->TracingEnabled()) return app->Context();
  return ctx != nullptr ? *ctx : base::Context::Background();
}

std::vector<tracing::Attribute> ToolExecutor::toolTraceAttributes(const ToolCall& call) const {
  std::vector<tracing::Attribute> attrs{tracing::StringAttr("tool.name", base::TrimSpace(call.Name)),
                                        tracing::BoolAttr("tool.custom", call.Custom),
                                        tracing::IntAttr("agent.turn", host.turn())};
  if (std::string id = base::TrimSpace(call.ID); !id.empty()) attrs.push_back(tracing::StringAttr("tool.item_id", id));
  if (std::string id = base::TrimSpace(call.CallID); !id.empty()) {
    attrs.push_back(tracing::StringAttr("tool.call_id", id));
  }
  return attrs;
}

namespace {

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

base::Result<tools::Json> ToolExecutor::execMatchedTool(const base::Context& ctx, const ToolPtr& tool,
                                                        const ToolCall& call) {
  // A call that may change files has the run's workspace read first (the
  // store reads it once, at the run's first such call); one whose change
  // could not be kept does not run.
  if (auto store = host.checkpointStore(); store && effectsOf(call.Name).Any()) {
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
  // The callbacks a tool keeps reach this executor only while its owner
  // lives.
  if (auto* nudges = dynamic_cast<tools::NudgeAwareTool*>(tool.get())) {
    nudges->SetNudgeCallback([owner = host.owner(), self = this](std::string message) {
      if (auto held = owner.lock()) self->host.queueNudge(std::move(message));
    });
  }
  if (auto* interrupts = dynamic_cast<tools::NudgeInterruptAwareTool*>(tool.get())) {
    interrupts->SetNudgeInterruptProvider(host.nudgeInterrupts());
  }
  if (auto* streaming = dynamic_cast<tools::StreamingTool*>(tool.get())) {
    streaming->SetStreamCallback([owner = host.owner(), self = this](const tools::ToolStreamEvent& ev) {
      const bool progress = ev.Type == tools::kStreamEventToolProgress;
      if (!IsTerminalStreamType(ev.Type) && !progress) return;
      auto held = owner.lock();
      if (!held) return;
      StreamEvent out = TerminalStreamEvent(ev);
      if (progress) {
        out.ToolCallID = ev.ToolCallID;
        out.ToolProgress = ev.ToolProgress;
      }
      auto bus = self->host.bus();
      emitStreamEvent(self->Publisher(bus.get()), std::move(out));
    });
  }

  tools::Json args = call.Args.is_null() ? tools::Json::object() : call.Args;
  // The checkpoint store learns when each call ran and what it was asked:
  // a run sharing the workspace with another tells its changes apart by
  // them.
  std::shared_ptr<checkpoint::CheckpointCreator> store = host.checkpointStore();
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

FormattedToolResult ToolExecutor::FormatResultForModel(const std::string& callID, const std::string& toolName,
                                                       const base::Result<tools::Json>& result) {
  FormattedToolResult out;
  // A result that is cut for the model is kept whole for paging; one that
  // is not cut here gets the formatter's cap.
  const std::shared_ptr<tokenizer::Tokenizer> tokenizer = host.tokenizer();
  const bool cutHere = maxResultTokens > 0 && tokenizer && toolName != "read_tool_result";
  if (result) {
    out.text = cutHere ? formatter::RenderToolResult(toolName, *result, host.hasTodoList())
                       : formatter::FormatToolResult(toolName, *result, host.hasTodoList());
    out.data = *result;
  } else if (computeruse::IsPermissionDenied(result.error())) {
    host.disableTools({"os_screenshot_desktop", "os_screenshot_app"});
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

  if (cutHere && static_cast<int64_t>(tokenizer->CountTokens(out.text)) > maxResultTokens) {
    const bool pageable = offersTool(host.tools->Tools(), "read_tool_result");
    const size_t whole = out.text.size();
    const size_t stored = std::min(whole, kMaxStoredToolResultBytes);
    if (pageable) KeepWholeResult(callID, out.text.substr(0, stored));
    size_t cut = std::min<size_t>(out.text.size(), static_cast<size_t>(4 * maxResultTokens));
    if (cut > 0) {
      size_t lf = out.text.rfind('\n', cut - 1);
      if (lf != std::string::npos && lf > cut / 2) cut = lf + 1;
    }
    // A character split at the cut is left to the item's JSON writer,
    // which replaces the broken bytes as Go's encoder does.
    out.text = out.text.substr(0, cut) +
               truncatedResultNote(maxResultTokens, callID, static_cast<int64_t>(cut), pageable, stored, whole);
  }
  return out;
}

void ToolExecutor::KeepWholeResult(const std::string& callID, std::string whole) {
  // The session's file lets the result be paged after a restart too; it is
  // a session file, so a secret the user gave is written redacted.
  const context::AppContextPtr app = host.appContext();
  const std::string folder = toolResultsFolder(app.get());
  bool onDisk = false;
  if (!folder.empty()) {
    std::string redacted = host.givenSecrets()->Redact(whole);
    auto saved = tools::readtoolresult::SaveResult(folder, callID, redacted);
    if (!saved) llog::Info("tool result", callID, "kept in memory only:", saved.error());
    // The pages come from the file then, unless they would differ from
    // what the model was shown (a given secret in it): a long session
    // would otherwise hold every cut result twice.
    onDisk = saved && redacted == whole;
  }
  std::unique_lock lock(resultStoreMu);
  if (onDisk) {
    resultStore.erase(callID);
  } else {
    resultStore[callID] = std::move(whole);
  }
}

bool ToolExecutor::KeepsResult(const std::string& callID) const {
  std::shared_lock lock(resultStoreMu);
  return resultStore.contains(callID);
}

void ToolExecutor::ClearKeptResults() {
  std::unique_lock lock(resultStoreMu);
  resultStore.clear();
}

ToolResultPage ToolExecutor::GetToolResultPage(const std::string& callID, int64_t offset, int64_t limit) {
  std::shared_lock lock(resultStoreMu);
  auto it = resultStore.find(callID);
  if (it == resultStore.end()) {
    lock.unlock();
    // Kept by an earlier run of the engine: the page from the session's file.
    if (offset < 0) offset = 0;
    const context::AppContextPtr app = host.appContext();
    auto range = tools::readtoolresult::ReadResult(toolResultsFolder(app.get()), callID, offset,
                                                   std::max<int64_t>(limit, 0));
    if (!range) {
      if (!range.error().Is(base::kNotExist)) llog::Info("tool result", callID, ":", range.error());
      return ToolResultPage{};
    }
    std::string page = std::move(range->bytes);
    if (offset + static_cast<int64_t>(page.size()) < range->total) {
      page.resize(cutPoint(page, 0, page.size(), LineFeedRule::kPastFirstByte));
    }
    return ToolResultPage{std::move(page), range->total, true};
  }
  const std::string_view text = it->second;
  const int64_t total = static_cast<int64_t>(text.size());
  if (offset < 0) offset = 0;
  if (offset >= total) return ToolResultPage{"", total, true};
  const size_t from = static_cast<size_t>(offset);
  size_t end = static_cast<size_t>(std::min(offset + std::max<int64_t>(limit, 0), total));
  if (end < text.size()) end = cutPoint(text, from, end, LineFeedRule::kPastFirstByte);
  return ToolResultPage{std::string(text.substr(from, end - from)), total, true};
}

StreamPublisher ToolExecutor::Publisher(EventBus* bus) const {
  const context::AppContextPtr app = host.appContext();
  return StreamPublisher{bus, app.get(), nullptr};
}

void ToolExecutor::PublishToolResult(const ToolCall& call, const std::string& text, const base::Json* data) {
  StreamEvent ev;
  ev.Type = kStreamEventToolResult;
  ev.ToolCallID = call.ID;
  ev.ToolName = call.Name;
  ev.ToolResult = text;
  if (data != nullptr && !data->is_null()) ev.ToolResultData = Share(*data);
  auto bus = host.bus();
  emitStreamEvent(Publisher(bus.get()), std::move(ev));
}

std::vector<ToolDefinition> ToolExecutor::MultistepToolDefinitions() const {
  std::vector<ToolDefinition> out;
  for (auto& def : host.tools->definitions()) {
    std::string name = toolDefinitionName(def);
    if (name == "tool_multistep_scripting" || name == "tool_run_multitool_script" ||
        name == "tool_edit_multitool_script") {
      continue;
    }
    out.push_back(std::move(def));
  }
  return out;
}

base::Result<tools::Json> ToolExecutor::ExecMultistepToolCall(const base::Context& ctx, const std::string& name,
                                                              const tools::Json& args) {
  if (host.tools->isToolDisabled(name)) return base::Fail("Tool '{}' is not available in the current mode.", name);
  ToolCall call;
  call.Name = name;
  call.Args = args;
  return ExecGatedToolCall(ctx, call);
}

}  // namespace vorlan::agent
