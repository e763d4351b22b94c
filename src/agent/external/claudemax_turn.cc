// The external coding-agent turn: the transcript and system prompts, the
// transform session, the bridge query with the agent's tools, and the
// outcome into the window.
#include "agent/external/claudemax_turn.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent/events/claudemax_events.h"
#include "agent/events/stream_emit.h"
#include "agent/window/window_snapshot.h"
#include "base/gostr.h"
#include "claudemax/claudemax.h"

namespace vorlan::agent {

namespace {

constexpr const char* kClaudeMaxEmptyResponse = "claude max returned an empty response";
constexpr const char* kClaudeMaxDeniedByUser = "denied by the user";

// The external agent's own file writes (its Write, Edit, MultiEdit and
// NotebookEdit tools), from each tool use to its successful result, for
// files under the workspace root. The engine never sees these writes
// otherwise, and a checkpoint without them would not be the workspace.
class externalFileWrites {
 public:
  // The root is brought to one form, so "/work/./app/" becomes "/work/app". underRoot adds its own
  // slash when comparing, and a trailing one left here would keep files from matching.
  explicit externalFileWrites(const std::string& root)
      : root_(std::filesystem::path(root).lexically_normal().string()) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  // Tool uses that write a file: (tool use id, path).
  std::vector<std::pair<std::string, std::string>> started(const claudeagentsdk::AssistantMessage& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& block : m.Content) {
      const auto* use = dynamic_cast<const claudeagentsdk::ToolUseBlock*>(block.get());
      if (use == nullptr || use->ID.empty() || !use->Input.is_object()) continue;
      // Notebook edits name their file under another key than the other three tools.
      const char* key = use->Name == "NotebookEdit" ? "notebook_path" : "file_path";
      if (use->Name != "Write" && use->Name != "Edit" && use->Name != "MultiEdit" && use->Name != "NotebookEdit") {
        continue;
      }
      auto it = use->Input.find(key);
      if (it == use->Input.end() || !it->is_string()) continue;
      std::string path = underRoot(it->get<std::string>());
      if (path.empty()) continue;
      // The path is kept under the tool use id because the result, which comes in a later message,
      // is matched by id alone.
      pending_[use->ID] = path;
      out.emplace_back(use->ID, std::move(path));
    }
    return out;
  }

  // The writes whose results came back without an error; (id, path, ok).
  std::vector<std::tuple<std::string, std::string, bool>> finished(const claudeagentsdk::UserMessage& m) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& block : m.Content.Blocks) {
      const auto* result = dynamic_cast<const claudeagentsdk::ToolResultBlock*>(block.get());
      if (result == nullptr) continue;
      auto it = pending_.find(result->ToolUseID);
      // Results of other tools, such as a shell command, and of writes outside the root were never
      // stored and are passed over.
      if (it == pending_.end()) continue;
      // Failed writes are returned too, with ok false; a result without an error flag counts as
      // success. The entry is then erased, so a repeated result for the same id is not reported
      // twice.
      out.emplace_back(it->first, it->second, !result->IsError.value_or(false));
      pending_.erase(it);
    }
    return out;
  }

 private:
  // The path is worked out as text alone, so the file need not exist yet. With the root "/w/app",
  // "src/../a.cc" gives "/w/app/a.cc", while "../x" gives "/w/x" and is refused with an empty
  // string.
  std::string underRoot(const std::string& given) const {
    if (root_.empty() || base::TrimSpace(given).empty()) return "";
    std::filesystem::path p(base::TrimSpace(given));
    if (p.is_relative()) p = std::filesystem::path(root_) / p;
    std::string norm = p.lexically_normal().string();
    // The added slash keeps "/w/app2/f" from passing as a file under "/w/app"; the root itself is
    // refused as well.
    if (!norm.starts_with(root_ + "/")) return "";
    return norm;
  }

  std::string root_;
  std::map<std::string, std::string> pending_;
};

}  // namespace

std::string claudeMaxTurn::buildClaudeMaxPrompt(const Agent& a) {
  std::string prompt = "Continue the conversation and answer the latest user request.\n";
  // The whole window goes into one prompt as text. The latest request is not passed separately, so
  // it must be in the window before run is called.
  const std::string transcript =
      base::TrimSpace(formatContextWindowSnapshot(a.conversation.window(), a.tokenizer.get()));
  if (!transcript.empty()) prompt += "\n[Conversation transcript]\n" + transcript + "\n";
  prompt += "\nReturn the next assistant reply only.\n";
  return base::TrimSpace(prompt);
}

