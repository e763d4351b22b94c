/*
 * Turns failures and chain state of the streaming path into Sentry data. The free functions work
 * only on their arguments: they name the kind of an error, build the grouping key, and condense a
 * window and its tool calls into short labels, ID lists and counts. The StreamTelemetry methods
 * combine these with state read from host_ at the moment of the call and send either an error
 * event or a breadcrumb. Where a method takes extra fields, they are merged last and replace
 * built-in ones of the same name.
 */
#include "agent/stream_telemetry.h"

#include <algorithm>
#include <cctype>

#include "agent/conversation.h"
#include "agent/model/debug_capture.h"
#include "agent/model/provider_errors.h"
#include "agent/model/rate_limit.h"
#include "agent/stateful.h"
#include "base/gostr.h"
#include "base/json.h"
#include "telemetry/sentry/sentry.h"

namespace vorlan::agent {
namespace {

// Bounds on what a report carries: the bytes kept of a call ID, and below, the IDs kept in a list.
constexpr size_t kTelemetryIDBytes = 18;
constexpr size_t kTelemetryIDCount = 6;

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 can
  // be negative, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The set is already ordered, but trimming can change what an ID starts with, so the list is
// sorted again before the cut: of eight IDs the six smallest stay. IDs that differ only after byte
// 18 come out as equal entries, and both are kept.
std::vector<std::string> cappedSorted(const std::set<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(base::TrimSpace(id).substr(0, kTelemetryIDBytes));
  std::sort(out.begin(), out.end());
  if (out.size() > kTelemetryIDCount) out.resize(kTelemetryIDCount);
  return out;
}

}  // namespace

// The first match wins, so the order of the checks is part of the result. The plain text searches
// come last: a message with both "invalid character" and "malformed" that no earlier check claims
// is a json_decode_error. "unknown" means there was no error at all, "other" that nothing matched.
std::string classifyStreamingError(const std::optional<base::Error>& err) {
  if (!err) return "unknown";
  if (isRateLimitError(err)) return "rate_limit";
  if (isBadToolCallError(err)) return "bad_tool_call";
  if (isPromptTooLongError(err)) return "prompt_too_long";
  if (isInvalidEncryptedContentError(err)) return "invalid_encrypted_content";
  if (isUnsupportedPreviousResponseIDError(err)) return "previous_response_id_unsupported";
  if (isPreviousResponseStateExpiredError(err)) return "previous_response_id_expired";
  if (isAnthropicToolUseResultMismatchError(err)) return "anthropic_tool_use_result_mismatch";
  if (missingToolOutputCallID(err).found) return "missing_tool_output";
  if (missingToolCallForOutputCallID(err).found) return "missing_tool_call_for_output";
  const std::string text = lower(err->Message());
  if (text.find("invalid character") != std::string::npos) return "json_decode_error";
  if (text.find("cannot decode") != std::string::npos) return "decode_error";
  if (text.find("malformed") != std::string::npos) return "malformed_response";
  return "other";
}

// Sentry groups events whose fingerprints are equal, so a part added here splits groups; an
// attempt number or an ID would scatter one problem over many. Trimming and lower-casing put "
// GPT-5.4" and "gpt-5.4" in the same group.
std::vector<std::string> streamingErrorFingerprint(std::string_view scope, std::string_view kind,
                                                   std::string_view model, bool usedPreviousResponseID,
                                                   bool streaming) {
  return {"agent.responses",
          base::TrimSpace(scope),
          base::TrimSpace(kind),
          lower(base::TrimSpace(model)),
          std::string("used_previous_response_id:") + (usedPreviousResponseID ? "true" : "false"),
          std::string("streaming:") + (streaming ? "true" : "false")};
}

// Labels the last n items, oldest first; with 8 items and n of 5 it starts at index 3. A label is
// the item's type plus its call ID if it has one, as in function_call:call_1. An item without a
// type is shown by its role, as message:user, or as unknown.
std::vector<std::string> summarizeWindowTailForTelemetry(const Window& window, int n) {
  std::vector<std::string> out;
  // Past this point n is positive, which the casts to size_t rely on.
  if (window.empty() || n <= 0) return out;
  const size_t start = window.size() > static_cast<size_t>(n) ? window.size() - static_cast<size_t>(n) : 0;
  for (size_t i = start; i < window.size(); ++i) {
    const ItemTypeInfo info = getItemTypeInfo(window[i]);
    std::string label = base::TrimSpace(info.Type);
    if (label.empty()) {
      const std::string role = base::TrimSpace(info.Role);
      label = role.empty() ? "unknown" : "message:" + role;
    }
    const std::string callID = base::TrimSpace(info.CallID);
    if (!callID.empty()) label += ":" + callID.substr(0, kTelemetryIDBytes);
    out.push_back(std::move(label));
  }
  return out;
}

// The keys of a that b lacks, so swapping the arguments changes the meaning: outputs minus calls
// gives orphans, calls minus outputs gives pending calls.
std::vector<std::string> diffKeys(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& key : a) {
    if (!b.contains(key)) out.insert(key);
  }
  return cappedSorted(out);
}

