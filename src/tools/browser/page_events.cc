/*
 * Turns the browser's DevTools events into state that tool calls can wait on and then collect.
 * Event handlers update a shared State under its mutex and wake its condition variable; waiting
 * calls check their predicate again on each wake and give up when the context ends. For one page,
 * a caller takes a mark with Now before an action, passes it to Settle afterwards, then collects
 * the dialogs and downloads. For the whole browser, open pages are tracked and new windows paired
 * with the addresses asked for.
 */
#include "tools/browser/page_events.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "browseruse/dialogs.h"
#include "browseruse/downloads.h"

#include <fmt/format.h>

namespace vorlan::tools::browser {
namespace {

using Json = base::Json;

// How long a navigation that stopped without committing is given to turn
// into a download (the browser says so a moment after the stop).
constexpr auto kStopGrace = std::chrono::seconds(2);

// Waits on st's condition until pred holds or ctx ends.
template <class S, class Pred>
void waitOn(const std::shared_ptr<S>& st, const base::Context& ctx, Pred pred) {
  // Weak, so a hook that runs late neither keeps the state alive nor touches a destroyed one.
  std::weak_ptr<S> weak = st;
  // Armed before the lock: a hook on a context already done runs at once
  // and takes the lock itself.
  auto hook = ctx.AfterDone([weak] {
    if (auto s = weak.lock()) {
      // Without this lock the context could end between the waiter's check and its sleep, and the
      // wake-up would be lost.
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    }
  });
  {
    std::unique_lock lock(st->mu);
    // pred runs with mu held, so it must not lock it. The caller is not told whether pred held or
    // ctx ended.
    st->cv.wait(lock, [&] { return pred() || ctx.IsDone(); });
  }
  if (hook) hook->Stop();
}


}  // namespace

struct PageEvents::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string url;
  // Counts requests; the two below copy its value instead of counting, so one commit settles every
  // request before it: after requests 1 and 2, a single commit sets navResolved to 2.
  uint64_t navRequested = 0;
  uint64_t navResolved = 0;  // committed or became a download
  uint64_t navStopped = 0;   // stopped loading, maybe without either
  std::vector<Json> dialogs;  // not reported yet
  browseruse::DownloadLog downloads;

  // The caller holds mu. Dialogs are handed over once whatever the flag, which only the download
  // log sees; an empty list adds no key.
  Json take(bool all) {
    Json out = Json::object();
    if (!dialogs.empty()) out["dialogs"] = std::exchange(dialogs, {});
    if (auto list = downloads.Take(all); !list.empty()) out["downloads"] = std::move(list);
    return out;
  }
};

PageEvents::PageEvents() : st_(std::make_shared<State>()) {}

// A dialog's answer is built under the lock but sent after its release, so the callback may call
// back into this object.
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
      // A request that opens a new tab or window does not commit in this frame; counting it would
      // leave Settle waiting for nothing.
      if (p.value("frameId", "") == targetId && (disposition == "currentTab" || disposition == "download")) {
        ++st_->navRequested;
      }
    } else if (m == "Page.frameStoppedLoading") {
      // Also how a navigation that turns into a download ends, just before
      // the download begins.
      if (p.value("frameId", "") == targetId) st_->navStopped = st_->navRequested;
    } else if (m == "Page.downloadWillBegin" || m == "Browser.downloadWillBegin") {
      // A navigation that became this download has ended.
      if (p.value("frameId", "") == targetId && st_->downloads.Begin(p)) st_->navResolved = st_->navRequested;
    } else if (m == "Browser.downloadProgress") {
      st_->downloads.Progress(p);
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
  return {st_->navRequested, st_->downloads.Begun()};
}

// Waits in three steps. Say the mark holds 3 navigations and a click requests the 4th: the first
// wait lasts until it commits or stops. A stop without a commit leaves navResolved at 3, so the
// second gives a download time to begin and set it to 4; the third waits for downloads to end.
// With no new request and no expected download the first two return at once, so the action's
// events must have been handled before the call.
void PageEvents::Settle(const base::Context& ctx, Mark mark, bool expectDownload, base::Duration startLimit) {
  auto wait = [this](const base::Context& c, auto pred) { waitOn(st_, c, pred); };
  auto unresolved = [&] { return st_->navRequested > mark.navigations && st_->navResolved < st_->navRequested; };
  {
    auto [start, cancel] = base::WithTimeout(ctx, startLimit);
    wait(start, [&] {
      const bool navigating = unresolved() && st_->navStopped < st_->navRequested;
      const bool awaitingDownload = expectDownload && st_->downloads.Begun() == mark.downloads;
      return !navigating && !awaitingDownload;
    });
    cancel();
  }
  {
    // Stopped without committing: a download may be about to begin (or the
    // answer had no content).
    auto [grace, cancel] = base::WithTimeout(ctx, kStopGrace);
    // Also waits when startLimit ran out with the page still loading, so that case takes up to two
    // seconds longer.
    wait(grace, [&] { return !unresolved(); });
    cancel();
  }
  wait(ctx, [&] { return !st_->downloads.RunningAfter(mark.downloads); });
}

