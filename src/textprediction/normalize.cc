/*
 * Turns a raw model answer into text that can follow the draft, or into an empty string. Normalize
 * cleans and shortens the answer step by step, then a veto looks at its wording and at the
 * characters where draft and suggestion meet. Leading white space is kept throughout, because that
 * last check depends on it. Remaining works apart from this, on the draft as it changes later.
 */
#include <utf8proc.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "textprediction/textprediction.h"

namespace vorlan::textprediction {
namespace {

constexpr std::string_view kFence = "```";

// The search resumes after the inserted text, so a replacement is never scanned again. from must
// not be empty, as an empty pattern would match forever.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string trimRightSpacesTabsNewlines(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string stripFences(const std::string& text) {
  const std::string trimmed = base::TrimSpace(text);
  // Unfenced text goes back untrimmed, so its leading blank still counts at the boundary.
  if (trimmed.size() < 3 || !trimmed.starts_with(kFence)) return text;
  std::string inner = trimmed.substr(3);
  // Drops the rest of the opening fence line: "```text\nfoo\n```" gives "foo\n". Without a newline
  // nothing is dropped here, so "```foo```" gives "foo".
  if (size_t nl = inner.find('\n'); nl != std::string::npos) inner.erase(0, nl + 1);
  if (size_t last = inner.rfind(kFence); last != std::string::npos) inner.erase(last);
  return inner;
}

std::string firstRunes(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, i, &size);
    // Counting a size of 0 as one byte keeps the loop advancing.
    i += size == 0 ? 1 : size;
  }
  return s.substr(0, i);
}

// Expects lowercased text. A label counts only at the start of a line, so "ask user: bob" passes.
bool hasRoleLabel(std::string_view lower) {
  for (std::string_view label : {"assistant:", "user:"}) {
    if (lower.starts_with(label)) return true;
    std::string nl = "\n" + std::string(label);
    if (lower.find(nl) != std::string_view::npos) return true;
  }
  return false;
}

bool startsWithAssistantOpener(std::string_view lower) {
  static constexpr std::string_view kOpeners[] = {"sure",          "certainly",    "absolutely", "of course",
                                                  "happy to help", "glad to help", "i'd be happy"};
  static constexpr std::string_view kSeparators[] = {" ", "\n", ",", ".", ":", "!", "?", "-", "\u2014"};
  for (std::string_view opener : kOpeners) {
    if (lower == opener) return true;
    if (!lower.starts_with(opener)) continue;
    std::string_view rest = lower.substr(opener.size());
    // A separator must follow the opener: "sure, here" is caught while "surely" is not.
    for (std::string_view sep : kSeparators) {
      if (rest.starts_with(sep)) return true;
    }
  }
  return false;
}

bool isCategory(char32_t r, std::initializer_list<utf8proc_category_t> categories) {
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  for (auto want : categories) {
    if (c == want) return true;
  }
  return false;
}

// The last rune that is not white space; an invalid byte reads as U+FFFD.
// Returns false when there is none.
bool lastNonWhitespaceRune(std::string_view s, char32_t* out) {
  bool found = false;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(s, i, &size);
    if (size == 0) break;
    if (!base::IsSpaceRune(r)) {
      *out = r;
      found = true;
    }
    i += size;
  }
  return found;
}

}  // namespace

bool hasPlausibleBoundary(std::string_view draft, std::string_view suggestion) {
  if (suggestion.empty()) return false;
  size_t size = 0;
  const char32_t first = base::DecodeRuneUTF8(suggestion, 0, &size);
  if (first == U' ' || first == U'\t' || first == U'\n') return true;
  // Trailing white space in the draft is skipped, so "fix the " is judged by its "e". A draft with
  // nothing else accepts any non-empty suggestion.
  char32_t last = 0;
  if (!lastNonWhitespaceRune(draft, &last)) return true;
  if (std::u32string_view(U"!\"'),.:;?]`}").find(first) != std::u32string_view::npos) return true;
  if (std::u32string_view(U"\"'(-/[_{\u2014").find(last) != std::u32string_view::npos) return true;
  // Lets a word be finished, as "hel" with "lo", but refuses a capital there, as "hel" with "Lo".
  if (base::IsLetterOrDigitRune(last) && !isCategory(first, {UTF8PROC_CATEGORY_LU})) return true;
  return false;
}

bool isLikelyUserMessageContinuation(std::string_view draft, std::string_view suggestion) {
  const std::string trimmed = base::TrimSpace(suggestion);
  if (trimmed.empty()) return false;
  const std::string lower = base::ToLowerRunes(trimmed);
  if (hasRoleLabel(lower)) return false;
  if (startsWithAssistantOpener(lower)) return false;
  // Passes the untrimmed suggestion, since a leading blank alone makes the boundary plausible.
  return hasPlausibleBoundary(draft, suggestion);
}

std::string Normalize(std::string_view draft, std::string_view raw) {
  std::string text(raw);
  // Pairs go first; otherwise "\r\n" would become two newlines and use up a line of the limit.
  replaceAll(text, "\r\n", "\n");
  replaceAll(text, "\r", "\n");
  text = stripFences(text);
  if (!draft.empty() && text.starts_with(draft)) text.erase(0, draft.size());
  text = trimRightSpacesTabsNewlines(std::move(text));
  if (base::TrimSpace(text).empty()) return {};
  std::vector<std::string> lines;
  // Empty lines count towards the limit of two, so "\nfoo\nbar" keeps "\nfoo".
  for (size_t start = 0; lines.size() < kMaxSuggestionLines;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  text = lines[0];
  for (size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
  text = firstRunes(text, kMaxSuggestionRunes);
  // Dropping lines or cutting runes can expose new trailing blanks. If nothing is left, the check
  // below returns false and the result is empty.
  text = trimRightSpacesTabsNewlines(std::move(text));
  return isLikelyUserMessageContinuation(draft, text) ? text : std::string();
}

std::string Remaining(std::string_view current, std::string_view atRequest, std::string_view suggestion) {
  if (atRequest.empty() || suggestion.empty()) return {};
  if (current == atRequest) return std::string(suggestion);
  if (!current.starts_with(atRequest)) return {};
  // With "fix" at the request, "fix th" now and " the bug" suggested, typed is " th" and "e bug"
  // is returned. Typing that departs from the suggestion, or deleting part of the original draft,
  // gives an empty string.
  std::string_view typed = current.substr(atRequest.size());
  if (!suggestion.starts_with(typed)) return {};
  return std::string(suggestion.substr(typed.size()));
}

}  // namespace vorlan::textprediction
