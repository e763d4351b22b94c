// One batch of tool calls: the gate chain on the turn's thread, one worker
// per approved call, the answers back in call order.
#include "agent/tool_batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/tool_executor.h"
#include "agent/formatter/formatter.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "tools/args.h"
#include "tools/filesystem/diagnostics.h"

namespace vorlan::agent {

// ---- WaitGroup ----

void WaitGroup::Add(int64_t n) {
  // The count has to rise before the matching Done can run, or a Wait could see zero and return
  // while work is still to come. ExecuteToolCalls therefore adds before it starts each thread.
  std::lock_guard lock(state_->mu);
  state_->count += n;
}

// Wakes all waiters, since several threads may wait on one group. Each waiter tests the count
// again for itself.
void WaitGroup::Done() {
  std::lock_guard lock(state_->mu);
  if (--state_->count <= 0) state_->cv.notify_all();
}

// Returns at once when nothing was added or all is done. No context can end this wait, so a worker
// that hangs holds the caller.
void WaitGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->count <= 0; });
}

bool WaitGroup::Wait(const base::Context& ctx) {
  // The waker takes the lock, so a cancellation cannot slip between the
  // test and the wait. It holds the state, not the group.
  auto wake = ctx.AfterDone([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  // The condition is tested before the first sleep, so a context that has already ended returns
  // without waiting for a wake-up.
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->count <= 0 || ctx.IsDone(); });
  // The count decides, not the context: when the last Done and the cancellation both came before
  // this test, the answer is true.
  return state_->count <= 0;
}

// Passing an empty function brings back the host's own check-ins, which interimWaitWithCheckIns
// falls back to.
void ToolExecutor::SetInterimWaitFunc(InterimWaitFunc fn) {
  std::lock_guard lock(settingsMu);
  interimWait = std::move(fn);
}

void ToolExecutor::interimWaitWithCheckIns(const base::Context& ctx, WaitGroup& wg,
                                           const std::vector<ToolCall>& batch) {
  // The function is copied under the lock and called outside it. The wait can last as long as the
  // batch, and holding settingsMu that long would block whoever sets or reads a setting.
  InterimWaitFunc fn;
  {
    std::lock_guard lock(settingsMu);
    fn = interimWait;
  }
  if (fn) {
    fn(ctx, wg, batch);
  } else {
    host.interimCheckIns(ctx, wg, batch);
  }
}

