/*
 * Merges begin and progress events into one record per guid and turns the records into reports.
 * Either event may come first: record() finds or makes the entry, and Begin() later claims one
 * that Progress() has already filled. Take() hands out claimed entries whose state differs from
 * the one last reported, then drops those that are finished.
 */
#include "browseruse/downloads.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "browseruse/dialogs.h"

namespace vorlan::browseruse {
namespace {

bool finished(const std::string& state) { return state == "completed" || state == "canceled"; }

}  // namespace

// A new guid goes to the back of unclaimed_ and the oldest is evicted from the front, so the entry
// just made survives and the returned reference stays valid; erasing other map nodes does not move
// it.
DownloadLog::Download& DownloadLog::record(const std::string& guid) {
  auto [it, fresh] = downloads_.try_emplace(guid);
  if (fresh) {
    unclaimed_.push_back(guid);
    while (unclaimed_.size() > kUnclaimedDownloads) {
      downloads_.erase(unclaimed_.front());
      unclaimed_.erase(unclaimed_.begin());
    }
  }
  return it->second;
}

bool DownloadLog::Begin(const base::Json& params) {
  const std::string guid = params.value("guid", "");
  Download& d = record(guid);
  if (d.claimed) return false;
  d.claimed = true;
  d.url = CapPageText(params.value("url", ""));
  d.name = CapPageText(params.value("suggestedFilename", ""));
  d.serial = ++begun_;
  // Out of the unclaimed queue, the entry can no longer be evicted by other pages' downloads.
  std::erase(unclaimed_, guid);
  return true;
}

void DownloadLog::Progress(const base::Json& params) {
  Download& d = record(params.value("guid", ""));
  // An event without a state keeps the current one.
  if (!finished(d.state)) d.state = params.value("state", d.state);
  // A late event cannot lower a count: after 500 received bytes, one saying 300 leaves 500.
  d.received = std::max(d.received, params.value("receivedBytes", 0.0));
  d.total = std::max(d.total, params.value("totalBytes", 0.0));
  if (std::string path = params.value("filePath", ""); !path.empty()) d.path = std::move(path);
}

bool DownloadLog::RunningAfter(uint64_t after) const {
  for (const auto& [guid, d] : downloads_) {
    if (d.claimed && d.serial > after && !finished(d.state)) return true;
  }
  return false;
}

std::vector<base::Json> DownloadLog::Take(bool all) {
  std::vector<Download*> due;
  for (auto& [guid, d] : downloads_) {
    // reportedState starts empty and state as "inProgress", so a running download is due once with
    // all, then not again until it ends.
    if (!d.claimed || d.reportedState == d.state) continue;
    if (!finished(d.state) && !all) continue;
    due.push_back(&d);
  }
  // The map is ordered by guid, so the begin order has to be restored from the serials.
  std::sort(due.begin(), due.end(), [](const Download* a, const Download* b) { return a->serial < b->serial; });
  std::vector<base::Json> out;
  for (Download* d : due) {
    base::Json r{{"url", d->url}};
    if (d->state == "completed") {
      r["state"] = "completed";
      double size = d->received;
      if (!d->path.empty()) {
        std::error_code ec;
        const auto onDisk = std::filesystem::file_size(d->path, ec);
        // If the file cannot be measured, the received byte count stands.
        if (!ec) size = static_cast<double>(onDisk);
        r["file"] = d->path;
      } else {
        r["file"] = nullptr;
        r["note"] = "the browser did not say where it saved " + (d->name.empty() ? std::string("the file") : d->name);
      }
      r["size"] = static_cast<int64_t>(size);
    } else if (d->state == "canceled") {
      r["state"] = "canceled";
    } else {
      r["state"] = "in progress";
      r["received"] = static_cast<int64_t>(d->received);
      if (d->total > 0) r["total"] = static_cast<int64_t>(d->total);
      r["name"] = d->name;
    }
    out.push_back(std::move(r));
    d->reportedState = d->state;
  }
  // Finished and told: nothing more will come of them.
  std::erase_if(downloads_, [](const auto& kv) {
    return kv.second.claimed && finished(kv.second.state) && kv.second.reportedState == kv.second.state;
  });
  return out;
}

std::string DescribeDownload(const base::Json& d) {
  const std::string state = d.value("state", "");
  if (state == "completed" && d.contains("file") && d["file"].is_string()) {
    return fmt::format("a download of {} completed: {} ({} bytes)", d.value("url", ""), d["file"].get<std::string>(),
                       d.value("size", int64_t{0}));
  }
  return fmt::format("a download of {} is {}", d.value("url", ""), state);
}

}  // namespace vorlan::browseruse
