/*
 * Drives the tool mostly through Exec, as a runner would, and checks the effect through the
 * replies and through copies from GetList. The tests pin down exact error texts, the order of the
 * checks, default values, what a failed update leaves behind, the shape of the summary and the
 * behaviour under parallel calls. Each test builds its own Tool, so no findings carry over from
 * one to another.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/qa/qa.h"

namespace vorlan::tools::qa {
namespace {

// The smallest record that is accepted: the five required fields and nothing else. Tests alter one
// field of it to reach one particular check.
Json bug(const std::string& id) {
  return Json{{"id", id}, {"type", "bug"}, {"title", "T"}, {"description", "D"}, {"severity", "high"}};
}

// Gives an empty string when the call succeeds, so comparing with an expected message also fails
// if the call was wrongly accepted.
std::string errorOf(Tool& tool, const std::string& name, Json args) {
  auto r = tool.Exec(name, std::move(args));
  return r ? "" : r.error().Message();
}

TEST(QAToolTest, DefinitionsInOrderWithStrictFlags) {
  Tool tool;
  auto defs = tool.Definitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "record_finding");
  EXPECT_EQ(defs[1].name, "update_finding");
  EXPECT_EQ(defs[2].name, "get_findings_summary");
  EXPECT_EQ(defs[0].strict, false);
  EXPECT_EQ(defs[1].strict, false);
  EXPECT_EQ(defs[2].strict, true);
  // No schema may allow extra properties, whatever its strict flag says.
  for (const auto& d : defs) EXPECT_EQ(d.parameters["additionalProperties"], false) << d.name;
  // Nine are the id, the status, the five other text fields that can be changed, and the two lists
  // that are appended to.
  EXPECT_EQ(defs[1].parameters["properties"].size(), 9u);
  EXPECT_TRUE(defs[2].parameters["properties"].empty());
  EXPECT_TRUE(defs[0].description.starts_with("Record a discovery made during the QA session."));
  EXPECT_TRUE(defs[0].description.ends_with("so the final report shows test coverage."));
  EXPECT_TRUE(defs[1].description.ends_with("Provide only the fields you want to change or add."));
  EXPECT_TRUE(tool.Has("update_finding"));
  // A mere prefix of a tool name must not count as the name.
  EXPECT_FALSE(tool.Has("record"));
  EXPECT_EQ(errorOf(tool, "delete_finding", Json::object()), "unknown tool");
}

TEST(QAToolTest, RecordRefusalsInCheckOrder) {
  Tool tool;
  // Puts "a" in the list for the duplicate case. The other cases can all reuse "b" because each is
  // refused before anything is stored.
  ASSERT_TRUE(tool.Exec("record_finding", bug("a")));
  struct Case {
    const char* name;
    Json args;
    std::string want;
  } cases[] = {
      {"duplicate before any other check", Json{{"id", "a"}, {"type", "Bug"}}, "finding with id \"a\" already exists"},
      {"type is case-sensitive", [] { auto j = bug("b"); j["type"] = "Bug"; return j; }(),
       "invalid type: Bug (must be bug, regression, observation, pass, or question)"},
      {"missing id", Json::object(), "id is required"},
      {"empty title", [] { auto j = bug("b"); j["title"] = ""; return j; }(), "title cannot be empty"},
      {"numeric description", [] { auto j = bug("b"); j["description"] = 4; return j; }(), "description must be a string"},
      {"bad severity", [] { auto j = bug("b"); j["severity"] = "urgent"; return j; }(),
       "invalid severity: urgent (must be critical, high, medium, low, or info)"},
      {"steps as an object", [] { auto j = bug("b"); j["steps"] = Json::object(); return j; }(), "steps must be an array"},
      {"string step at 0", [] { auto j = bug("b"); j["steps"] = Json::array({"x"}); return j; }(), "steps[0] must be an object"},
      {"step without action at 1",
       [] { auto j = bug("b"); j["steps"] = Json::array({{{"action", "x"}}, {{"expected", "y"}}}); return j; }(),
       "steps[1]: action is required"},
      {"evidence not an array", [] { auto j = bug("b"); j["evidence"] = "e"; return j; }(), "evidence must be an array"},
  };
  // The first case has a bad type and lacks a title too, yet expects the duplicate message, which
  // shows that the id is checked first.
  for (auto& c : cases) EXPECT_EQ(errorOf(tool, "record_finding", c.args), c.want) << c.name;
  EXPECT_EQ(tool.GetFindingCount(), 1) << "a refused record leaves the list as it was";
}

TEST(QAToolTest, RecordDefaultsAndMessage) {
  Tool tool;
  auto j = bug("x");
  // A category that is not a string is not an error; it reads as empty and falls back to
  // "general".
  j["category"] = 7;
  j["steps"] = Json::array({{{"action", "a1"}}, {{"action", "a2"}}, {{"action", "a3"}}});
  // The number is dropped and the empty string kept, so one item is expected below.
  j["evidence"] = Json::array({3, ""});
  auto r = tool.Exec("record_finding", j);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["message"], "Finding recorded: [BUG/HIGH] T. Total findings: 1.");
  EXPECT_EQ((*r)["total_findings"], 1);
  EXPECT_EQ((*r)["finding_id"], "x");
  auto f = tool.GetList().Items.at(0);
  EXPECT_EQ(f.Category, "general");
  EXPECT_EQ(f.Status, "open");
  EXPECT_EQ(f.Order, 1);
  ASSERT_EQ(f.Steps.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Steps[i].Order, i + 1);
  EXPECT_EQ(f.Evidence, std::vector<std::string>{""});

  // Update: two appended steps take 4 and 5; a step with order 2.9 is step 2
  // and the list is sorted; blank and non-string evidence is skipped.
  auto u = tool.Exec("update_finding",
                     Json{{"id", "x"},
                          {"title", ""},
                          {"steps", Json::array({{{"action", "a4"}}, {{"action", "a5"}}, {{"action", "ins"}, {"order", 2.9}}})},
                          {"evidence", Json::array({3, "", "  "})}});
  ASSERT_TRUE(u) << u.error().Message();
  f = tool.GetList().Items.at(0);
  // The update sent an empty title, which means no change.
  EXPECT_EQ(f.Title, "T");
  std::vector<std::pair<int64_t, std::string>> got;
  for (auto& s : f.Steps) got.emplace_back(s.Order, s.Action);
  // Three recorded steps plus three appended ones. Sorted, the orders are 1, 2, 2, 3, 4, 5: the
  // inserted step was sent last but moves up to the two steps numbered 2.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (std::pair<int64_t, std::string>{1, "a1"}));
  EXPECT_EQ(got[1].first, 2);
  EXPECT_EQ(got[2].first, 2);
  EXPECT_EQ(got[4], (std::pair<int64_t, std::string>{4, "a4"}));
  EXPECT_EQ(got[5], (std::pair<int64_t, std::string>{5, "a5"}));
  // Still the single empty item from the record call; the update added none of its three.
  EXPECT_EQ(f.Evidence, std::vector<std::string>{""});
}

TEST(QAToolTest, UpdateKeepsChangesBeforeAFailingCheck) {
  Tool tool;
  ASSERT_TRUE(tool.Exec("record_finding", bug("x")));
  // Status is handled before type, so it is already stored when the type is refused.
  EXPECT_EQ(errorOf(tool, "update_finding", Json{{"id", "x"}, {"status", "fixed"}, {"type", "defect"}}),
            "invalid type: defect (must be bug, regression, observation, pass, or question)");
  EXPECT_EQ(tool.GetList().Items[0].Status, "fixed");
  // Severity is stored first, then the step at index 0, and only the number at index 1 makes the
  // call fail.
  EXPECT_EQ(errorOf(tool, "update_finding", Json{{"id", "x"}, {"severity", "low"}, {"steps", Json::array({{{"action", "s"}}, 1})}}),
            "steps[1] must be an object");
  auto f = tool.GetList().Items[0];
  EXPECT_EQ(f.Severity, "low");
  EXPECT_EQ(f.Steps.size(), 1u) << "the step before the bad element stays";
  EXPECT_EQ(errorOf(tool, "update_finding", Json{{"id", "y"}}), "finding with id \"y\" not found");
  // The update's severity message does not list the allowed values, unlike the one for a record.
  EXPECT_EQ(errorOf(tool, "update_finding", Json{{"id", "x"}, {"severity", "urgent"}}), "invalid severity: urgent");
  EXPECT_EQ(errorOf(tool, "update_finding", Json{{"id", "x"}, {"status", "done"}}),
            "invalid status: done (must be open, confirmed, fixed, wont_fix, or by_design)");
  auto ok = tool.Exec("update_finding", Json{{"id", "x"}, {"status", "confirmed"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["status"], "confirmed");
  EXPECT_EQ((*ok)["message"], "Finding x updated.");
}

TEST(QAToolTest, SummaryShapesCountsAndEmitter) {
  Tool tool;
  auto empty = tool.Exec("get_findings_summary", Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["total_findings"], 0);
  EXPECT_EQ((*empty)["message"], "No findings recorded. QA session is clean.");
  EXPECT_TRUE((*empty)["findings"].is_array());
  // With no findings the count objects are absent altogether, not filled with zeros.
  EXPECT_FALSE(empty->contains("by_severity"));
  EXPECT_FALSE(empty->contains("by_type"));

  // Counts the calls and also writes to the record it receives, so the test can tell a live
  // reference from a copy.
  struct Counting : EventEmitter {
    int recorded = 0, updated = 0;
    void EmitFindingRecorded(Finding& f) override { ++recorded; f.Category += "!"; }
    void EmitFindingUpdated(Finding&) override { ++updated; }
  };
  auto emitter = std::make_shared<Counting>();
  tool.SetEventEmitter(emitter);
  ASSERT_TRUE(tool.Exec("record_finding", Json{{"id", "p"}, {"type", "pass"}, {"title", "works"}, {"description", "ok"},
                                               {"severity", "info"}, {"steps", Json::array({{{"action", "go"}}})}}));
  // Only an id and no change; the emitter must still be called once.
  ASSERT_TRUE(tool.Exec("update_finding", Json{{"id", "p"}}));
  EXPECT_EQ(emitter->recorded, 1);
  EXPECT_EQ(emitter->updated, 1);
  auto s = tool.Exec("get_findings_summary", Json::object());
  ASSERT_TRUE(s);
  // One finding, but all five keys: the unused ones are there with 0.
  EXPECT_EQ((*s)["by_type"].size(), 5u);
  EXPECT_EQ((*s)["by_type"]["pass"], 1);
  EXPECT_EQ((*s)["by_severity"].size(), 5u);
  EXPECT_EQ((*s)["by_severity"]["info"], 1);
  const auto& item = (*s)["findings"][0];
  EXPECT_EQ(item["category"], "general!") << "the emitter saw the live record";
  // Fields that are empty or not meant for the summary must be missing, not present with an empty
  // value.
  EXPECT_FALSE(item.contains("evidence"));
  EXPECT_FALSE(item.contains("found_at"));
  EXPECT_FALSE(item["steps"][0].contains("expected"));
  EXPECT_EQ(item["steps"][0]["order"], 1);

  auto bySeverity = tool.GetFindingCountBySeverity();
  EXPECT_EQ(bySeverity.size(), 5u);
  EXPECT_EQ(bySeverity["info"], 1);
  EXPECT_EQ(tool.GetFindingCountByType().size(), 5u);
  // Taken before Reset to show that a copy keeps its finding when the tool's list is replaced.
  auto kept = tool.GetList();
  tool.Reset();
  EXPECT_EQ(tool.GetFindingCount(), 0);
  EXPECT_EQ(kept.Items.size(), 1u);
}

// Sixteen threads mix writes and reads on one instance. Each uses its own id, so every finding
// must end up with exactly the one step its own thread appended.
TEST(QAToolTest, ParallelCallsOnOneInstance) {
  Tool tool;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&tool, i] {
      const std::string id = "f" + std::to_string(i);
      (void)tool.Exec("record_finding", bug(id));
      (void)tool.Exec("update_finding", Json{{"id", id}, {"steps", Json::array({{{"action", "s"}}})}});
      (void)tool.Exec("get_findings_summary", Json::object());
      (void)tool.GetFindingCountBySeverity();
    });
  }
  // All threads must be done before the list is read, or the counts below could be taken too
  // early.
  for (auto& t : threads) t.join();
  auto list = tool.GetList();
  ASSERT_EQ(list.Items.size(), 16u);
  std::vector<int64_t> orders;
  for (auto& f : list.Items) {
    orders.push_back(f.Order);
    EXPECT_EQ(f.Steps.size(), 1u);
  }
  // Which thread gets which number is open, but number and position must agree. That holds because
  // the size is read and the finding appended under one lock; otherwise two findings could share
  // an order.
  for (int64_t i = 0; i < 16; ++i) EXPECT_EQ(orders[i], i + 1);
}

}  // namespace
}  // namespace vorlan::tools::qa
