// The managed browser: the Chromium the DevTools browser tools and the
// browser sub-agent start when no browser answers at the default endpoint,
// one per profile folder, on a DevTools port the system picks.
//
// The browser writes the port it listens on to DevToolsActivePort in its
// profile folder; that file is how a later tool set, of this process or of
// another, finds a browser that is still running. A launch waits for that
// file (watched with inotify) or for the browser's exit, whichever comes
// first, under a limit on the context's clock. The browser runs under a
// keeper (base/kept.h), so it and its helpers end with the engine however
// the engine ends; it outlives the tool set or runner that started it. Its standard
// output and error go to a log in the profile folder, whose last lines a
// failed start reports.
//
// Threads: calls of one process are serialised; any thread may call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorlan::browseruse {

struct ManagedChrome {
  std::string program;  // with a "/"
  std::string profile;  // the user-data folder
  // --no-sandbox for root (Chromium refuses its sandbox there), --headless
  // without a display.
  bool root = false;
  bool display = true;
  // The browser's TMPDIR (its singleton socket and scratch files); empty:
  // the folder "tmp" of the profile, emptied at each launch, so that a
  // browser ended by a signal leaves nothing in the system's TMPDIR (this
  // process's TMPDIR only when that path is too long for the socket's
  // address).
  std::string tmp;
  // The page it opens with; empty: its own start page (Debian's opens the
  // search engine's, over the network).
  std::string url;

  // The first of google-chrome, google-chrome-stable, chromium and
  // chromium-browser on PATH, with profile, root and display from this
  // process (a display: DISPLAY or WAYLAND_DISPLAY not empty). Fails "no
  // Chrome found on PATH (...)".
  static base::Result<ManagedChrome> Find(std::string profile);
};

// The names Find looks for, in its order.
const std::vector<std::string>& ManagedChromePrograms();

// The switches of a launch of c.
std::vector<std::string> ManagedChromeArgs(const ManagedChrome& c);

// The TMPDIR a launch of c gives the browser.
std::string ManagedChromeTmp(const ManagedChrome& c);

// The port a DevToolsActivePort text names; 0 when it names none.
int DevToolsActivePortIn(const std::string& text);

// "http://127.0.0.1:<port>" of the browser running with c.profile, when
// answers says its DevToolsActivePort's endpoint answers, else of a browser
// started now. ctx bounds the start. Fails "<program> exited at start
// (exit status N): <its last output>" when the browser exits before it
// listens, and with its last output too when ctx ends first.
// started, when given, gets the processes of a browser started now (-1s
// when one already running answered): the keeper, the caller's child, ends
// once everything of the browser has.
struct StartedChrome {
  pid_t keeper = -1;
  pid_t browser = -1;
};
base::Result<std::string> EnsureManagedChrome(const base::Context& ctx, const ManagedChrome& c,
                                              const std::function<bool(const std::string&)>& answers,
                                              StartedChrome* started = nullptr);

}  // namespace vorlan::browseruse
