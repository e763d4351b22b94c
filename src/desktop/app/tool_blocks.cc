/*
 * Groups an agent's stream of tool events into blocks and asks a model for a short label for each
 * block. trackEvent collects names, arguments and results until a non-tool event closes the block,
 * and flushPending closes one still open when the stream ends. generateToolBlockSummary condenses
 * and encodes the flushed records, calls the runner, stores the label, merges it into the
 * session's JSON file and emits an event. The tracker takes no lock, so its calls must not
 * overlap; the store guards its map with a mutex, and writers of one summaries file take turns
 * within the process.
 */
#include "desktop/records/tool_blocks.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/context.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "llog/llog.h"

namespace vorlan::desktop::app {
namespace {

// Tool events that neither add to a block nor close it. trackEvent asks this after handling start,
// delta and result, so a tool event type absent from both places would end the block early.
bool IsBlockToolEvent(const std::string& type) {
  return type == "tool_call_complete" || type == "tool_execution_start" || type == "tool_confirmation_needed";
}

// One lock per summaries file for this process's writers.
std::shared_ptr<std::mutex> SummaryFileMutex(const std::string& path) {
  static std::mutex table_mu;
  // Weak pointers let a mutex die once no caller holds it, so a caller must keep the returned
  // pointer for as long as it holds the lock. table_mu makes lookup and creation one step; without
  // it two callers could get different mutexes for one path.
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[path];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

std::string EncodeSummaries(const std::map<std::string, std::string>& m) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return base::DumpJSON(j);
}

}  // namespace

// The limit applies to the text before the dots are added, so a shortened preview can be three
// bytes longer than kToolPreviewLimit.
std::string toolPreview(std::string_view text) {
  if (text.size() <= kToolPreviewLimit) return std::string(text);
  std::string out(base::TruncateUTF8(text, kToolPreviewLimit));
  out += "...";
  return out;
}

// The call id is left out, so the model sees just the tool, its arguments and its result.
std::string encodeToolCallRecords(const std::vector<toolCallRecord>& records) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& r : records) {
    base::OrderedJson o = base::OrderedJson::object();
    o["tool"] = r.ToolName;
    o["args_preview"] = r.Arguments;
    o["result_preview"] = r.Result;
    arr.push_back(std::move(o));
  }
  return base::DumpJSON(arr);
}

std::vector<toolCallRecord> condenseToolCallRecords(const std::vector<toolCallRecord>& records) {
  // Returning early up to twice the keep count stops the head and tail ranges below from
  // overlapping and the unsigned subtraction from wrapping. With a keep of 10, 21 records become
  // 10, a marker for 1, and 10.
  if (records.size() <= 2 * kToolBlockSummaryKeep) return records;
  std::vector<toolCallRecord> out(records.begin(), records.begin() + kToolBlockSummaryKeep);
  toolCallRecord marker;
  marker.ToolName = fmt::format("[...{} more tool calls...]", records.size() - 2 * kToolBlockSummaryKeep);
  out.push_back(std::move(marker));
  out.insert(out.end(), records.end() - kToolBlockSummaryKeep, records.end());
  return out;
}

toolBlockTracker::Flush toolBlockTracker::flush(const std::string& trigger) {
  Flush f;
  f.flushed = true;
  f.blockID = blockID;
  // A moved-from vector has unspecified contents, so the clear below is what makes it empty. The
  // per-call tables stay until the next block opens, so a repeated result arriving after the flush
  // is still ignored.
  f.records = std::move(records);
  inToolBlock = false;
  blockID.clear();
  records.clear();
  if (!trigger.empty()) {
    llog::Infof("[tool-block-tracker] flushed blockID={} records={} trigger_event={}", f.blockID, f.records.size(),
                trigger);
  }
  return f;
}

