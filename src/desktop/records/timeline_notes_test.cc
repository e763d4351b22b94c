#include "desktop/records/timeline_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/records/timeline.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

// Notes keep their order across appends, a file that does not read is no
// notes, and a note of a kind this program does not draw is left out alone.
TEST(TimelineNotes, AppendedNotesReadBackInOrderAndAForeignKindIsLeftOut) {
  const testing::TempDir dir("timeline-notes");
  const std::string folder = dir.Str();
  EXPECT_EQ(LoadTimelineNotes(folder), std::vector<timelineNote>{});
  ASSERT_TRUE(AppendTimelineNote(folder, {4, "checkpoint_reverted", "cp1"}).has_value());
  ASSERT_TRUE(AppendTimelineNote(folder, {4, "checkpoint_reapplied", "cp1"}).has_value());
  EXPECT_EQ(LoadTimelineNotes(folder),
            (std::vector<timelineNote>{{4, "checkpoint_reverted", "cp1"}, {4, "checkpoint_reapplied", "cp1"}}));
  std::ofstream(std::filesystem::path(folder) / kTimelineNotesFile)
      << R"([{"after": 2, "type": "something_newer", "checkpoint_id": ""}, {"after": 3, "type": "checkpoint_reverted", "checkpoint_id": "cp2"}])";
  EXPECT_EQ(LoadTimelineNotes(folder), (std::vector<timelineNote>{{3, "checkpoint_reverted", "cp2"}}));
  // An undo that left files as the run made them keeps their names.
  ASSERT_TRUE(AppendTimelineNote(folder, {5, "checkpoint_reverted", "cp2", {"new.txt", "b c.txt"}}).has_value());
  EXPECT_EQ(LoadTimelineNotes(folder), (std::vector<timelineNote>{{3, "checkpoint_reverted", "cp2"},
                                                                 {5, "checkpoint_reverted", "cp2", {"new.txt", "b c.txt"}}}));
  std::vector<ThreadTimelineItem> items;
  std::vector<size_t> from;
  placeTimelineNotes(items, from, 5, LoadTimelineNotes(folder));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Unrestored, (std::vector<std::string>{"new.txt", "b c.txt"}));
  std::ofstream(std::filesystem::path(folder) / kTimelineNotesFile) << "[{\"after\": -1}";
  EXPECT_EQ(LoadTimelineNotes(folder), std::vector<timelineNote>{});
  EXPECT_FALSE(AppendTimelineNote("", {1, "checkpoint_reverted", "cp"}).has_value());
}

// A note goes after the items of the conversation it followed, before the
// items that came after it; one past the window's end is left out; the
// window indexes stay in step for what is placed after.
TEST(TimelineNotes, EachNoteGoesWhereTheConversationStoodWhenItHappened) {
  auto item = [](const std::string& id) {
    ThreadTimelineItem t;
    t.ID = id;
    t.Kind = "message";
    return t;
  };
  std::vector<ThreadTimelineItem> items = {item("u1"), item("a1"), item("u2"), item("a2")};
  std::vector<size_t> from = {0, 1, 2, 3};
  placeTimelineNotes(items, from, 4,
                     {{2, "checkpoint_reverted", "cp1"}, {2, "checkpoint_reapplied", "cp1"}, {9, "checkpoint_reverted", "cp2"}});
  std::vector<std::string> ids, kinds;
  for (const auto& t : items) {
    ids.push_back(t.ID);
    kinds.push_back(t.Kind + (t.CheckpointID.empty() ? "" : ":" + t.CheckpointID));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "a1", "note-0", "note-1", "u2", "a2"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"message", "message", "checkpoint_reverted:cp1", "checkpoint_reapplied:cp1",
                                             "message", "message"}));
  EXPECT_EQ(from, (std::vector<size_t>{0, 1, 2, 2, 2, 3}));
}

}  // namespace
}  // namespace vorlan::desktop::app