Json PageEvents::Take() {
  std::lock_guard lock(st_->mu);
  return st_->take(false);
}

Json PageEvents::TakeAll() {
  std::lock_guard lock(st_->mu);
  return st_->take(true);
}

struct TargetWatch::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Page> pages;  // open pages by target id
  std::vector<std::string> opened;    // not taken yet
  std::vector<std::string> closed;    // not taken yet
  std::vector<std::string> asked;     // addresses of windows asked for, not matched yet
  uint64_t windowOpens = 0;
};

TargetWatch::TargetWatch() : st_(std::make_shared<State>()) {}

void TargetWatch::OnTargetEvent(const browseruse::CDPEvent& ev) {
  const Json& p = ev.params;
  if (!p.is_object()) return;
  {
    std::lock_guard lock(st_->mu);
    if (ev.method == "Target.targetDestroyed") {
      const std::string id = p.value("targetId", "");
      // Only a known page is erased, so the end of another kind of target, or a repeated event,
      // reports nothing.
      if (st_->pages.erase(id) > 0) st_->closed.push_back(id);
    } else {
      const Json& info = p.value("targetInfo", Json::object());
      if (!info.is_object() || info.value("type", "") != "page") return;
      const std::string id = info.value("targetId", "");
      if (id.empty()) return;
      const bool created = ev.method == "Target.targetCreated";
      auto [it, fresh] = st_->pages.try_emplace(id);
      // Only a creation event may add a page; a change for an unknown id takes back the entry just
      // made, so a closed page is not revived.
      if (!created && fresh) {
        st_->pages.erase(it);
        return;
      }
      Page& page = it->second;
      page.targetId = id;
      page.url = browseruse::CapPageText(info.value("url", ""));
      page.title = browseruse::CapPageText(info.value("title", ""));
      // A repeated creation refreshes the address and title above but is not reported as opened
      // again.
      if (created && fresh) {
        page.openerId = info.value("openerId", "");
        if (!page.openerId.empty()) {
          // Windows open in the order they were asked for.
          if (!st_->asked.empty()) {
            page.asked = st_->asked.front();
            st_->asked.erase(st_->asked.begin());
          }
          st_->opened.push_back(id);
        }
      }
    }
  }
  st_->cv.notify_all();
}

void TargetWatch::OnWindowOpen(std::string url) {
  {
    std::lock_guard lock(st_->mu);
    ++st_->windowOpens;
    st_->asked.push_back(std::move(url));
  }
  st_->cv.notify_all();
}

uint64_t TargetWatch::WindowsAsked() const {
  std::lock_guard lock(st_->mu);
  return st_->windowOpens;
}

// Emptying the queue also keeps a leftover address from being paired with a page that opens later.
std::vector<std::string> TargetWatch::TakeUnopened() {
  std::lock_guard lock(st_->mu);
  return std::exchange(st_->asked, {});
}

// An unknown or closed page ends the wait too; one that stays on about:blank holds it until ctx
// ends.
void TargetWatch::WaitCommitted(const base::Context& ctx, const std::string& targetId) {
  waitOn(st_, ctx, [&] {
    auto it = st_->pages.find(targetId);
    return it == st_->pages.end() || (!it->second.url.empty() && it->second.url != "about:blank");
  });
}

std::vector<TargetWatch::Page> TargetWatch::TakeOpened() {
  std::lock_guard lock(st_->mu);
  std::vector<Page> out;
  for (const std::string& id : std::exchange(st_->opened, {})) {
    // A page closed before this call is skipped here; its id went to the closed list instead.
    if (auto it = st_->pages.find(id); it != st_->pages.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::string> TargetWatch::TakeClosed() {
  std::lock_guard lock(st_->mu);
  return std::exchange(st_->closed, {});
}

std::optional<TargetWatch::Page> TargetWatch::Find(const std::string& targetId) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->pages.find(targetId);
  if (it == st_->pages.end()) return std::nullopt;
  return it->second;
}

std::string DescribeReports(const Json& reports) {
  std::vector<std::string> parts;
  if (auto it = reports.find("dialogs"); it != reports.end()) {
    for (const Json& d : *it) {
      parts.push_back(browseruse::DescribeDialog(d));
    }
  }
  if (auto it = reports.find("downloads"); it != reports.end()) {
    for (const Json& d : *it) parts.push_back(browseruse::DescribeDownload(d));
  }
  for (const char* key : {"new_tabs", "closed_tabs"}) {
    auto it = reports.find(key);
    if (it == reports.end()) continue;
    for (const Json& t : *it) {
      const bool opened = std::string_view(key) == "new_tabs";
      // Both formats take id, address and note in that order; fmt::runtime is needed because the
      // string is chosen at run time.
      parts.push_back(fmt::format(fmt::runtime(opened ? "the page opened {} at {}: {}" : "{} ({}) was closed: {}"),
                                  t.value("tab_id", ""), t.value("url", ""), t.value("note", "")));
    }
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace vorlan::tools::browser
