// Seeded random windows through the request-time repair, the split search and
// the compacted-window builder. A failure names the seed and the window.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "agent/compaction/compacted_window.h"
#include "agent/window/compaction_split.h"
#include "agent/window/tool_pairing.h"
#include "agent/window/window_items_testing.h"

namespace vorlan::agent {
namespace {

using testing::Describe;
using testing::Frozen;

struct Generated {
  Window window;
  // True when the ids come from a counter; false when they come from the small shared pool, where
  // one id can belong to several calls and outputs.
  bool unique_ids;
};

// Equal seeds give equal windows: the generator is fully specified by the standard, and pick takes
// a plain remainder rather than a library distribution, whose results may differ between
// implementations.
Generated RandomWindow(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const bool unique = pick(2) == 0;
  // Ids that differ only in surrounding whitespace, plus empty and blank ones, so that repeats and
  // near matches turn up often.
  static const char* kShared[] = {"a", "b", "c", " a", "a ", "", "  ", "b\t"};
  int fresh = 0;
  auto next_id = [&]() -> std::string {
    if (unique) return "u" + std::to_string(fresh++);
    return kShared[pick(8)];
  };
  std::vector<std::string> specs;
  std::vector<std::string> later;  // items waiting for a later position
  // Between 0 and 29 steps; zero steps produce an empty window.
  const int steps = pick(30);
  for (int s = 0; s < steps; ++s) {
    // Releasing a waiting item uses up the step, which puts a varying number of unrelated items
    // between a call and its output.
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
        // The kinds of call and output are drawn independently, so a custom call can be paired
        // with a plain output and the reverse.
        std::string call = (custom ? "ccall:" : "call:") + id;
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
        // Takes the most recently deferred item, whereas the release at the top of the loop picks
        // one at random.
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
  // Scans backwards from p - 1; the test before the decrement makes p == 0 end at once instead of
  // wrapping. For call a, output a, the answer is true at p = 1 and false at p = 2.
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
    Frozen frozen(w);
    // A separate generator keeps the draws below independent of how many numbers building the
    // window consumed.
    std::mt19937 rng(seed * 7919u);
    const int length = static_cast<int>(w.size());
    ::testing::internal::CaptureStderr();

    // Ranges from -1 to length + 2, so counts below zero and beyond the window are tried too. With
    // 5 items that is -1 to 7.
    int synced = static_cast<int>(rng() % static_cast<uint32_t>(length + 4)) - 1;
    PreparedWindow prepared = prepareWindowForRequest(w, synced);
    auto valid = validateWindowToolPairing(prepared.window);
    EXPECT_TRUE(valid.has_value()) << valid.error().Message();
    EXPECT_GE(prepared.synced_count, 0);
    EXPECT_LE(prepared.synced_count, static_cast<int>(prepared.window.size()));

    int total = estimateTokens(w, nullptr);
    // Ranges from 0 to total + 1, which includes a target larger than the whole window.
    int target = static_cast<int>(rng() % static_cast<uint32_t>(total + 2));
    int split = findSplitIndex(w, target, nullptr);
    EXPECT_GE(split, 0);
    // With two or more items at least two stay after the split; a shorter window must not be split
    // at all.
    EXPECT_LE(split, std::max(length - 2, 0));
    // An output in the kept tail needs one call of its id in the tail too, unless the window holds
    // no such call. For user, call a, output a, user, a split at 2 fails and a split at 1 passes.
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
      // This also rejects a split directly after a reasoning run, between it and the item that
      // follows. A result of -1 exempts the split.
      bool cut_reasoning = w[static_cast<size_t>(split) - 1].Type() == "reasoning" &&
                           nextNonReasoningIndex(w, split - 1) != -1;
      EXPECT_FALSE(cut_reasoning) << "split " << split << " cuts a reasoning run";
    }

    size_t p = findSafeInjectionPoint(w);
    EXPECT_LE(p, w.size());
    // A point equal to the size means appending, where no later item can be separated from
    // anything.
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
    // The builder's result goes straight into the summary injection, so the check below covers
    // both steps together.
    Window compacted =
        injectEndOfWindowSummary(buildCompactedWindow("summary", {}, kept, ""), "status", "");
    auto compacted_valid = validateWindowToolPairing(compacted);
    EXPECT_TRUE(compacted_valid.has_value()) << compacted_valid.error().Message();

    ::testing::internal::GetCapturedStderr();
    // The checks above use EXPECT, not ASSERT: an early return would leave the stderr capture
    // open, and gtest allows only one at a time.
    frozen.Check(w);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorlan::agent

namespace vorlan::agent {
namespace {

// Random objects with nested values, odd spacing, escapes and an existing
// "metadata" member or none: the spliced text must read back as the object
// with only "metadata" changed, and keep every other byte.
TEST(WindowPropertyTest, MetadataSpliceKeepsEveryOtherByte) {
  // One generator serves all the cases, so a case depends on every draw before it; the trace
  // therefore carries the text itself.
  std::mt19937 rng(17);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  // Values whose spelling parsing and rewriting could change, such as 1e5 or an escaped slash, and
  // a string holding brackets and quotes that would mislead a simple brace count.
  const char* values[] = {"1e5",          "12345678901234567890", "-0.0", "\"a\\/b\"",
                          "\"}{][\\\"\"", "[ {\"x\" : [] } ]",    "{}",   "null",
                          "true",         "\"\\u00e9\""};
  const char* spaces[] = {"", " ", "\n\t", "  "};
  for (int n = 0; n < 2000; ++n) {
    std::string text = std::string(spaces[pick(4)]) + "{";
    int members = pick(5);
    // With 3 members this gives -1 to 3, and only 0 to 2 match a member.
    int meta_at = pick(members + 2) - 1;  // -1 or past the end: no metadata member
    for (int m = 0; m < members; ++m) {
      if (m > 0) text += std::string(spaces[pick(4)]) + ",";
      text += spaces[pick(4)];
      if (m == meta_at) {
        text += "\"metadata\"" + std::string(spaces[pick(4)]) + ":" +
                (pick(2) ? "{\"old\":\"1\", \"keep\":\"k\"}" : "{\"bad\":2}");
      } else {
        text += "\"k" + std::to_string(m) + "\"" + spaces[pick(4)] + ":" + spaces[pick(4)] +
                values[pick(10)];
      }
      text += spaces[pick(4)];
    }
    text += "}";
    SCOPED_TRACE(text);
    auto before = base::ParseJSON(text);
    ASSERT_TRUE(before.has_value());
    WindowItem item = WindowItem::Verbatim(text);
    WindowItem tagged = addItemMetadata({{"vorlan:response_id", "r"}, {"old", "2"}}, item);
    auto after = base::ParseJSON(tagged.JSON());
    ASSERT_TRUE(after.has_value()) << tagged.JSON();
    base::Json want = *before;
    base::Json meta = {{"vorlan:response_id", "r"}, {"old", "2"}};
    // Existing metadata is expected to merge: "old" goes from 1 to 2 and "keep" survives, while
    // the object with the numeric "bad" is replaced entirely.
    if (want.contains("metadata") && want["metadata"].contains("keep")) meta["keep"] = "k";
    want["metadata"] = meta;
    // Equal parsed values say nothing about spacing or number spelling, which the byte comparison
    // below covers.
    EXPECT_EQ(*after, want);
    // Removing the new metadata text leaves the original bytes around it.
    const std::string& out = tagged.JSON();
    size_t common_prefix = 0;
    while (common_prefix < text.size() && common_prefix < out.size() &&
           text[common_prefix] == out[common_prefix]) {
      ++common_prefix;
    }
    size_t common_suffix = 0;
    // Stopping short of the common prefix keeps the two ranges from overlapping; otherwise the
    // unsigned length subtractions below could wrap.
    while (common_suffix < text.size() - common_prefix &&
           common_suffix < out.size() - common_prefix &&
           text[text.size() - 1 - common_suffix] == out[out.size() - 1 - common_suffix]) {
      ++common_suffix;
    }
    std::string changed_out = out.substr(common_prefix, out.size() - common_prefix - common_suffix);
    EXPECT_NE(changed_out.find("vorlan:response_id"), std::string::npos) << out;
    // The longest metadata member generated is 36 bytes: 10 for the name, up to 2 of spacing, the
    // colon and a 23-byte object. The limit allows replacing it whole, but little more.
    EXPECT_LE(text.size() - common_prefix - common_suffix, 40u) << out;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorlan::agent
