#include "desktop/records/run_failures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "desktop/records/timeline.h"
#include "desktop/records/timeline_notes.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

std::vector<size_t> AfterOf(const std::vector<runFailure>& all) {
  std::vector<size_t> out;
  for (const auto& f : all) out.push_back(f.after);
  return out;
}

// Trying the latest turn again: a failure whose prompt is out of the
// conversation is the latest turn only at the conversation's end; one whose
// prompt is in it, or any later answer, leaves the turn to the conversation.
TEST(RunFailures, TheLatestTurnIsTakenFromTheRecordsOnlyWhenTheConversationLacksIt) {
  struct Case {
    std::string name;
    std::vector<runFailure> stored;
    size_t length;
    bool fromRecords;
    std::vector<size_t> left;
  };
  for (const Case& c : std::vector<Case>{
           {"none", {}, 3, false, {}},
           {"a failure taken back", {{2, false, "p", "e"}}, 2, true, {}},
           {"the later of two at the same end", {{2, false, "p1", "e"}, {2, false, "p2", "e"}}, 2, true, {2}},
           {"a failure whose prompt stayed", {{4, true, "p", "e"}}, 4, false, {4}},
           {"a failure answered since", {{2, false, "p", "e"}}, 5, false, {2}},
       }) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("run-failures");
    for (const auto& f : c.stored) ASSERT_TRUE(AppendRunFailure(dir.Str(), f).has_value());
    auto got = TakeLatestTurn(dir.Str(), c.length);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.fromRecords);
    EXPECT_EQ(AfterOf(LoadRunFailures(dir.Str())), c.left);
    if (c.name == "the later of two at the same end") EXPECT_EQ(LoadRunFailures(dir.Str())[0].prompt, "p1");
  }
  // The conversation cut back: the records past its end go with it.
  const testing::TempDir dir("run-failures");
  for (size_t after : {2u, 4u, 6u}) ASSERT_TRUE(AppendRunFailure(dir.Str(), {after, true, "p", "e"}).has_value());
  ASSERT_TRUE(ForgetRunFailuresPast(dir.Str(), 4).has_value());
  EXPECT_EQ(AfterOf(LoadRunFailures(dir.Str())), (std::vector<size_t>{2, 4}));
}

TEST(RunFailures, AFileThatIsNotTheListReadsAsNone) {
  const testing::TempDir dir("run-failures");
  EXPECT_TRUE(LoadRunFailures(dir.Str()).empty());
  for (const char* text : {"not json", "{}", R"([{"after": -1, "kept": false, "prompt": "p", "error": "e"}])",
                           R"([{"after": 1, "kept": "no", "prompt": "p", "error": "e"}])", R"([[1]])"}) {
    SCOPED_TRACE(text);
    std::ofstream(dir.Path() / std::string(kRunFailuresFile)) << text;
    EXPECT_TRUE(LoadRunFailures(dir.Str()).empty());
  }
  EXPECT_FALSE(AppendRunFailure("", {1, true, "p", "e"}).has_value());
}

// A thread read back: each failure after the runs before it, the prompt the
// conversation lost before it (its files apart from its words), nothing of
// a record past the conversation's end.
TEST(RunFailures, EachFailureTakesItsPlaceOnTheTimeline) {
  agent::WindowSavePayload p;
  auto item = [](const char* json) { return agent::WindowItem::Verbatim(json); };
  p.Window = {item(R"({"role":"user","content":"first"})"), item(R"({"role":"assistant","content":"answer"})"),
              item(R"({"role":"user","content":"third"})"), item(R"({"role":"assistant","content":"half an"})")};
  std::vector<size_t> from;
  std::vector<ThreadTimelineItem> items = windowPayloadToTimeline(&p, 0, &from);
  placeRunFailures(items, from, p.Window.size(),
                   {{2, false, "second\n\nAttached files:\n- /w/x.txt", "turn 1: refused"},
                    {4, true, "third", "turn 2: reset"},
                    {9, false, "gone", "turn 1: old"}});
  std::vector<std::string> shape;
  for (const auto& t : items) shape.push_back(t.Kind + "|" + t.Role + "|" + t.Text);
  EXPECT_EQ(shape, (std::vector<std::string>{"message|user|first", "message|assistant|answer", "message|user|second",
                                             "error|system|turn 1: refused", "message|user|third",
                                             "message|assistant|half an", "error|system|turn 2: reset"}));
  EXPECT_EQ(items[2].AttachedFiles, (std::vector<std::string>{"/w/x.txt"}));
  EXPECT_NE(items[2].ID, items[3].ID);
}

// An undo and a failed run at one point of the conversation read in the
// order they happened, as the stored records say it (the undo's merged
// files kept); records of no time keep the failure first.
TEST(RunFailures, AFailureAndANoteAtOnePointKeepTheirOrder) {
  const testing::TempDir dir("run-failures-order");
  ASSERT_TRUE(AppendTimelineNote(dir.Str(), {2, "checkpoint_reverted", "cp1", {}, {"notes.txt"}, 1000}).has_value());
  ASSERT_TRUE(AppendTimelineNote(dir.Str(), {2, "checkpoint_reapplied", "cp1", {}, {}, 3000}).has_value());
  ASSERT_TRUE(AppendRunFailure(dir.Str(), {2, false, "summarise", "turn 1: refused", 2000}).has_value());
  const std::vector<timelineNote> notes = LoadTimelineNotes(dir.Str());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].merged, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(notes[0].atMs, 1000);
  const std::vector<runFailure> failures = LoadRunFailures(dir.Str());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].atMs, 2000);

  auto placed = [](const std::vector<timelineNote>& n, const std::vector<runFailure>& f) {
    agent::WindowSavePayload p;
    p.Window = {agent::WindowItem::Verbatim(R"({"role":"user","content":"edit"})"),
                agent::WindowItem::Verbatim(R"({"role":"assistant","content":"done"})")};
    std::vector<size_t> from;
    std::vector<ThreadTimelineItem> items = windowPayloadToTimeline(&p, 0, &from);
    placeTimelineNotes(items, from, p.Window.size(), n);
    placeRunFailures(items, from, p.Window.size(), f);
    std::vector<std::string> kinds;
    for (const auto& t : items) kinds.push_back(t.Kind + (t.Merged.empty() ? "" : " " + t.Merged[0]));
    return kinds;
  };
  EXPECT_EQ(placed(notes, failures), (std::vector<std::string>{"message", "message", "checkpoint_reverted notes.txt",
                                                               "message", "error", "checkpoint_reapplied"}));
  std::vector<timelineNote> untimed = notes;
  for (auto& n : untimed) n.atMs = 0;
  EXPECT_EQ(placed(untimed, failures), (std::vector<std::string>{"message", "message", "message", "error",
                                                                 "checkpoint_reverted notes.txt", "checkpoint_reapplied"}));
}

}  // namespace
}  // namespace vorlan::desktop::app