std::string claudeMaxTurn::buildClaudeMaxSystemPrompt(const Agent& a) {
  std::string prompt =
      "You are running as the Claude Max local provider inside Vorlan CLI2.\n"
      "Use Claude Code's native local tools/runtime when needed, including the attached Vorlan CLI2 MCP tools when "
      "they help.\n"
      "Do not refer to unavailable Vorlan-specific tool APIs by name; translate the task into your own native Claude "
      "Code capabilities.\n";
  const std::string instructions = base::TrimSpace(a.conversation.CurrentInstructions());
  // The agent's instructions follow the fixed text, and a blank one leaves out the section with
  // its heading.
  if (!instructions.empty()) prompt += "\n[Vorlan system prompt]\n" + instructions;
  return base::TrimSpace(prompt);
}

claudeagentsdk::hooks::PermissionHandler claudeMaxTurn::permissionHandler(Agent& a, const base::Context& ctx) {
  // Without a need to confirm there is no handler at all, and the query is given null.
  if (a.Executor().AutoAccept() || !a.Executor().RequiresConfirmation()) return nullptr;
  // The counter is shared so that copies of the returned handler go on with the same numbers and
  // no two questions get the same id.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  // For a server named "agent" the prefix is "mcp__agent__", so "mcp__agent__edit" is allowed here
  // at once. Without this the user would be asked twice for one edit, here and at the gate.
  const std::string ownServer = fmt::format("mcp__{}__", kClaudeMaxServerName);
  return [&a, ctx, counter, ownServer](const base::Context&, const std::string& toolName, const base::Json& input,
                                       const claudeagentsdk::hooks::ToolPermissionContext&)
             -> base::Result<claudeagentsdk::hooks::PermissionResult> {
    // The agent's own tools pass their gates inside the tool server.
    if (toolName.starts_with(ownServer)) return claudeagentsdk::hooks::PermissionResultAllow{};
    ToolCall call;
    call.ID = fmt::format("claudemax-permission-{}-{}", toolName, ++*counter);
    call.CallID = call.ID;
    call.Name = toolName;
    call.Args = input.is_object() ? input : base::Json::object();
    GateOutcome outcome = a.Executor().AwaitConfirmation(ctx, call);
    if (outcome.approved) return claudeagentsdk::hooks::PermissionResultAllow{};
    claudeagentsdk::hooks::PermissionResultDeny deny;
    deny.Message = kClaudeMaxDeniedByUser;
    // A plain rejection lets the external agent carry on without the tool; a cancelled question
    // asks it to stop.
    deny.Interrupt = outcome.cancelled;
    return deny;
  };
}

