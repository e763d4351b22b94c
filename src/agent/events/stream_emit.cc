/*
 * Turns agent state into stream events and a debug file. Every event here goes out through
 * emitStreamEvent, which redacts it first, and the token figures come from shared estimators that
 * work with or without a tokenizer. Two functions share SeenToolCalls: recordSeenToolCallEvent
 * notes what was streamed, and backfillToolCallEvents later emits what is missing. The dump writes
 * the window as indented JSON and, given a WindowDumpFile, remembers item offsets so that the next
 * dump can rewrite just the changed end.
 */
#include "agent/events/stream_emit.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/window/compaction_split.h"
#include "agent/events/secret_redaction.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/json.h"

namespace vorlan::agent {

namespace {


// Null stays null: the estimators then fall back to bytes / 4.
struct Counter {
  // Wraps the optional tokenizer for one estimate. get() points into this object, so the Counter
  // has to stay alive for as long as the estimator uses the pointer.
  explicit Counter(const tokenizer::Tokenizer* t) {
    if (t != nullptr) adapter.emplace(*t);
  }
  const TokenCounter* get() const { return adapter ? &*adapter : nullptr; }
  std::optional<TokenizerCounter> adapter;
};

// Gives callers a window to iterate even when none is set. The empty one is static because a
// reference to it is returned.
const Window& WindowOf(const ContextAccounting& acc) {
  static const Window kEmpty;
  return acc.window ? *acc.window : kEmpty;
}

bool IsSubagentLifecycle(std::string_view type) {
  return type == kStreamEventSubagentStarted || type == kStreamEventSubagentProgress ||
         type == kStreamEventSubagentCompleted;
}

const char* GoBool(bool v) { return v ? "true" : "false"; }

// Presents an AppContext through the interface agentfs expects. It holds a reference, so it must
// not outlive the context.
class AppContextSession : public agentfs::SessionInfo {
 public:
  explicit AppContextSession(const context::AppContext& ctx) : ctx_(ctx) {}
  std::string SessionID() const override { return ctx_.SessionID(); }
  base::TimePoint StartTime() const override { return ctx_.StartTime(); }

