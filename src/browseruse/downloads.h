// The downloads a page started, as the browser reports them
// (Browser.setDownloadBehavior with events): each is known by its guid from
// its first event, counted as the page's own once its begin event says so,
// and reported once it ends (or, asked for, as it stands).
//
// Progress events are handled on several threads in no set order, so a
// download's state never goes back from completed or canceled, and its byte
// counts only grow. Downloads never claimed (other pages') are kept only
// kUnclaimedDownloads at a time.
//
// Threads: none; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace vorlan::browseruse {

inline constexpr std::size_t kUnclaimedDownloads = 64;

class DownloadLog {
 public:
  // A downloadWillBegin event of the page: its download counts as ours.
  // False when it was already.
  bool Begin(const base::Json& params);
  // A Browser.downloadProgress event (of any page).
  void Progress(const base::Json& params);

  // How many downloads began so far, in the order they began.
  uint64_t Begun() const { return begun_; }
  // True while one that began after the first `after` is not finished.
  bool RunningAfter(uint64_t after) const;

  // The reports not given yet, in the order the downloads began:
  // {"url", "state": "completed", "file" (null when the browser did not
  // say), "size" (bytes on disk, or received)}, {"url", "state": "canceled"}
  // or, with all, {"url", "state": "in progress", "received", "total",
  // "name"}. A download is reported again when its state has changed.
  std::vector<base::Json> Take(bool all);

 private:
  struct Download {
    std::string url;
    std::string name;
    std::string state = "inProgress";
    std::string path;
    double received = 0;
    double total = 0;
    bool claimed = false;
    uint64_t serial = 0;
    std::string reportedState;
  };
  Download& record(const std::string& guid);

  std::map<std::string, Download> downloads_;
  std::vector<std::string> unclaimed_;  // guids, oldest first
  uint64_t begun_ = 0;
};

// "a download of <url> completed: <file> (<n> bytes)" and the like.
std::string DescribeDownload(const base::Json& report);

}  // namespace vorlan::browseruse
