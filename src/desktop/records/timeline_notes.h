// What a thread's window drew between its runs that its conversation does
// not hold: a checkpoint undone or applied again. Kept in
// "timeline_notes.json" of the session folder, each with the conversation's
// length when it happened, so a thread read back after a restart draws
// each in its place, as the window did live.
//
// Threads: every read and write of a folder's file is serialised by one
// lock inside this file; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::desktop::app {

struct ThreadTimelineItem;

inline constexpr std::string_view kTimelineNotesFile = "timeline_notes.json";

struct timelineNote {
  size_t after = 0;          // the conversation's length when it happened
  std::string type;          // the window event: "checkpoint_reverted" or "checkpoint_reapplied"
  std::string checkpointID;  // the checkpoint it names
  std::vector<std::string> unrestored;  // an undo's files left as the run made them
  std::vector<std::string> merged;      // files kept with their later changes beside the undo or redo
  int64_t atMs = 0;                     // when it happened (ms since the epoch); 0 when not known
  bool operator==(const timelineNote&) const = default;
};

// The notes of folder in the order they happened; none for a blank folder
// or a missing or unreadable file.
std::vector<timelineNote> LoadTimelineNotes(const std::string& folder);
base::Result<void> AppendTimelineNote(const std::string& folder, const timelineNote& note);

// Puts each note on a thread's timeline as an item of its event's kind:
// items holds the conversation's items, from[i] the window index items[i]
// came from (kept in step: a note's is its length), length the window's
// size. A note goes after the items of the conversation it followed; one
// past the window's end (the conversation was cut since) is left out.
void placeTimelineNotes(std::vector<ThreadTimelineItem>& items, std::vector<size_t>& from, size_t length,
                        const std::vector<timelineNote>& notes);

}  // namespace vorlan::desktop::app
