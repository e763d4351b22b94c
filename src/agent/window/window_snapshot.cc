/*
 * Renders window items as plain text and fits texts to token limits. The snapshot walks back from
 * the newest item, renders each through the content and reasoning extractors, cuts it to its token
 * limit and then restores oldest-first order. An empty string is the shared sign for nothing to
 * show: the extractors return it for missing or mistyped JSON, and their callers skip it. The
 * paragraph splitter serves both the prompt fitting, which drops paragraphs from the oldest on,
 * and the split window, which packs the non-blank ones into messages.
 */
#include "agent/window/window_snapshot.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::agent {

namespace {

constexpr std::string_view kTruncatedSuffix = "... [truncated]";

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string snapshotStringMember(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A missing key gives a shared null, so callers handle absence and a wrong type with the same type
// checks. Otherwise the reference points into object and is valid only while object lives
// unchanged.
const base::Json& member(const base::Json& object, std::string_view key) {
  static const base::Json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

std::string getFirstString(const base::Json& object, const std::vector<std::string_view>& keys) {
  if (!object.is_object()) return "";
  for (std::string_view key : keys) {
    std::string value = snapshotStringMember(object, key);
    // A blank value does not end the search: {"text": " ", "output_text": "ok"} gives "ok".
    if (!isBlank(value)) return value;
  }
  return "";
}

std::string extractContentText(const base::Json& content) {
  static const std::vector<std::string_view> kKeys = {"text", "input_text", "output_text"};
  if (content.is_string()) return content.get<std::string>();
  if (content.is_object()) return getFirstString(content, kKeys);
  if (!content.is_array()) return "";
  std::string joined;
  for (const auto& part : content) {
    // List entries that are not objects are passed over, so ["a", {"text": "b"}] gives "b".
    if (!part.is_object()) continue;
    std::string text = getFirstString(part, kKeys);
    if (text.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return base::TrimSpace(joined);
}

std::string extractReasoningText(const base::Json& item) {
  if (!item.is_object()) return "";
  std::string content = extractContentText(member(item, "content"));
  if (!content.empty()) return content;
  const base::Json& summary = member(item, "summary");
  if (!summary.is_array()) return "";
  std::string joined;
  for (const auto& part : summary) {
    std::string text = getFirstString(part, {"text"});
    if (text.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return base::TrimSpace(joined);
}

std::string formatContextWindowItem(const WindowItem& item) {
  // The probes were taken when the item was made: no parse for what is
  // never shown.
  if (item.Role() == "system" || item.Role() == "developer") return "";
  auto parsed = item.Object();
  if (!parsed || !parsed->is_object()) return "";
  const base::Json& object = *parsed;
  const std::string type = snapshotStringMember(object, "type");
  const std::string role = snapshotStringMember(object, "role");
  const std::string callID = snapshotStringMember(object, "call_id");
  // The first role test reads what the item stored about itself, this one the parsed object;
  // either is enough to hide the item.
  if (role == "system" || role == "developer") return "";

  // An item without a type counts as a message: {"role": "user", "content": "hi"} gives "user:
  // hi". Without a role it is labelled assistant.
  if (type.empty() || type == "message" || type == "output_message") {
    std::string content = extractContentText(member(object, "content"));
    if (isBlank(content)) return "";
    return fmt::format("{}: {}", role.empty() ? "assistant" : role, content);
  }
  if (type == "reasoning") {
    std::string text = extractReasoningText(object);
    if (isBlank(text)) return "";
    return fmt::format("reasoning: {}", text);
  }
  if (type == "function_call") {
    std::string name = snapshotStringMember(object, "name");
    if (isBlank(name)) name = "(unknown tool)";
    const std::string args = base::TrimSpace(snapshotStringMember(object, "arguments"));
    if (!callID.empty()) return fmt::format("tool_call {} (call_id={}): {}", name, callID, args);
    return fmt::format("tool_call {}: {}", name, args);
  }
  if (type == "function_call_output") {
    // An output that is not a string becomes empty text, yet the line is still returned, unlike a
    // message with blank content. The reader still sees that the call was answered.
    const std::string output = base::TrimSpace(snapshotStringMember(object, "output"));
    if (!callID.empty()) return fmt::format("tool_result (call_id={}): {}", callID, output);
    return fmt::format("tool_result: {}", output);
  }
  std::string content = extractContentText(member(object, "content"));
  if (isBlank(content)) return "";
  return fmt::format("{}: {}", type, content);
}

std::string truncateToTokens(std::string_view text, std::size_t limit, const tokenizer::Tokenizer& tokenizer) {
  // No encoding gives more tokens than bytes, so a short text needs no count.
  if (text.size() <= limit) return std::string(text);
  const std::size_t total = tokenizer.CountTokens(text);
  if (total <= limit) return std::string(text);

  // Byte offsets of each code point's end, so a prefix of k code points is
  // text.substr(0, ends[k - 1]).
  std::vector<std::size_t> ends;
  ends.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    base::DecodeRuneUTF8(text, i, &size);
    // Advancing by at least one byte keeps the loop moving even if the decoder reports a size of
    // zero.
    i += std::max<std::size_t>(size, 1);
    ends.push_back(i);
  }
  const std::size_t n = ends.size();
  // The first guess is the proportional share of code points: with limit 500, total 1000 and n
  // 4000 it is 500 * 4000 / 1001 = 1998. The 128-bit product cannot overflow, and dividing by
  // total + 1 keeps the guess just under the exact share.
  std::size_t keep = std::min(n, static_cast<std::size_t>(static_cast<unsigned __int128>(limit) * n / (total + 1)));
  while (keep > 0) {
    std::string_view candidate = text.substr(0, ends[keep - 1]);
    // The suffix is not counted, so its tokens come on top of limit.
    if (tokenizer.CountTokens(candidate) <= limit) return std::string(candidate) + std::string(kTruncatedSuffix);
    // Tokens are not spread evenly over the text, so a guess can be too long. It then shrinks by a
    // quarter, 1998 to 1498, and reaches 0 from 1, which ends the loop.
    keep = keep * 3 / 4;
  }
  return std::string(kTruncatedSuffix);
}

// The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> splitParagraphs(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find("\n\n");
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 2);
  }
}

namespace {

WindowItem roleTextMessage(std::string_view role, std::string_view text) {
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = std::string(role);
  message["content"] = std::string(text);
  return WindowItem::Built(message);
}

}  // namespace

std::string truncateObserverPromptToFit(std::string_view prompt, std::size_t limit,
                                        const tokenizer::Tokenizer& tokenizer) {
  if (tokenizer.CountTokens(prompt) <= limit) return std::string(prompt);
  const std::size_t at = prompt.find(kObserverContextMarker);
  if (at == std::string_view::npos) return truncateToTokens(prompt, limit, tokenizer);
  const std::string_view head = prompt.substr(0, at + kObserverContextMarker.size());
  const std::size_t headTokens = tokenizer.CountTokens(head);
  if (headTokens < limit) {
    const std::size_t room = limit - headTokens;
    const std::string_view rest = prompt.substr(head.size());
    const std::vector<std::string_view> parts = splitParagraphs(rest);
    // Counted once for the whole rest, then lowered by each dropped paragraph's own count. With
    // 300 tokens in three paragraphs of 100 and room for 210, the first is dropped and the other
    // 200 fit. It is an estimate, since token counts of pieces need not add up to the count of the
    // whole.
    std::size_t remaining = tokenizer.CountTokens(rest);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (remaining <= room) {
        std::string out(head);
        for (std::size_t j = i; j < parts.size(); ++j) {
          if (j > i) out += "\n\n";
          out += parts[j];
        }
        return out;
      }
      const std::size_t partTokens = tokenizer.CountTokens(parts[i]);
      // The counts are unsigned, so a plain subtraction below zero would wrap to a huge value and
      // drop all that follows.
      remaining = partTokens >= remaining ? 0 : remaining - partTokens;
    }
  }
  // Reached when the head leaves no room or even the newest paragraph is too large. The head is
  // kept whole, so the result can exceed limit.
  return std::string(head) + std::string(kObserverContextOmitted);
}

Window buildSplitObserverWindow(std::string_view header, std::string_view body,
                                const tokenizer::Tokenizer* tokenizer) {
  const std::string text = std::string(header) + std::string(body);
  if (tokenizer == nullptr || tokenizer->CountTokens(text) <= kObserverSplitChunkTokens) {
    return {buildUserMessageItem(text, {}, {{std::string(kMetadataDisplay), "none"}})};
  }
  // Each paragraph is counted once and a chunk's count is the sum of its
  // paragraphs': counting the growing chunk again for every paragraph made a
  // long conversation's split quadratic in its length.
  Window out;
  std::string chunk;
  std::size_t chunkTokens = tokenizer->CountTokens(header);
  bool first = true;
  for (std::string_view raw : splitParagraphs(body)) {
    std::string p = base::TrimSpace(raw);
    if (p.empty()) continue;
    p += "\n\n";
    const std::size_t pTokens = tokenizer->CountTokens(p);
    // A chunk is closed before the paragraph that would overflow it: 12000 + 12000 passes 20000.
    // The test for an empty chunk lets a paragraph larger than the limit form its own message
    // instead of sending an empty one first.
    if (!chunk.empty() && chunkTokens + pTokens > kObserverSplitChunkTokens) {
      out.push_back(roleTextMessage("user", first ? std::string(header) + chunk : chunk));
      // Added only when another paragraph is waiting, so the window ends with a user message.
      out.push_back(roleTextMessage("assistant", kObserverSplitAcknowledgement));
      chunk.clear();
      chunkTokens = 0;
      first = false;
    }
    chunk += p;
    chunkTokens += pTokens;
  }
  if (!chunk.empty()) out.push_back(roleTextMessage("user", first ? std::string(header) + chunk : chunk));
  return out;
}

std::string formatContextWindowSnapshot(const Window& window, const tokenizer::Tokenizer* tokenizer) {
  if (window.empty()) return "";
  std::vector<std::string> entries;
  std::size_t total = 0;
  for (std::size_t i = window.size(); i-- > 0;) {
    std::string line = formatContextWindowItem(window[i]);
    if (isBlank(line)) continue;
    if (tokenizer != nullptr) line = truncateToTokens(line, kSnapshotItemTokenLimit, *tokenizer);
    std::string entry = fmt::format("[{}] {}\n\n", i + 1, line);
    total += entry.size();
    entries.push_back(std::move(entry));
    // Tested after the entry is stored, so the newest visible entry is kept even if it passes the
    // budget alone.
    if (total > kSnapshotByteBudget) break;
  }
  std::string out;
  out.reserve(total);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out += *it;
  return base::TrimSpace(out);
}

}  // namespace vorlan::agent