 private:
  const context::AppContext& ctx_;
};

}  // namespace

// ---- publishing ----

void emitStreamEvent(const StreamPublisher& to, StreamEvent ev) {
  if (to.bus == nullptr) return;
  // Must come before the debug line and the bus, as both take their text from ev. The event was
  // passed by value, so the caller's own copy keeps its content.
  redactRequestedSecrets(ev);
  if (IsSubagentLifecycle(ev.Type) && to.swarm_debug != nullptr && to.swarm_debug->Enabled()) {
    to.swarm_debug->Write(
        "swarm.stream", 1,
        fmt::format("emit type={} subagent={} task={} tool_call={} tool={} tokens={} success={} "
                    "timed_out={}",
                    ev.Type, ev.SubagentID, base::GoQuote(ev.SubagentTask), ev.SubagentToolCallID,
                    base::GoQuote(ev.SubagentCurrentTool), ev.SubagentTokens,
                    GoBool(ev.SubagentSuccess), GoBool(ev.SubagentTimedOut)));
  }
  base::Context ctx =
      to.app_context != nullptr ? to.app_context->Context() : base::Context::Background();
  // Moves the event away, so this has to stay after the logging that reads its fields.
  to.bus->EmitStreamEvent(ctx, std::move(ev));
}

// ---- request size and window totals ----

int64_t currentContextRequestOverheadTokens(const ContextAccounting& acc) {
  // Adds the estimate for the trimmed instructions to a tool-definition count already held in acc.
  // With 120 tokens of instructions and 900 of definitions the result is 1020, even for an empty
  // window.
  Counter counter(acc.tokenizer);
  std::string instructions = base::TrimSpace(acc.current_instructions);
  return estimateOverheadTokens(instructions, {}, counter.get()) + acc.tool_definition_tokens;
}

int64_t contextRequestTokenCount(const ContextAccounting& acc, const Window& items) {
  Counter counter(acc.tokenizer);
  return estimateTokens(items, counter.get()) + currentContextRequestOverheadTokens(acc);
}

void emitContextWindowUpdated(const StreamPublisher& to, const ContextAccounting& acc) {
  if (to.bus == nullptr) return;  // spares the count
  StreamEvent ev;
  ev.Type = kStreamEventContextWindowUpdated;
  ev.ContextWindowTokens = contextRequestTokenCount(acc, WindowOf(acc));
  ev.MaxContextTokens = acc.max_context_tokens;
  emitStreamEvent(to, std::move(ev));
}

// Sorts each item by role first and then by type, since calls and their outputs are told apart by
// type. With 100 tokens of overhead, a user message of 10, a call of 5 and its output of 20, input
// is 130 and output is 5. Items that fit neither side are left out, so the sum can be below
// contextRequestTokenCount.
ContextTokenTotals currentContextTokenTotals(const ContextAccounting& acc) {
  Counter counter(acc.tokenizer);
  ContextTokenTotals totals;
  totals.input = currentContextRequestOverheadTokens(acc);
  // The estimator takes a whole window, so one single-slot window is reused for every item.
  Window one(1);
  for (const WindowItem& item : WindowOf(acc)) {
    ItemTypeInfo info = getItemTypeInfo(item);
    const std::string& role = info.Role;
    const std::string& type = info.Type;
    int64_t* side = nullptr;
    if (role == "user" || role == "system" || role == "developer" ||
        type == "function_call_output" || type == "custom_tool_call_output") {
      side = &totals.input;
    } else if (role == "assistant" || type == "function_call" || type == "custom_tool_call") {
      side = &totals.output;
    }
    if (side == nullptr) continue;
    one[0] = item;
    *side += estimateTokens(one, counter.get());
  }
  return totals;
}

ContextTokenTotals emitContextTokenTotals(const StreamPublisher& to, const ContextAccounting& acc) {
  // Without a bus nothing is counted; the caller gets default totals and must not read them as a
  // measurement.
  if (to.bus == nullptr) return {};
  ContextTokenTotals totals = currentContextTokenTotals(acc);
  StreamEvent ev;
  ev.Type = kStreamEventContextTokenTotals;
  ev.TurnInputTokens = totals.input;
  ev.TurnOutputTokens = totals.output;
  emitStreamEvent(to, std::move(ev));
  return totals;
}

// Keeps one slot for each definition, in order, with nullopt where marshalling failed, so that a
// failure stays visible to countToolDefinitionTextTokens.
std::vector<std::optional<std::string>> marshalToolDefinitions(const std::vector<ToolDefinition>& defs) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(defs.size());
  for (const ToolDefinition& def : defs) {
    auto text = def.MarshalJSON();
    texts.push_back(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
  }
  return texts;
}

int64_t countToolDefinitionTokens(const std::vector<ToolDefinition>& defs,
                                  const tokenizer::Tokenizer* tokenizer) {
  // Without a tokenizer the result is 0; there is no fallback to bytes / 4 as in the window
  // estimates.
  if (tokenizer == nullptr || defs.empty()) return 0;
  return countToolDefinitionTextTokens(marshalToolDefinitions(defs), tokenizer);
}

// Joins the texts that exist: {A, nullopt, B} becomes [A,B]. If there are none the result is an
// empty string, not "[]".
std::string toolDefinitionsArray(const std::vector<std::optional<std::string>>& texts) {
  std::string out;
  for (const std::optional<std::string>& text : texts) {
    if (!text) continue;
    out += out.empty() ? '[' : ',';
    out += *text;
  }
  if (!out.empty()) out += ']';
  return out;
}

int64_t countToolDefinitionTextTokens(const std::vector<std::optional<std::string>>& texts,
                                      const tokenizer::Tokenizer* tokenizer) {
  if (tokenizer == nullptr || texts.empty()) return 0;
  // One failed definition makes the whole count 0, rather than giving a total that silently leaves
  // it out.
  if (std::any_of(texts.begin(), texts.end(), [](const auto& text) { return !text; })) return 0;
  return static_cast<int64_t>(tokenizer->CountTokens(toolDefinitionsArray(texts)));
}

// ---- tool-call catch-up ----

void recordSeenToolCallEvent(const StreamEvent& ev, SeenToolCalls& seen) {
  if (ev.ToolCallID.empty()) return;
  if (ev.Type == kStreamEventToolCallStart) {
    // The name is stored along with the id because a start seen with a blank name is sent again by
    // the backfill.
    seen.starts[ev.ToolCallID] = ev.ToolName;
  } else if (ev.Type == kStreamEventToolCallComplete) {
    seen.dones[ev.ToolCallID] = true;
  }
}

// Works through the finished calls and emits a start, then a completion, where either is missing,
// so a consumer sees both in that order. If a start was streamed but no completion, only the
// completion goes out. What is emitted is also recorded, so repeating the pass for a named call
// adds nothing.
void backfillToolCallEvents(const StreamPublisher& to, const std::vector<ToolCall>& calls,
                            SeenToolCalls& seen) {
  for (const ToolCall& call : calls) {
    std::string id = base::TrimSpace(call.ID);
    if (id.empty()) continue;
    std::string call_id = base::TrimSpace(call.CallID);
    auto event = [&](const char* type) {
      StreamEvent ev;
      ev.Type = type;
      ev.ToolCallID = id;
      ev.ToolCallCallID = call_id;
      ev.ToolName = call.Name;
      return ev;
    };
    auto start = seen.starts.find(id);
    if (start == seen.starts.end() || base::TrimSpace(start->second).empty()) {
      emitStreamEvent(to, event(kStreamEventToolCallStart));
      seen.starts[id] = call.Name;
    }
    if (!seen.dones.contains(id)) {
      emitStreamEvent(to, event(kStreamEventToolCallComplete));
      seen.dones[id] = true;
    }
  }
}

// ---- debug dump ----

void dumpContextWindow(const ContextWindowDump& state, const std::vector<ToolDefinition>& defs,
                       int64_t turn) {
  if (state.fs == nullptr) return;
  // Kept in this scope because the directory lookup takes a pointer to it.
  std::optional<AppContextSession> session;
  if (state.app_context != nullptr) session.emplace(*state.app_context);
  std::string dir =
      agentfs::PlanDirectoryWithContext(state.fs, state.root, session ? &*session : nullptr);
  if (!agentfs::MkdirAllAuto(*state.fs, state.root, dir, 0755, agentfs::Outside::kAllow)) return;

  // Items and definitions keep their own member order; only the top level
  // is a map, written with its keys sorted.
  base::OrderedJson tools = base::OrderedJson::array();
  // A definition that cannot be marshalled or parsed is dropped from the dump; the others are
  // still written.
  for (const ToolDefinition& def : defs) {
    auto text = def.MarshalJSON();
    if (!text) continue;
    if (auto parsed = base::ParseOrderedJSON(*text)) tools.push_back(std::move(*parsed));
  }
  PlanningToolView planning = state.planning_tool.value_or(PlanningToolView{});

  // The keys are added in sorted order, and "window" has to remain last: the code below cuts the
  // text at its empty array and gives up if the text does not end that way.
  base::OrderedJson dump = base::OrderedJson::object();
  dump["currentPlanFile"] = planning.current_plan_file;
  dump["inPlanMode"] = state.in_plan_mode;
  dump["model"] = state.model;
  dump["planContent"] = state.plan_content;
  dump["planningToolMode"] = planning.in_plan_mode;
  dump["systemPromptID"] = state.system_prompt_id;
  dump["tools"] = std::move(tools);
  dump["turn"] = turn;
  dump["turns_since_compaction"] = state.turns;
  dump["window"] = base::OrderedJson::array();
  auto text = base::MarshalGo(dump, {.prefix = "", .indent = "  "});
  if (!text) return;
  // "window" sorts last: the text ends with its empty array, where the
  // items go one at a time, so a long window is never held twice over.
  constexpr std::string_view kEmptyWindow = "\"window\": []\n}";
  const bool hasItems = state.window != nullptr && !state.window->empty();
  if (!text->ends_with(kEmptyWindow)) return;
  const std::string_view head = std::string_view(*text).substr(0, text->size() - kEmptyWindow.size());

  // The dump holds the whole conversation: owner-only. An earlier dump with
  // wider permissions is narrowed before the new text goes in.
  std::string path = agentfs::Join({dir, "window.json"});
  // Decides both which file system changes the mode and whether the incremental path below may be
  // used.
  const bool outside = agentfs::IsOS(state.fs) && !agentfs::IsPathInRoot(*state.fs, state.root, path);
  if (outside) {
    (void)base::NewOsFs()->Chmod(path, 0600);
  } else {
    (void)state.fs->Chmod(path, 0600);
  }
  // Indents one item for its place in the array. The prefix applies from an item's second line on,
  // so the separator passed as open supplies the first line's indentation. Text that does not
  // parse is written as a JSON string instead.
  auto render = [](const WindowItem& item, std::string_view open) -> base::Result<std::string> {
    auto parsed = base::ParseOrderedJSON(item.JSON());
    auto one = base::MarshalGo(parsed ? *parsed : base::OrderedJson(item.JSON()), {.prefix = "    ", .indent = "  "});
    if (!one) return base::Fail(one.error());
    one->insert(0, open);
    return one;
  };
  constexpr std::string_view kClose = "\n  ]\n}";
  if (state.file != nullptr && outside && hasItems) {
    // The head ends with the comma after its last field; the spaces of its
    // slot follow on that line.
    WindowDumpFile& f = *state.file;
    const std::string_view fields = head.substr(0, head.size() - 3);
    constexpr std::string_view kOpen = "\n  \"window\": [\n    ";
    // A new path starts with empty records, since offsets noted for one file mean nothing in
    // another.
    if (!f.file || f.file->Path() != path) f = WindowDumpFile{}, f.file = std::make_unique<base::TwinFile>(path, 0600);
    const Window& window = *state.window;
    size_t same = 0;
    // Finds how many leading items are unchanged, trying the cheap identity test before comparing
    // the text.
    while (same < f.items.size() && same < window.size() &&
           (window[same].SameAs(f.items[same]) || window[same].JSON() == f.items[same].JSON())) {
      ++same;
    }
    // The last item is written again with the close, so nothing of it stays.
    same = std::min(same, window.size() - 1);
    // Everything is rewritten if no item can be kept, if the fields have outgrown their slot, or
    // if the file is no longer intact up to the last kept item. Testing same == 0 first also
    // guards the index same - 1.
    const bool whole = same == 0 || static_cast<int64_t>(fields.size()) > f.slot || f.file->Intact() < f.ends[same - 1];
    int64_t keep = 0;
    std::string start, tail;
    if (whole) {
      // Leaves room for the fields to grow without moving the items: 800 bytes get a slot of 800 +
      // 100 + 64 = 964.
      f.slot = static_cast<int64_t>(fields.size() + fields.size() / 8 + 64);
      same = 0;
    } else {
      keep = f.ends[same - 1];
    }
    start.assign(fields);
    // Pads the fields to exactly the slot's size. Blanks between a comma and the next key are
    // valid JSON, so the file still parses.
    start.append(static_cast<size_t>(f.slot) - fields.size(), ' ');
    if (whole) tail = std::move(start), tail += kOpen, start.clear();
    const size_t from = same;
    auto produce = [&](const base::TwinFile::PieceWriter& write) -> base::Result<void> {
      // Cutting the records back on entry means a repeated run of produce starts from the same
      // state.
      f.items.resize(from);
      f.ends.resize(from);
      int64_t at = keep;
      if (!tail.empty()) {
        if (auto w = write(tail); !w) return w;
        at += static_cast<int64_t>(tail.size());
      }
      for (size_t i = from; i < window.size(); ++i) {
        auto one = render(window[i], i == 0 ? "" : ",\n    ");
        if (!one) return base::Fail(one.error());
        if (auto w = write(*one); !w) return w;
        at += static_cast<int64_t>(one->size());
        f.items.push_back(window[i]);
        // Each end includes the item's leading separator but not the closing text. With a slot of
        // 964 and the 19 bytes of kOpen, a first item of 200 bytes ends at 1183, and the next dump
        // can continue there.
        f.ends.push_back(at);
      }
      return write(kClose);
    };
    if (auto w = f.file->WriteFrom(keep, produce, start); !w) {
      // After a failed write the offsets cannot be relied on; with no items recorded, the next
      // dump writes the whole file.
      f.items.clear();
      f.ends.clear();
    }
    return;
  }
  (void)agentfs::WriteFileAutoFrom(
      *state.fs, state.root, path, 0600, agentfs::Outside::kAllow,
      [&](const agentfs::PieceWriter& write) -> base::Result<void> {
        if (!hasItems) return write(*text);
        if (auto w = write(head); !w) return w;
        // The first item carries the key and the bracket, because head stops right before
        // "window"; later items carry a comma instead.
        std::string_view open = "\"window\": [\n    ";
        for (const WindowItem& item : *state.window) {
          auto one = render(item, open);
          if (!one) return base::Fail(one.error());
          if (auto w = write(*one); !w) return w;
          open = ",\n    ";
        }
        return write(kClose);
      });
  // A dump written whole leaves nothing for the next to build on.
  if (state.file != nullptr) state.file->items.clear(), state.file->ends.clear();
}

}  // namespace vorlan::agent
