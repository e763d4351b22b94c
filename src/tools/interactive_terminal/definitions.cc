// The model-facing definitions of the interactive terminal tools.
#include "tools/interactive_terminal/interactive_terminal.h"

#include "tools/definition.h"

namespace vorlan::tools::interactive_terminal {
namespace {

// Carries only a type and a description. Defaults and minimums therefore exist as prose alone: a
// width of 40 satisfies the schema despite "Minimum: 80", so any limit has to be applied when the
// call is executed.
Json Prop(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// Shared by the five tools that act on an existing session. The start tool words its own, because
// there the name is being chosen and has to be unique.
Json SessionNameProp() { return Prop("string", "Name of the tmux session"); }

}  // namespace

// Builds a new list on each call and reads no member state, so it needs no lock. The last argument
// to DefineTool is true exactly where every property is also listed as required, and false where
// at least one is optional. Keep the two in step when adding a property: an optional one added to
// the read tool, for example, means changing its flag as well.
std::vector<ToolDefinition> Tool::Definitions() {
  std::vector<ToolDefinition> defs;
  // Only session_name is required; the other four properties may be left out, hence the false
  // flag.
  defs.push_back(DefineTool(
      "start_interactive_terminal",
      "Create a new tmux session for running interactive terminal processes. Use this instead of "
      "start_terminal when the process is interactive or long-running: full-screen programs (htop, vim), "
      "interactive commands with pagers (git log, git diff, less, man), development servers (npm run dev, "
      "cargo watch), read-eval-print loops (python, node), or anything that needs user input, produces "
      "continuous output or uses a pager. The session runs in the background with fixed dimensions; use the "
      "other interactive terminal tools to send keys to it, read its screen, wait for output and kill it. "
      "A command can be given to run at once.",
      ObjectSchema({{"session_name", Prop("string", "A unique name for the tmux session")},
                  {"command", Prop("string", "Optional command to run in the session after creation")},
                  {"working_dir",
                   Prop("string", "Working directory for the session. Defaults to the agent's root directory")},
                  {"width", Prop("integer", "Terminal width in columns. Default: 120. Minimum: 80")},
                  {"height", Prop("integer", "Terminal height in rows. Default: 40. Minimum: 24")}},
                 Json::array({"session_name"})),
      false));
  // The literal switch decides how the same text is taken: keys "Enter" presses the key by
  // default, but with literal true it types the five letters. The description says no Enter is
  // added, so a typed command needs a second call to run.
  defs.push_back(DefineTool(
      "send_interactive_terminal_keys",
      "Send keys to an interactive tmux session. Keys can be tmux key names ('Enter', 'Tab', 'Escape', 'Up', "
      "'Down', 'Left', 'Right', 'BSpace', 'C-c', 'C-p', 'S-Tab', 'C-Tab') or literal text. Set 'literal' to "
      "send raw text without key-name interpretation, for text that contains key names such as 'Enter'. No "
      "Enter is added.",
      ObjectSchema({{"session_name", SessionNameProp()},
                  {"keys", Prop("string",
                                "Either a tmux key name (such as 'Enter', 'C-c', 'S-Tab') or text to type")},
                  {"literal", Prop("boolean",
                                   "If true, send as literal text without key name interpretation. Default: false")}},
                 Json::array({"session_name", "keys"})),
      false));
  defs.push_back(DefineTool(
      "read_interactive_terminal",
      "Read the text currently displayed in an interactive tmux session's pane, with whether the session "
      "exists and its process is running, and the terminal dimensions. Use it after sending keys or waiting.",
      ObjectSchema({{"session_name", SessionNameProp()}}, Json::array({"session_name"})), true));
  // Described to the model as equal to two calls of the keys tool, so a change in how either tool
  // sends text has to be reflected in both descriptions.
  defs.push_back(DefineTool(
      "send_interactive_terminal_message",
      "Type a message into an interactive tmux session and press Enter; a convenience for chat-style "
      "applications. Equivalent to send_interactive_terminal_keys with literal=true followed by "
      "send_interactive_terminal_keys with keys='Enter'.",
      ObjectSchema({{"session_name", SessionNameProp()}, {"message", Prop("string", "The text to type and send")}},
                 Json::array({"session_name", "message"})),
      true));
  // The description promises two attempts on each screen. For a prompt line ">>> ", the pattern
  // ">>> " matches only the untrimmed text, while "(?m)^>>>$" matches only the trimmed text.
  // Dropping either attempt would break one of these documented patterns. The text gives the
  // 30-second default but not the ceiling held in Options::maxWaitSeconds.
  defs.push_back(DefineTool(
      "wait_for_interactive_terminal_pattern",
      "Poll an interactive tmux session's screen until a regular expression is found or the time limit "
      "passes. Useful to wait until an application is ready, a command completes or some output shows up. "
      "Returns the captured content when found. The pattern is tried on the screen as it is, trailing "
      "spaces included (a prompt such as \">>> \" or \"$ \" matches with its space), and on the screen "
      "with each line's trailing spaces removed (so \"(?m)^>>>$\" matches the same prompt); either match "
      "counts. Without (?m), ^ and $ are the start and end of the whole screen.",
      ObjectSchema({{"session_name", SessionNameProp()},
                  {"pattern", Prop("string", "Regex pattern (RE2 syntax) to search for in the terminal content; "
                                             "trailing spaces in it are matched as typed")},
                  {"timeout_seconds", Prop("integer", "Maximum time to wait in seconds. Default: 30")}},
                 Json::array({"session_name", "pattern"})),
      false));
  // Ends one named session, whereas Close() in the header covers every session the tool set has
  // touched.
  defs.push_back(DefineTool(
      "kill_interactive_terminal",
      "Kill an interactive tmux session and all processes in it. Use it to clean up after testing or to stop "
      "an application.",
      ObjectSchema({{"session_name", SessionNameProp()}}, Json::array({"session_name"})), true));
  return defs;
}

}  // namespace vorlan::tools::interactive_terminal
