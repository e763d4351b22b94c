/*
 * Makes window items and reads their common fields and metadata. Items are created through Make,
 * which repairs the text and picks out type, call id and role at that moment, so code that needs
 * just these does not parse the text again. Metadata is changed by splicing the JSON text and
 * making a new item from it, which leaves the other members byte for byte as they were. The
 * builders at the end assemble messages and tool outputs on top of these pieces.
 */
#include "agent/window/window_items.h"

#include <utility>

#include "base/json_string_scan.h"
#include "base/utf8.h"

namespace vorlan::agent {

namespace {

// A member of another kind reads like an absent one, as empty text; no error is raised.
std::string StringMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The object text with its top-level "metadata" value replaced by value, or
// with the member added before the closing brace. The text must parse as an
// object.
std::optional<std::string> SpliceMetadata(std::string_view s, std::string_view value) {
  size_t i = base::SkipJSONSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  bool any_member = false;
  size_t value_begin = std::string_view::npos, value_end = 0;
  // Walks the top-level members only. Each value is skipped as a whole, so a "metadata" nested
  // inside another member is never taken for the item's own.
  for (;;) {
    i = base::SkipJSONSpace(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') break;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '"') return std::nullopt;
    const size_t key_begin = i;
    if (!base::SkipJSONValue(s, i)) return std::nullopt;
    // The index now stands behind the closing quote, so the length leaves out both quotes.
    std::string_view key = s.substr(key_begin + 1, i - key_begin - 2);
    i = base::SkipJSONSpace(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = base::SkipJSONSpace(s, i + 1);
    const size_t begin = i;
    if (!base::SkipJSONValue(s, i)) return std::nullopt;
    // The last "metadata" member is the one a decoder keeps.
    if (key == "metadata") value_begin = begin, value_end = i;
    any_member = true;
  }
  std::string out;
  // The extra 16 bytes cover the comma and the "metadata": key, 12 bytes together, in the case
  // where the member is added.
  out.reserve(s.size() + value.size() + 16);
  if (value_begin != std::string_view::npos) {
    out.append(s.substr(0, value_begin));
    out.append(value);
    out.append(s.substr(value_end));
  } else {
    // The index stands on the closing brace here. {"a":1} becomes {"a":1,"metadata":...}, while an
    // empty object gets no comma.
    out.append(s.substr(0, i));
    if (any_member) out += ',';
    out += "\"metadata\":";
    out.append(value);
    out.append(s.substr(i));
  }
  return out;
}

std::string MetadataJSON(const ItemMetadata& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    base::AppendGoJSONString(out, k);
    out += ':';
    base::AppendGoJSONString(out, v);
  }
  out += '}';
  return out;
}

// The item's "metadata" when it is an object of strings; otherwise empty.
ItemMetadata ReadMetadataMap(const base::Json& obj, bool* ok) {
  ItemMetadata out;
  *ok = false;
  auto it = obj.find("metadata");
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    // One value that is not text discards the whole map and leaves ok false: {"a":"x","b":1} does
    // not yield a.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  *ok = true;
  return out;
}

}  // namespace

WindowItem::WindowItem() : WindowItem(Make("{}", false, nullptr)) {}

// Text that is not a JSON object is still kept, but the item is then not readable and its type,
// call id and role stay empty. A caller that has the parsed value passes it in to save the parse;
// the three fields are then read from that value.
WindowItem WindowItem::Make(std::string json, bool verbatim, const base::Json* parsed) {
  auto d = std::make_shared<Data>();
  // Repair comes before the parse below, so fields read there match the text the item keeps.
  if (!base::ValidUTF8(json)) json = base::SanitizeUTF8(json);
  // Writers reserve generously; a window holds thousands of items for a long
  // time, so each keeps only its own bytes.
  if (json.capacity() > json.size() + 64) json.shrink_to_fit();
  d->json = std::move(json);
  d->verbatim = verbatim;
  // Declared outside the branch because parsed may point to it until the fields have been read.
  base::Json local;
  if (parsed == nullptr) {
    auto r = base::ParseJSON(d->json);
    if (r && r->is_object()) {
      local = std::move(*r);
      parsed = &local;
    }
  }
  if (parsed != nullptr && parsed->is_object()) {
    d->readable = true;
    d->type = StringMember(*parsed, "type");
    d->call_id = StringMember(*parsed, "call_id");
    d->role = StringMember(*parsed, "role");
  }
  return WindowItem(std::move(d));
}

WindowItem WindowItem::Verbatim(std::string json) { return Make(std::move(json), true, nullptr); }

WindowItem WindowItem::Verbatim(std::string json, const base::Json& parsed) {
  return Make(std::move(json), true, &parsed);
}

WindowItem WindowItem::Built(const base::OrderedJson& object) {
  auto text = base::MarshalGo(object);
  // Should the Go-style encoding fail, the plain dump takes its place, so building an item has no
  // error to report.
  std::string json = text ? std::move(*text) : base::DumpJSON(object);
  return Make(std::move(json), false, nullptr);
}

// Parses the text anew on each call, so a caller that reads several members should hold on to the
// result.
base::Result<base::Json> WindowItem::Object() const {
  if (!d_->readable) return base::Fail("window item is not a JSON object");
  return base::ParseJSON(d_->json);
}

bool IsVerbatimResponseKind(std::string_view type) {
  return type == "compaction" || type == "custom_tool_call" || type == "server_tool_use" ||
         type == "tool_search_call" || type == "tool_search_output" ||
         type == "tool_search_tool_result";
}

bool IsToolCallType(std::string_view type) {
  return type == "function_call" || type == "custom_tool_call";
}

bool IsToolOutputType(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

// An index past the end gives an empty entry instead of failing, so callers may look beyond the
// last item without a bounds check.
const ItemTypeInfo& PrecomputedItemTypes::At(size_t i) const {
  static const ItemTypeInfo kEmpty;
  return i < infos_.size() ? infos_[i] : kEmpty;
}

ItemTypeInfo getItemTypeInfo(const WindowItem& item) {
  return {item.Type(), item.CallID(), item.Role()};
}

// Entry i describes window item i; the result fits only the window it was computed from.
PrecomputedItemTypes precomputeItemTypes(const Window& window) {
  std::vector<ItemTypeInfo> infos;
  infos.reserve(window.size());
  for (const auto& item : window) infos.push_back(getItemTypeInfo(item));
  return PrecomputedItemTypes(std::move(infos));
}

WindowItem buildUserMessageItem(std::string_view text, const std::vector<std::string>& images,
                                const ItemMetadata& metadata) {
  base::OrderedJson obj = base::OrderedJson::object();
  obj["role"] = "user";
  // Without images the content is a plain string. With images it is a list whose first part is the
  // text, present even when that text is empty.
  if (images.empty()) {
    obj["content"] = std::string(text);
  } else {
    base::OrderedJson parts = base::OrderedJson::array();
    base::OrderedJson first = base::OrderedJson::object();
    first["type"] = "input_text";
    first["text"] = std::string(text);
    parts.push_back(std::move(first));
    for (const auto& image : images) {
      base::OrderedJson part = base::OrderedJson::object();
      part["type"] = "input_image";
      part["image_url"] = image;
      part["detail"] = "auto";
      parts.push_back(std::move(part));
    }
    obj["content"] = std::move(parts);
  }
  WindowItem item = WindowItem::Built(obj);
  return metadata.empty() ? item : addItemMetadata(metadata, item);
}

WindowItem addItemMetadata(const ItemMetadata& metadata, const WindowItem& item) {
  if (metadata.empty() || !item.Readable()) return item;
  auto obj = item.Object();
  if (!obj) return item;
  bool ok = false;
  // Existing metadata that is not an object of strings reads as empty here, so the new entries
  // replace it altogether.
  ItemMetadata merged = ReadMetadataMap(*obj, &ok);
  if (!ok || merged.empty()) merged.clear();
  // New entries win over existing ones with the same key: {"a":"1","b":"2"} with b set to "3"
  // gives a "1" and b "3".
  for (const auto& [k, v] : metadata) merged[k] = v;
  auto spliced = SpliceMetadata(item.JSON(), MetadataJSON(merged));
  // If the text cannot be spliced, the caller gets the item back unchanged, without the metadata.
  if (!spliced) return item;
  return WindowItem::Verbatim(std::move(*spliced));
}

WindowItem buildFunctionCallOutputItem(std::string_view call_id, std::string_view output) {
  base::OrderedJson obj = base::OrderedJson::object();
  obj["type"] = "function_call_output";
  obj["call_id"] = base::SanitizeUTF8(call_id);
  obj["output"] = base::SanitizeUTF8(output);
  return WindowItem::Built(obj);
}

// Writes the text by hand, which fixes the member order as type, call_id, output, and marks the
// item verbatim, unlike the function-call output above.
WindowItem buildCustomToolCallOutputItem(std::string_view call_id, std::string_view output) {
  std::string json = R"({"type":"custom_tool_call_output","call_id":)";
  base::AppendGoJSONString(json, base::SanitizeUTF8(call_id));
  json += R"(,"output":)";
  base::AppendGoJSONString(json, base::SanitizeUTF8(output));
  json += '}';
  return WindowItem::Verbatim(std::move(json));
}

// Gives nothing for an unreadable item and for metadata that is absent, empty or holds a value
// that is not text, so a returned map has at least one entry.
std::optional<ItemMetadata> itemMetadata(const WindowItem& item) {
  auto obj = item.Object();
  if (!obj) return std::nullopt;
  bool ok = false;
  ItemMetadata m = ReadMetadataMap(*obj, &ok);
  if (!ok || m.empty()) return std::nullopt;
  return m;
}

}  // namespace vorlan::agent
