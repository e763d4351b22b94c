#include "fuzzyfind/fuzzyfind.h"

#include <algorithm>

#include "base/gostr.h"

namespace vorlan::fuzzyfind {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSeparatorRune(char32_t c) {
  return c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\v' ||
         c == '\f' || c == '\r' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Code points of s; a byte that does not start valid UTF-8 counts as one
// replacement character, as a Go range loop counts it.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    char32_t r = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      r = (r << 6) | (cc & 0x3f);
    }
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
    } else {
      out.push_back(r);
      i += n;
    }
  }
  return out;
}

int baseScore(std::string_view query, std::string_view candidate, std::string_view lower, long s,
              long e) {
  int score = 0;
  if (e >= s) {
    long skipped = (e - s + 1) - static_cast<long>(query.size());
    if (skipped < 0) skipped = 0;
    score = 40 - 2 * static_cast<int>(skipped);
  }
  score -= static_cast<int>(candidate.size() / 4);
  size_t lastSlash = candidate.rfind('/');
  std::string_view fileName = lower;
  if (lastSlash != std::string_view::npos && lastSlash + 1 < candidate.size()) {
    fileName = lower.substr(lastSlash + 1);
  }
  score += fileName.find(query) != std::string_view::npos ? 70 : 40;
  long p = lastSlash == std::string_view::npos ? s : s - static_cast<long>(lastSlash + 1);
  if (p < 0) p = 0;
  if (p == 0) {
    score += 10;
  } else {
    std::vector<char32_t> runes = Runes(candidate);
    if (p < static_cast<long>(runes.size()) &&
        (IsSeparatorRune(runes[p - 1]) || IsSeparatorRune(runes[p]))) {
      score += 5;
    }
  }
  return score;
}

}  // namespace

bool scoreCandidate(std::string_view query, std::string_view candidate, int* score) {
  if (candidate.empty()) return false;
  std::string lower = Lower(candidate);
  if (lower.size() < query.size()) return false;
  if (size_t s = lower.find(query); s != std::string::npos) {
    *score = baseScore(query, candidate, lower, static_cast<long>(s),
                       static_cast<long>(s + query.size()) - 1) +
             50;
    return true;
  }
  long first = -1, last = -1;
  size_t pos = 0;
  for (char q : query) {
    size_t at = lower.find(q, pos);
    if (at == std::string::npos) return false;
    if (first < 0) first = static_cast<long>(at);
    last = static_cast<long>(at);
    pos = at + 1;
  }
  *score = baseScore(query, candidate, lower, first, last);
  return true;
}

std::vector<Match> MatchPaths(std::string_view query, const std::vector<std::string>& candidates,
                              int limit) {
  std::string q = Lower(base::TrimSpace(query));
  std::vector<Match> out;
  if (q.empty() || candidates.empty()) return out;
  for (const auto& c : candidates) {
    int score = 0;
    if (scoreCandidate(q, c, &score)) out.push_back({c, score});
  }
  std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.Candidate.size() != b.Candidate.size()) return a.Candidate.size() < b.Candidate.size();
    return a.Candidate < b.Candidate;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace vorlan::fuzzyfind
