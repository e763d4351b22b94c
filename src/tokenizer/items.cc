/*
 * Keeps image data out of the text that gets counted: the URL of each chosen image part gives way
 * to a short marker, and its size-based estimate is summed separately. Each early return hands
 * back the default result, whose replaced flag is false, so the caller counts the original text.
 * The result is filled in only once the edited copy has been serialized, so a failure there leaves
 * no partial result.
 */
#include "tokenizer/items.h"

#include "base/json.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::tokenizer {

SanitizedItem SanitizeItem(std::string_view item_json) {
  SanitizedItem out;
  // The window is counted again every turn; most items hold no image, and
  // those are hashed as they are without paying for a parse.
  if (item_json.find("input_image") == std::string_view::npos) return out;

  auto parsed = base::ParseOrderedJSON(item_json);
  if (!parsed || !parsed->is_object()) return out;
  base::OrderedJson& item = *parsed;
  auto role = item.find("role");
  auto content = item.find("content");
  if (role == item.end() || !role->is_string() || role->get_ref<const std::string&>().empty())
    return out;
  if (content == item.end() || !content->is_array()) return out;
  auto type = item.find("type");
  const bool easy =
      type == item.end() || (type->is_string() && type->get_ref<const std::string&>() == "message");

  std::size_t tokens = 0;
  bool changed = false;
  for (auto& part : *content) {
    if (!part.is_object()) continue;
    auto pt = part.find("type");
    if (pt == part.end() || !pt->is_string() || pt->get_ref<const std::string&>() != "input_image")
      continue;
    auto url = part.find("image_url");
    const std::string text =
        url != part.end() && url->is_string() ? url->get<std::string>() : std::string();
    // A missing or non-string URL counts as empty here. The easy shape goes on regardless, and the
    // assignment below adds the key if it was absent.
    if (!easy && text.empty()) continue;
    if (!text.empty()) tokens += EstimateImageTokens(text);
    part["image_url"] = kImageOmitted;
    changed = true;
  }
  if (!changed) return out;
  auto json = base::MarshalGo(item);
  if (!json) return out;
  out.replaced = true;
  out.json = std::move(*json);
  out.image_tokens = tokens;
  return out;
}

}  // namespace vorlan::tokenizer