std::vector<std::string> intersectKeys(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  if (a.empty() || b.empty()) return {};
  for (const auto& key : a) {
    if (b.contains(key)) out.insert(key);
  }
  return cappedSorted(out);
}

// Splits the window at the synced size and matches calls with outputs by ID. Take u1, call c1,
// output c1, u2, call c2, output c2 with 5 synced: the tail is the last output, whose call is in
// the prefix, so tailPrefixDependencyIDs is {c2} and tailDependsOnServerToolState is true, while
// nothing is orphaned or pending. IDs are held in sets, so a repeated one counts once.
toolSequenceTelemetry analyzeToolSequenceTelemetry(const Window& window, int64_t syncedWindowSize) {
  // A negative size counts as 0, and one beyond the window as the whole window, which leaves the
  // tail empty.
  const size_t prefix = std::min(window.size(), static_cast<size_t>(std::max<int64_t>(syncedWindowSize, 0)));
  std::set<std::string> calls, outputs, prefixCalls, tailCalls, tailOutputs;
  for (size_t i = 0; i < window.size(); ++i) {
    const ItemTypeInfo info = getItemTypeInfo(window[i]);
    const std::string id = base::TrimSpace(info.CallID);
    if (id.empty()) continue;
    const bool inTail = i >= prefix;
    if (info.Type == "function_call" || info.Type == "custom_tool_call") {
      calls.insert(id);
      (inTail ? tailCalls : prefixCalls).insert(id);
    } else if (info.Type == "function_call_output" || info.Type == "custom_tool_call_output") {
      outputs.insert(id);
      if (inTail) tailOutputs.insert(id);
    }
  }
  toolSequenceTelemetry t;
  t.fullToolCallCount = static_cast<int64_t>(calls.size());
  t.fullToolOutputCount = static_cast<int64_t>(outputs.size());
  t.tailToolCallCount = static_cast<int64_t>(tailCalls.size());
  t.tailToolOutputCount = static_cast<int64_t>(tailOutputs.size());
  t.fullOrphanToolOutputIDs = diffKeys(outputs, calls);
  t.fullPendingToolCallIDs = diffKeys(calls, outputs);
  // Tail outputs are checked against the calls of the whole window: one whose call lies in the
  // prefix is a dependency, reported below, and not an orphan.
  t.tailOrphanToolOutputIDs = diffKeys(tailOutputs, calls);
  t.tailPendingToolCallIDs = diffKeys(tailCalls, outputs);
  t.tailPrefixDependencyIDs = intersectKeys(tailOutputs, prefixCalls);
  // Taken from the lists after they have been capped, so these five counts stop at 6, unlike the
  // four totals above.
  t.fullOrphanToolOutputCount = static_cast<int64_t>(t.fullOrphanToolOutputIDs.size());
  t.fullPendingToolCallCount = static_cast<int64_t>(t.fullPendingToolCallIDs.size());
  t.tailOrphanToolOutputCount = static_cast<int64_t>(t.tailOrphanToolOutputIDs.size());
  t.tailPendingToolCallCount = static_cast<int64_t>(t.tailPendingToolCallIDs.size());
  t.tailPrefixDependencyCount = static_cast<int64_t>(t.tailPrefixDependencyIDs.size());
  t.tailDependsOnServerToolState = !t.tailPrefixDependencyIDs.empty();
  return t;
}

