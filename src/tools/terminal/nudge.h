// The nudge texts the monitors queue for the model. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "tools/terminal/wait_status.h"

namespace vorlan::tools::terminal {

// XML character data: the five markup characters, tab, newline and carriage
// return as references ("&#xA;"); bytes that are not valid UTF-8 and
// characters outside XML's range as U+FFFD.
std::string xmlEscapeText(std::string_view text);
std::string xmlEscapeAttr(std::string_view text);

// <Shell session="..." exec="...">, the escaped tail of the output with
// terminal escape sequences removed (or "(no output yet)"), </Shell>.
std::string buildShellNudgeXML(std::string_view sessionID, std::string_view command,
                               std::string_view output);

std::string formatTerminalStallNudge(std::string_view sessionID, std::string_view command,
                                     std::string_view output);

std::string formatTerminalTTYInputNudge(std::string_view sessionID, std::string_view command,
                                        std::string_view output,
                                        const terminalWaitStatus& status);

}  // namespace vorlan::tools::terminal
