// Readers of single items and the window-level cuts built on them.
#include <string>

#include "agent/window/window_items.h"
#include "base/gostr.h"

namespace vorlan::agent {

namespace {

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Leaves *out alone when the member is missing or not a string, so callers that start from an
// empty string can read it without looking at the return value.
bool IsStringMember(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A string comes back untrimmed. An array gives the texts of its text parts joined without a
// separator, so "a", a refusal, "b" and "c" read as "abc".
std::string ContentText(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  for (const auto& part : content) {
    // One part that is not an object makes the whole content read as empty, including text already
    // gathered from earlier parts.
    if (!part.is_object()) return {};
    std::string type, text;
    if (!IsStringMember(part, "type", &type)) continue;
    if (type != "text" && type != "input_text" && type != "output_text") continue;
    if (IsStringMember(part, "text", &text)) out += text;
  }
  return out;
}

// Each text is trimmed and blank ones are passed over before joining, so " one ", "  " and "two"
// give "one\ntwo" with no empty line between them.
std::string JoinTrimmedTexts(const base::Json& list, bool check_type) {
  std::string joined;
  bool first = true;
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    if (check_type) {
      std::string type;
      // A missing type stays empty and matches none of the accepted kinds, so with check_type an
      // untyped element is skipped.
      IsStringMember(el, "type", &type);
      if (type != "text" && type != "output_text" && type != "reasoning_text") continue;
    }
    std::string text;
    if (!IsStringMember(el, "text", &text)) continue;
    std::string trimmed = base::TrimSpace(text);
    if (trimmed.empty()) continue;
    if (!first) joined += '\n';
    joined += trimmed;
    first = false;
  }
  return base::TrimSpace(joined);
}

// from must not be empty: an empty needle is found at once and erases nothing, so the loop would
// not end.
void ReplaceAll(std::string& s, std::string_view from) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos)) {
    s.erase(pos, from.size());
  }
}

}  // namespace

// The stored id is trimmed here, so callers compare it with a trimmed id. A blank id reads the
// same as no id.
std::string itemResponseID(const WindowItem& item) {
  auto m = itemMetadata(item);
  if (!m) return {};
  auto it = m->find(std::string(kMetadataResponseID));
  return it == m->end() ? std::string() : base::TrimSpace(it->second);
}

bool isUserMessageItem(const WindowItem& item) { return item.Role() == "user"; }

std::string messageContentFromItem(const WindowItem& item) {
  auto obj = item.Object();
  if (!obj) return {};
  auto it = obj->find("content");
  if (it == obj->end()) return {};
  return ContentText(*it);
}

// Type "message" is enough whatever the role, so a typed user message passes too. Callers that
// need the role must check it themselves.
bool isAssistantMessageItem(const WindowItem& item) {
  if (item.Type() == "reasoning") return false;
  if (item.Role() != "assistant" && item.Type() != "message") return false;
  return !IsBlank(messageContentFromItem(item));
}

// Decides whether a message is dropped when a response is taken in. Shapes it cannot judge count
// as not empty, so unknown content is kept rather than lost.
bool isEmptyAssistantOutputMessage(const WindowItem& item) {
  if (item.Role() != "assistant") return false;
  if (!item.Type().empty() && item.Type() != "message") return false;
  auto obj = item.Object();
  if (!obj) return false;
  auto it = obj->find("content");
  // A missing member reads as empty raw text.
  if (it == obj->end() || it->is_null()) return true;
  const base::Json& content = *it;
  if (content.is_array()) {
    if (content.empty()) return true;
    for (const auto& part : content) {
      if (!part.is_object()) return false;
    }
    for (const auto& part : content) {
      std::string type, text, refusal;
      IsStringMember(part, "type", &type);
      bool has_text = IsStringMember(part, "text", &text) && !IsBlank(text);
      if (type.empty()) {
        // An untyped part is judged by its text alone; a refusal in it is not looked at.
        if (has_text) return false;
      } else if (type == "text" || type == "input_text" || type == "output_text") {
        bool has_refusal = IsStringMember(part, "refusal", &refusal) && !IsBlank(refusal);
        if (has_text || has_refusal) return false;
      } else {
        // Other part types, such as "refusal" or "output_image", count as content even when their
        // fields are blank.
        return false;
      }
    }
    return true;
  }
  if (content.is_string()) return IsBlank(content.get<std::string>());
  return false;
}

