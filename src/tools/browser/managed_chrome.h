// The browser the tool set starts when no browser answers at the default
// endpoint: one per profile folder, on a DevTools port the system picks.
//
// The browser writes the port it listens on to DevToolsActivePort in its
// profile folder; that file is how a later tool set, of this process or of
// another, finds a browser that is still running. A launch waits for that
// file (watched with inotify) or for the browser's exit, whichever comes
// first, under a limit on the context's clock. The browser runs under a
// keeper (base/kept.h), so it and its helpers end with the engine however
// the engine ends; it outlives the tool set that started it. Its standard
// output and error go to a log in the profile folder, whose last lines a
// failed start reports.
//
// Threads: calls of one process are serialised; any thread may call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorlan::tools::browser {

struct ManagedChrome {
  std::string program;  // with a "/"
  std::string profile;  // the user-data folder
  // Set from the environment by default: --no-sandbox for root (Chromium
  // refuses its sandbox there), --headless without a display.
  bool root = false;
  bool display = true;
};

// The switches of a launch of c.
std::vector<std::string> ManagedChromeArgs(const ManagedChrome& c);

// The port a DevToolsActivePort text names; 0 when it names none.
int DevToolsActivePortIn(const std::string& text);

// "http://127.0.0.1:<port>" of the browser running with c.profile, when
// answers says its DevToolsActivePort's endpoint answers, else of a browser
// started now. ctx bounds the start. Fails "failed to start Chrome with
// remote debugging: ..." with the browser's last output when it exits
// before it listens or ctx ends first.
base::Result<std::string> EnsureManagedChrome(const base::Context& ctx, const ManagedChrome& c,
                                              const std::function<bool(const std::string&)>& answers);

}  // namespace vorlan::tools::browser