// ---- the reports ----

void StreamTelemetry::CaptureStreamingError(std::string_view scope, const std::optional<base::Error>& err,
                                            const std::string& model, int64_t attempt, bool usedPreviousResponseID,
                                            const std::shared_ptr<ResponsesClient>& client,
                                            const std::map<std::string, std::string>& extraTags,
                                            const std::map<std::string, std::optional<base::Json>>& extraExtras) const {
  if (!err) return;
  const std::string kind = classifyStreamingError(err);
  const bool streaming = !host_.models.Settings().disableStreaming;

  std::map<std::string, std::string> tags = {
      {"model", base::TrimSpace(model)},
      {"client_route", host_.models.RouteName(client)},
      {"error_kind", kind},
      {"used_previous_response_id", usedPreviousResponseID ? "true" : "false"},
      {"streaming", streaming ? "true" : "false"},
  };
  // Merged after the built-in tags, so an extra "model" replaces the one above; blank keys and
  // values are dropped first. The fingerprint is built from the arguments and does not see such a
  // change.
  for (const auto& [key, value] : extraTags) {
    std::string k = base::TrimSpace(key), v = base::TrimSpace(value);
    if (!k.empty() && !v.empty()) tags[k] = v;
  }

  std::map<std::string, base::Json> extras = {
      {"turn", host_.turns},
      {"attempt", attempt},
      {"window_len", static_cast<int64_t>(host_.conversation.window().size())},
      {"server_synced_window_size", host_.conversation.serverSyncedWindowSize()},
      {"stateful_responses_enabled", host_.conversation.statefulResponsesEnabled()},
      {"disable_previous_response_id", host_.conversation.disablePreviousResponseID()},
      {"model_selection_id", base::TrimSpace(host_.modelSelectionID)},
      {"system_prompt_id", base::TrimSpace(host_.conversation.CurrentSystemPromptID())},
      {"request_tracking_tags", host_.requestTrackingTags},
      {"tool_count", static_cast<int64_t>(host_.tools.List().Tools().size())},
      {"custom_tool_count", static_cast<int64_t>(host_.customTools ? host_.customTools->size() : 0)},
      {"window_tail_summary", summarizeWindowTailForTelemetry(host_.conversation.window(), 5)},
  };
  if (std::string id = latestVorlanRequestIDFromHTTPClient(host_.httpClient.get()); !id.empty()) {
    extras["vorlan_request_id"] = id;
  }
  // Blanks alone count as no ID. A real one is sent here in full, where the tool sequence
  // breadcrumb shortens it.
  if (!base::TrimSpace(host_.conversation.previousResponseID()).empty())
    extras["previous_response_id"] = host_.conversation.previousResponseID();
  if (auto snapshot = latestResponsesTransportSnapshotFromHTTPClient(host_.httpClient.get());
      snapshot && snapshot->is_object() && !snapshot->empty()) {
    extras["transport_snapshot"] = *snapshot;
  }
  // nullopt means there is nothing to add; a Json null is a value and is sent.
  for (const auto& [key, value] : extraExtras) {
    std::string k = base::TrimSpace(key);
    if (!k.empty() && value) extras[k] = *value;
  }

  telemetry::sentry::CaptureErrorWithOptions(
      scope, err, tags, extras, streamingErrorFingerprint(scope, kind, model, usedPreviousResponseID, streaming));
}

