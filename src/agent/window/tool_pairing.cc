/*
 * Matches tool calls with their outputs in a window by call id, and reports or repairs what is
 * left unmatched. One pass collects the ids of calls and of outputs, and the set differences give
 * the calls without output and the outputs without call. Validation fails on an unmatched id,
 * while the repairs return a window that leaves the item out or answers it. Matching asks only
 * whether the partner is somewhere in the window, in whatever order. The analysis trims ids, but
 * dropOrphanedResults and the two extract functions take them as stored.
 */
#include "agent/window/tool_pairing.h"

#include <algorithm>

#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::agent {

namespace {

// TrimSpace is Unicode-aware and allocates; ids are nearly always ASCII
// without padding, so that case is answered without it.
std::string TrimmedID(const std::string& id) {
  if (id.empty()) return id;
  // Trimming touches only the ends, so two bytes decide. A byte from 0x80 up may belong to a
  // multi-byte space such as U+00A0 and goes the slow way.
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x80; };
  if (plain(static_cast<unsigned char>(id.front())) &&
      plain(static_cast<unsigned char>(id.back()))) {
    return id;
  }
  return base::TrimSpace(id);
}

}  // namespace

std::vector<std::string> diffWindowToolPairingKeys(const CallIDSet& a, const CallIDSet& b) {
  std::vector<std::string> out;
  for (const auto& k : a) {
    if (!b.contains(k)) out.push_back(k);
  }
  // Sorted so that the id named in a validation error does not depend on the set's iteration
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

struct Analysis {
  PrecomputedItemTypes types;
  std::vector<std::string> trimmed;  // trimmed call id per item
  ToolPairing pairing;
};

Analysis Analyze(const Window& window) {
  Analysis a;
  a.types = precomputeItemTypes(window);
  a.trimmed.reserve(window.size());
  for (size_t i = 0; i < window.size(); ++i) {
    const ItemTypeInfo& info = a.types.At(i);
    // Pushed before the empty check below: trimmed must keep one entry per item, because callers
    // index it by window position.
    a.trimmed.push_back(TrimmedID(info.CallID));
    const std::string& id = a.trimmed.back();
    if (id.empty()) continue;
    if (IsToolCallType(info.Type)) {
      a.pairing.calls.insert(id);
    } else if (IsToolOutputType(info.Type)) {
      a.pairing.outputs.insert(id);
    }
  }
  a.pairing.calls_without_output = diffWindowToolPairingKeys(a.pairing.calls, a.pairing.outputs);
  a.pairing.outputs_without_call = diffWindowToolPairingKeys(a.pairing.outputs, a.pairing.calls);
  return a;
}

}  // namespace

ToolPairing analyzeWindowToolPairing(const Window& window) { return Analyze(window).pairing; }

// Start of the run of unanswered calls that ends the window, or the window's size if there is
// none. For [user, call A, out A, call B, call C] it steps back over C and B, stops at the output
// and gives 3. An answered call or one without an id also ends the run.
size_t trailingPendingToolCallStart(const Window& window, const PrecomputedItemTypes& types,
                                    const CallIDSet& outputs) {
  size_t start = window.size();
  while (start > 0) {
    const ItemTypeInfo& info = types.At(start - 1);
    if (!IsToolCallType(info.Type)) break;
    std::string id = TrimmedID(info.CallID);
    if (id.empty() || outputs.contains(id)) break;
    --start;
  }
  return start;
}

base::Result<void> validateWindowToolPairing(const Window& window) {
  Analysis a = Analyze(window);
  if (!a.pairing.outputs_without_call.empty()) {
    return base::Fail("orphaned function_call_output: call_id {} has no matching function_call",
                      base::GoQuote(a.pairing.outputs_without_call.front()));
  }
  // Calls at the very end may still be waiting for their outputs, so they pass: [user, call A] is
  // valid, [call A, user] is not.
  size_t pending = trailingPendingToolCallStart(window, a.types, a.pairing.outputs);
  for (size_t i = 0; i < pending; ++i) {
    const ItemTypeInfo& info = a.types.At(i);
    const std::string& id = a.trimmed[i];
    if (!IsToolCallType(info.Type) || id.empty() || a.pairing.outputs.contains(id)) continue;
    return base::Fail("orphaned {}: call_id {} has no matching tool output later in the window",
                      info.Type, base::GoQuote(id));
  }
  return base::Ok();
}