namespace {

// stat follows symbolic links, so a link to a regular file counts. A missing path, a directory or
// a failed stat gives false.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pointer looks into m and stays good only while m lives and that member is unchanged. Null
// covers three cases: m is no object, the key is absent, or its value is not a string.
const std::string* stringMember(const base::Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

// ---- the gate chain ----

CallGateResult ToolExecutor::RunCallGates(const base::Context& ctx, const ToolCall& call) {
  // A refusal made here without a question is published first and then returned as kAnswered, so
  // callers only pass the text on. Text and item of a kRejected result come from the gate that
  // asked.
  CallGateResult out;
  // Takes over the text, so each refusal calls PublishToolResult before it hands the text in here.
  auto answered = [&](std::string text) {
    out.kind = CallGateResult::Kind::kAnswered;
    out.text = std::move(text);
    return out;
  };

  // Arguments that did not read: the model is told why, and nothing runs.
  if (!call.ArgumentsError.empty()) {
    std::string text = formatter::FormatError(base::Error(call.ArgumentsError));
    PublishToolResult(call, text, nullptr);
    return answered(std::move(text));
  }

  // Asked before the gates that may put a question, so the user is not troubled about a call that
  // its limit refuses anyway.
  auto [allowed, count, limit] = host.tools->checkToolCallLimit(call.Name);
  if (!allowed) {
    std::string text =
        fmt::format("Tool '{}' has reached its call limit ({}/{}). No more calls allowed.", call.Name, count, limit);
    PublishToolResult(call, text, nullptr);
    return answered(std::move(text));
  }

  // Distinct resolved paths in first-seen order. Details for /b, /a and /b again give [/b, /a], so
  // one question names each path once.
  std::vector<std::string> externalPaths;
  for (const auto& detail : detectExternalAccess(call)) {
    if (!detail.Resolved.empty() &&
        std::find(externalPaths.begin(), externalPaths.end(), detail.Resolved) == externalPaths.end()) {
      externalPaths.push_back(detail.Resolved);
    }
  }
  // May be null. Then no path counts as allowed before, and each outside path goes to pending.
  const context::AppContextPtr appContext = host.appContext();
  std::vector<std::string> pending;
  std::set<std::string> usable;  // allowed before, or approved now
  for (const std::string& p : externalPaths) {
    if (appContext && appContext->IsPathAllowedBySession(p)) {
      usable.insert(p);
    } else {
      pending.push_back(p);
    }
  }
  if (!pending.empty()) {
    if (AutoAccept()) {
      // The exact paths, not their folders: approving ~/.ssh/id_rsa must not
      // open ~/.ssh to every agent of the session.
      for (const std::string& p : pending) {
        if (appContext) appContext->AllowFolder(p);
        usable.insert(p);
      }
    } else if (!host.interactive()) {
      std::string text = formatter::FormatError(
          base::Error("external file access blocked in non-interactive mode: " + joinPaths(pending)));
      PublishToolResult(call, text, nullptr);
      return answered(std::move(text));
    } else {
      // One question covers all pending paths of the call. Paths the session already allows are
      // not asked about again.
      GateOutcome gate = awaitExternalAccessConfirmation(ctx, pending, call);
      if (gate.cancelled) {
        // No text goes with a cancelled gate: ExecuteToolCalls gives up the batch, and
        // ExecGatedToolCall makes its own error.
        out.kind = CallGateResult::Kind::kCancelled;
        return out;
      }
      if (!gate.approved) {
        out.kind = CallGateResult::Kind::kRejected;
        out.text = std::move(gate.text);
        out.item = std::move(gate.item);
        return out;
      }
      usable.insert(gate.approvedPaths.begin(), gate.approvedPaths.end());
    }
  }
  // usable is a sorted set, so the list is built again from externalPaths to keep first-seen
  // order. With [/z, /a] both usable the call gets [/z, /a]; if only /a was approved it gets [/a].
  for (const std::string& p : externalPaths) {
    if (usable.contains(p)) out.externalPaths.push_back(p);
  }

  // A separate question from the one about outside paths. A yes there does not stand for a yes
  // here, so one call may ask twice.
  if (RequiresConfirmation() && needsConfirmation(call.Name)) {
    GateOutcome gate = AwaitConfirmation(ctx, call);
    if (gate.cancelled) {
      out.kind = CallGateResult::Kind::kCancelled;
      return out;
    }
    if (!gate.approved) {
      out.kind = CallGateResult::Kind::kRejected;
      out.text = std::move(gate.text);
      out.item = std::move(gate.item);
      return out;
    }
  }

  // The hook comes last and can still refuse a call the user has just approved. Its reason goes
  // out both as data, in the refusal object, and as the text formatted from it.
  if (BeforeToolExecFunc hook = BeforeToolExec()) {
    auto [ok, reason] = hook(call.Name, call.Args, effectsOf(call.Name));
    if (!ok) {
      const base::Json refusal = {{"status", "blocked"}, {"message", reason}};
      std::string text = formatRefusal(refusal);
      PublishToolResult(call, text, &refusal);
      return answered(std::move(text));
    }
  }
  out.kind = CallGateResult::Kind::kApproved;
  return out;
}

base::Result<tools::Json> ToolExecutor::RunWithAllowlist(const base::Context& ctx, const ToolPtr& tool,
                                                         const ToolCall& call,
                                                         const std::vector<std::string>& externalPaths) {
  auto* external = dynamic_cast<tools::ExternalAccessTool*>(tool.get());
  // The cast of a null tool is null too, so an unknown name goes straight to ExecCall. Calls that
  // need no outside path take no lock here and can run beside each other.
  if (external == nullptr || externalPaths.empty()) return ExecCall(ctx, call);
  std::lock_guard lock(externalToolMu);
  // The call's own paths come first, then the folders the session allows, because
  // SetExternalAllowlist is given one list for both.
  std::vector<std::string> list = externalPaths;
  if (const context::AppContextPtr appContext = host.appContext()) {
    for (std::string& folder : appContext->SessionAllowedFolders()) list.push_back(std::move(folder));
  }
  external->SetExternalAllowlist(std::move(list));
  base::Result<tools::Json> result = ExecCall(ctx, call);
  // Cleared while the lock is still held, so that the next call on this shared tool does not
  // inherit these paths.
  external->SetExternalAllowlist({});
  return result;
}

base::Result<tools::Json> ToolExecutor::ExecGatedToolCall(const base::Context& ctx, const ToolCall& call) {
  // A single call has no batch to end, so a user's no becomes an ordinary failure with the gate's
  // text, just like a limit or a hook refusal. The gate's item is not used here.
  CallGateResult gate = RunCallGates(ctx, call);
  switch (gate.kind) {
    case CallGateResult::Kind::kAnswered:
    case CallGateResult::Kind::kRejected:
      return base::Fail(base::Error(gate.text));
    case CallGateResult::Kind::kCancelled:
      // The wait can also end while this context is still live, for instance with the application
      // context. Only then is the fixed text below used.
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Fail("tool call cancelled: the question got no answer");
    case CallGateResult::Kind::kApproved:
      break;
  }
  return RunWithAllowlist(ctx, toolFor(call.Name), call, gate.externalPaths);
}

// ---- one worker ----

std::optional<toolResult> ToolExecutor::runApprovedCall(const base::Context& ctx,
                                                        const std::vector<ToolPtr>& toolsCopy, const approvedCall& ac) {
  const ToolCall& call = ac.tc;
  // Absent means that there is nothing to report: the turn ended before this worker began, and no
  // event is sent.
  if (ctx.IsDone()) return std::nullopt;
  toolResult out;
  // The index is the place in the whole batch, not among the approved calls. If call 1 of three
  // was refused, the workers carry 0 and 2.
  out.index = ac.index;
  out.custom = call.Custom;
  out.callID = call.CallID;
  // This answer ends the call without a start event; only the published result tells listeners of
  // it.
  if (host.tools->isToolDisabled(call.Name)) {
    out.output = fmt::format("Tool '{}' is not available in the current mode.", call.Name);
    out.failed = true;
    PublishToolResult(call, out.output, nullptr);
    return out;
  }
  // The first tool in the list that has the name wins. With no match it stays null, and the call
  // still goes on to ExecCall.
  ToolPtr tool;
  for (const ToolPtr& t : toolsCopy) {
    if (t && t->Has(call.Name)) {
      tool = t;
      break;
    }
  }

  StreamEvent start;
  start.Type = kStreamEventToolExecutionStart;
  // Stream events carry the call's ID, while the answer to the model carries its CallID. The start
  // and result events pair up only if both use the same one.
  start.ToolCallID = call.ID;
  start.ToolName = call.Name;
  start.ToolArgs = Share(call.Args);
  auto bus = host.bus();
  emitStreamEvent(Publisher(bus.get()), std::move(start));

  base::Result<tools::Json> result = RunWithAllowlist(ctx, tool, call, ac.externalPaths);
  // A command that failed may have changed files all the same.
  tellLSPOfChangedFiles(ctx, call);
  if (result) {
    // The recorder gets the tool's own result, so this has to come before
    // forceLSPDiagnosticsOnWrite, which may add diagnostics to the same object.
    const ToolPtr duplicateTool = host.duplicateTool();
    if (auto* recorder = dynamic_cast<tools::ToolResultRecorder*>(duplicateTool.get())) {
      recorder->RecordToolResult(call.Name, *result);
    }
    forceLSPDiagnosticsOnWrite(ctx, call, *result);
  }
  // Formatting follows the diagnostics step, or the model would not see lsp_diagnostics. A failed
  // result is formatted as well, so it still gets an answer and a result event.
  FormattedToolResult formatted = FormatResultForModel(call.CallID, call.Name, result);
  out.failed = !result;
  // A script that raised an error still answers; its "success": false is
  // a failed call all the same.
  if (auto* reporting = dynamic_cast<tools::FailureReportingTool*>(tool.get()); result && reporting != nullptr) {
    out.failed = reporting->ResultFailed(call.Name, *result);
  }
  out.output = formatted.text;
  out.resultData = formatted.data;

  StreamEvent done;
  done.Type = kStreamEventToolResult;
  done.ToolCallID = call.ID;
  done.ToolName = call.Name;
  done.ToolResult = formatted.text;
  if (!formatted.data.is_null()) done.ToolResultData = Share(formatted.data);
  // The fields are read one by one and only with the expected type. A missing or mistyped one
  // leaves the event's default.
  if (isCodeEditName(call.Name) && formatted.data.is_object()) {
    const base::Json& d = formatted.data;
    if (auto it = d.find("lines_added"); it != d.end() && it->is_number_integer()) {
      done.CodeEditLinesAdded = it->get<int64_t>();
    }
    if (auto it = d.find("lines_deleted"); it != d.end() && it->is_number_integer()) {
      done.CodeEditLinesDeleted = it->get<int64_t>();
    }
    if (const std::string* op = stringMember(d, "operation")) done.CodeEditOperation = *op;
    if (const std::string* file = stringMember(d, "file")) done.CodeEditFile = *file;
  }
  emitStreamEvent(Publisher(bus.get()), std::move(done));

  // The place of an image in the result depends on the tool. An empty text here makes
  // imagesMessage put in its general label.
  if (call.Name == "read_file") {
    if (const std::string* uri = stringMember(formatted.data, "image_data_uri")) out.images.push_back({*uri, ""});
  } else if (formatter::IsImageCaptureTool(call.Name)) {
    const std::string* uri = stringMember(formatted.data, "data_uri");
    if (uri != nullptr && !uri->empty()) {
      const std::string* caption = stringMember(formatted.data, "capture_instruction_text");
      out.images.push_back({*uri, caption != nullptr ? *caption : ""});
    }
  } else if (call.Name == "jupyter_execute") {
    // Data that is no object yields its own end iterator, so the test below covers that case and a
    // missing "images" alike.
    auto images = formatted.data.is_object() ? formatted.data.find("images") : formatted.data.end();
    if (images != formatted.data.end() && images->is_array()) {
      for (size_t i = 0; i < images->size(); ++i) {
        if (!(*images)[i].is_string()) continue;
        // The number is the place in the array, skipped entries included: with ["a", 5, "b"] the
        // labels say Image 1 and Image 3.
        out.images.push_back({(*images)[i].get<std::string>(), fmt::format("[Image {} of the Jupyter cell's outputs]", i + 1)});
      }
    }
  } else if (call.Name.starts_with("mcp_")) {
    for (std::string& uri : formatter::MCPImageDataURIs(formatted.data)) {
      out.images.push_back({std::move(uri), "[Image from the MCP tool " + call.Name + "]"});
    }
  }
  return out;
}

// ---- language servers after a write ----

std::vector<std::string> ToolExecutor::extractWritePaths(const ToolCall& call, const tools::Json& result) const {
  // The same file is often named by both the arguments and the result, so candidates may repeat
  // until the last loop below.
  std::vector<std::string> candidates;
  auto arg = [&](std::string_view key) {
    if (!call.Args.is_object()) return;
    if (auto v = tools::GetStringArg(call.Args, key, false)) candidates.push_back(*v);
  };
  if (call.Name == "edit") arg("filePath");
  if (call.Name == "code_edit") arg("file");
  if (result.is_object()) {
    if (const std::string* file = stringMember(result, "file")) candidates.push_back(*file);
    if (auto it = result.find("files"); it != result.end() && it->is_array()) {
      for (const base::Json& entry : *it) {
        if (const std::string* file = stringMember(entry, "file")) candidates.push_back(*file);
      }
    }
  }
  const std::string root = host.root();
  std::vector<std::string> out;
  for (const std::string& raw : candidates) {
    std::string path = base::TrimSpace(raw);
    if (path.empty()) continue;
    // A relative path is joined to the root only if a regular file is there; otherwise it stays as
    // given. With root /w, "src/a.cc" becomes "/w/src/a.cc".
    if (path[0] != '/') {
      std::string joined = base::PathJoin({root, path});
      if (isRegularFile(joined)) path = std::move(joined);
    }
    // Compared after the join, so "src/a.cc" and "/w/src/a.cc" count as one file and the servers
    // are asked once.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

void ToolExecutor::forceLSPDiagnosticsOnWrite(const base::Context& batch, const ToolCall& call, tools::Json& result) {
  if (!lspDiagnosticsOnWrite || !isCodeEditName(call.Name)) return;
  const std::shared_ptr<lsp::Manager> lspManager = host.lspManager();
  if (!lspManager) return;
  const std::vector<std::string> paths = extractWritePaths(call, result);
  if (paths.empty()) return;
  // The budget runs on the run's clock and ends with the run. A set still
  // being built (LanguageServers::Start) is not waited for: the manager
  // names the file's servers as pending.
  auto [ctx, cancel] = base::WithTimeout(batch, lspWriteDiagnosticsBudget);
  // One deadline for all files together. With a budget of 300 ms, a first file that takes 200
  // leaves 100 for the second, and once the time is gone later files are asked with zero wait.
  const base::TimePoint deadline = ctx.GetClock()->Now() + lspWriteDiagnosticsBudget;
  tools::Json files = tools::Json::array();
  for (const std::string& path : paths) {
    // A file no server handles has nothing to add. A server still starting
    // is not waited for, and one that is up has what is left of the budget.
    const base::Duration left = std::max(base::Duration::zero(), deadline - ctx.GetClock()->Now());
    auto got = lspManager->DiagnosticsWithin(ctx, path, left);
    if (!got || !got->available) continue;
    tools::Json entry = {{"file", path},
                         {"diagnostics_available", true},
                         {"diagnostics", tools::filesystem::formatDiagnostics(got->diagnostics)}};
    // A version of 0 is taken as no version and left out.
    if (got->version != 0) entry["diagnostics_version"] = got->version;
    if (got->pending) {
      entry["diagnostics_pending"] = true;
      entry["diagnostics_pending_servers"] = got->pendingServers;
    }
    files.push_back(std::move(entry));
  }
  cancel();
  // Changes the caller's result in place. A result that is not an object has no room for the
  // member, so the diagnostics are dropped.
  if (!files.empty() && result.is_object()) result["lsp_diagnostics"] = std::move(files);
}

void ToolExecutor::tellLSPOfChangedFiles(const base::Context& ctx, const ToolCall& call) {
  // The edit tools' files reach the servers through their diagnostics.
  if (!host.lspManager() || isCodeEditName(call.Name) || !effectsOf(call.Name).Any()) return;
  TellLSPOfWorkspaceChanges(ctx);
}

void ToolExecutor::TellLSPOfWorkspaceChanges(const base::Context& ctx) {
  // Without a running server there is no one to tell, and no reason to
  // read the workspace.
  const std::shared_ptr<lsp::Manager> lspManager = host.lspManager();
  if (!lspManager || !lspManager->HasRunningServers()) return;
  std::shared_ptr<checkpoint::CheckpointCreator> store = host.checkpointStore();
  if (!store) return;
  // What the servers need: the tracked files, which they index, the
  // untracked files the run's start stated, and the files beside their
  // open documents (a header just written next to its source). Another
  // untracked file reaches a server when it is asked about, read from disk
  // then; the run's checkpoint reads the whole tree.
  lspManager->FilesChanged(ctx, store->ChangedSinceBaselineBeside(lspManager->OpenDocuments()));
}

// ---- the batch ----

namespace {

// The results queue and the workers' count, shared with workers that may
// outlive a cancelled batch.
struct BatchShared {
  // Room for one result per approved call. A worker sends at most once, so its TrySend cannot fail
  // for lack of space.
  explicit BatchShared(size_t n) : results(n) {}
  base::Channel<toolResult> results;
  WaitGroup wg;
};

// Empty slots and items that are not tool outputs are left out, so the window can be shorter than
// the batch: [A, empty, C] gives [A, C].
Window answersInOrder(const std::vector<std::optional<WindowItem>>& slots) {
  Window out;
  for (const auto& slot : slots) {
    if (slot && IsToolOutputType(slot->Type())) out.push_back(*slot);
  }
  return out;
}

// Each image becomes two parts, its text and then the image, so that the model reads the label
// right before the picture it belongs to.
WindowItem imagesMessage(const std::vector<imageEntry>& images) {
  base::OrderedJson content = base::OrderedJson::array();
  for (const imageEntry& image : images) {
    base::OrderedJson text = base::OrderedJson::object();
    text["type"] = "input_text";
    text["text"] = image.text.empty() ? "[Image file(s) provided by tools]" : base::SanitizeUTF8(image.text);
    content.push_back(std::move(text));
    base::OrderedJson part = base::OrderedJson::object();
    part["type"] = "input_image";
    part["image_url"] = base::SanitizeUTF8(image.dataURI);
    part["detail"] = "high";
    content.push_back(std::move(part));
  }
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  return WindowItem::Built(message);
}

}  // namespace

ToolBatchResult ToolExecutor::ExecuteToolCalls(const base::Context& ctx, const std::vector<ToolCall>& calls) {
  // slots and failed are both indexed by the call's place in the batch. That lets workers finish
  // in any order while the answers keep call order.
  std::vector<std::optional<WindowItem>> slots(calls.size());
  std::vector<bool> failed(calls.size(), false);
  std::vector<approvedCall> approved;

  // All gates finish before the first worker starts. A no to a later call can therefore still stop
  // the earlier approved ones.
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    CallGateResult gate = RunCallGates(ctx, call);
    switch (gate.kind) {
      case CallGateResult::Kind::kAnswered:
        slots[i] = makeToolCallOutputItem(call, gate.text);
        failed[i] = true;
        continue;
      case CallGateResult::Kind::kCancelled:
        // Answers already placed in slots are dropped as well; the caller sees no items at all.
        return ToolBatchResult{std::nullopt, false};
      case CallGateResult::Kind::kRejected:
        // Say call 0 was approved, 1 hit its limit, 2 is rejected and 3 was not reached. Then 0
        // gets the not-executed text, 1 keeps its limit text, 2 gets the gate's item and 3 stays
        // empty. Only failed[1] is true, since a user's no is not a fault of the call.
        for (const approvedCall& ac : approved) {
          auto& slot = slots[static_cast<size_t>(ac.index)];
          if (!slot || !IsToolOutputType(slot->Type())) slot = makeToolCallOutputItem(ac.tc, kNotExecutedAfterRejection);
        }
        slots[i] = std::move(gate.item);
        return ToolBatchResult{answersInOrder(slots), true, std::move(failed)};
      case CallGateResult::Kind::kApproved:
        approved.push_back(approvedCall{static_cast<int64_t>(i), call, std::move(gate.externalPaths)});
        continue;
    }
  }
  // Also the way out for an empty batch: items is then present but empty, which differs from the
  // absent items of a cancelled one.
  if (approved.empty()) return ToolBatchResult{answersInOrder(slots), false, std::move(failed)};

  // The turn may have ended while the gates ran; no thread is started then.
  if (ctx.IsDone()) return ToolBatchResult{std::nullopt, false};
  auto shared = std::make_shared<BatchShared>(approved.size());
  const std::vector<ToolPtr> toolsCopy = host.tools->Tools();
  // Each worker holds the owner, and so this executor, until it is done.
  const std::shared_ptr<const void> owner = host.owner().lock();
  std::vector<std::thread> threads;
  threads.reserve(approved.size());
  for (const approvedCall& ac : approved) {
    // Both counts rise before the thread exists. wg covers this batch; workers covers the
    // executor, including threads left behind by a cancelled batch.
    shared->wg.Add();
    workers.Add();
    // Apart from the executor's pointer, which owner keeps valid, the captures are copies. After a
    // cancellation the thread outlives this function, and a reference to a local would dangle.
    threads.emplace_back([self = this, owner, shared, ctx, toolsCopy, ac] {
      std::optional<toolResult> result = self->runApprovedCall(ctx, toolsCopy, ac);
      // The result is queued before Done, so a wait that ended because the count reached zero
      // finds all results in the queue.
      if (result && !ctx.IsDone()) shared->results.TrySend(std::move(*result));
      shared->wg.Done();
      self->workers.Done();
    });
  }

  int64_t subagentCalls = 0;
  // Counts over the whole batch, refused calls included. The check-in wait below needs at least
  // two.
  for (const ToolCall& call : calls) subagentCalls += call.Name == "start_subagent" ? 1 : 0;
  const std::string inferenceMode = host.inferenceMode();
  if ((inferenceMode == "swarm" || inferenceMode == "swarm-subplanner") && subagentCalls > 1 && host.subagentsWired()) {
    interimWaitWithCheckIns(ctx, shared->wg, calls);
  } else {
    shared->wg.Wait(ctx);
  }
  // Workers still running after a cancellation finish on their own (their
  // tools see the context end); what they produce is dropped with the
  // queue they share.
  const bool cancelled = ctx.IsDone();
  // A std::thread destroyed while still joinable ends the program, so each one is joined or
  // detached. Without a cancellation the workers have already called Done, and the join is short.
  for (std::thread& w : threads) {
    if (cancelled) {
      w.detach();
    } else {
      w.join();
    }
  }

  std::vector<imageEntry> images;
  // Takes what is there without blocking. Results come in the order the workers finished, and the
  // index puts each into its slot.
  while (auto result = shared->results.TryReceive()) {
    // Only the two fields that tie an answer to its call are filled in; the worker did not hand
    // the whole call back.
    ToolCall answered;
    answered.CallID = result->callID;
    answered.Custom = result->custom;
    slots[static_cast<size_t>(result->index)] = makeToolCallOutputItem(answered, result->output);
    failed[static_cast<size_t>(result->index)] = result->failed;
    images.insert(images.end(), result->images.begin(), result->images.end());
  }
  Window answers = answersInOrder(slots);
  // Answers that made it in time, gate refusals among them, are still returned after a
  // cancellation, without images. Calls without an answer are simply missing from the window.
  if (ctx.IsDone()) {
    if (answers.empty()) return ToolBatchResult{std::nullopt, false};
    return ToolBatchResult{std::move(answers), false, std::move(failed)};
  }
  if (!images.empty()) answers.push_back(imagesMessage(images));
  return ToolBatchResult{std::move(answers), false, std::move(failed)};
}

}  // namespace vorlan::agent