// Leaves a breadcrumb, which is no event by itself but goes along with a later one. Its chain
// state fields have the same names as in the error event, so the steps before a failure can be
// compared with it.
void StreamTelemetry::CaptureStreamingRecoveryBreadcrumb(
    std::string_view message, const std::string& model, int64_t attempt, bool usedPreviousResponseID,
    const std::map<std::string, std::optional<base::Json>>& extraData) const {
  base::Json data = {
      {"turn", host_.turns},
      {"attempt", attempt},
      {"model", base::TrimSpace(model)},
      {"used_previous_response_id", usedPreviousResponseID},
      {"window_len", static_cast<int64_t>(host_.conversation.window().size())},
      {"server_synced_window_size", host_.conversation.serverSyncedWindowSize()},
      {"stateful_responses_enabled", host_.conversation.statefulResponsesEnabled()},
      {"disable_previous_response_id", host_.conversation.disablePreviousResponseID()},
  };
  if (std::string id = latestVorlanRequestIDFromHTTPClient(host_.httpClient.get()); !id.empty()) {
    data["vorlan_request_id"] = id;
  }
  for (const auto& [key, value] : extraData) {
    std::string k = base::TrimSpace(key);
    if (!k.empty() && value) data[k] = *value;
  }
  telemetry::sentry::AddBreadcrumb("agent.responses.recovery", base::TrimSpace(message), std::move(data));
}

// Works from the window, synced size and previous ID passed in, not from the conversation's
// current ones, so the caller has to pass values that belong together. The split between prefix
// and tail is only as good as that pairing.
void StreamTelemetry::CaptureRequestToolSequenceBreadcrumb(std::string_view message, const std::string& model,
                                                           bool usedPreviousResponseID,
                                                           const std::string& previousResponseID,
                                                           int64_t syncedWindowSize, const Window& window) const {
  const toolSequenceTelemetry t = analyzeToolSequenceTelemetry(window, syncedWindowSize);
  base::Json data = {
      {"turn", host_.turns},
      {"model", base::TrimSpace(model)},
      {"used_previous_response_id", usedPreviousResponseID},
      {"previous_response_id", shortenResponseID(previousResponseID)},
      {"window_len", static_cast<int64_t>(window.size())},
      {"server_synced_window_size", syncedWindowSize},
      {"full_tool_call_count", t.fullToolCallCount},
      {"full_tool_output_count", t.fullToolOutputCount},
      {"full_orphan_tool_output_count", t.fullOrphanToolOutputCount},
      {"full_pending_tool_call_count", t.fullPendingToolCallCount},
      {"tail_tool_call_count", t.tailToolCallCount},
      {"tail_tool_output_count", t.tailToolOutputCount},
      {"tail_orphan_tool_output_count", t.tailOrphanToolOutputCount},
      {"tail_pending_tool_call_count", t.tailPendingToolCallCount},
      {"tail_depends_on_server_tool_state", t.tailDependsOnServerToolState},
      {"tail_prefix_dependency_count", t.tailPrefixDependencyCount},
      {"tail_prefix_dependency_ids", t.tailPrefixDependencyIDs},
      {"full_orphan_tool_output_ids", t.fullOrphanToolOutputIDs},
      {"tail_orphan_tool_output_ids", t.tailOrphanToolOutputIDs},
      {"full_pending_tool_call_ids", t.fullPendingToolCallIDs},
      {"tail_pending_tool_call_ids", t.tailPendingToolCallIDs},
      {"window_tail_summary", summarizeWindowTailForTelemetry(window, 6)},
  };
  if (std::string id = latestVorlanRequestIDFromHTTPClient(host_.httpClient.get()); !id.empty()) {
    data["vorlan_request_id"] = id;
  }
  telemetry::sentry::AddBreadcrumb("agent.responses.tool_sequence", base::TrimSpace(message), std::move(data));
}

}  // namespace vorlan::agent
