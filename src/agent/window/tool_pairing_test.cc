/*
 * Builds windows from short specs such as "call:A" or "out:A", runs the pairing functions on them
 * and compares the specs of the result. The table sends each window through validation and then
 * through request preparation, so one input shows where the two agree and where they differ. The
 * other tests take the analysis, the trailing pending run, the separate repairs and the id
 * extraction on their own. Where log text matters, stderr is captured around the call under test.
 * Windows wrapped in Frozen before a call are checked after it, which holds the functions to
 * leaving their input alone.
 */
#include "agent/window/tool_pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/window/window_items_testing.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using testing::Frozen;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Specs;
using testing::W;

// One window with what validation and preparation must each make of it. The two expectations are
// independent: a pending call at the end is valid, yet preparation still drops it.
struct PairingCase {
  std::string name;
  std::vector<std::string> window;
  // Handed over unadjusted, so a case may pass a negative count or one above the window's length.
  int synced;
  std::string validation;  // empty: valid
  std::vector<std::string> prepared;
  int prepared_synced;
  std::string log;  // expected request-preparation line, empty: none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PairingCase. A failing case is then shown by its name instead of a dump of its bytes.
void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.name; }

class PairingTable : public ::testing::TestWithParam<PairingCase> {};

// Runs both functions on the same window, then validates the prepared one again: whatever
// preparation dropped, the rest must be acceptable.
TEST_P(PairingTable, ValidatesAndPrepares) {
  const PairingCase& c = GetParam();
  Window window = W(c.window);
  Frozen frozen(window);

  auto valid = validateWindowToolPairing(window);
  if (c.validation.empty()) {
    // The streamed part is evaluated only when the expectation fails, so a valid result is never
    // asked for its error.
    EXPECT_TRUE(valid.has_value()) << valid.error().Message();
  } else {
    // ASSERT leaves the test here on a valid result; the next line would otherwise read an error
    // that is not there.
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().Message(), c.validation);
  }

  ::testing::internal::CaptureStderr();
  PreparedWindow prepared = prepareWindowForRequest(window, c.synced);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Specs(prepared.window), c.prepared);
  EXPECT_EQ(prepared.synced_count, c.prepared_synced);
  if (c.log.empty()) {
    // A case without a log line demands silence: a window that needs no repair must write nothing
    // at all to stderr.
    EXPECT_EQ(log, "");
  } else {
    // The newline pins the end of the message, so extra text behind it would fail, while the front
    // stays open for whatever the logger puts before it.
    EXPECT_THAT(log, HasSubstr(c.log + "\n"));
  }
  EXPECT_TRUE(validateWindowToolPairing(prepared.window).has_value());
  frozen.Check(window);
}

// The leading count is a part of the orphaned count, not an addition to it: a single orphan at
// index 0 is Dropped(1, 1, 0), the same orphan further back Dropped(1, 0, 0).
std::string Dropped(int orphaned, int leading, int unmatched) {
  return fmt::format(
      "request preparation: dropped {} orphaned tool outputs ({} leading) and {} unmatched tool "
      "calls",
      orphaned, leading, unmatched);
}

