/*
 * Stores failed runs as one JSON array per session folder and merges them into a thread's
 * timeline. The functions that read or write the file take the lock from filesMu first and then
 * call loadLocked and saveLocked, which count on it being held; the mutex is not recursive, so
 * neither may lock it again. A change reads the whole list, edits it in memory and writes it all
 * back. placeRunFailures touches no file and takes no lock: it merges a list already loaded into
 * items already built.
 */
#include "desktop/records/run_failures.h"

#include <fmt/format.h>

#include <mutex>

#include "agent/attached_files.h"
#include "agent/window/window_save_payload.h"
#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json.h"
#include "desktop/records/timeline.h"

namespace vorlan::desktop::app {
namespace {

// One mutex serves all folders, so work on one session's file also waits for another's. As a
// function-local static it is built on first use, even when threads race for it.
std::mutex& filesMu() {
  static std::mutex mu;
  return mu;
}

std::string pathIn(const std::string& folder) { return base::PathJoin({folder, kRunFailuresFile}); }

std::vector<runFailure> loadLocked(const std::string& folder) {
  std::vector<runFailure> out;
  if (base::TrimSpace(folder).empty()) return out;
  auto text = base::ReadWholeFile(pathIn(folder));
  if (!text) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& r : *doc) {
    if (!r.is_object()) return {};
    auto after = r.find("after");
    auto kept = r.find("kept");
    auto prompt = r.find("prompt");
    auto error = r.find("error");
    // One malformed record discards the whole list, the records read before it included. A
    // negative after such as -1 fails the unsigned check.
    if (after == r.end() || !after->is_number_unsigned() || kept == r.end() || !kept->is_boolean() ||
        prompt == r.end() || !prompt->is_string() || error == r.end() || !error->is_string()) {
      return {};
    }
    runFailure f{after->get<size_t>(), kept->get<bool>(), prompt->get<std::string>(), error->get<std::string>()};
    // The time is optional: without a usable at_ms the record still counts and atMs stays 0.
    if (auto at = r.find("at_ms"); at != r.end() && at->is_number_integer()) f.atMs = at->get<int64_t>();
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<void> saveLocked(const std::string& folder, const std::vector<runFailure>& failures) {
  // A blank folder reads as an empty list but cannot be written, so the caller learns that the
  // record was not stored.
  if (base::TrimSpace(folder).empty()) return base::Fail("no session folder for the thread's failed runs");
  base::Json doc = base::Json::array();
  for (const auto& f : failures) {
    base::Json r = {{"after", f.after}, {"kept", f.kept}, {"prompt", f.prompt}, {"error", f.error}};
    if (f.atMs != 0) r["at_ms"] = f.atMs;
    doc.push_back(std::move(r));
  }
  return base::WriteFileAtomic(pathIn(folder), base::DumpJSON(doc), 0600);
}

}  // namespace

windowMark markOf(const agent::WindowSavePayload& payload) {
  windowMark m;
  m.length = payload.Window.size();
  // The last item's JSON tells apart two windows of equal length; an empty window leaves length 0
  // and an empty string.
  if (!payload.Window.empty()) m.last = payload.Window.back().JSON();
  return m;
}

std::vector<runFailure> LoadRunFailures(const std::string& folder) {
  std::lock_guard lock(filesMu());
  return loadLocked(folder);
}

base::Result<void> AppendRunFailure(const std::string& folder, const runFailure& failure) {
  std::lock_guard lock(filesMu());
  std::vector<runFailure> all = loadLocked(folder);
  // Adding at the end keeps the list in the order of the calls, which the backward search in
  // TakeLatestTurn relies on.
  all.push_back(failure);
  return saveLocked(folder, all);
}

base::Result<bool> TakeLatestTurn(const std::string& folder, size_t length) {
  std::lock_guard lock(filesMu());
  std::vector<runFailure> all = loadLocked(folder);
  // No run ends past the conversation: the latest record at its end is the
  // latest turn.
  for (size_t i = all.size(); i-- > 0;) {
    if (all[i].after != length) continue;
    // This must stop the search, not skip the record: an older record at the same length is not
    // the latest turn.
    if (all[i].kept) break;
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto saved = saveLocked(folder, all); !saved) return std::unexpected(saved.error());
    return true;
  }
  return false;
}

base::Result<void> ForgetRunFailuresPast(const std::string& folder, size_t length) {
  std::lock_guard lock(filesMu());
  std::vector<runFailure> all = loadLocked(folder);
  const size_t before = all.size();
  std::erase_if(all, [&](const runFailure& f) { return f.after > length; });
  // With nothing to drop the file is not rewritten, so a blank folder succeeds here and does not
  // reach the error in saveLocked. The comparison above is strict: cutting to 4 keeps a record at
  // 4 and drops one at 6.
  if (all.size() == before) return base::Ok();
  return saveLocked(folder, all);
}

// Walks items and failures side by side. With items from 0, 1, 2, 3 and failures after 2 and 4,
// the first failure lands between items 1 and 2 and the second at the end. from is not updated, so
// it no longer matches items once something was inserted.
void placeRunFailures(std::vector<ThreadTimelineItem>& items, const std::vector<size_t>& from, size_t length,
                      const std::vector<runFailure>& failures) {
  if (failures.empty() || from.size() != items.size()) return;
  std::vector<ThreadTimelineItem> out;
  out.reserve(items.size() + 2 * failures.size());
  size_t next = 0;  // the first item not yet taken
  for (size_t k = 0; k < failures.size(); ++k) {
    const runFailure& f = failures[k];
    if (f.after > length) continue;
    while (next < items.size() && from[next] < f.after) out.push_back(std::move(items[next++]));
    // A note of what the window drew at this same point (an undo, a redo)
    // before the run failed stays before the failure.
    while (next < items.size() && from[next] == f.after && items[next].AtMs != 0 &&
           f.atMs != 0 && items[next].AtMs < f.atMs) {
      out.push_back(std::move(items[next++]));
    }
    if (!f.kept) {
      agent::AttachedText said = agent::SplitAttachedFiles(base::TrimSpace(f.prompt));
      ThreadTimelineItem prompt;
      // k is the record's place in failures, which keeps the ids of several failures apart; the
      // prefix separates a prompt from its error.
      prompt.ID = fmt::format("failed-prompt-{}", k);
      prompt.Kind = "message";
      prompt.Role = "user";
      prompt.Text = base::TrimSpace(said.text);
      prompt.AttachedFiles = std::move(said.files);
      out.push_back(std::move(prompt));
    }
    ThreadTimelineItem error;
    error.ID = fmt::format("failed-{}", k);
    error.Kind = "error";
    error.Role = "system";
    error.Text = f.error;
    out.push_back(std::move(error));
  }
  while (next < items.size()) out.push_back(std::move(items[next++]));
  items = std::move(out);
}

}  // namespace vorlan::desktop::app
