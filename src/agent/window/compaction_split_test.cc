/*
 * Runs the split search over small scripted windows and compares the cut, and in some cases the
 * log line, with results worked out by hand. Each table case runs twice, on scripted token counts
 * and on bytes / 4, and must give the same split both times. The later steps of the search are
 * also called directly with hand-built tables, since inside findSplitIndex an earlier step can
 * move the split before they see it. Other tests cover the trigger, sums past 32 bits and the
 * estimates.
 */
#include "agent/window/compaction_split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/window/window_items_testing.h"

namespace vorlan::agent {
namespace {

using testing::FromSpecs;
using testing::Frozen;
using ::testing::HasSubstr;
using testing::ScriptedCounter;
using testing::SpecWindow;

struct SplitCase {
  std::string name;
  std::vector<std::string> window;  // "/N" gives an item N tokens
  // The search cuts after the first item at which the running token sum has reached this value and
  // whose partner, if it is a call or an output, does not stand further on.
  int target;
  int split;
  std::string log;  // a line the search must write, empty: nothing checked
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, FindsTheSplit) {
  const SplitCase& c = GetParam();
  SpecWindow w = FromSpecs(c.window);
  ScriptedCounter counter(w);
  Frozen frozen(w.window);
  ::testing::internal::CaptureStderr();
  int split = findSplitIndex(w.window, c.target, &counter);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(split, c.split) << testing::Describe(w.window);
  if (!c.log.empty()) {
    // The added newline makes the expected text run to the end of its log line, so a message with
    // extra words after it fails.
    EXPECT_THAT(log, HasSubstr(c.log + "\n"));
  }
  frozen.Check(w.window);
}

// The same windows on bytes / 4: each item's target share is its own byte
// count, so the cases keep their meaning without a counter.
TEST_P(SplitTable, FindsTheSameSplitOnBytes) {
  const SplitCase& c = GetParam();
  SpecWindow w = FromSpecs(c.window);
  int target = 0;
  long long sum = 0, scripted = 0;
  // The byte target is the byte sum of the items whose scripted sum first
  // reaches the scripted target.
  target = c.target <= 0 ? 0 : -1;
  for (size_t i = 0; i < w.window.size() && target < 0; ++i) {
    scripted += w.tokens[i];
    // Dividing per item rounds as the search does without a counter. Two items of 6 bytes give 1 +
    // 1 here but 12 / 4 = 3 in one division, which could put the target on a later item.
    sum += static_cast<long long>(w.window[i].ByteLength() / 4);
    if (scripted >= c.target) target = static_cast<int>(sum);
  }
  // One more than the whole sum, so the byte search also runs off the end and gives 0, as
  // TargetNeverReached expects.
  if (target < 0) target = static_cast<int>(sum) + 1;  // never reached
  ::testing::internal::CaptureStderr();
  int split = findSplitIndex(w.window, target, nullptr);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(split, c.split) << testing::Describe(w.window);
}

// Two cases show the steps. In CallsAndOutputsStayTogether the sum reaches 20 at call:A, but its
// output stands at 3, so the search goes on and cuts at 4; out:B then pulls the split to its call
// at 2, and out:A pulls it to 1. In CapLandingInAReasoningRunMovesBeforeIt the cap sets the split
// to 4, inside the run at 3 and 4, and the second adjustment moves it to 3.
INSTANTIATE_TEST_SUITE_P(
    Windows, SplitTable,
    ::testing::Values(
        SplitCase{"CallsAndOutputsStayTogether",
                  {"user/10", "call:A/10", "call:B", "out:A", "out:B", "asst", "user"},
                  20,
                  1,
                  ""},
        SplitCase{"ReasoningRunMovesWithItsMessage",
                  {"user/10", "reason/10", "reason", "asst", "user", "asst", "user"},
                  20,
                  1,
                  ""},
        SplitCase{"PlainCutAfterTheTarget",
                  {"user/5", "asst/5", "user/5", "asst/5", "user/5", "asst/5"},
                  10,
                  2,
                  ""},
        SplitCase{"TargetNeverReached", {"user", "asst", "user", "asst", "user"}, 100, 0, ""},
        SplitCase{"StopAtTheLastItemIsCappedToLeaveTwo",
                  {"user", "user", "call:A/50", "out:A"},
                  10,
                  2,
                  ""},
        SplitCase{"SplitIsCappedToLeaveTwoItems",
                  {"user/10", "asst/10", "user/10", "asst", "user"},
                  31,
                  3,
                  ""},
        SplitCase{"CapLandingInAReasoningRunMovesBeforeIt",
                  {"user/10", "asst/10", "user/10", "reason", "reason", "asst"},
                  33,
                  3,
                  ""},
        SplitCase{"OutputWithoutCallAnywhereOnlyWarns",
                  {"user/10", "asst/10", "user", "out:Z", "asst", "user"},
                  20,
                  2,
                  "compaction: warning - function_call_output with call_id Z has no matching "
                  "function_call in window"},
        SplitCase{
            "DuplicateCallIDsPairByTheirLastPositions",
            {"user/10", "call:A/10", "out:A", "user", "call:A", "asst", "out:A", "user", "asst"},
            20,
            4,
            ""},
        SplitCase{"CustomCallPairsWithFunctionOutput",
                  {"user/10", "ccall:C/10", "asst", "out:C", "user", "asst"},
                  15,
                  1,
                  ""},
        SplitCase{"EmptyWindow", {}, 0, 0, ""}),
    [](const auto& info) { return info.param.name; });

// Both guards are called directly because on this window the dependency adjustment in
// findSplitIndex would already have moved the split to the call.
TEST(CompactionSplitTest, OrphanGuardAndFinalValidationMoveTheSplitBack) {
  // A kept output whose call stands before the split.
  SpecWindow w = FromSpecs({"user", "call:A", "user", "user", "out:A", "user"});
  PrecomputedItemTypes types = precomputeItemTypes(w.window);
  CallIndexMap calls{{"A", 1}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ensureNoOrphanedOutputs(w.window, 3, calls, types), 1);
  // A split on the call itself already keeps the pair together; 0 and 6, the window's length,
  // leave one side empty and come back unchanged.
  EXPECT_EQ(ensureNoOrphanedOutputs(w.window, 1, calls, types), 1);
  EXPECT_EQ(ensureNoOrphanedOutputs(w.window, 0, calls, types), 0);
  EXPECT_EQ(ensureNoOrphanedOutputs(w.window, 6, calls, types), 6);
  EXPECT_EQ(validateSplitPreservesToolPairs(w.window, 3, types), 1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("compaction: adjusting split from 3 to 1 to avoid orphaning "
                             "function_call_output\n"));
  EXPECT_THAT(log, HasSubstr("compaction: final validation moving split from 3 to 1 to include "
                             "function_call for A\n"));
}

// The chain has 59999 items. From the split at the last output, 59998, the first move goes to
// 59995, later ones go back two places at a time, and the last goes from 1 to 0: 29999 moves in
// all. A recursive search would need a stack frame for each.
TEST(CompactionSplitTest, FinalValidationIsALoopOverLongChains) {
  // Each kept output's call sits just before the split, one step at a time:
  // [call 0, call 1, out 0, call 2, out 1, call 3, out 2, ...]; every move
  // exposes the next output.
  std::vector<std::string> specs = {"call:c0"};
  const int n = 30000;
  for (int i = 1; i < n; ++i) {
    specs.push_back("call:c" + std::to_string(i));
    specs.push_back("out:c" + std::to_string(i - 1));
  }
  SpecWindow w = FromSpecs(specs);
  PrecomputedItemTypes types = precomputeItemTypes(w.window);
  ::testing::internal::CaptureStderr();
  int split =
      validateSplitPreservesToolPairs(w.window, static_cast<int>(w.window.size()) - 1, types);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(split, 0);
}

TEST(CompactionSplitTest, DependencyAdjustmentReachesItsFixedPoint) {
  SpecWindow w = FromSpecs({"user", "reason", "reason", "call:A", "user", "out:A", "asst"});
  PrecomputedItemTypes types = precomputeItemTypes(w.window);
  CallIndexMap calls{{"A", 3}}, outputs{{"A", 5}};
  // Successor entries in reverse order: the result must not depend on it.
  ReasoningSuccessors reasoning{{2, 3}, {1, 3}};
  // The first pass finds no reasoning run to leave at 5, then out:A pulls the split to its call at
  // 3. Only a second pass sees that 3 is where the reasoning run leads, and moves the split to the
  // run's start at 1.
  EXPECT_EQ(adjustSplitIndexForDependencies(w.window, 5, calls, outputs, reasoning, types), 1);
  EXPECT_EQ(adjustSplitIndexForDependencies(w.window, 3, calls, outputs, reasoning, types), 1);
  EXPECT_EQ(adjustSplitIndexForDependencies(w.window, 6, calls, outputs, reasoning, types), 6);
  EXPECT_EQ(adjustSplitIndexForDependencies(w.window, 0, calls, outputs, reasoning, types), 0);
  EXPECT_EQ(adjustSplitIndexForDependencies(w.window, 7, calls, outputs, reasoning, types), 7);
  EXPECT_EQ(nextNonReasoningIndex(w.window, 1), 3);
  EXPECT_EQ(nextNonReasoningIndex(w.window, 6), -1);
  SpecWindow tail = FromSpecs({"reason", "user", "reason"});
  EXPECT_EQ(nextNonReasoningIndex(tail.window, 0), 1);
  EXPECT_EQ(nextNonReasoningIndex(tail.window, 1), -1);
}

TEST(CompactionSplitTest, TriggerNeedsTheLimitAndThreeKeptItems) {
  // Ten items of 10000 tokens each: 100000 tokens.
  std::vector<std::string> specs;
  for (int i = 0; i < 10; ++i) specs.push_back(i % 2 ? "asst/10000" : "user/10000");
  SpecWindow w = FromSpecs(specs);
  ScriptedCounter counter(w);
  Frozen frozen(w.window);
  ::testing::internal::CaptureStderr();
  struct Case {
    const char* name;
    int size, preserved, overhead;
    double threshold, fraction;
    bool want;
  } cases[] = {
      {"exactly at the limit", 125000, 0, 0, 0.8, 0.65, true},
      {"one token under the limit", 125000, 0, -1, 0.8, 0.65, false},
      {"overhead counts towards the limit", 150000, 0, 20000, 0.8, 0.65, true},
      {"threshold zero always passes the size test", 1, 0, 0, 0.0, 0.65, true},
      {"no split point", 1, 0, 0, 0.0, 2.0, false},
      {"preserved count raises a missing split", 1, 4, 0, 0.0, 2.0, true},
      {"preserved count at length - 2 stops compaction", 1, 8, 0, 0.0, 0.65, false},
  };
  // 0.8 of 125000 is 100000, and meeting the limit is enough. A fraction of 2.0 asks for 200000
  // tokens, which the window never reaches, so the split is 0 unless the preserved count lifts it:
  // 4 passes, while 8 does not, as the split must stay below length - 2.
  for (const auto& c : cases) {
    EXPECT_EQ(shouldCompactContext(w.window, c.size, &counter, c.preserved, c.overhead, c.threshold,
                                   c.fraction),
              c.want)
        << c.name;
  }
  // Target 65000 of 100000 lands after the seventh item.
  EXPECT_EQ(findSplitIndex(w.window, 65000, &counter), 7);

  // 70000 window tokens plus 10000 overhead meet 80% of 100000.
  std::vector<std::string> sevens(10, "user/7000");
  SpecWindow seven = FromSpecs(sevens);
  ScriptedCounter seven_counter(seven);
  EXPECT_TRUE(shouldCompactContext(seven.window, 100000, &seven_counter, 0, 10000, 0.8, 0.65));
  EXPECT_FALSE(shouldCompactContext(seven.window, 100000, &seven_counter, 0, 9999, 0.8, 0.65));

  // A threshold of 0 passes the size test, so the length alone decides. With three items the split
  // would have to be above 0 and below 1; four is the first length that leaves room.
  for (int n = 0; n <= 3; ++n) {
    SpecWindow small = FromSpecs(std::vector<std::string>(static_cast<size_t>(n), "user/100"));
    ScriptedCounter small_counter(small);
    EXPECT_FALSE(shouldCompactContext(small.window, 1, &small_counter, 0, 0, 0.0, 0.65)) << n;
  }
  ::testing::internal::GetCapturedStderr();
  frozen.Check(w.window);
}

// A window past 2^31 tokens (a very large model window) is counted without
// wrapping: the estimate, the trigger and the split all see the true sums.
TEST(CompactionSplitTest, CountsPastTwoBillionTokensWithoutWrapping) {
  // One item's count fits in 32 bits, but two already make 3000000000, past the largest int32, so
  // a narrow running sum would show.
  class Huge : public TokenCounter {
   public:
    int64_t CountTokens(std::string_view) const override { return 0; }
    int64_t CountItemTokens(std::string_view) const override { return 1'500'000'000; }
  } counter;
  const Window w = FromSpecs(std::vector<std::string>(10, "user/1")).window;
  EXPECT_EQ(estimateTokens(w, &counter), 15'000'000'000);
  EXPECT_EQ(findSplitIndex(w, 4'000'000'000, &counter), 3);
  // The window's 15 billion tokens meet limits of 16, 14.4 and 16 billion in turn; in the last
  // case the overhead of 1 billion just closes the gap.
  EXPECT_FALSE(shouldCompactContext(w, 20'000'000'000, &counter, 0, 0, 0.8, 0.65));
  EXPECT_TRUE(shouldCompactContext(w, 18'000'000'000, &counter, 0, 0, 0.8, 0.65));
  EXPECT_TRUE(shouldCompactContext(w, 20'000'000'000, &counter, 0, 1'000'000'000, 0.8, 0.65)) << "with overhead";
}

TEST(CompactionSplitTest, EstimatesCountTheRequestArray) {
  SpecWindow w = FromSpecs({"user/3", "asst/4", "call:A/5"});
  ScriptedCounter counter(w);
  EXPECT_EQ(estimateTokens(w.window, &counter), 12);
  std::string array = "[";
  for (size_t i = 0; i < w.window.size(); ++i) {
    if (i > 0) array += ",";
    array += w.window[i].JSON();
  }
  array += "]";
  // Without a counter the brackets and commas count too, and the division comes once, over the
  // whole array. Rounding each item down on its own would lose up to three bytes apiece.
  EXPECT_EQ(estimateTokens(w.window, nullptr), static_cast<int>(array.size() / 4));
  // The array is what a request carries: it reads back as those items.
  auto parsed = base::ParseJSON(array);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 3u);
  EXPECT_EQ(estimateTokens({}, nullptr), 0);

  std::vector<base::OrderedJson> tools = {base::OrderedJson{{"type", "function"}, {"name", "x"}}};
  std::string tools_json = R"([{"type":"function","name":"x"}])";
  EXPECT_EQ(estimateOverheadTokens("", {}, nullptr), 0);
  EXPECT_EQ(estimateOverheadTokens("abcdefgh", {}, nullptr), 2);
  // Instructions and definitions are rounded down separately: 8 / 4 plus 32 / 4 gives 10.
  EXPECT_EQ(estimateOverheadTokens("abcdefgh", tools, nullptr),
            2 + static_cast<int>(tools_json.size() / 4));
  // With a counter nothing is divided by 4; the scripted one gives a token per byte of plain text,
  // hence 8 + 32.
  EXPECT_EQ(estimateOverheadTokens("abcdefgh", tools, &counter),
            8 + static_cast<int>(tools_json.size()));
}

}  // namespace
}  // namespace vorlan::agent
