// Removing terminal escape sequences from captured output.
//
// StripANSI drops, left to right, three kinds of sequence:
//   control sequences   ESC "[" {digit ";" "?"} letter        (colours, cursor)
//   OS commands         ESC "]" ... BEL                       (window titles, links)
//   string controls     ESC ("P" | "X" | "^" | "_") ... ESC "\"
// A string form ends at its nearest terminator; one that meets a line feed
// first, or never ends, is kept as it is, like every other byte.
//
// EscapeControlBytes writes every C0 control byte but tab, line feed and
// carriage return, and DEL, as the four characters "\xNN" (NUL is "\x00"),
// so binary output reaches a reader as visible text; other bytes stay.
//
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::tools {

std::string StripANSI(std::string_view text);
std::string EscapeControlBytes(std::string_view text);

}  // namespace vorlan::tools
