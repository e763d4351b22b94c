// Pairing of tool calls with tool outputs in a window: the test run before
// each model request, and the repairs that drop what cannot be paired.
//
// A request must not carry an output without its call, nor a call without
// its output. Pairing is by call id alone, whatever the order and whichever
// kind ("custom_tool_call_output" answers a "function_call" of the same id).
// Ids are compared trimmed everywhere except in dropOrphanedResults, which
// compares them as stored; an item with a blank id is never paired or
// dropped.
//
// Pure functions: the input window is never changed, every repaired window is
// a new list of the same handles. Log lines go to the process log.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/window/window_items.h"
#include "base/error.h"

namespace vorlan::agent {

using CallIDSet = std::unordered_set<std::string>;

struct ToolPairing {
  CallIDSet calls;
  CallIDSet outputs;
  std::vector<std::string> calls_without_output;  // sorted
  std::vector<std::string> outputs_without_call;  // sorted
};

ToolPairing analyzeWindowToolPairing(const Window& window);
// Keys of a that b lacks, sorted by bytes.
std::vector<std::string> diffWindowToolPairingKeys(const CallIDSet& a, const CallIDSet& b);
// Start of the run of calls at the end of the window that have no output
// anywhere; the window's length when there is none.
size_t trailingPendingToolCallStart(const Window& window, const PrecomputedItemTypes& types,
                                    const CallIDSet& outputs);

// Accepts the trailing pending run (calls still waiting for their outputs).
base::Result<void> validateWindowToolPairing(const Window& window);

struct PreparedWindow {
  Window window;
  int synced_count = 0;
};
// Drops every unpaired call and output and lowers the synced count by the
// items dropped from inside it.
PreparedWindow prepareWindowForRequest(const Window& window, int synced_count);

Window dropOrphanedResults(const Window& window);

// The output a stored call gets when its run was cut off before the call's
// result was saved (the program was killed or lost power mid-call).
inline constexpr std::string_view kInterruptedToolCallOutput =
    "Interrupted: the application stopped while this call ran, before its result was recorded. "
    "It may have run in part or in full; check its effects before running it again.";
// A stored window as the next request may carry it: every call without an
// output anywhere is followed by an output of its kind saying the call was
// interrupted, so the model learns that it started and was cut off. Returns
// a copy of the very same handles when every call has its output.
Window pairInterruptedToolCalls(const Window& window);
// Returns a copy of the very same handles when nothing is unmatched.
Window dropUnmatchedToolCalls(const Window& window);

std::vector<std::string> extractToolCallIDs(const WindowItem& item);
std::vector<std::string> extractToolResultIDs(const WindowItem& item);

}  // namespace vorlan::agent