// Unlike validation, this drops trailing unanswered calls as well. The synced count covers the
// window's first items and shrinks by one for each dropped among them: [user, out X, call A, out
// A, call B] with 3 synced becomes [user, call A, out A] with 2.
PreparedWindow prepareWindowForRequest(const Window& window, int synced_count) {
  if (window.empty()) return {window, 0};
  Analysis a = Analyze(window);
  const int length = static_cast<int>(window.size());
  const int clamped = std::clamp(synced_count, 0, length);
  int synced = clamped;
  PreparedWindow out;
  out.window.reserve(window.size());
  int orphaned = 0, leading = 0, unmatched = 0;
  for (size_t i = 0; i < window.size(); ++i) {
    const std::string& type = a.types.At(i).Type;
    const std::string& id = a.trimmed[i];
    bool drop = false;
    if (!id.empty() && IsToolCallType(type) && !a.pairing.outputs.contains(id)) {
      ++unmatched;
      drop = true;
    } else if (!id.empty() && IsToolOutputType(type) && !a.pairing.calls.contains(id)) {
      ++orphaned;
      if (out.window.empty()) ++leading;
      drop = true;
    }
    if (!drop) {
      // The position is compared with clamped, not with the shrinking synced, since i counts in
      // the input window.
      out.window.push_back(window[i]);
    } else if (static_cast<int>(i) < clamped) {
      --synced;
    }
  }
  if (orphaned + unmatched > 0) {
    llog::Print(fmt::format(
        "request preparation: dropped {} orphaned tool outputs ({} leading) and {} unmatched "
        "tool calls",
        orphaned, leading, unmatched));
  }
  out.synced_count = std::clamp(synced, 0, static_cast<int>(out.window.size()));
  return out;
}

Window dropOrphanedResults(const Window& window) {
  // Filled from the whole window before anything is dropped, so an output that stands ahead of its
  // call is kept. Unanswered calls stay too.
  CallIDSet calls;
  for (const auto& item : window) {
    if (IsToolCallType(item.Type()) && !item.CallID().empty()) calls.insert(item.CallID());
  }
  Window out;
  out.reserve(window.size());
  for (const auto& item : window) {
    if (IsToolOutputType(item.Type()) && !item.CallID().empty() && !calls.contains(item.CallID())) {
      llog::Print("compaction: dropping orphaned function_call_output with call_id " +
                  item.CallID());
      continue;
    }
    out.push_back(item);
  }
  return out;
}

// The dropped ids have no output in the window, so removing their calls cannot orphan one.
Window dropUnmatchedToolCalls(const Window& window) {
  Analysis a = Analyze(window);
  if (a.pairing.calls_without_output.empty()) return window;
  Window out;
  out.reserve(window.size());
  for (size_t i = 0; i < window.size(); ++i) {
    const ItemTypeInfo& info = a.types.At(i);
    const std::string& id = a.trimmed[i];
    if (IsToolCallType(info.Type) && !id.empty() && !a.pairing.outputs.contains(id)) {
      llog::Print(fmt::format("window repair: dropping unmatched {} with call_id {}", info.Type,
                              info.CallID));
      continue;
    }
    out.push_back(window[i]);
  }
  return out;
}

Window pairInterruptedToolCalls(const Window& window) {
  Analysis a = Analyze(window);
  if (a.pairing.calls_without_output.empty()) return window;
  Window out;
  out.reserve(window.size() + a.pairing.calls_without_output.size());
  CallIDSet answered;
  for (size_t i = 0; i < window.size(); ++i) {
    out.push_back(window[i]);
    const ItemTypeInfo& info = a.types.At(i);
    const std::string& id = a.trimmed[i];
    if (!IsToolCallType(info.Type) || id.empty() || a.pairing.outputs.contains(id)) continue;
    // One answer per id, however often the call stands in the window.
    if (!answered.insert(id).second) continue;
    llog::Print(fmt::format("window repair: {} with call_id {} was interrupted; answered as such", info.Type,
                            info.CallID));
    // The answer follows its call directly, in the output form that fits the call's type, and
    // carries the id as stored rather than trimmed, so it equals the call's own.
    out.push_back(info.Type == "custom_tool_call" ? buildCustomToolCallOutputItem(info.CallID, kInterruptedToolCallOutput)
                                                 : buildFunctionCallOutputItem(info.CallID, kInterruptedToolCallOutput));
  }
  return out;
}

std::vector<std::string> extractToolCallIDs(const WindowItem& item) {
  if (!IsToolCallType(item.Type()) || item.CallID().empty()) return {};
  return {item.CallID()};
}

std::vector<std::string> extractToolResultIDs(const WindowItem& item) {
  if (!IsToolOutputType(item.Type()) || item.CallID().empty()) return {};
  return {item.CallID()};
}

}  // namespace vorlan::agent
