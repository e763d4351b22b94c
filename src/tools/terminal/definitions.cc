// The model-facing definitions of the shell tools.
#include "tools/terminal/terminal.h"

#include "tools/definition.h"

namespace vorlan::tools::terminal {

// Builds the list anew on each call, in the order below. Where the last argument to DefineTool is
// true, the schema lists its properties as required and lets an optional one be null; where it is
// false, optional properties are simply left out of the required list. Keep the two in step when
// adding a property.
std::vector<ToolDefinition> Tool::Definitions() {
  std::vector<ToolDefinition> defs;
  // The session_id is optional in meaning but required in form: a plain wait passes null for it.
  defs.push_back(DefineTool(
      "wait",
      "Wait for a number of milliseconds. Returns early when a nudge arrives, or when the "
      "optional terminal session completes first.",
      ObjectSchema({{"ms", {{"type", "integer"}, {"description", "Number of milliseconds to wait"}}},
              {"session_id",
               {{"type", Json::array({"string", "null"})},
                {"description",
                 "Optional terminal session ID to stop waiting once that shell/process "
                 "completes."}}}},
             Json::array({"ms", "session_id"})),
      true));
  // Only the command is offered to the model. The tool also accepts run_in_background, which this
  // schema does not mention.
  defs.push_back(DefineTool(
      "shell",
      "Execute a shell command and return its output. If the command starts waiting for TTY "
      "input, the tool may return early with requires_tty_input=true and the session_id; answer "
      "it with shell_tty_input.",
      ObjectSchema({{"command", {{"type", "string"}, {"description", "Shell command to execute"}}}},
             Json::array({"command"})),
      true));
  // The one definition here that passes false, because input and the two Enter flags may be
  // omitted. A call still has to send something: empty input without Enter is refused when it
  // runs.
  defs.push_back(DefineTool(
      "shell_tty_input",
      "Write raw input bytes to a running shell session's stdin/TTY. Use it when shell or "
      "shell_read report requires_tty_input=true. Suitable for raw stdin payloads and control "
      "characters. send_enter=true appends a newline/Enter; omitting input with send_enter=true "
      "sends just Enter. append_newline is a legacy alias for send_enter.",
      ObjectSchema({{"session_id", {{"type", "string"}}},
              {"input",
               {{"type", "string"},
                {"description",
                 "Text to write into the terminal session. Optional when sending only Enter."}}},
              {"send_enter",
               {{"type", "boolean"},
                {"description", "If true, append a newline after the input to simulate pressing Enter"}}},
              {"append_newline",
               {{"type", "boolean"}, {"description", "Legacy alias for send_enter"}}}},
             Json::array({"session_id"})),
      false));
  // The 50 is stated twice in this text and must match the reader's actual default, which applies
  // when tail_lines is null or missing. Values below 1 are refused, a limit the schema does not
  // express.
  defs.push_back(DefineTool(
      "shell_read",
      "Read a shell session's output. Returns the last 50 lines by default rather than the whole "
      "buffer; use tail_lines for a different window. The result carries explicit status "
      "metadata (completed, still running, quiet, or waiting for TTY input) and, when available, "
      "last-output timing, runtime, CPU time and process-state hints.",
      ObjectSchema({{"session_id", {{"type", "string"}}},
              {"tail_lines",
               {{"type", Json::array({"integer", "null"})},
                {"description",
                 "How many most-recent lines to include when you want a different tail window. "
                 "Defaults to 50 when omitted."}}}},
             Json::array({"session_id", "tail_lines"})),
      true));
  defs.push_back(DefineTool("shell_kill", "Terminate a running shell session",
                        ObjectSchema({{"session_id", {{"type", "string"}}}}, Json::array({"session_id"})),
                        true));
  return defs;
}

}  // namespace vorlan::tools::terminal
