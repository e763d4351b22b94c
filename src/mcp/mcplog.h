// The MCP log: diagnostic lines of the MCP tool set and its HTTP client in
// VorlanHome()/mcp.log.
//
// The file is opened on first use (once for the process, under a guard),
// for appending, with mode 0600 (also forced on a file that exists: it holds
// error bodies, request addresses, session ids and servers' standard error),
// and stays open. Each line is "YYYY/MM/DD HH:MM:SS " in local time, the
// message and a newline. When the home is unknown or the file can't be
// opened the line is dropped and the next one tries again; failures are
// silent.
//
// Threads: safe from any thread; lines are written whole under the guard.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace vorlan::mcp {

void mcpLogLine(const std::string& message);

// fmt formatting; callers quote with base::GoQuote where the line says %q.
template <class... Args>
void mcpLog(fmt::format_string<Args...> format, Args&&... args) {
  mcpLogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Closes the file so the next line opens it anew (for tests that move HOME).
void ResetMCPLogForTesting();

}  // namespace vorlan::mcp
