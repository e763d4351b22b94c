// Taking a completed response into the window and reading its tool calls,
// phase and compaction.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/window/window_items.h"
#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::agent {

namespace {

// Copies the member when the response gave it (null counts as not given).
void CopyMember(const base::OrderedJson& from, base::OrderedJson& to, const char* key) {
  auto it = from.find(key);
  if (it != from.end() && !it->is_null()) to[key] = *it;
}

// Writes the key in every case, so the member is present in the built item even when the response
// left it out or sent null.
void CopyMemberOr(const base::OrderedJson& from, base::OrderedJson& to, const char* key,
                  base::OrderedJson fallback) {
  auto it = from.find(key);
  to[key] = (it != from.end() && !it->is_null()) ? *it : std::move(fallback);
}

// Gives nothing for a message without content, which the caller then leaves out of the window.
std::optional<WindowItem> AssistantMessageInput(const base::OrderedJson& out) {
  base::OrderedJson obj = base::OrderedJson::object();
  // Members are serialised in the order they are first assigned, so the order of these lines is
  // the order in the item's text. The same holds for the two builders below.
  obj["type"] = "message";
  CopyMember(out, obj, "id");
  obj["role"] = "assistant";
  CopyMember(out, obj, "status");
  CopyMemberOr(out, obj, "content", base::OrderedJson::array());
  CopyMember(out, obj, "phase");
  WindowItem item = WindowItem::Built(obj);
  // The check reads the built item, whose role is set to "assistant" above, so the role the
  // response gave has no effect on it.
  if (isEmptyAssistantOutputMessage(item)) return std::nullopt;
  return item;
}

WindowItem ReasoningInput(const base::OrderedJson& out) {
  base::OrderedJson obj = base::OrderedJson::object();
  obj["type"] = "reasoning";
  CopyMember(out, obj, "id");
  CopyMemberOr(out, obj, "summary", base::OrderedJson::array());
  CopyMember(out, obj, "content");
  CopyMember(out, obj, "encrypted_content");
  CopyMember(out, obj, "status");
  return WindowItem::Built(obj);
}

// call_id, name and arguments are written as "" when not given, while id, namespace and status are
// left out. Empty arguments read later as a call without arguments.
WindowItem FunctionCallInput(const base::OrderedJson& out) {
  base::OrderedJson obj = base::OrderedJson::object();
  obj["type"] = "function_call";
  CopyMember(out, obj, "id");
  CopyMemberOr(out, obj, "call_id", "");
  CopyMemberOr(out, obj, "name", "");
  CopyMember(out, obj, "namespace");
  CopyMemberOr(out, obj, "arguments", "");
  CopyMember(out, obj, "status");
  return WindowItem::Built(obj);
}

std::string Str(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Turns integers at any depth into doubles, so 3 becomes 3.0 and tools meet one number kind. Only
// the parsed arguments change; the window keeps the argument text as a string.
void NumbersToDoubles(base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) NumbersToDoubles(child);
  }
}

// Names the kind for an error text. The caller has already ruled out objects and null, so what
// falls through the tests is a number.
const char* JSONKind(const base::Json& v) {
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  return "a number";
}

}  // namespace

// Verbatim kinds are kept byte for byte, and messages, reasoning and function calls are rebuilt
// with a fixed member order. Other kinds, such as "web_search_call", are left out, as are empty
// assistant messages. The order of the response is kept.
Window appendAssistantResponse(const Window& window, const ResponseView& response) {
  Window out = window;
  ItemMetadata tag;
  std::string id = base::TrimSpace(response.id);
  // With a blank response id the map stays empty, and addItemMetadata then hands each item back
  // unchanged.
  if (!id.empty()) tag[std::string(kMetadataResponseID)] = id;
  for (const auto& raw : response.output) {
    WindowItem received = WindowItem::Verbatim(raw);
    const std::string& type = received.Type();
    std::optional<WindowItem> kept;
    if (IsVerbatimResponseKind(type)) {
      kept = received;
    } else if (type == "message" || type == "reasoning" || type == "function_call") {
      // Parses the handle's text rather than raw, because invalid UTF-8 has been repaired in it.
      auto parsed = base::ParseOrderedJSON(received.JSON());
      if (!parsed || !parsed->is_object()) continue;
      if (type == "message") {
        kept = AssistantMessageInput(*parsed);
      } else if (type == "reasoning") {
        kept = ReasoningInput(*parsed);
      } else {
        kept = FunctionCallInput(*parsed);
      }
    }
    if (!kept) continue;
    out.push_back(addItemMetadata(tag, *kept));
  }
  return out;
}

