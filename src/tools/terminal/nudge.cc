/*
 * Turns a session's id, command and output into the texts queued for the model. The stall nudge
 * embeds the <Shell> element, whose parts all pass through the XML escaper; the TTY input nudge
 * quotes the output in a text fence instead and lists what is known of the waiting process. Both
 * cut the output to its tail and put a placeholder where that is blank.
 */
#include "tools/terminal/nudge.h"

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/utf8.h"
#include "tools/strip_ansi.h"
#include "tools/terminal/results.h"

namespace vorlan::tools::terminal {
namespace {

// Of the characters below 0x20 only tab, newline and carriage return pass; surrogates, U+FFFE and
// U+FFFF fall in the gaps between the ranges.
bool InXMLCharRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Walks the bytes once: ASCII is handled a byte at a time in the switch, anything else is decoded
// as a whole character and either copied unchanged or replaced.
std::string xmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        // The continue goes to the while loop, not the switch, so the decoder below sees only
        // bytes from 0x80 up; i has already moved past this one.
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&#34;"; continue;
        case '\'': out += "&#39;"; continue;
        case '\t': out += "&#x9;"; continue;
        case '\n': out += "&#xA;"; continue;
        case '\r': out += "&#xD;"; continue;
        default:
          if (InXMLCharRange(c)) {
            out += static_cast<char>(c);
          } else {
            base::AppendRuneUTF8(out, base::kRuneError);
          }
          continue;
      }
    }
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(text, i, &size);
    // A genuine U+FFFD in the text decodes to the same value as an error but is three bytes long,
    // so the size tells them apart.
    bool invalid = r == base::kRuneError && size <= 1;
    if (invalid || !InXMLCharRange(r)) {
      base::AppendRuneUTF8(out, base::kRuneError);
    } else {
      out.append(text.substr(i, size));
    }
    // Each undecodable byte is stepped over singly, so a sequence cut after two bytes gives two
    // replacements. The step is at least 1, or a size of zero would loop forever.
    i += size == 0 ? 1 : size;
  }
  return out;
}

// The text escaper already covers both quote characters, and writes tabs and newlines as
// references, which an XML parser would otherwise normalize to spaces inside an attribute.
std::string xmlEscapeAttr(std::string_view text) { return xmlEscapeText(text); }

std::string buildShellNudgeXML(std::string_view sessionID, std::string_view command,
                               std::string_view output) {
  // Stripping comes before the cut, so colour codes don't use up the tail's room and the cut can't
  // land inside an escape sequence.
  std::string tail = tailTerminalOutput(StripANSI(output));
  // Blankness is judged on the stripped tail, so output of nothing but colour resets and newlines
  // counts as none. Only the test trims: other output keeps its surrounding whitespace.
  std::string body = IsBlank(tail) ? "(no output yet)" : xmlEscapeText(tail);
  return fmt::format("<Shell session=\"{}\" exec=\"{}\">\n{}\n</Shell>", xmlEscapeAttr(sessionID),
                     xmlEscapeAttr(command), body);
}

std::string formatTerminalStallNudge(std::string_view sessionID, std::string_view command,
                                     std::string_view output) {
  // The id is used twice, hence the numbered arguments; fmt doesn't allow mixing them with plain
  // {}, so the element needs its number too. The 10 seconds are fixed text, not measured here.
  return fmt::format(
      "The terminal output for session {0} has not changed for 10 seconds.\n\n{1}\n\n"
      "If this looks like a text prompt, use `shell_tty_input` on session {0} to answer it. It "
      "writes directly to the TTY input stream, so you can send text, raw bytes, control "
      "characters, or Enter. If it is a full-screen or key-driven terminal UI, continue with the "
      "smart shell flow. If the legacy tmux interactive terminal tools are enabled for this run, "
      "you may instead terminate the session and retry with `start_interactive_terminal`.\n\n"
      "If this quiet period is expected and the command should continue running "
      "non-interactively, reply with a brief explanation and wait for it to terminate naturally.",
      sessionID, buildShellNudgeXML(sessionID, command, output));
}

std::string formatTerminalTTYInputNudge(std::string_view sessionID, std::string_view command,
                                        std::string_view output,
                                        const terminalWaitStatus& status) {
  // Neither stripped nor escaped here: the model sees the terminal's escape sequences as they
  // came.
  std::string tail = tailTerminalOutput(output);
  if (IsBlank(tail)) tail = "(no output yet)";

  std::string details;
  // Skips empty fields and puts the newline before every entry but the first, so the list never
  // ends in a blank line and stays empty when nothing is known.
  auto add = [&](std::string_view label, const std::string& value) {
    if (value.empty()) return;
    if (!details.empty()) details += '\n';
    details += fmt::format("{}{}", label, value);
  };
  add("Reason: ", status.Reason);
  add("Process state: ", status.ProcessState);
  add("Wait channel: ", status.WaitChannel);
  add("TTY stdin: ", status.StdinTarget);
  if (details.empty()) details = "(no low-level details available)";

  // GoQuote gives the id as a quoted literal, so odd"id reads "odd\"id" here, while the opening
  // sentence shows it bare.
  std::string advice = fmt::format(
      "Use `shell_tty_input` with session_id={} to write raw input bytes into the same TTY. You "
      "can send text, control characters, or other stdin payloads this way. Set send_enter=true "
      "to press Enter after the text. You can send just Enter with an empty input plus "
      "send_enter=true.",
      base::GoQuote(sessionID));
  // Only the advice depends on the kind of wait; the rest of the text is the same for both.
  if (status.isTTYUI()) {
    advice +=
        " If this session needs richer keys such as arrows, Ctrl+C, or full-screen navigation, "
        "keep using the smart shell flow. If the legacy tmux interactive terminal tools are "
        "enabled in this run, you may instead switch to `start_interactive_terminal`.";
  }

  return fmt::format(
      "The terminal command in session {} appears to be waiting on TTY input.\n\nCommand:\n{}\n\n"
      "Current output:\n```text\n{}\n```\n\nDetection details:\n{}\n\n{}",
      sessionID, command, tail, details, advice);
}

}  // namespace vorlan::tools::terminal
