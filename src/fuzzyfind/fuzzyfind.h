// Fuzzy ranking of paths against a short query: a substring match scores
// above a spread-out subsequence, matches in the file name above matches in
// the folders, short paths above long ones.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlan::fuzzyfind {

struct Match {
  std::string Candidate;  // exactly as passed in
  int Score = 0;
};

// Best first (higher score, then shorter, then byte order). limit <= 0
// keeps every match. A blank query matches nothing.
std::vector<Match> MatchPaths(std::string_view query, const std::vector<std::string>& candidates,
                              int limit);

// Exposed for tests: the score of one candidate, false when it does not
// match. query must already be trimmed and lower-cased.
bool scoreCandidate(std::string_view query, std::string_view candidate, int* score);

}  // namespace vorlan::fuzzyfind