namespace {

// Bounds for texts quoted in a malformed-arguments error: the argument text
// is shown up to kShownArgumentRunes code points, the parser's message (which
// may quote the text it read) up to kShownParseErrorBytes.
constexpr size_t kShownArgumentRunes = 200;
constexpr size_t kShownParseErrorBytes = 512;
// A malformed argument text kept in the window past this many bytes is cut.
constexpr size_t kKeptMalformedArgumentBytes = 1024;

// At most limit bytes of text, cut on a character boundary; a cut text ends
// with "…" and the original length.
std::string boundedArgumentQuote(std::string_view text, size_t limit) {
  // Only a longer text gets the suffix, which comes on top of the limit: a cut text is somewhat
  // longer than limit.
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte left out. While it is a continuation byte the cut steps back, so a
  // two-byte character starting at 1023 with limit 1024 is dropped whole and the cut is 1023.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes in all)", text.substr(0, cut), text.size());
}

// The parse failure of one function call's argument text, if any; args
// receives the arguments when they read.
std::optional<base::Error> readCallArguments(const std::string& text, base::Json* args) {
  // Empty text is a call without arguments, not a failure. args is left as the caller set it, as
  // it is for a JSON null.
  if (text.empty()) return std::nullopt;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return parsed.error();
  // Valid JSON of another kind is refused too: [1] fails with "arguments are an array, not an
  // object".
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::Error(fmt::format("arguments are {}, not an object", JSONKind(*parsed)));
  }
  if (parsed->is_object()) {
    *args = std::move(*parsed);
    NumbersToDoubles(*args);
  }
  return std::nullopt;
}

