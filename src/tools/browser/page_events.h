// What a tab's page does beside the tools' own commands, kept so that every
// answer can say it: the JavaScript dialogs it opened (answered at once, so
// the page never sits blocked behind one), the downloads it started, the
// navigations its clicks asked for, and the address it shows.
//
// Dialogs are answered as browseruse/dialogs.h says; a report names the
// kind, the text and what was done, and for confirm and prompt how to answer
// otherwise. Texts of the page in reports (messages, addresses, file names)
// are cut to browseruse::kPageTextCap bytes.
//
// Downloads go where the browser puts them (its own download folder); a
// report names the address, the file's path and size once it is complete.
//
// Threads: OnEvent runs on the DevTools client's handler threads, the rest on
// the tools' callers; one mutex guards everything and is never held while a
// command is sent or a context hook is armed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "browseruse/cdp.h"

namespace vorlan::tools::browser {

class PageEvents {
 public:
  PageEvents();

  // Answers a dialog: Page.handleJavaScriptDialog with these parameters.
  using Answer = std::function<void(base::Json params)>;
  // One event of the page whose main frame is targetId.
  void OnEvent(const browseruse::CDPEvent& ev, const std::string& targetId, const Answer& answer);

  // The main frame's address as last committed ("" before the first).
  std::string URL() const;

  // Counters taken before an action, for Settle.
  struct Mark {
    uint64_t navigations = 0;
    uint64_t downloads = 0;
  };
  Mark Now() const;
  // After an action begun at mark: while a navigation it asked for has not
  // committed, stopped or turned into a download, and (with expectDownload)
  // until a download begins, waits at most startLimit; then waits for each
  // download begun since mark to end. Bounded by ctx throughout.
  void Settle(const base::Context& ctx, Mark mark, bool expectDownload, base::Duration startLimit);

  // The reports not given yet, oldest first: {"dialogs": [...],
  // "downloads": [...]} with only the keys that have entries. A download
  // still running is reported once it ends (or, in progress, by Settle's
  // caller through TakeAll).
  base::Json Take();
  // As Take, with downloads still running reported as they stand.
  base::Json TakeAll();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The browser's pages as its target events tell them: which page opened
// which (a popup, a target=_blank tab), their addresses and titles, and
// which are gone. The tool set adopts the pages its own tabs open.
//
// Threads: OnTargetEvent and OnWindowOpen run on the DevTools client's
// handler threads, the rest on the tools' callers; one mutex guards all.
class TargetWatch {
 public:
  TargetWatch();

  struct Page {
    std::string targetId;
    std::string openerId;
    std::string url;
    std::string title;
    std::string asked;  // the address its opener asked for, when known
  };
  // Target.targetCreated, Target.targetInfoChanged, Target.targetDestroyed.
  void OnTargetEvent(const browseruse::CDPEvent& ev);
  // Page.windowOpen of one of the tool's pages: a page is about to open at
  // url.
  void OnWindowOpen(std::string url);

  // How many windows the tool's pages have asked for so far.
  uint64_t WindowsAsked() const;
  // The addresses of windows asked for that no page came for (the popup
  // blocker refused them, say), oldest first; called once the browser has
  // told its pages up to now.
  std::vector<std::string> TakeUnopened();
  // Waits until the page has committed a document other than the blank one
  // it starts with, bounded by ctx.
  void WaitCommitted(const base::Context& ctx, const std::string& targetId);

  // The pages created with an opener not taken before, oldest first.
  std::vector<Page> TakeOpened();
  // The pages gone since the last call.
  std::vector<std::string> TakeClosed();
  std::optional<Page> Find(const std::string& targetId) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// "<what was reported>" as one sentence each, for an error's text.
std::string DescribeReports(const base::Json& reports);

}  // namespace vorlan::tools::browser
