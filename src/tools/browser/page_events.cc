#include "tools/browser/page_events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browseruse/dialogs.h"

namespace vorlan::tools::browser {
namespace {

using Json = base::Json;

// Downloads of other tabs are seen too (the browser reports them all); the
// ones not claimed by this page are kept only this many.
constexpr std::size_t kUnclaimedCap = 64;
// How long a navigation that stopped without committing is given to turn
// into a download (the browser says so a moment after the stop).
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace

struct PageEvents::State {
  struct Download {
    std::string url;
    std::string name;  // suggested file name
    std::string state = "inProgress";
    std::string path;
    double received = 0;
    double total = 0;
    bool claimed = false;       // began in this page
    uint64_t serial = 0;        // order among this page's downloads, from 1
    std::string reportedState;  // the state last reported ("" for none)
  };
  static bool finished(const Download& d) { return d.state == "completed" || d.state == "canceled"; }
  static Json downloadReport(const Download& d) {
    Json r{{"url", d.url}};
    if (d.state == "completed") {
      r["state"] = "completed";
      double size = d.received;
      if (!d.path.empty()) {
        std::error_code ec;
        const auto onDisk = std::filesystem::file_size(d.path, ec);
        if (!ec) size = static_cast<double>(onDisk);
        r["file"] = d.path;
      } else {
        r["file"] = nullptr;
        r["note"] = "the browser did not say where it saved " + (d.name.empty() ? std::string("the file") : d.name);
      }
      r["size"] = static_cast<int64_t>(size);
    } else if (d.state == "canceled") {
      r["state"] = "canceled";
    } else {
      r["state"] = "in progress";
      r["received"] = static_cast<int64_t>(d.received);
      if (d.total > 0) r["total"] = static_cast<int64_t>(d.total);
      r["name"] = d.name;
    }
    return r;
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string url;
  uint64_t navRequested = 0;
  uint64_t navResolved = 0;  // committed or became a download
  uint64_t navStopped = 0;   // stopped loading, maybe without either
  uint64_t downloadsBegun = 0;
  std::vector<Json> dialogs;                 // not reported yet
  std::map<std::string, Download> downloads;  // by guid
  std::vector<std::string> unclaimed;        // guids, oldest first

  // Under mu.
  Download& download(const std::string& guid) {
    auto [it, fresh] = downloads.try_emplace(guid);
    if (fresh) {
      unclaimed.push_back(guid);
      while (unclaimed.size() > kUnclaimedCap) {
        downloads.erase(unclaimed.front());
        unclaimed.erase(unclaimed.begin());
      }
    }
    return it->second;
  }
  void claim(const std::string& guid, const Json& p) {
    Download& d = download(guid);
    if (d.claimed) return;
    d.claimed = true;
    d.url = browseruse::CapPageText(p.value("url", ""));
    d.name = browseruse::CapPageText(p.value("suggestedFilename", ""));
    d.serial = ++downloadsBegun;
    std::erase(unclaimed, guid);
    navResolved = navRequested;  // a navigation that became this download
  }

  Json take(bool all) {
    Json out = Json::object();
    if (!dialogs.empty()) out["dialogs"] = std::exchange(dialogs, {});
    std::vector<Download*> due;
    for (auto& [guid, d] : downloads) {
      if (!d.claimed || d.reportedState == d.state) continue;
      if (!finished(d) && !all) continue;
      due.push_back(&d);
    }
    std::sort(due.begin(), due.end(), [](const Download* a, const Download* b) { return a->serial < b->serial; });
    Json list = Json::array();
    for (Download* d : due) {
      list.push_back(downloadReport(*d));
      d->reportedState = d->state;
    }
    if (!list.empty()) out["downloads"] = std::move(list);
    // Finished and told: nothing more will come of them.
    std::erase_if(downloads, [](const auto& kv) { return kv.second.claimed && finished(kv.second) &&
                                                         kv.second.reportedState == kv.second.state; });
    return out;
  }
};

PageEvents::PageEvents() : st_(std::make_shared<State>()) {}

void PageEvents::OnEvent(const browseruse::CDPEvent& ev, const std::string& targetId, const Answer& answer) {
  const Json& p = ev.params;
  if (!p.is_object()) return;
  const std::string& m = ev.method;
  std::optional<Json> reply;
  {
    std::lock_guard lock(st_->mu);
    if (m == "Page.javascriptDialogOpening") {
      auto answered = browseruse::AnswerDialog(p, "evaluate_javascript");
      st_->dialogs.push_back(std::move(answered.report));
      reply = std::move(answered.params);
    } else if (m == "Page.frameNavigated") {
      const Json& frame = p.value("frame", Json::object());
      if (frame.is_object() && !frame.contains("parentId")) {
        st_->url = browseruse::CapPageText(frame.value("url", "") + frame.value("urlFragment", ""));
        st_->navResolved = st_->navRequested;
      }
    } else if (m == "Page.navigatedWithinDocument") {
      if (p.value("frameId", "") == targetId) {
        st_->url = browseruse::CapPageText(p.value("url", ""));
        st_->navResolved = st_->navRequested;  // an anchor within the page
      }
    } else if (m == "Page.frameRequestedNavigation") {
      const std::string disposition = p.value("disposition", "currentTab");
      if (p.value("frameId", "") == targetId && (disposition == "currentTab" || disposition == "download")) {
        ++st_->navRequested;
      }
    } else if (m == "Page.frameStoppedLoading") {
      // Also how a navigation that turns into a download ends, just before
      // the download begins.
      if (p.value("frameId", "") == targetId) st_->navStopped = st_->navRequested;
    } else if (m == "Page.downloadWillBegin" || m == "Browser.downloadWillBegin") {
      if (p.value("frameId", "") == targetId) st_->claim(p.value("guid", ""), p);
    } else if (m == "Browser.downloadProgress") {
      State::Download& d = st_->download(p.value("guid", ""));
      // Events are handled on several threads in no set order: an earlier
      // progress report may come after the last, and must not undo it.
      if (!State::finished(d)) d.state = p.value("state", d.state);
      d.received = std::max(d.received, p.value("receivedBytes", 0.0));
      d.total = std::max(d.total, p.value("totalBytes", 0.0));
      if (std::string path = p.value("filePath", ""); !path.empty()) d.path = std::move(path);
    } else {
      return;
    }
  }
  st_->cv.notify_all();
  // The page waits for this answer; nothing else may come first.
  if (reply) answer(std::move(*reply));
}

std::string PageEvents::URL() const {
  std::lock_guard lock(st_->mu);
  return st_->url;
}

PageEvents::Mark PageEvents::Now() const {
  std::lock_guard lock(st_->mu);
  return {st_->navRequested, st_->downloadsBegun};
}

void PageEvents::Settle(const base::Context& ctx, Mark mark, bool expectDownload, base::Duration startLimit) {
  auto wait = [this](const base::Context& c, auto pred) {
    std::weak_ptr<State> weak = st_;
    // Armed before the lock: a hook on a context that is already done runs
    // at once and takes the lock itself.
    auto hook = c.AfterDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->mu);
        s->cv.notify_all();
      }
    });
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return pred() || c.IsDone(); });
    }
    if (hook) hook->Stop();
  };
  auto unresolved = [&] { return st_->navRequested > mark.navigations && st_->navResolved < st_->navRequested; };
  {
    auto [start, cancel] = base::WithTimeout(ctx, startLimit);
    wait(start, [&] {
      const bool navigating = unresolved() && st_->navStopped < st_->navRequested;
      const bool awaitingDownload = expectDownload && st_->downloadsBegun == mark.downloads;
      return !navigating && !awaitingDownload;
    });
    cancel();
  }
  {
    // Stopped without committing: a download may be about to begin (or the
    // answer had no content).
    auto [grace, cancel] = base::WithTimeout(ctx, kStopGrace);
    wait(grace, [&] { return !unresolved(); });
    cancel();
  }
  wait(ctx, [&] {
    for (const auto& [guid, d] : st_->downloads) {
      if (d.claimed && d.serial > mark.downloads && !State::finished(d)) return false;
    }
    return true;
  });
}

Json PageEvents::Take() {
  std::lock_guard lock(st_->mu);
  return st_->take(false);
}

Json PageEvents::TakeAll() {
  std::lock_guard lock(st_->mu);
  return st_->take(true);
}

std::string DescribeReports(const Json& reports) {
  std::vector<std::string> parts;
  if (auto it = reports.find("dialogs"); it != reports.end()) {
    for (const Json& d : *it) {
      parts.push_back(browseruse::DescribeDialog(d));
    }
  }
  if (auto it = reports.find("downloads"); it != reports.end()) {
    for (const Json& d : *it) {
      const std::string state = d.value("state", "");
      if (state == "completed" && d.contains("file") && d["file"].is_string()) {
        parts.push_back(fmt::format("a download of {} completed: {} ({} bytes)", d.value("url", ""),
                                    d["file"].get<std::string>(), d.value("size", int64_t{0})));
      } else {
        parts.push_back(fmt::format("a download of {} is {}", d.value("url", ""), state));
      }
    }
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace vorlan::tools::browser
