/*
 * Decodes output items, whole responses and stream events by scanning their members once, copying
 * out the known fields and keeping the raw text beside them. ParseEvent hands a nested object to
 * ParseOutputItem or ParseResponse, and ParseResponse hands its output elements to
 * ParseOutputItem. The As functions and the text helpers work later and on demand: they parse an
 * item's raw text into a tree and read the members that belong to its type. Unknown members are
 * skipped, and a string or number of the wrong kind reads as empty or zero, but invalid JSON fails
 * the decode.
 */
#include <utility>

#include "responses/json_scan.h"
#include "responses/responses.h"

namespace vorlan::responses {

namespace {

std::string responseStr(std::string_view raw) {
  std::string s;
  // The result is dropped on purpose: null or another non-string leaves s empty, so such a member
  // reads as "" and does not fail the decode.
  json::StringValue(raw, &s);
  return s;
}

int64_t Int(std::string_view raw) {
  long long v = 0;
  // IntValue may have written v before refusing, as with 1.5, so v counts only on success and the
  // rest gives 0.
  if (json::IntValue(raw, &v)) return v;
  return 0;
}

// A member of a parsed object as text, "" when missing or not a string.
std::string Text(const base::OrderedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<std::string> PartTexts(const base::OrderedJson& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& part : *it) {
    // An object without a text string still adds "", while an element that is not an object adds
    // nothing, so indexes can differ from those of the array.
    if (part.is_object()) out.push_back(Text(part, "text"));
  }
  return out;
}

std::optional<base::OrderedJson> ObjectOfType(const OutputItem& item, std::string_view type) {
  // Tested before parsing, so trying several As functions on one item builds a tree only for the
  // one that matches.
  if (item.type != type) return std::nullopt;
  auto o = item.Object();
  if (!o || !o->is_object()) return std::nullopt;
  return std::move(*o);
}

// Counts that are missing keep their defaults. The scan results are dropped because raw is a slice
// that the scan of the whole response has already checked.
Usage ParseUsage(std::string_view raw) {
  Usage u;
  (void)json::ScanObject(raw, [&](std::string_view k, std::string_view v) {
    if (k == "input_tokens") {
      u.input_tokens = Int(v);
    } else if (k == "output_tokens") {
      u.output_tokens = Int(v);
    } else if (k == "total_tokens") {
      u.total_tokens = Int(v);
    } else if (k == "input_tokens_details" && json::IsObject(v)) {
      (void)json::ScanObject(v, [&](std::string_view k2, std::string_view v2) {
        if (k2 == "cached_tokens") u.cached_tokens = Int(v2);
      });
    } else if (k == "output_tokens_details" && json::IsObject(v)) {
      (void)json::ScanObject(v, [&](std::string_view k2, std::string_view v2) {
        if (k2 == "reasoning_tokens") u.reasoning_tokens = Int(v2);
      });
    }
  });
  return u;
}

}  // namespace

// Parses raw afresh on every call, so a caller that reads several members should keep the result.
base::Result<base::OrderedJson> OutputItem::Object() const { return base::ParseOrderedJSON(raw); }

base::Result<OutputItem> ParseOutputItem(std::string_view raw) {
  OutputItem item;
  auto ok = json::ScanObject(raw, [&](std::string_view k, std::string_view v) {
    if (k == "type") {
      item.type = responseStr(v);
    } else if (k == "id") {
      item.id = responseStr(v);
    } else if (k == "call_id") {
      item.call_id = responseStr(v);
    }
  });
  if (!ok) return base::Fail(base::Error("decode output item", ok.error()));
  // The exact text is kept because Object parses it again and OutputJSON returns it.
  item.raw.assign(raw);
  return item;
}

base::Result<Response> ParseResponse(std::string_view raw) {
  Response r;
  // The callback cannot stop the scan or return an error, so the first bad element is remembered
  // here and fails the response afterwards. An output of [1] is valid JSON but ends up here, as 1
  // is not an object.
  std::optional<base::Error> item_err;
  auto ok = json::ScanObject(raw, [&](std::string_view k, std::string_view v) {
    if (k == "id") {
      r.id = responseStr(v);
    } else if (k == "object") {
      r.object = responseStr(v);
    } else if (k == "status") {
      r.status = responseStr(v);
    } else if (k == "model") {
      r.model = responseStr(v);
    } else if (k == "previous_response_id") {
      r.previous_response_id = responseStr(v);
    } else if (k == "output" && !v.empty() && v.front() == '[') {
      (void)json::ScanArray(v, [&](std::string_view elem) {
        auto item = ParseOutputItem(elem);
        if (item) {
          r.output.push_back(std::move(*item));
        } else if (!item_err) {
          item_err = item.error();
        }
      });
    } else if (k == "usage" && json::IsObject(v)) {
      r.usage = ParseUsage(v);
    } else if (k == "error" && json::IsObject(v)) {
      ResponseErrorInfo e;
      (void)json::ScanObject(v, [&](std::string_view k2, std::string_view v2) {
        if (k2 == "code") e.code = responseStr(v2);
        if (k2 == "message") e.message = responseStr(v2);
      });
      // Set only when the member is an object; "error": null leaves r.error unset.
      r.error = std::move(e);
    } else if (k == "incomplete_details" && json::IsObject(v)) {
      // Records that the object was there even when it holds no reason, so an empty object differs
      // from null.
      r.has_incomplete_details = true;
      (void)json::ScanObject(v, [&](std::string_view k2, std::string_view v2) {
        if (k2 == "reason") r.incomplete_reason = responseStr(v2);
      });
    }
  });
  if (!ok) return base::Fail(base::Error("decode response", ok.error()));
  if (item_err) return base::Fail(base::Error("decode response", *item_err));
  r.raw.assign(raw);
  return r;
}

std::vector<std::string> Response::OutputJSON() const {
  std::vector<std::string> out;
  out.reserve(output.size());
  for (const auto& item : output) out.push_back(item.raw);
  return out;
}

std::string Response::OutputText() const {
  std::string out;
  for (const auto& item : output) {
    // Only items of type message count, and their texts are joined with nothing between them.
    if (auto m = AsMessage(item)) out += m->text;
  }
  return out;
}

std::string Response::OutputTextOfEveryItem() const {
  std::string out;
  for (const auto& item : output) {
    auto o = item.Object();
    // Takes content from items of whatever type, where OutputText asks for message; items that do
    // not parse or have no content array are passed over.
    if (!o) continue;
    auto content = o->find("content");
    if (content == o->end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (part.is_object() && Text(part, "type") == "output_text") out += Text(part, "text");
    }
  }
  return out;
}

std::optional<MessageView> AsMessage(const OutputItem& item) {
  auto o = ObjectOfType(item, "message");
  if (!o) return std::nullopt;
  // The values fill the view by position, so their order must follow its fields, here and in the
  // functions below. The text starts empty and is collected from the output_text parts.
  MessageView m{Text(*o, "id"), Text(*o, "role"), Text(*o, "status"), Text(*o, "phase"), ""};
  if (auto it = o->find("content"); it != o->end() && it->is_array()) {
    for (const auto& part : *it) {
      if (part.is_object() && Text(part, "type") == "output_text") m.text += Text(part, "text");
    }
  }
  return m;
}

std::optional<FunctionCallView> AsFunctionCall(const OutputItem& item) {
  auto o = ObjectOfType(item, "function_call");
  if (!o) return std::nullopt;
  return FunctionCallView{Text(*o, "id"),        Text(*o, "call_id"),   Text(*o, "name"),
                          Text(*o, "arguments"), Text(*o, "namespace"), Text(*o, "status")};
}

std::optional<CustomToolCallView> AsCustomToolCall(const OutputItem& item) {
  auto o = ObjectOfType(item, "custom_tool_call");
  if (!o) return std::nullopt;
  return CustomToolCallView{Text(*o, "id"), Text(*o, "call_id"), Text(*o, "name"), Text(*o, "input")};
}

std::optional<ReasoningView> AsReasoning(const OutputItem& item) {
  auto o = ObjectOfType(item, "reasoning");
  if (!o) return std::nullopt;
  return ReasoningView{Text(*o, "id"), Text(*o, "encrypted_content"), PartTexts(*o, "summary"),
                       PartTexts(*o, "content")};
}

std::optional<CompactionView> AsCompaction(const OutputItem& item) {
  auto o = ObjectOfType(item, "compaction");
  if (!o) return std::nullopt;
  return CompactionView{Text(*o, "id"), Text(*o, "encrypted_content"), Text(*o, "summary")};
}

namespace {
// Gives the member as JSON text whatever its type, so structured arguments and tools survive where
// Text would return "". Missing and null both give "".
std::string MemberJSON(const base::OrderedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return base::DumpJSON(*it);
}
}  // namespace

std::optional<ToolSearchCallView> AsToolSearchCall(const OutputItem& item) {
  auto o = ObjectOfType(item, "tool_search_call");
  if (!o) return std::nullopt;
  return ToolSearchCallView{Text(*o, "id"), Text(*o, "call_id"), Text(*o, "status"), Text(*o, "execution"),
                            MemberJSON(*o, "arguments")};
}

std::optional<ToolSearchOutputView> AsToolSearchOutput(const OutputItem& item) {
  auto o = ObjectOfType(item, "tool_search_output");
  if (!o) return std::nullopt;
  return ToolSearchOutputView{Text(*o, "id"), Text(*o, "call_id"), Text(*o, "status"), Text(*o, "execution"),
                              MemberJSON(*o, "tools")};
}

const base::Error kUndecodableEvent("decode stream event");

namespace {
// "decode stream event: <cause>", which Is finds both in.
base::Error undecodable(const base::Error& cause) {
  return base::Error::WithDetail(std::string(kUndecodableEvent.Message()) + ": " + cause.Message(), {},
                                 {cause, kUndecodableEvent});
}
}  // namespace

base::Result<Event> ParseEvent(std::string_view data, std::string_view sse_event) {
  Event e;
  // Carries a failure of a nested item or response out of the callback, which cannot return one.
  std::optional<base::Error> inner;
  auto ok = json::ScanObject(data, [&](std::string_view k, std::string_view v) {
    // Choosing by length first means a key is compared only with names of that length. The case
    // must equal the length of the names under it, as 15 does for "sequence_number"; a name under
    // another case would never match.
    switch (k.size()) {
      case 4:
        if (k == "type") e.type = responseStr(v);
        if (k == "text") json::StringValue(v, &e.text);
        if (k == "code") e.code = responseStr(v);
        if (k == "item" && json::IsObject(v)) {
          auto item = ParseOutputItem(v);
          if (item) {
            e.item = std::move(*item);
          } else {
            inner = item.error();
          }
        }
        break;
      case 5:
        // Decoded straight into the event, without the temporary that responseStr makes. A delta
        // that is not a string leaves e.delta as it was.
        if (k == "delta") json::StringValue(v, &e.delta);
        if (k == "param") e.param = responseStr(v);
        break;
      case 7:
        if (k == "item_id") e.item_id = responseStr(v);
        if (k == "message") e.message = responseStr(v);
        break;
      case 8:
        // A response that is null or not an object is ignored, so e.response keeps its default.
        if (k == "response" && json::IsObject(v)) {
          auto r = ParseResponse(v);
          if (r) {
            e.response = std::move(*r);
          } else {
            inner = r.error();
          }
        }
        break;
      case 12:
        if (k == "output_index") e.output_index = Int(v);
        break;
      case 13:
        if (k == "content_index") e.content_index = Int(v);
        break;
      case 15:
        if (k == "sequence_number") e.sequence_number = Int(v);
        break;
      default: break;
    }
  });
  if (!ok) return base::Fail(undecodable(ok.error()));
  // The outer scan has already checked nested syntax, so what arrives here is a wrong shape, such
  // as {"response":{"output":[1]}}.
  if (inner) return base::Fail(undecodable(*inner));
  // Copies, because data and sse_event are views of memory the caller owns, and the event may
  // outlive it.
  e.raw.assign(data);
  e.sse_event.assign(sse_event);
  return e;
}

}  // namespace vorlan::responses
