// Opening an address in the user's browser, for the sign-ins that hand the
// user to a web page (the desktop's account and MCP sign-ins, the scripted
// runner's MCP sign-in).
//
// Safe from any thread; nothing is waited for beyond the opener's exec.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::base {

// The first of xdg-open, x-www-browser and www-browser found on PATH,
// started detached with the address as its one argument and not waited for.
// Fails "no browser opener found" when there is none.
Result<void> OpenURLInBrowser(const std::string& url);

// The same through the given command (a program and its first arguments,
// the address appended as the last one), for a caller that names its own
// browser.
Result<void> OpenURLWith(const std::vector<std::string>& command, const std::string& url);

}  // namespace vorlan::base
