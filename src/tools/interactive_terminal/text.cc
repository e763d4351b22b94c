// Text the tool set builds or cleans: screen captures, environments and the
// pane's start command.
#include <string_view>

#include "base/gostr.h"
#include "tools/interactive_terminal/interactive_terminal.h"

namespace vorlan::tools::interactive_terminal {
namespace {

// Length of the UTF-8 character that starts at text[i] (1 for a stray byte).
size_t Utf8Length(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four.
  // 0xC3 >> 5 is 6, so it starts a two-byte character, while a continuation byte such as 0xA9
  // falls through to 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A character cut off by the end of the text counts byte by byte, so callers can step by the
  // result without leaving the text.
  if (i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Each backspace deletes the whole character before it and goes itself.
std::string ApplyBackspaces(std::string_view piece) {
  if (piece.find('\b') == std::string_view::npos) return std::string(piece);
  std::string out;
  std::vector<size_t> starts;  // where each kept character begins in out
  for (size_t i = 0; i < piece.size();) {
    if (piece[i] == '\b') {
      if (!starts.empty()) {
        // starts.back() is the size out had before its last character, so the cut takes all of
        // that character's bytes. After "h\xc3\xa9" starts is {0, 1} and out shrinks to "h".
        out.resize(starts.back());
        starts.pop_back();
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(piece, i);
    starts.push_back(out.size());
    out.append(piece.substr(i, n));
    i += n;
  }
  return out;
}

// Replays a line as a terminal draws it: each piece after a carriage return is laid over the start
// of what is there. "abc\rX" gives "X" + "bc". Backspaces are applied within a piece first, so
// they do not reach across a carriage return.
std::string FoldCarriageReturns(std::string_view line) {
  std::string current;
  size_t start = 0;
  for (;;) {
    size_t cr = line.find('\r', start);
    std::string piece = ApplyBackspaces(line.substr(start, cr == std::string_view::npos ? cr : cr - start));
    // An empty piece must leave current alone, or the "\r" of a CRLF line end would matter to the
    // text before it.
    if (!piece.empty()) {
      if (piece.size() < current.size()) {
        current = piece + current.substr(piece.size());
      } else {
        current = std::move(piece);
      }
    }
    if (cr == std::string_view::npos) break;
    start = cr + 1;
  }
  return current;
}

// Nothing is expanded inside single quotes, but a single quote cannot stand there itself. It
// closes the string, comes in double quotes and opens the string again.
std::string ShellQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Lines are folded one at a time, so a carriage return cannot reach into the line above. A capture
// of blank rows ends up empty, which appendSnapshot takes as nothing to show.
std::string sanitizeInteractiveContent(const std::string& text) {
  std::string out;
  size_t start = 0;
  std::string_view view = text;
  for (;;) {
    size_t lf = view.find('\n', start);
    out += FoldCarriageReturns(view.substr(start, lf == std::string_view::npos ? lf : lf - start));
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string trimLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0;;) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    size_t end = line.find_last_not_of(" \t");
    // A line of blanks alone finds no last character and becomes empty, but keeps its line feed.
    out += line.substr(0, end == std::string_view::npos ? 0 : end + 1);
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (const std::string& e : base) {
    if (e.find('=') != std::string::npos) out.push_back(e);
  }
  for (const std::string& o : overrides) {
    if (o.find('=') == std::string::npos) continue;
    std::string_view key = EnvKey(o);
    bool replaced = false;
    // Searching from the end replaces the last of several equal keys and leaves earlier ones as
    // they are. A key repeated in overrides replaces its own earlier entry.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (EnvKey(*it) == key) {
        *it = o;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(o);
  }
  return out;
}

// The exec lets the login shell take the place of the shell that reads this command, so no extra
// process stays in the pane.
std::string buildLoginShellCommand(const std::string& shell, const std::string& path) {
  std::string cmd = "exec env";
  if (!path.empty()) cmd += " PATH=" + ShellQuote(path);
  cmd += " SHELL=" + ShellQuote(shell);
  cmd += " " + ShellQuote(shell);
  bool fish = shell == "fish" || shell.ends_with("/fish");
  cmd += fish ? " --interactive --login" : " -il";
  return cmd;
}

std::vector<std::string> parseEnvEntries(const std::string& out) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t nul = out.find('\0', start);
    std::string piece = base::TrimSpace(std::string_view(out).substr(start, nul == std::string::npos ? nul : nul - start));
    if (!piece.empty() && piece.find('=') != std::string::npos) entries.push_back(std::move(piece));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return entries;
}

}  // namespace vorlan::tools::interactive_terminal
