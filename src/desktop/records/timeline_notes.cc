/*
 * Stores a thread's undo and redo notes as a JSON array in its session folder and merges them into
 * the conversation's timeline. Appending reads the whole array, adds one note and replaces the
 * file, all under one process-wide mutex. Placement takes no lock and touches no file: it works on
 * the lists the caller passes, normally notes loaded beforehand.
 */
#include "desktop/records/timeline_notes.h"

#include <fmt/format.h>

#include <mutex>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json.h"
#include "desktop/records/timeline.h"

namespace vorlan::desktop::app {
namespace {

std::mutex& notesMu() {
  static std::mutex mu;
  return mu;
}

std::string notesPath(const std::string& folder) { return base::PathJoin({folder, kTimelineNotesFile}); }

bool drawnNoteType(const std::string& type) { return type == "checkpoint_reverted" || type == "checkpoint_reapplied"; }

// The caller must hold notesMu(). A missing file, bad JSON or one malformed entry gives an empty
// list, never a partial one.
std::vector<timelineNote> loadNotesLocked(const std::string& folder) {
  std::vector<timelineNote> out;
  if (base::TrimSpace(folder).empty()) return out;
  auto text = base::ReadWholeFile(notesPath(folder));
  if (!text) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& r : *doc) {
    if (!r.is_object()) return {};
    auto after = r.find("after");
    auto type = r.find("type");
    auto id = r.find("checkpoint_id");
    // The unsigned check turns away a negative "after", which would otherwise wrap to a huge
    // size_t.
    if (after == r.end() || !after->is_number_unsigned() || type == r.end() || !type->is_string() || id == r.end() ||
        !id->is_string()) {
      return {};
    }
    // A note of a kind this program does not draw (a newer one wrote it)
    // is left out, not the whole file.
    if (!drawnNoteType(type->get<std::string>())) continue;
    timelineNote n{after->get<size_t>(), type->get<std::string>(), id->get<std::string>()};
    // These lists are optional: an absent or non-array value leaves the list empty, and elements
    // that are not strings are skipped.
    for (auto [key, list] : {std::pair{"unrestored", &n.unrestored}, std::pair{"merged", &n.merged}}) {
      if (auto named = r.find(key); named != r.end() && named->is_array()) {
        for (const auto& f : *named) {
          if (f.is_string()) list->push_back(f.get<std::string>());
        }
      }
    }
    if (auto at = r.find("at_ms"); at != r.end() && at->is_number_integer()) n.atMs = at->get<int64_t>();
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::vector<timelineNote> LoadTimelineNotes(const std::string& folder) {
  std::lock_guard lock(notesMu());
  return loadNotesLocked(folder);
}

base::Result<void> AppendTimelineNote(const std::string& folder, const timelineNote& note) {
  if (base::TrimSpace(folder).empty()) return base::Fail("no session folder for the thread's notes");
  // Held from the read through the write, so two appends cannot both start from the same list and
  // lose a note. The mutex is not recursive, hence loadNotesLocked rather than LoadTimelineNotes
  // below.
  std::lock_guard lock(notesMu());
  std::vector<timelineNote> all = loadNotesLocked(folder);
  all.push_back(note);
  base::Json doc = base::Json::array();
  for (const auto& n : all) {
    base::Json r = {{"after", n.after}, {"type", n.type}, {"checkpoint_id", n.checkpointID}};
    // Empty lists and a zero time are omitted; the loader's defaults bring them back unchanged.
    if (!n.unrestored.empty()) r["unrestored"] = n.unrestored;
    if (!n.merged.empty()) r["merged"] = n.merged;
    if (n.atMs != 0) r["at_ms"] = n.atMs;
    doc.push_back(std::move(r));
  }
  return base::WriteFileAtomic(notesPath(folder), base::DumpJSON(doc), 0600);
}

void placeTimelineNotes(std::vector<ThreadTimelineItem>& items, std::vector<size_t>& from, size_t length,
                        const std::vector<timelineNote>& notes) {
  if (notes.empty() || from.size() != items.size()) return;
  std::vector<ThreadTimelineItem> out;
  std::vector<size_t> out_from;
  out.reserve(items.size() + notes.size());
  out_from.reserve(items.size() + notes.size());
  size_t next = 0;  // the first item not yet taken
  for (size_t k = 0; k < notes.size(); ++k) {
    const timelineNote& n = notes[k];
    if (n.after > length) continue;
    // Strictly less: with from {0,1,2,3}, a note with after 2 follows items 0 and 1. A second note
    // with after 2 takes no items and lands right behind the first.
    while (next < items.size() && from[next] < n.after) {
      out.push_back(std::move(items[next]));
      out_from.push_back(from[next++]);
    }
    ThreadTimelineItem item;
    // k is the position in notes, so a skipped note leaves a gap in the ids and the others keep
    // theirs.
    item.ID = fmt::format("note-{}", k);
    item.Kind = n.type;
    item.Role = "system";
    item.CheckpointID = n.checkpointID;
    item.Unrestored = n.unrestored;
    item.Merged = n.merged;
    item.AtMs = n.atMs;
    out.push_back(std::move(item));
    out_from.push_back(n.after);
  }
  while (next < items.size()) {
    out.push_back(std::move(items[next]));
    out_from.push_back(from[next++]);
  }
  items = std::move(out);
  from = std::move(out_from);
}

}  // namespace vorlan::desktop::app