// Each return gives either the final text without an error, or an empty text with one. Failures go
// through the fail lambda, which settles what remains in the window.
std::pair<std::string, std::optional<base::Error>> claudeMaxTurn::run(Agent& a, const base::Context& ctx,
                                                                      RollbackAnchor anchor,
                                                                      base::Duration responseWait) {
  using Outcome = std::pair<std::string, std::optional<base::Error>>;
  // Text that was already produced is kept as a partial assistant message. With none, the user's
  // message is rolled back to the anchor, provided nothing else was added. The caller gets an
  // empty text in both cases.
  auto fail = [&](const base::Error& err, const std::string& keep) -> Outcome {
    if (!keep.empty()) {
      a.conversation.appendPartialAssistantMessage(keep);
      a.conversation.publishContextWindowSize();
    } else {
      a.conversation.rollbackUserMessageIfNoProgress(anchor.rollbackIndex, anchor.afterUserIndex, 0, err);
    }
    return {"", err};
  };

  const std::string prompt = buildClaudeMaxPrompt(a);
  const std::string systemPrompt = buildClaudeMaxSystemPrompt(a);
  const std::vector<ToolDefinition> defs = a.toolSets.PreviewDefinitions(a.Choice().Model());

  // Written by the session's reader; read after waitForResponse.
  std::string streamedText;
  // Both variables are declared before the session, so they are destroyed after it, and the
  // session's destructor has joined the reader that writes them by then.
  bool sawText = false;
  auto onEvent = [&a, &streamedText, &sawText](const StreamEvent& ev) {
    if (ev.Type == kStreamEventTextDelta) {
      streamedText += ev.TextDelta;
      sawText = true;
    }
    a.Events().Publish(ev);
  };
  auto started = startClaudeMaxTransformSession(a, ctx, a.Choice().Model(), systemPrompt, onEvent, defs);
  if (!started) return fail(started.error(), "");
  std::unique_ptr<claudeMaxTransformSession> session = std::move(*started);
  // This covers every return below. It is declared after the session and so runs first: the
  // connection is closed and the reconnect function cleared while the session still exists.
  struct Cleanup {
    Agent& a;
    claudeMaxTransformSession& s;
    ~Cleanup() {
      s.close();
      a.MCP().SetReconnect(nullptr);
    }
  } cleanup{a, *session};

  // This decides where the reply comes from: the gateway's response once stream messages were
  // forwarded, otherwise the external agent's own last text.
  bool forwarded = false;
  std::string lastAssistantText;
  externalFileWrites writes(a.Roots().Root());
  auto publishWrite = [&a](const char* type, const std::string& id, const std::string& path, bool ok) {
    StreamEvent ev;
    ev.Type = type;
    ev.ToolCallID = id;
    ev.ToolName = kExternalAgentFileWriteTool;
    if (ev.Type == kStreamEventToolExecutionStart) {
      ev.ToolArgs = Share(base::Json{{"file", path}});
    } else {
      // A failed write carries no result data, so the file member appears only for writes that
      // succeeded.
      ev.ToolResult = ok ? "wrote " + path : "write failed: " + path;
      if (ok) ev.ToolResultData = Share(base::Json{{"file", path}});
    }
    a.Events().Publish(std::move(ev));
  };
  claudemax::QueryRequest request;
  request.Prompt = prompt;
  request.SystemPrompt = systemPrompt;
  request.Model = a.Choice().Model();
  request.Cwd = a.Roots().Root();
  request.MCPServers = ClaudeMaxMCPServers(a, ctx);
  request.RegisterMCPReconnect = [&a](claudemax::ReconnectFunc fn) { a.MCP().SetReconnect(std::move(fn)); };
  request.CanUseTool = permissionHandler(a, ctx);
  auto queried = claudemax::Query(ctx, request, [&](const claudemax::QueryUpdate& u) -> base::Result<void> {
    if (u.Kind == "stream") {
      forwarded = true;
      // A failed send is handed back to the query as the callback's error.
      return session->sendRawEvent(ctx, *u.Message);
    }
    if (u.Kind == "assistant") {
      // A message without text, for instance one with tool uses alone, doesn't erase the text of
      // an earlier one. After "working" and then "reconnected", the later text stands.
      if (std::string text = base::TrimSpace(u.Text); !text.empty()) lastAssistantText = std::move(text);
      // The cast relies on Kind naming the real type of Message; the "user" branch does the same.
      const auto& m = static_cast<const claudeagentsdk::AssistantMessage&>(*u.Message);
      for (const auto& [id, path] : writes.started(m)) publishWrite(kStreamEventToolExecutionStart, id, path, true);
    }
    if (u.Kind == "user") {
      const auto& m = static_cast<const claudeagentsdk::UserMessage&>(*u.Message);
      for (const auto& [id, path, ok] : writes.finished(m)) publishWrite(kStreamEventToolResult, id, path, ok);
      // Its tools' results are in: what they changed (its edits, its
      // shell's) reaches the language servers before their next answer.
      a.Executor().TellLSPOfWorkspaceChanges(ctx);
    }
    return base::Ok();
  });
  // The reconnect function dies with the query's client.
  a.MCP().SetReconnect(nullptr);

  std::string finalText;
  if (!queried) {
    // Closing makes the reader end, which the wait without a limit depends on. Only after that
    // wait may streamedText be read here, since the reader was still writing it.
    session->cancel(ctx);
    session->close();
    (void)session->waitForResponse();
    std::string keep = base::TrimSpace(streamedText);
    // The external agent's own text is kept only when nothing was forwarded. After forwarding, an
    // empty streamed text means that the user's message is rolled back.
    if (keep.empty() && !forwarded) keep = lastAssistantText;
    return fail(queried.error(), keep);
  }
  if (forwarded) {
    // The response has to be complete before end is called, because end reads from the same
    // connection. Either step failing keeps the text streamed so far.
    auto [response, err] = session->waitForResponse(responseWait);
    if (err) return fail(*err, base::TrimSpace(streamedText));
    if (auto ended = session->end(ctx); !ended) return fail(ended.error(), base::TrimSpace(streamedText));
    if (response) finalText = base::TrimSpace(response->OutputText());
    // The streamed deltas stand in when the final response holds no text.
    if (finalText.empty() && sawText) finalText = base::TrimSpace(streamedText);
  } else {
    // With nothing forwarded there is no response to wait for, so the session is dropped without
    // the end handshake.
    session->cancel(ctx);
    session->close();
    (void)session->waitForResponse();
    finalText = lastAssistantText;
  }
  // A turn without any text counts as failed and takes the rollback path.
  if (finalText.empty()) return fail(base::Error(kClaudeMaxEmptyResponse), "");

  a.conversation.appendPartialAssistantMessage(finalText);
  // The counter is raised first, and the save and the checkpoint then use the index of the turn
  // just finished: if turns was 3, it becomes 4 and both are stored under 3.
  ++a.turns;
  a.conversation.publishContextWindowSize();
  a.conversation.publishContextTokenTotals();
  a.persistence.EmitWindowSave(a.turns - 1);
  a.checkpoints.Create(a.turns - 1);
  // The completion event goes out last, after the window save and the checkpoint were requested.
  StreamEvent complete;
  complete.Type = kStreamEventComplete;
  complete.FinalText = finalText;
  a.Events().Publish(std::move(complete));
  return {finalText, std::nullopt};
}

}  // namespace vorlan::agent