// The synced counts can be worked out by hand. With 3 synced and out:X dropped at index 0, 2
// remain; with 2 synced and out:X dropped at index 3, outside the prefix, 2 remain; a count of 7
// over five items is taken as 5, and dropping out:Z at index 4 leaves 4. The case names become
// test names through the lambda at the end, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Windows, PairingTable,
    ::testing::Values(
        PairingCase{"PendingCallAtTheEnd",
                    {"call:A", "out:A", "call:B"},
                    0,
                    "",
                    {"call:A", "out:A"},
                    0,
                    Dropped(0, 0, 1)},
        PairingCase{
            "CallWithoutOutputInTheMiddle",
            {"call:A", "user", "call:B", "out:B"},
            0,
            R"(orphaned function_call: call_id "A" has no matching tool output later in the window)",
            {"user", "call:B", "out:B"},
            0,
            Dropped(0, 0, 1)},
        PairingCase{"LeadingOrphanLowersTheSyncedCount",
                    {"out:X", "user", "call:A", "out:A"},
                    3,
                    R"(orphaned function_call_output: call_id "X" has no matching function_call)",
                    {"user", "call:A", "out:A"},
                    2,
                    Dropped(1, 1, 0)},
        PairingCase{"DropAfterTheSyncedPrefixKeepsTheCount",
                    {"user", "asst", "user", "out:X", "user"},
                    2,
                    R"(orphaned function_call_output: call_id "X" has no matching function_call)",
                    {"user", "asst", "user", "user"},
                    2,
                    Dropped(1, 0, 0)},
        PairingCase{"SyncedCountAboveTheLengthIsClamped",
                    {"user", "call:A", "out:A", "asst", "out:Z"},
                    7,
                    R"(orphaned function_call_output: call_id "Z" has no matching function_call)",
                    {"user", "call:A", "out:A", "asst"},
                    4,
                    Dropped(1, 0, 0)},
        PairingCase{
            "NegativeSyncedCountIsZero", {"user", "call:A"}, -3, "", {"user"}, 0, Dropped(0, 0, 1)},
        PairingCase{"OutputBeforeItsCallPairs",
                    {"out:A", "user", "call:A"},
                    3,
                    "",
                    {"out:A", "user", "call:A"},
                    3,
                    ""},
        PairingCase{"CustomOutputAnswersAFunctionCall",
                    {"call:A", "cout:A", "ccall:B", "out:B"},
                    1,
                    "",
                    {"call:A", "cout:A", "ccall:B", "out:B"},
                    1,
                    ""},
        PairingCase{"OrphansAreNamedInSortedOrder",
                    {"user", "out:b", "out:a"},
                    0,
                    R"(orphaned function_call_output: call_id "a" has no matching function_call)",
                    {"user"},
                    0,
                    Dropped(2, 0, 0)},
        PairingCase{"CustomOutputOrphanIsReportedAsFunctionCallOutput",
                    {"cout:Q"},
                    1,
                    R"(orphaned function_call_output: call_id "Q" has no matching function_call)",
                    {},
                    0,
                    Dropped(1, 1, 0)},
        PairingCase{
            "UnmatchedCustomCallNamesItsType",
            {"ccall:C", "user", "call:D"},
            0,
            R"(orphaned custom_tool_call: call_id "C" has no matching tool output later in the window)",
            {"user"},
            0,
            Dropped(0, 0, 2)},
        PairingCase{"BlankIDsAreNeverPairedOrDropped",
                    {"call:", "out: ", "user", "call:  "},
                    2,
                    "",
                    {"call:", "out: ", "user", "call:  "},
                    2,
                    ""},
        PairingCase{"PaddedIDsPairAfterTrimming",
                    {"call: A ", "out:A", "cout:B", "ccall:B\t"},
                    4,
                    "",
                    {"call: A ", "out:A", "cout:B", "ccall:B\t"},
                    4,
                    ""},
        PairingCase{"SeveralOutputsForOneCallAreAllKept",
                    {"call:A", "out:A", "out:A"},
                    0,
                    "",
                    {"call:A", "out:A", "out:A"},
                    0,
                    ""},
        PairingCase{"EmptyWindow", {}, 5, "", {}, 0, ""}),
    [](const auto& info) { return info.param.name; });

// The id k is in both sets and so in neither list of missing partners, while the two items with
// blank ids appear in no set at all. The inputs stand in reverse order, b before a and z before y,
// so the lists pass only if they are sorted.
TEST(ToolPairingTest, AnalysisSortsTheMissingPartners) {
  Window window = W({"call:b", "call:a", "out:z", "out:y", "call:k", "out:k", "call: ", "out:"});
  ToolPairing p = analyzeWindowToolPairing(window);
  EXPECT_THAT(p.calls_without_output, ElementsAre("a", "b"));
  EXPECT_THAT(p.outputs_without_call, ElementsAre("y", "z"));
  EXPECT_EQ(p.calls, (CallIDSet{"a", "b", "k"}));
  EXPECT_EQ(p.outputs, (CallIDSet{"y", "z", "k"}));
  // The difference goes one way: a key found only in the second set is not reported.
  EXPECT_THAT(diffWindowToolPairingKeys({}, {"a"}), IsEmpty());
  // Byte order puts upper case before lower case, hence "B" ahead of "b".
  EXPECT_THAT(diffWindowToolPairingKeys({"b", "B", "a"}, {"a"}), ElementsAre("B", "b"));
}

