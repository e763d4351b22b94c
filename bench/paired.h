// Ours against a peer in one loop, taking turns: each iteration times both
// sides, the one that goes first alternating, so whatever else loads the
// machine at that moment falls on both alike. The figure to hold is the
// median of the pairs' ratios (ours / peer), not a ratio of two figures
// taken at different times.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlan::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Pairs {
 public:
  // Whether ours goes first in the next pair.
  bool OursFirst() const { return ours_.size() % 2 == 0; }

  void Add(double ours_s, double peer_s) {
    ours_.push_back(ours_s);
    peer_.push_back(peer_s);
    ratios_.push_back(peer_s > 0 ? ours_s / peer_s : 0);
  }

  double Ratio() const { return Median(ratios_); }
  double OursMedian() const { return Median(ours_); }
  double PeerMedian() const { return Median(peer_); }
  size_t Size() const { return ratios_.size(); }

  // For figures added in seconds: counters ours_ms, <peer>_ms (each side's
  // median), ratio (the median of the pairs' ratios) and ratio_max (the
  // worst pair).
  void Report(benchmark::State& state, const std::string& peer) const {
    state.counters["ours_ms"] = OursMedian() * 1e3;
    state.counters[peer + "_ms"] = PeerMedian() * 1e3;
    state.counters["ratio"] = Ratio();
    state.counters["ratio_max"] = ratios_.empty() ? 0 : *std::max_element(ratios_.begin(), ratios_.end());
  }

 private:
  std::vector<double> ours_, peer_, ratios_;
};

// Seconds that f takes.
template <class F>
double TimeOf(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One pair: ours and the peer timed in the order pairs asks for, added to
// pairs. Returns ours' seconds (for SetIterationTime).
template <class Ours, class Peer>
double TimePair(Pairs& pairs, Ours&& ours, Peer&& peer) {
  double o = 0, p = 0;
  if (pairs.OursFirst()) {
    o = TimeOf(ours);
    p = TimeOf(peer);
  } else {
    p = TimeOf(peer);
    o = TimeOf(ours);
  }
  pairs.Add(o, p);
  return o;
}

}  // namespace vorlan::bench