toolBlockTracker::Flush toolBlockTracker::trackEvent(const bridge::DesktopEvent& ev) {
  const std::string type = base::TrimSpace(ev.Type);
  const std::string call = base::TrimSpace(ev.ToolCallID);
  if (type == "tool_call_start") {
    const std::string name = base::TrimSpace(ev.ToolName);
    if (!inToolBlock) {
      inToolBlock = true;
      // The first call names the block, and later starts inside it leave the id alone. The item id
      // stands in when the call id is blank.
      blockID = base::TrimSpace(ev.ToolCallCallID);
      if (blockID.empty()) blockID = call;
      // Results that arrive with no block open are recorded too, so they must be cleared here or
      // they would show up in this block.
      records.clear();
      seenResults.clear();
      argsByCall.clear();
      toolByCall.clear();
      llog::Infof("[tool-block-tracker] block started firstCallID={} toolName={} callID={}", blockID, name, call);
    }
    if (!call.empty()) toolByCall[call] = name;
    return {};
  }
  if (type == "tool_call_delta") {
    // Fragments are joined untrimmed, since a space at the edge of one may belong to the
    // arguments.
    if (!call.empty()) argsByCall[call] += ev.ArgumentsDelta;
    return {};
  }
  if (type == "tool_result") {
    // The first result for a call wins. One without an id cannot be matched to its start or deltas
    // and is dropped.
    if (call.empty() || seenResults.contains(call)) return {};
    seenResults.insert(call);
    toolCallRecord r;
    if (auto it = toolByCall.find(call); it != toolByCall.end()) r.ToolName = it->second;
    if (auto it = argsByCall.find(call); it != argsByCall.end()) r.Arguments = toolPreview(it->second);
    r.Result = toolPreview(base::TrimSpace(ev.ToolResult));
    r.CallID = call;
    records.push_back(std::move(r));
    llog::Infof("[tool-block-tracker] recorded tool_result callID={} toolName={} blockRecords={}", call,
                records.back().ToolName, records.size());
    return {};
  }
  if (IsBlockToolEvent(type)) return {};
  // A block without results stays open through non-tool events, so text between a call's start and
  // its result does not split it.
  if (inToolBlock && !records.empty()) return flush(type);
  return {};
}

toolBlockTracker::Flush toolBlockTracker::flushPending() {
  if (inToolBlock && !records.empty()) {
    Flush f = flush("");
    llog::Infof("[tool-block-tracker] flushPending blockID={} records={}", f.blockID, f.records.size());
    return f;
  }
  llog::Infof("[tool-block-tracker] flushPending: nothing to flush inToolBlock={} records={}", inToolBlock,
              records.size());
  return {};
}

void toolBlockSummaryStore::set(const std::string& block_id, const std::string& summary) {
  std::lock_guard lock(mu);
  summaries[block_id] = summary;
}

std::string toolBlockSessionDir(const threadRuntime& rt) {
  if (!rt.appContext) return "";
  const std::string sid = base::TrimSpace(rt.appContext->SessionID());
  if (sid.empty()) return "";
  return agentfs::CliSessionDir(sid, rt.appContext->StartTime());
}