TEST(ToolPairingTest, TrailingPendingRunStopsAtTheFirstNonPendingItem) {
  struct Case {
    std::vector<std::string> window;
    // Index of the first call in the run, or the window's length when the last item is not a
    // pending call: {"call:X", "user"} gives 2.
    size_t start;
  } cases[] = {
      {{"user", "call:A", "call:B"}, 1},
      {{"call:A", "out:A", "call:A"}, 3},  // A has an output somewhere
      {{"call:X", "user"}, 2},
      {{"user", "call:", "call:B"}, 2},  // a blank id ends the run
      {{"call:A", "ccall:B"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    Window w = W(c.window);
    ToolPairing p = analyzeWindowToolPairing(w);
    // The outputs come from the whole window, not just from the items behind the call. In the
    // second case the last call:A is therefore not pending, since out:A stands before it, and the
    // result is the length, 3.
    EXPECT_EQ(trailingPendingToolCallStart(w, precomputeItemTypes(w), p.outputs), c.start)
        << testing::Describe(w);
  }
}

// The stored id " A " is not equal to "A", so out:A goes although the analysis, which trims, would
// pair the two. The output with a blank id stays, and so does out:C, whose call only comes after
// it.
TEST(ToolPairingTest, DropOrphanedResultsComparesIDsAsStored) {
  Window window = W({"call: A ", "out:A", "cout:B", "out:", "out:C", "ccall:C"});
  Frozen frozen(window);
  ::testing::internal::CaptureStderr();
  Window out = dropOrphanedResults(window);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Specs(out), (std::vector<std::string>{"call: A ", "out:", "out:C", "ccall:C"}));
  EXPECT_THAT(log,
              HasSubstr("compaction: dropping orphaned function_call_output with call_id A\n"));
  // This orphan is a custom tool output, but the log line names function_call_output for it as
  // well.
  EXPECT_THAT(log,
              HasSubstr("compaction: dropping orphaned function_call_output with call_id B\n"));
  frozen.Check(window);
}

TEST(ToolPairingTest, DropUnmatchedToolCalls) {
  Window paired = W({"user", "call:A", "out:A", "call:"});
  Window same = dropUnmatchedToolCalls(paired);
  ASSERT_EQ(same.size(), paired.size());
  // Compares handles rather than text: with nothing to drop, the result must share the items of
  // the input.
  for (size_t i = 0; i < same.size(); ++i) EXPECT_TRUE(same[i].SameAs(paired[i]));

  Window window = W({"ccall:C", "call: A", "out:A", "call:B", "user"});
  Frozen frozen(window);
  ::testing::internal::CaptureStderr();
  Window out = dropUnmatchedToolCalls(window);
  std::string log = ::testing::internal::GetCapturedStderr();
  // "call: A" survives because its id is trimmed before it is matched with out:A. The calls C and
  // B have no output anywhere, so they go, wherever they stand.
  EXPECT_EQ(Specs(out), (std::vector<std::string>{"call: A", "out:A", "user"}));
  EXPECT_THAT(log,
              HasSubstr("window repair: dropping unmatched custom_tool_call with call_id C\n"));
  EXPECT_THAT(log, HasSubstr("window repair: dropping unmatched function_call with call_id B\n"));
  // Dropping ccall:C moves the item from index 1 to index 0, and it must still be the same handle,
  // not a rebuilt item.
  EXPECT_TRUE(out[0].SameAs(window[1]));
  frozen.Check(window);
}

// A stored window whose run was cut off: each call left without an output
// is answered, right after it, by an output of its kind saying it was
// interrupted, so the next request carries the call instead of dropping it.
TEST(ToolPairingTest, PairInterruptedToolCallsAnswersEachCallLeftOpen) {
  // The call with the blank id does not count as left open, so this window needs no answer and
  // comes back as it was.
  Window paired = W({"user", "call:A", "out:A", "call:"});
  Window same = pairInterruptedToolCalls(paired);
  ASSERT_EQ(same.size(), paired.size());
  for (size_t i = 0; i < same.size(); ++i) EXPECT_TRUE(same[i].SameAs(paired[i]));

  // call:B stands here twice without an output. One answer settles the id, so just the first of
  // the two is followed by an output.
  Window window = W({"user", "ccall:C", "call: A", "out:A", "call:B", "call:B", "user", "call:D"});
  Frozen frozen(window);
  ::testing::internal::CaptureStderr();
  Window out = pairInterruptedToolCalls(window);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Specs(out), (std::vector<std::string>{"user", "ccall:C", "cout:C", "call: A", "out:A", "call:B", "out:B",
                                                  "call:B", "user", "call:D", "out:D"}));
  // Three answers turn eight items into eleven: index 2 answers C, 6 answers B and 10 answers D.
  for (size_t i : {2u, 6u, 10u}) {
    auto item = out[i].Object();
    ASSERT_TRUE(item) << i;
    // An absent "output" member reads as the empty default and fails the comparison, so this also
    // proves that the member is there.
    EXPECT_EQ(item->value("output", ""), kInterruptedToolCallOutput) << i;
  }
  EXPECT_THAT(log, HasSubstr("window repair: function_call with call_id D was interrupted; answered as such\n"));
  EXPECT_TRUE(validateWindowToolPairing(out).has_value());
  // Pairing first and preparing afterwards must keep the interrupted calls; preparation alone
  // would have dropped them as unmatched.
  EXPECT_EQ(Specs(prepareWindowForRequest(out, 0).window), Specs(out)) << "nothing left for the request to drop";
  frozen.Check(window);
}

// Ids come back as stored, so " B" keeps its blank, and a call with an empty id yields no entry.
// Each function ignores the items of the other kind.
TEST(ToolPairingTest, ExtractIDsOfCallsAndOutputs) {
  Window w = W({"call:A", "ccall: B", "out:C", "cout:D", "call:", "user"});
  EXPECT_THAT(extractToolCallIDs(w[0]), ElementsAre("A"));
  EXPECT_THAT(extractToolCallIDs(w[1]), ElementsAre(" B"));
  EXPECT_THAT(extractToolCallIDs(w[2]), IsEmpty());
  EXPECT_THAT(extractToolResultIDs(w[2]), ElementsAre("C"));
  EXPECT_THAT(extractToolResultIDs(w[3]), ElementsAre("D"));
  EXPECT_THAT(extractToolResultIDs(w[0]), IsEmpty());
  EXPECT_THAT(extractToolCallIDs(w[4]), IsEmpty());
  EXPECT_THAT(extractToolCallIDs(w[5]), IsEmpty());
}

}  // namespace
}  // namespace vorlan::agent
