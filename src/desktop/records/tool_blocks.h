// Tool-block summaries: the tool events of a run grouped into blocks
// (toolBlockTracker), a model-written label for each finished block
// (App::generateToolBlockSummary, on a task of its own) and the thread's
// table of labels in "tool_block_summaries.json" of its session folder.
//
// Threads: a tracker belongs to one relay task. A store is shared by its
// run's summary tasks; mu guards summaries. Writes of one folder's file are
// serialised by a per-folder lock and merge with what the file holds, so
// concurrent tasks (of one run or of two) leave one valid object holding
// every label.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/bridge/desktop_event.h"

namespace vorlan::desktop::app {

struct threadRuntime;

inline constexpr std::string_view kToolBlockSummariesFile = "tool_block_summaries.json";
inline constexpr size_t kToolPreviewLimit = 200;
inline constexpr size_t kToolBlockSummaryKeep = 10;  // records kept at each end of a long block
inline constexpr std::string_view kToolBlockSummaryInstruction =
    "You are a concise technical summariser. Given a JSON array of tool calls (each with tool name, args "
    "preview, and result preview), produce a single summary of exactly 6-7 words describing what was "
    "accomplished. Use sentence case. Be specific about what was done, not how. Do not start with 'The' or 'A'.";

// One finished tool call ("tool", "args_preview", "result_preview").
struct toolCallRecord {
  std::string ToolName;
  std::string Arguments;
  std::string Result;
  std::string CallID;  // not serialised
  bool operator==(const toolCallRecord&) const = default;
};

// At most kToolPreviewLimit bytes, cut back to a character boundary, then
// "..."; shorter texts whole.
std::string toolPreview(std::string_view text);

// The compact JSON array the summary call reads.
std::string encodeToolCallRecords(const std::vector<toolCallRecord>& records);
// More than 20 records: the first 10, a marker, the last 10.
std::vector<toolCallRecord> condenseToolCallRecords(const std::vector<toolCallRecord>& records);

class toolBlockTracker {
 public:
  struct Flush {
    bool flushed = false;
    std::string blockID;
    std::vector<toolCallRecord> records;
  };
  Flush trackEvent(const bridge::DesktopEvent& ev);
  Flush flushPending();

 private:
  Flush flush(const std::string& trigger);

  bool inToolBlock = false;
  std::string blockID;
  std::vector<toolCallRecord> records;
  std::set<std::string> seenResults;
  std::map<std::string, std::string> argsByCall;
  std::map<std::string, std::string> toolByCall;
};

// The labels of one run, seeded from the thread's file.
struct toolBlockSummaryStore {
  std::mutex mu;
  std::map<std::string, std::string> summaries;  // guarded by mu
  void set(const std::string& block_id, const std::string& summary);
  void persist(const std::shared_ptr<threadRuntime>& rt);
};

// The runtime's session folder (its context's id and start time), or "".
std::string toolBlockSessionDir(const threadRuntime& rt);

// The labels stored in folder; none for a blank folder, a missing or
// unreadable file, or JSON that is not an object of strings.
std::optional<std::map<std::string, std::string>> LoadToolBlockSummaries(const std::string& folder);

}  // namespace vorlan::desktop::app