// The calls of a response; with keepMalformed false the first call whose
// arguments do not read ends the walk with its error.
std::expected<std::vector<ToolCall>, MalformedToolCallArgumentsError> collectCalls(const ResponseView& response,
                                                                                  bool keepMalformed) {
  std::vector<ToolCall> calls;
  for (const auto& raw : response.output) {
    auto parsed = base::ParseJSON(raw);
    // An output item that does not parse becomes an empty object, whose type matches no call, so
    // it is skipped without an error.
    base::Json obj = parsed && parsed->is_object() ? std::move(*parsed) : base::Json::object();
    std::string type = Str(obj, "type");
    if (type == "function_call") {
      ToolCall call;
      std::string args_text = base::TrimSpace(Str(obj, "arguments"));
      if (auto failure = readCallArguments(args_text, &call.Args)) {
        MalformedToolCallArgumentsError malformed{base::TrimSpace(Str(obj, "name")), std::move(args_text), *failure};
        if (!keepMalformed) return std::unexpected(std::move(malformed));
        call.Args = base::Json::object();
        // The call still goes on to get its id and name below, so the error can be answered under
        // the right CallID.
        call.ArgumentsError = malformed.Message();
      }
      std::string id = base::TrimSpace(Str(obj, "id"));
      std::string call_id = base::TrimSpace(Str(obj, "call_id"));
      // Each id stands in for the other when one is blank. With only call_id "c1" both become
      // "c1", with only id "fc" both become "fc", and with both given each keeps its own.
      call.ID = id.empty() ? call_id : id;
      call.CallID = call_id.empty() ? call.ID : call_id;
      call.Name = base::TrimSpace(Str(obj, "name"));
      calls.push_back(std::move(call));
    } else if (type == "custom_tool_call") {
      // The output item's own id and the id in its JSON are one member here,
      // since the view carries each item as its received JSON.
      ToolCall call;
      std::string id = base::TrimSpace(Str(obj, "id"));
      std::string call_id = base::TrimSpace(Str(obj, "call_id"));
      call.ID = id.empty() ? call_id : id;
      call.CallID = call_id.empty() ? call.ID : call_id;
      call.Name = base::TrimSpace(Str(obj, "name"));
      call.Args = base::Json::object();
      // The input is free text, so it is neither parsed nor trimmed, and leading spaces and line
      // ends reach the tool. A missing input gives "".
      call.Args["patchText"] = Str(obj, "input");
      call.Custom = true;
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

}  // namespace

std::string MalformedToolCallArgumentsError::Message() const {
  std::string name = tool_name.empty() ? "unknown" : tool_name;
  std::string shown;
  if (arguments.empty()) {
    shown = "<empty>";
  } else {
    // Steps by whole code points, so the quote cannot end inside a character: for 250 two-byte
    // characters it stops after 200 of them, at byte 400.
    size_t cut = 0, runes = 0;
    while (cut < arguments.size() && runes < kShownArgumentRunes) {
      size_t size = 0;
      base::DecodeRuneUTF8(arguments, cut, &size);
      cut += size;
      ++runes;
    }
    shown = arguments.substr(0, cut);
    if (cut < arguments.size()) shown += fmt::format("… ({} bytes in all)", arguments.size());
  }
  // Quoting escapes the name, so a quote or line break in it cannot blur where the name ends.
  return fmt::format("Failed to parse tool call arguments for tool {}: {}. Arguments: {}", base::GoQuote(name),
                     boundedArgumentQuote(cause.Message(), kShownParseErrorBytes), shown);
}

base::Error MalformedToolCallArgumentsError::AsError() const {
  return base::Error::Wrapped(Message(), cause);
}

std::expected<std::vector<ToolCall>, MalformedToolCallArgumentsError> collectFunctionCalls(
    const ResponseView& response) {
  return collectCalls(response, false);
}

std::vector<ToolCall> collectFunctionCallsKeepingMalformed(const ResponseView& response) {
  // The dereference relies on collectCalls having no error return when keepMalformed is true. A
  // new error path there would break this.
  return *collectCalls(response, true);
}

ResponseView withMalformedArgumentsCut(const ResponseView& response) {
  ResponseView out{response.id, {}};
  out.output.reserve(response.output.size());
  for (const std::string& raw : response.output) {
    // Decoded arguments are no longer than the item text that holds them, so a short item has
    // nothing to cut and need not be parsed.
    if (raw.size() <= kKeptMalformedArgumentBytes) {
      out.output.push_back(raw);
      continue;
    }
    auto item = base::ParseOrderedJSON(raw);
    base::Json unused;
    // The order matters: the object test comes before the member lookups. Looking up a missing
    // "arguments" adds a null to the parsed copy only, as this branch passes on raw.
    if (!item || !item->is_object() || item->value("type", "") != "function_call" ||
        !(*item)["arguments"].is_string() ||
        !readCallArguments(base::TrimSpace((*item)["arguments"].get<std::string>()), &unused)) {
      out.output.push_back(raw);
      continue;
    }
    const std::string args = (*item)["arguments"].get<std::string>();
    // The item may be over the limit through escapes or other members while the argument text
    // itself is not; then it stays as received.
    if (args.size() <= kKeptMalformedArgumentBytes) {
      out.output.push_back(raw);
      continue;
    }
    (*item)["arguments"] = boundedArgumentQuote(args, kKeptMalformedArgumentBytes);
    // Only an item that was cut is serialised again. Its argument text now ends in ")", which no
    // JSON value does, so the call still reads as malformed.
    out.output.push_back(base::DumpJSON(*item));
  }
  return out;
}

// found says that an assistant message was seen at all. phase is the last one that was not empty,
// so a later message without a phase does not clear it.
AssistantPhase latestAssistantPhase(const ResponseView& response) {
  AssistantPhase result;
  for (const auto& raw : response.output) {
    WindowItem item = WindowItem::Verbatim(raw);
    if (item.Type() != "message" || item.Role() != "assistant") continue;
    result.found = true;
    auto obj = item.Object();
    if (!obj) continue;
    std::string phase = Str(*obj, "phase");
    if (!phase.empty()) result.phase = phase;
  }
  return result;
}

// found is set by a compaction item even when its summary is blank. Among several, the last
// summary that is not blank wins.
CompactionFound responseHasCompactionItem(const ResponseView& response) {
  CompactionFound result;
  for (const auto& raw : response.output) {
    WindowItem item = WindowItem::Verbatim(raw);
    if (item.Type() != "compaction") continue;
    result.found = true;
    std::string summary = compactionSummaryFromRawJSON(item.JSON());
    if (!base::TrimSpace(summary).empty()) result.summary = summary;
  }
  return result;
}

}  // namespace vorlan::agent