void toolBlockSummaryStore::persist(const std::shared_ptr<threadRuntime>& rt) {
  if (!rt || !rt->appContext) {
    llog::Infof("[tool-block-summary] persist skipped: rt={} appContext={}", rt != nullptr,
                rt && rt->appContext != nullptr);
    return;
  }
  const std::string sid = base::TrimSpace(rt->appContext->SessionID());
  if (sid.empty()) {
    llog::Infof("[tool-block-summary] persist skipped: empty session ID");
    return;
  }
  const std::string dir = agentfs::CliSessionDir(sid, rt->appContext->StartTime());
  if (dir.empty()) {
    llog::Infof("[tool-block-summary] persist skipped: empty session dir for sid={}", sid);
    return;
  }
  std::map<std::string, std::string> mine;
  {
    std::lock_guard lock(mu);
    // Copying under the lock and releasing it before the disk work keeps set() from waiting on
    // file access.
    mine = summaries;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) llog::Infof("[tool-block-summary] persist mkdir error: {} path={}", ec.message(), dir);
  const std::string path = base::PathJoin({dir, kToolBlockSummariesFile});
  // Merge with the file under its lock: labels written by another task or
  // an earlier run stay, this run's replace theirs for the same block.
  auto file_mu = SummaryFileMutex(path);
  std::lock_guard file_lock(*file_mu);
  // A missing or malformed file counts as an empty table, so the write below replaces it with this
  // store's labels. Reading inside the file lock matters: otherwise two writers could start from
  // the same old table and the later one would erase the other's label.
  std::map<std::string, std::string> table = LoadToolBlockSummaries(dir).value_or(std::map<std::string, std::string>{});
  for (auto& [k, v] : mine) table[k] = v;
  if (auto w = base::WriteFileAtomic(path, EncodeSummaries(table), 0600); !w) {
    llog::Infof("[tool-block-summary] persist write error: {} path={}", w.error().Message(), path);
    return;
  }
  llog::Infof("[tool-block-summary] persisted {} summaries to {}", table.size(), path);
}

std::optional<std::map<std::string, std::string>> LoadToolBlockSummaries(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return std::nullopt;
  std::ifstream in(base::PathJoin({folder, kToolBlockSummariesFile}), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto doc = base::ParseJSON(ss.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // One non-string value rejects the whole file, so callers get a complete table or none.
    if (!it.value().is_string()) return std::nullopt;
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

void App::generateToolBlockSummary(const std::shared_ptr<threadRuntime>& rt, const std::string& block_id,
                                   std::vector<toolCallRecord> records,
                                   const std::shared_ptr<toolBlockSummaryStore>& store) {
  std::shared_ptr<desktopRunner> runner = rt ? rt->runner : nullptr;
  if (!rt || !runner || records.empty()) {
    llog::Infof("[tool-block-summary] skipped: rt={} runner={} records={} blockID={}", rt != nullptr,
                runner != nullptr, records.size(), block_id);
    return;
  }
  llog::Infof("[tool-block-summary] starting blockID={} records={} threadID={}", block_id, records.size(),
              rt->threadID);
  records = condenseToolCallRecords(records);
  // The runner call blocks this thread, and the timeout is what bounds it for a runner that
  // watches the context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), toolBlockSummaryLimit);
  const std::string input = encodeToolCallRecords(records);
  llog::Infof("[tool-block-summary] calling LLM blockID={} inputLen={}", block_id, input.size());
  auto got = runner->GenerateToolBlockSummary(ctx, std::string(kToolBlockSummaryInstruction), input);
  cancel();
  if (!got) {
    llog::Infof("[tool-block-summary] LLM error blockID={} err={}", block_id, got.error().Message());
    return;
  }
  const std::string summary = base::TrimSpace(*got);
  if (summary.empty()) {
    llog::Infof("[tool-block-summary] LLM returned empty summary blockID={}", block_id);
    return;
  }
  // The summary quotes the calls; the log keeps only its size.
  llog::Infof("[tool-block-summary] success blockID={} summaryLen={}", block_id, summary.size());
  // Saving comes before the event, so whoever reacts to the event can already find the label in
  // the store. A failed write is just logged, and a null store skips saving; the event goes out in
  // both cases.
  if (store) {
    store->set(block_id, summary);
    store->persist(rt);
  }
  bridge::DesktopEvent ev;
  ev.Type = "tool_block_summary";
  ev.WorkspaceID = rt->workspaceID;
  ev.ThreadID = rt->threadID;
  ev.ToolBlockID = block_id;
  ev.ToolBlockSummary = summary;
  emitEvent(events::kAgentEvent, bridge::ToJSON(ev));
  llog::Infof("[tool-block-summary] emitted event blockID={} threadID={} workspaceID={}", block_id, rt->threadID,
              rt->workspaceID);
}

}  // namespace vorlan::desktop::app
