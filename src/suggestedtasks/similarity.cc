/*
 * Decides whether two texts speak of the same thing by the words they share, and uses that to thin
 * out proposed tasks. A text becomes a set of lower-case, stemmed words without stop words, and
 * two sets are compared by their overlap. The three filters apply this to a task's title and
 * prompt together, against tasks already kept, sentences of the summary, or earlier proposals.
 * Each filter keeps the order of its input.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/gostr.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "suggestedtasks/suggestedtasks.h"

namespace vorlan::suggestedtasks {
namespace {

// Compared with lower-case words before they are stemmed, so entries must be lower case and in
// full form. The array's size must grow with the list.
constexpr std::array<std::string_view, 53> kStopWords = {
    "a",    "an",   "the",  "is",    "was",  "are",  "were", "be",      "been",  "being", "have",
    "has",  "had",  "do",   "does",  "did",  "will", "would", "could",  "should", "may",  "might",
    "shall", "can", "to",   "of",    "in",   "for",  "on",   "with",    "at",    "by",    "from",
    "as",   "into", "through", "about", "between", "and", "but", "or",  "not",   "no",    "if",
    "then", "than", "that", "this",  "it",   "its",  "i",    "we",      "you"};

constexpr std::string_view kTrimmedChars = ".,;:!?\"'()-[]{}";
static_assert(kTrimmedChars.size() == 15);

bool isStopWord(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// Strips only the ends: "(re-run)," becomes "re-run". The result is a view into the caller's text.
std::string_view trimWordChars(std::string_view w) {
  while (!w.empty() && kTrimmedChars.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kTrimmedChars.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

std::string taskText(const SuggestedTask& t) { return t.Title + " " + t.Prompt; }

void replaceEvery(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement is never searched again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// The order of the endings matters, as "ies" also ends in "es" and "s": "queries" gives "query",
// "boxes" gives "box", "tests" gives "test", "added" gives "add". "class" keeps its double s.
// Lengths are in bytes.
std::string stemWord(std::string_view w) {
  const size_t n = w.size();
  if (n <= 3) return std::string(w);
  if (w.ends_with("ies")) return std::string(w.substr(0, n - 3)) + "y";
  if (w.ends_with("es") && n > 4) return std::string(w.substr(0, n - 2));
  if (w.ends_with("s") && !w.ends_with("ss")) return std::string(w.substr(0, n - 1));
  if (w.ends_with("ed") && n > 4) return std::string(w.substr(0, n - 2));
  if (w.ends_with("ing") && n > 4) return std::string(w.substr(0, n - 3));
  return std::string(w);
}

std::set<std::string> significantWords(std::string_view text) {
  std::set<std::string> out;
  const std::string lower = base::ToLowerRunes(text);
  for (std::string_view field : base::Fields(lower)) {
    std::string_view w = trimWordChars(field);
    if (w.size() < 2 || isStopWord(w)) continue;
    out.insert(stemWord(w));
  }
  return out;
}

bool isSemanticallyTooSimilar(std::string_view a, std::string_view b) {
  const auto sa = significantWords(a);
  const auto sb = significantWords(b);
  // A text without significant words resembles nothing; this also keeps the division below from
  // dividing by 0.
  if (sa.empty() || sb.empty()) return false;
  size_t shared = 0;
  for (const auto& w : sa) shared += sb.count(w);
  // Measured against the smaller set, so a short text contained in a long one counts in full:
  // {add, parser, test} against {add, done, parser, test} gives 3 / 3 = 1.
  const size_t smaller = std::min(sa.size(), sb.size());
  return static_cast<double>(shared) / static_cast<double>(smaller) >= kSimilarityThreshold;
}

// Brings line breaks, "! " and "; " to the form ". " and splits there. A full stop without a blank
// after it, as in "v2.1", doesn't split.
std::vector<std::string> splitSentences(std::string_view text) {
  std::string s(text);
  replaceEvery(s, "\n", ". ");
  replaceEvery(s, "! ", ". ");
  replaceEvery(s, "; ", ". ");
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(". ", start);
    std::string piece = base::TrimSpace(std::string_view(s).substr(start, at == std::string::npos ? std::string::npos
                                                                                                    : at - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return out;
}

// The first of several similar tasks stays. Each is compared only with those already kept, so a
// dropped task can't push out a later one.
std::vector<SuggestedTask> dedupeGeneratedTasks(std::vector<SuggestedTask> tasks) {
  if (tasks.size() < 2) return tasks;
  std::vector<SuggestedTask> kept;
  for (auto& t : tasks) {
    const std::string text = taskText(t);
    bool similar = false;
    for (const auto& k : kept) {
      if (isSemanticallyTooSimilar(text, taskText(k))) {
        similar = true;
        break;
      }
    }
    if (!similar) kept.push_back(std::move(t));
  }
  return kept;
}

// Sentences are compared one at a time; against the whole summary, words scattered over unrelated
// sentences would add up to a match.
std::vector<SuggestedTask> filterTasksAgainstSummary(std::vector<SuggestedTask> tasks, std::string_view summary) {
  const auto sentences = splitSentences(summary);
  std::vector<SuggestedTask> kept;
  for (auto& t : tasks) {
    const std::string text = taskText(t);
    bool done = false;
    for (const auto& s : sentences) {
      if (isSemanticallyTooSimilar(text, s)) {
        done = true;
        break;
      }
    }
    if (!done) kept.push_back(std::move(t));
  }
  return kept;
}

// Unlike in the dedupe, the list compared with is fixed, so the tasks don't affect each other
// here.
std::vector<SuggestedTask> filterTasksAgainstPrevious(std::vector<SuggestedTask> tasks,
                                                      const std::vector<SuggestedTask>& previous) {
  std::vector<SuggestedTask> kept;
  for (auto& t : tasks) {
    const std::string text = taskText(t);
    bool repeated = false;
    for (const auto& p : previous) {
      if (isSemanticallyTooSimilar(text, taskText(p))) {
        repeated = true;
        break;
      }
    }
    if (!repeated) kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace vorlan::suggestedtasks
