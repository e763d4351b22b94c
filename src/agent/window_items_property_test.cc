// Seeded random windows through the request-time repair, the split search and
// the compacted-window builder. A failure names the seed and the window.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "agent/compacted_window.h"
#include "agent/compaction_split.h"
#include "agent/tool_pairing.h"
#include "agent/window_items_testing.h"

namespace vorlan::agent {
namespace {

using testing::Describe;
using testing::Frozen;

// unique_ids tells the test whether the ids were all fresh; the check for cut reasoning runs only
// in that case.
struct Generated {
  Window window;
  bool unique_ids;
};

// The same seed gives the same window: the engine's sequence is fixed by the standard, and pick
// uses a plain remainder instead of a library distribution, whose results may differ between
// implementations. Zero steps are possible, so empty windows occur too.
Generated RandomWindow(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const bool unique = pick(2) == 0;
  // Few ids, some blank and some differing only in outer whitespace, make collisions and near
  // matches frequent.
  static const char* kShared[] = {"a", "b", "c", " a", "a ", "", "  ", "b\t"};
  int fresh = 0;
  auto next_id = [&]() -> std::string {
    if (unique) return "u" + std::to_string(fresh++);
    return kShared[pick(8)];
  };
  std::vector<std::string> specs;
  std::vector<std::string> later;  // items waiting for a later position
  const int steps = pick(30);
  for (int s = 0; s < steps; ++s) {
    // In about a third of the steps a waiting partner is placed instead of something new, which
    // spreads calls and outputs apart and mixes their order.
    if (!later.empty() && pick(3) == 0) {
      size_t k = static_cast<size_t>(pick(static_cast<int>(later.size())));
      specs.push_back(later[k]);
      later.erase(later.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    switch (pick(7)) {
      case 0:
        specs.push_back("user");
        break;
      case 1:
        specs.push_back("asst");
        break;
      case 2:
        for (int r = pick(3) + 1; r > 0; --r) specs.push_back("reason");
        break;
      case 3:
      case 4: {
        std::string id = next_id();
        bool custom = pick(3) == 0;
        std::string call = (custom ? "ccall:" : "call:") + id;
        // The output's kind is drawn apart from the call's, so a custom call can be followed by a
        // plain function output with the same id.
        std::string out = (pick(3) == 0 ? "cout:" : "out:") + id;
        switch (pick(4)) {
          case 0:
            specs.push_back(call);
            break;  // never answered
          case 1:
            specs.push_back(out);
            later.push_back(call);
            break;  // output first
          default:
            specs.push_back(call);
            later.push_back(out);
            break;
        }
        break;
      }
      case 5:
        specs.push_back("out:" + next_id());
        break;  // no call anywhere
      default:
        if (!later.empty()) {
          specs.push_back(later.back());
          later.pop_back();
        }
    }
  }
  // Some partners never arrive; the rest land at the end.
  for (const auto& item : later) {
    if (pick(2) == 0) specs.push_back(item);
  }
  return {testing::W(specs), unique};
}

// Whether a call of this id is open at p: the last call or output of the id
// before p is a call.
bool OpenAt(const Window& w, size_t p, const std::string& id) {
  // Scans back from p and lets the nearest call or output of the id decide. For call x, output x,
  // p the answer is false; for call x, p, output x it is true.
  for (size_t i = p; i-- > 0;) {
    if (w[i].CallID() != id) continue;
    if (IsToolCallType(w[i].Type())) return true;
    if (IsToolOutputType(w[i].Type())) return false;
  }
  return false;
}

TEST(WindowPropertyTest, RandomWindowsKeepTheirInvariants) {
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    Generated g = RandomWindow(seed);
    const Window& w = g.window;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " window " << Describe(w));
    // Taken before the functions run and compared at the end of the round, to show that none of
    // them changed the input window.
    Frozen frozen(w);
    // A second generator, so the arguments drawn here do not shift the sequence that built the
    // window.
    std::mt19937 rng(seed * 7919u);
    const int length = static_cast<int>(w.size());
    ::testing::internal::CaptureStderr();

    // Ranges from -1 to length + 2, so counts below zero and beyond the window are tried as well.
    int synced = static_cast<int>(rng() % static_cast<uint32_t>(length + 4)) - 1;
    PreparedWindow prepared = prepareWindowForRequest(w, synced);
    auto valid = validateWindowToolPairing(prepared.window);
    EXPECT_TRUE(valid.has_value()) << valid.error().Message();
    EXPECT_GE(prepared.synced_count, 0);
    EXPECT_LE(prepared.synced_count, static_cast<int>(prepared.window.size()));

    int total = estimateTokens(w, nullptr);
    int target = static_cast<int>(rng() % static_cast<uint32_t>(total + 2));
    int split = findSplitIndex(w, target, nullptr);
    EXPECT_GE(split, 0);
    // At least two items stay after the split; a window of two or fewer must give 0.
    EXPECT_LE(split, std::max(length - 2, 0));
    // An output kept after the split needs a call of its id there too, unless the window holds no
    // such call at all.
    for (int i = split; i < length; ++i) {
      const WindowItem& out = w[static_cast<size_t>(i)];
      if (!IsToolOutputType(out.Type()) || out.CallID().empty()) continue;
      bool kept = false, anywhere = false;
      for (int j = 0; j < length; ++j) {
        const WindowItem& c = w[static_cast<size_t>(j)];
        if (!IsToolCallType(c.Type()) || c.CallID() != out.CallID()) continue;
        anywhere = true;
        kept = kept || j >= split;
      }
      EXPECT_TRUE(kept || !anywhere) << "output " << i << " lost its call at split " << split;
    }
    if (g.unique_ids && split > 0 && split < length) {
      bool cut_reasoning = w[static_cast<size_t>(split) - 1].Type() == "reasoning" &&
                           nextNonReasoningIndex(w, split - 1) != -1;
      EXPECT_FALSE(cut_reasoning) << "split " << split << " cuts a reasoning run";
    }

    size_t p = findSafeInjectionPoint(w);
    EXPECT_LE(p, w.size());
    // A point equal to the size means appending at the end, where no item follows that could be
    // separated.
    if (p < w.size()) {
      EXPECT_TRUE(p == 0 || w[p - 1].Type() != "reasoning") << "injection point " << p;
      for (size_t j = p; j < w.size(); ++j) {
        if (!IsToolOutputType(w[j].Type()) || w[j].CallID().empty()) continue;
        EXPECT_FALSE(OpenAt(w, p, w[j].CallID()))
            << "injection point " << p << " separates the call of output " << j;
      }
    }

    // The window a compaction at this split leaves passes the request check.
    Window kept(w.begin() + split, w.end());
    // The kept items start exactly at the split, so a wrong split shows up here as a pairing
    // error.
    Window compacted =
        injectEndOfWindowSummary(buildCompactedWindow("summary", {}, kept, ""), "status", "");
    auto compacted_valid = validateWindowToolPairing(compacted);
    EXPECT_TRUE(compacted_valid.has_value()) << compacted_valid.error().Message();

    ::testing::internal::GetCapturedStderr();
    frozen.Check(w);
    // Stops at the first failing seed, so the output shows one window rather than thousands.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorlan::agent
