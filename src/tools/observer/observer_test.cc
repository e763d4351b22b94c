/*
 * Checks what each verdict tool records and returns, and that failing calls change nothing. The
 * first test runs the tools in turn on one VerdictTool; the second records one verdict and then
 * tries bad calls against it. Error texts are compared word for word, so rewording them breaks
 * these tests.
 */
#include "tools/observer/observer.h"

#include <gtest/gtest.h>

namespace vorlan::tools::observer {
namespace {

TEST(VerdictToolTest, EachCallRecordsItsVerdictAndTheLastWins) {
  struct Case {
    const char* name;
    Json args;
    Json result;
    Verdict verdict;
  };
  const Case cases[] = {
      {"mark_ok", Json::object(), {{"status", "ok"}}, {"ok", ""}},
      {"intervene", {{"message", "run the tests"}}, {{"status", "intervening"}, {"message", "run the tests"}},
       {"intervene", "run the tests"}},
      {"kill", {{"reason", "looping"}}, {{"status", "killing"}, {"reason", "looping"}}, {"kill", "looping"}},
      {"ready_for_qa", {{"summary", "done"}}, {{"status", "queued_for_qa"}, {"summary", "done"}},
       {"ready_for_qa", "done"}},
  };
  // Shared by all cases, so from the second one on, a verdict that failed to replace the previous
  // one would show.
  VerdictTool tool;
  EXPECT_FALSE(tool.LastVerdict().has_value());
  for (const Case& c : cases) {
    EXPECT_TRUE(tool.Has(c.name));
    auto got = tool.Exec(c.name, c.args);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.result) << c.name;
    ASSERT_TRUE(tool.LastVerdict().has_value());
    EXPECT_EQ(tool.LastVerdict()->Action, c.verdict.Action);
    EXPECT_EQ(tool.LastVerdict()->Message, c.verdict.Message);
  }
  // One definition per table row; a new verdict tool needs this count raised and a case added
  // above.
  EXPECT_EQ(tool.Definitions().size(), 4u);
}

TEST(VerdictToolTest, MissingArgumentsAndUnknownNamesFailAndKeepTheVerdict) {
  VerdictTool tool;
  ASSERT_TRUE(tool.Exec("kill", {{"reason", "stuck"}}).has_value());
  // mark_ok is left out because it takes no argument and succeeds on an empty object.
  for (const char* name : {"intervene", "kill", "ready_for_qa"}) {
    EXPECT_FALSE(tool.Exec(name, Json::object()).has_value()) << name;
  }
  auto unknown = tool.Exec("approve", Json::object());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown observer tool");
  EXPECT_FALSE(tool.Has("approve"));
  EXPECT_EQ(tool.LastVerdict()->Action, "kill");
  EXPECT_EQ(tool.LastVerdict()->Message, "stuck");
  // Text that is present but empty is refused too, and "stuck" has to survive it.
  auto empty = tool.Exec("kill", {{"reason", ""}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "reason cannot be empty");
  EXPECT_EQ(tool.LastVerdict()->Message, "stuck");
}

}  // namespace
}  // namespace vorlan::tools::observer
