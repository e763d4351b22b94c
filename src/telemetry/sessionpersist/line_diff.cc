// Line counts of an edit: the length of the shortest edit script between
// the two line sequences (Myers' greedy forward search), which fixes both
// counts at once: removed - added = N - M and removed + added = D.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

void trimCommon(std::vector<int>& a, std::vector<int>& b) {
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  a = std::vector<int>(a.begin() + pre, a.end() - suf);
  b = std::vector<int>(b.begin() + pre, b.end() - suf);
}

// D of the shortest edit script, or -1 once the deadline has passed.
int64_t editDistance(const std::vector<int>& a, const std::vector<int>& b, Clock::time_point deadline) {
  const int64_t n = static_cast<int64_t>(a.size());
  const int64_t m = static_cast<int64_t>(b.size());
  if (n == 0 || m == 0) return n + m;
  const int64_t max = n + m;
  const int64_t off = max + 1;
  // v[k + off]: furthest x reached on diagonal k = x - y; -1 when unreached.
  std::vector<int64_t> v(static_cast<size_t>(2 * max + 3), -1);
  for (int64_t d = 0; d <= max; ++d) {
    if ((d & 31) == 0 && d > 0 && Clock::now() > deadline) return -1;
    int64_t lo = std::max(-d, -m);
    if (((lo + d) & 1) != 0) ++lo;
    const int64_t hi = std::min(d, n);
    for (int64_t k = lo; k <= hi; k += 2) {
      int64_t x = -1;
      if (d == 0) {
        x = 0;
      } else {
        const int64_t down = v[static_cast<size_t>(k + 1 + off)];
        const int64_t right = v[static_cast<size_t>(k - 1 + off)];
        if (down >= 0 && down - (k + 1) + 1 <= m) x = down;
        if (right >= 0 && right + 1 <= n && right + 1 > x) x = right + 1;
        if (x < 0) continue;
      }
      int64_t y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) {
        ++x;
        ++y;
      }
      v[static_cast<size_t>(k + off)] = x;
      if (x >= n && y >= m) return d;
    }
  }
  return max;
}

}  // namespace

int64_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = 1;
  for (char c : text) n += c == '\n';
  if (text.back() == '\n') --n;
  return n;
}

LineDiff computeLineDiff(std::string_view before, std::string_view after, Clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  std::unordered_map<std::string_view, int> ids;
  auto symbols = [&](std::string_view text) {
    std::vector<int> out;
    for (auto line : splitLines(text)) out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> a = symbols(before);
  std::vector<int> b = symbols(after);
  trimCommon(a, b);

  LineDiff diff;
  // A line the other side never has cannot be matched: dropping it changes
  // no match, and it counts as removed or added whatever the search finds.
  std::vector<char> inA(ids.size(), 0), inB(ids.size(), 0);
  for (int s : a) inA[static_cast<size_t>(s)] = 1;
  for (int s : b) inB[static_cast<size_t>(s)] = 1;
  std::vector<int> fa, fb;
  for (int s : a) {
    if (inB[static_cast<size_t>(s)]) {
      fa.push_back(s);
    } else {
      ++diff.removed;
    }
  }
  for (int s : b) {
    if (inA[static_cast<size_t>(s)]) {
      fb.push_back(s);
    } else {
      ++diff.added;
    }
  }
  trimCommon(fa, fb);

  const int64_t d = editDistance(fa, fb, until);
  if (d < 0) {
    // Past the deadline nothing of the rest is matched.
    return {static_cast<int64_t>(b.size()), static_cast<int64_t>(a.size())};
  }
  const int64_t n = static_cast<int64_t>(fa.size());
  const int64_t m = static_cast<int64_t>(fb.size());
  diff.removed += (d + n - m) / 2;
  diff.added += (d - n + m) / 2;
  return diff;
}

}  // namespace vorlan::telemetry::sessionpersist
