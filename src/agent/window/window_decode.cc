/*
 * Turns stored JSON text back into a window item. "type" and "role" are read strictly first; then
 * the item either stays raw or, for a message whose content holds output parts, also gets the
 * Responses client's typed view. The overloads that take only text parse it and hand both text and
 * value to their counterparts, where the decisions are made.
 */
#include "agent/window/window_decode.h"

#include <string>

#include "base/json.h"
#include "base/record_codec.h"

namespace vorlan::agent {
namespace {

// A discriminator member that is present must be a string (or null, which
// reads as absent), as a typed decoder would insist.
base::Result<std::string> discriminatorMember(const base::Json& object, const char* key) {
  std::string out;
  if (auto ok = base::codec::Reader(object, "").Str(key, &out).Done(); !ok) return std::unexpected(ok.error());
  return out;
}

// Passing the parsed value along spares the item a second parse of the same text.
DecodedWindowItem rawItem(std::string_view json, const base::Json& parsed) {
  return DecodedWindowItem{WindowItem::Verbatim(std::string(json), parsed), {}};
}

// A single malformed part disqualifies the whole list, so the loop runs to the end instead of
// returning at the first output part: [{"type":"output_text"},"stray"] is false.
bool isOutputMessageContent(const base::Json& content) {
  if (!content.is_array()) return false;
  bool output = false;
  for (const auto& part : content) {
    if (!part.is_object()) return false;
    auto type = discriminatorMember(part, "type");
    if (!type) return false;
    if (*type == "output_text" || *type == "refusal" || *type == "output_image") output = true;
  }
  return output;
}

base::Result<DecodedWindowItem> decodeMessageItem(std::string_view json, const base::Json& parsed) {
  if (!parsed.is_object()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(parsed), "map[string]json.RawMessage"));
  }
  auto content = parsed.find("content");
  // Plain string content, absent content or a list of input parts is no error; such a message just
  // has no typed view.
  if (content == parsed.end() || !isOutputMessageContent(*content)) return rawItem(json, parsed);

  DecodedWindowItem out = rawItem(json, parsed);
  // Parses the item's own text rather than the json argument, because the item may have repaired
  // invalid UTF-8 and the view has to match what it holds.
  auto item = responses::ParseOutputItem(out.item.JSON());
  if (!item) return std::unexpected(item.error());
  if (!responses::AsMessage(*item)) return base::Fail("cannot decode output message");
  out.outputMessage = std::move(*item);
  return out;
}

}  // namespace

bool isOutputMessageContent(std::string_view content) {
  // Quick way out for string content, without a parse. A string behind leading blanks gets past
  // this test and is refused below, as it is not a list.
  if (content.empty() || content.front() == '"') return false;
  auto parsed = base::ParseJSON(content);
  return parsed && isOutputMessageContent(*parsed);
}

base::Result<DecodedWindowItem> decodeMessageItem(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return std::unexpected(parsed.error());
  return decodeMessageItem(json, *parsed);
}

base::Result<DecodedWindowItem> DecodeWindowItem(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return std::unexpected(parsed.error());
  return DecodeWindowItem(json, *parsed);
}

base::Result<DecodedWindowItem> DecodeWindowItem(std::string_view json, const base::Json& parsed) {
  if (!parsed.is_object()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(parsed), "struct"));
  }
  auto type = discriminatorMember(parsed, "type");
  if (!type) return std::unexpected(type.error());
  auto role = discriminatorMember(parsed, "role");
  if (!role) return std::unexpected(role.error());
  if (*type == "message") return decodeMessageItem(json, parsed);
  // Either member alone is enough: {"role":"user"} passes, while empty strings count the same as
  // absent members.
  if (type->empty() && role->empty()) return base::Fail("missing type discriminator");
  return rawItem(json, parsed);
}

}  // namespace vorlan::agent