// The summary wins; the content is read only when the summary is missing or holds nothing but
// blank texts. Summary elements need no type, content elements do.
std::string reasoningContentFromItem(const WindowItem& item) {
  if (item.Type() != "reasoning") return {};
  auto obj = item.Object();
  if (!obj) return {};
  auto summary = obj->find("summary");
  if (summary != obj->end() && summary->is_array()) {
    std::string text = JoinTrimmedTexts(*summary, false);
    if (!text.empty()) return text;
  }
  auto content = obj->find("content");
  if (content != obj->end() && content->is_array()) return JoinTrimmedTexts(*content, true);
  return {};
}

std::string stripAnthropicCompactionTags(std::string_view text) {
  std::string out(text);
  ReplaceAll(out, "<summary>");
  ReplaceAll(out, "</summary>");
  return out;
}

std::string compactionSummaryFromRawJSON(std::string_view json) {
  auto obj = base::ParseJSON(json);
  std::string content;
  if (obj && obj->is_object()) IsStringMember(*obj, "content", &content);
  content = base::TrimSpace(content);
  if (content.empty()) return {};
  // Text that already opens with a heading is returned with its tags in place; only the path below
  // strips them.
  if (content.starts_with("## ")) return content;
  // Removing the tags exposes the whitespace inside them, hence the second trim: "<summary>\n
  // inner \n</summary>" becomes "inner".
  std::string rest = base::TrimSpace(stripAnthropicCompactionTags(content));
  if (rest.empty()) return {};
  return "## Summary\n" + rest;
}

std::string compactionSummaryFromWindowItem(const WindowItem& item) {
  if (!item.Readable()) return {};
  return compactionSummaryFromRawJSON(item.JSON());
}

CompactedToLatest compactWindowToLatestCompaction(const Window& window) {
  // The comparison sees i before the decrement, so the unsigned index stops at 0 and an empty
  // window skips the loop.
  for (size_t i = window.size(); i-- > 0;) {
    if (window[i].Type() != "compaction") continue;
    // The compaction item itself stays as the first item of the cut. found is true even when its
    // summary reads as empty.
    return {Window(window.begin() + static_cast<std::ptrdiff_t>(i), window.end()),
            compactionSummaryFromWindowItem(window[i]), true};
  }
  return {window, {}, false};
}

// For response ids A, A, none, B, B with current B and five synced items, at is 4, the walk back
// passes B and the untagged item, and k is 1. The result is {A, 2}.
std::optional<ResponseCheckpoint> previousResponseCheckpointForWindow(const Window& window,
                                                                      std::string_view current_id,
                                                                      int synced_count) {
  std::string current = base::TrimSpace(current_id);
  // The sign is tested first, so the cast to size_t below cannot turn a negative count into a huge
  // one.
  if (current.empty() || synced_count <= 0 || window.size() < static_cast<size_t>(synced_count)) {
    return std::nullopt;
  }
  std::ptrdiff_t at = -1;
  for (std::ptrdiff_t i = synced_count - 1; i >= 0; --i) {
    if (itemResponseID(window[static_cast<size_t>(i)]) == current) {
      at = i;
      break;
    }
  }
  if (at < 0) return std::nullopt;
  std::ptrdiff_t k = -1;
  std::string previous;
  for (std::ptrdiff_t i = at - 1; i >= 0; --i) {
    std::string id = itemResponseID(window[static_cast<size_t>(i)]);
    // Untagged items, and further items of the current response, do not end the search for the
    // previous one.
    if (id.empty() || id == current) continue;
    k = i;
    previous = std::move(id);
    break;
  }
  if (k < 0) return std::nullopt;
  // k is the last item before at that belongs to another response, so the item after it is
  // untagged or the current response's own. k is below at, so the index is inside the window.
  size_t index = static_cast<size_t>(k) + 1;
  while (index < window.size() && itemResponseID(window[index]) == previous) ++index;
  return ResponseCheckpoint{previous, index};
}

}  // namespace vorlan::agent
