// Conversation window items: building them, taking a response into the
// window, and reading items back.
//
// A window is an ordered list of Responses API input items. Each item is a
// WindowItem: an immutable, cheap-to-copy handle on the item's JSON object
// text, so copying a window copies handles and every cut or repaired window
// shares its items with the window it came from. The probes every window pass
// needs ("type", "call_id", "role") and the text's byte length are read once,
// when the handle is made; nothing in a request-time pass parses or
// serialises an item again.
//
// An item is either built here (member order fixed per kind, see below) or
// verbatim: the bytes received from the model, or an item that carries
// "metadata". Verbatim bytes are never re-encoded: attaching metadata splices
// the "metadata" value into the text and changes no other byte, so numbers
// such as 1e5 or 12345678901234567890 and escapes such as "\/" survive.
//
// Member order of built items:
//   user message           role, content
//     content parts        {type "input_text", text}, {type "input_image", image_url, detail}
//   assistant message      type, id, role, status, content, phase
//   reasoning              type, id, summary, content, encrypted_content, status
//   function_call          type, id, call_id, name, namespace, arguments, status
//   function_call_output   type, call_id, output
//   custom_tool_call_output  type, call_id, output (verbatim)
// and "metadata", when present, last.
//
// Items hold valid UTF-8 only (invalid bytes become U+FFFD when the item is
// made), so serialising, sending or saving an item never throws.
//
// Every function here is pure: inputs are never changed and no state is kept.
// Handles may be shared between threads freely.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::agent {

class WindowItem {
 public:
  // An empty JSON object, built.
  WindowItem();

  // The text kept as given (after UTF-8 repair). Text that is not a JSON
  // object is still held, but reads as unreadable: empty probes, no members.
  static WindowItem Verbatim(std::string json);
  // The same, with parsed the text's value as its reader already holds it
  // (a stored window is parsed whole once, not once more per item).
  static WindowItem Verbatim(std::string json, const base::Json& parsed);
  // The object serialised in its member order, as Go's encoder writes it.
  static WindowItem Built(const base::OrderedJson& object);

  const std::string& JSON() const { return d_->json; }
  size_t ByteLength() const { return d_->json.size(); }
  bool IsVerbatim() const { return d_->verbatim; }
  // Whether the text parses as a JSON object.
  bool Readable() const { return d_->readable; }

  // Top-level "type", "call_id" and "role"; empty when missing or not strings.
  const std::string& Type() const { return d_->type; }
  const std::string& CallID() const { return d_->call_id; }
  const std::string& Role() const { return d_->role; }

  // The object parsed again; fails for an unreadable item.
  base::Result<base::Json> Object() const;

  // Same handle (not merely the same bytes).
  bool SameAs(const WindowItem& other) const { return d_ == other.d_; }

 private:
  struct Data {
    std::string json;
    std::string type, call_id, role;
    bool verbatim = false;
    bool readable = false;
  };
  explicit WindowItem(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  static WindowItem Make(std::string json, bool verbatim, const base::Json* parsed);

  std::shared_ptr<const Data> d_;
};

using Window = std::vector<WindowItem>;
using ItemMetadata = std::map<std::string, std::string>;

// Metadata keys.
inline constexpr std::string_view kMetadataResponseID = "vorlan:response_id";
inline constexpr std::string_view kMetadataMode = "vorlan:mode";
inline constexpr std::string_view kMetadataDisplay = "vorlan:display";
// "true" on a user message queued into a run that was going on: it joined
// that run, it did not start one.
inline constexpr std::string_view kMetadataQueued = "vorlan:queued";

// Item kinds taken from a response exactly as received.
bool IsVerbatimResponseKind(std::string_view type);
bool IsToolCallType(std::string_view type);    // function_call, custom_tool_call
bool IsToolOutputType(std::string_view type);  // function_call_output, custom_tool_call_output

// ---- probes ----

struct ItemTypeInfo {
  std::string Type;
  std::string CallID;
  std::string Role;
};

// Probes of every item, taken once; positions past the end read as empty.
class PrecomputedItemTypes {
 public:
  PrecomputedItemTypes() = default;
  explicit PrecomputedItemTypes(std::vector<ItemTypeInfo> infos) : infos_(std::move(infos)) {}
  const ItemTypeInfo& At(size_t i) const;
  size_t size() const { return infos_.size(); }

 private:
  std::vector<ItemTypeInfo> infos_;
};

ItemTypeInfo getItemTypeInfo(const WindowItem& item);
PrecomputedItemTypes precomputeItemTypes(const Window& window);

// ---- building ----

WindowItem buildUserMessageItem(std::string_view text, const std::vector<std::string>& images,
                                const ItemMetadata& metadata);
// The item with the entries merged into its "metadata" (given keys win); an
// empty map or an item the merge cannot be spliced into comes back unchanged.
WindowItem addItemMetadata(const ItemMetadata& metadata, const WindowItem& item);

// The tool dispatcher's outputs.
WindowItem buildFunctionCallOutputItem(std::string_view call_id, std::string_view output);
WindowItem buildCustomToolCallOutputItem(std::string_view call_id, std::string_view output);

// One completed response as the stream reader hands it over: the response id
// and each output item's JSON text as received.
struct ResponseView {
  std::string id;
  std::vector<std::string> output;
};

Window appendAssistantResponse(const Window& window, const ResponseView& response);

// ---- reading a response ----

struct ToolCall {
  std::string ID;
  std::string CallID;  // the id the tool output must carry
  std::string Name;
  base::Json Args = base::Json::object();
  bool Custom = false;
  // Not empty: the arguments could not be read (the text names the tool and
  // the parse error, with a bounded quote of the arguments). Such a call is
  // answered with this error and never run; Args is empty.
  std::string ArgumentsError;
};

// A function call whose arguments are not a JSON object.
struct MalformedToolCallArgumentsError {
  std::string tool_name;  // trimmed
  std::string arguments;  // trimmed
  base::Error cause;

  std::string Message() const;
  // The same text, wrapping the parse error.
  base::Error AsError() const;
};

std::expected<std::vector<ToolCall>, MalformedToolCallArgumentsError> collectFunctionCalls(
    const ResponseView& response);
// Every call of the response, those with unreadable arguments carrying
// their ArgumentsError.
std::vector<ToolCall> collectFunctionCallsKeepingMalformed(const ResponseView& response);
// The response's output with the arguments of calls that cannot be read cut
// to a bounded prefix (the cut names the original length), so an unusable
// argument text of any size does not ride along in every later request.
ResponseView withMalformedArgumentsCut(const ResponseView& response);

struct AssistantPhase {
  std::string phase;
  bool found = false;
};
AssistantPhase latestAssistantPhase(const ResponseView& response);

struct CompactionFound {
  std::string summary;
  bool found = false;
};
CompactionFound responseHasCompactionItem(const ResponseView& response);

// ---- reading items ----

std::optional<ItemMetadata> itemMetadata(const WindowItem& item);
std::string itemResponseID(const WindowItem& item);

bool isUserMessageItem(const WindowItem& item);
bool isAssistantMessageItem(const WindowItem& item);
bool isEmptyAssistantOutputMessage(const WindowItem& item);

std::string messageContentFromItem(const WindowItem& item);
std::string reasoningContentFromItem(const WindowItem& item);

std::string compactionSummaryFromRawJSON(std::string_view json);
std::string compactionSummaryFromWindowItem(const WindowItem& item);
std::string stripAnthropicCompactionTags(std::string_view text);

// ---- window operations ----

struct CompactedToLatest {
  Window window;
  std::string summary;
  bool found = false;
};
CompactedToLatest compactWindowToLatestCompaction(const Window& window);

struct ResponseCheckpoint {
  std::string previous_response_id;
  size_t index = 0;
};
// The response before current_id inside the synced prefix, and where the
// current response's items begin.
std::optional<ResponseCheckpoint> previousResponseCheckpointForWindow(const Window& window,
                                                                      std::string_view current_id,
                                                                      int synced_count);

}  // namespace vorlan::agent
