// Interactive terminals for the agent: programs that need a real terminal
// and outlive a call (REPLs, pagers, full-screen programs, dev servers), each
// in a detached tmux session with a fixed window size.
//
// interactive_terminal::Tool offers six tools: "start_interactive_terminal",
// "send_interactive_terminal_keys", "read_interactive_terminal",
// "send_interactive_terminal_message", "wait_for_interactive_terminal_pattern"
// and "kill_interactive_terminal". Every operation runs the tmux command line
// as a short-lived child (argument vectors, no shell in between, user text
// after "--"), at most 10 s each, that dies with the engine. Each tool set talks to a tmux server of its own (`-L vorlan-<pid>-<n>`,
// n counting tool sets in this process), so the user's own sessions are never
// killed or typed into; the start message says how to attach. Targets carry
// tmux's exact-match marker, so "a" never reaches "abc". New panes run the
// user's shell as an interactive login shell with the search path of a login
// shell (captured once per shell, 4 s at most) and the program's environment
// without account credentials.
//
// Every new screen is streamed as a "terminal_append" snapshot (stream id the
// session name), de-duplicated against the last one; "terminal_label" comes
// at creation and "terminal_summary" once the session is gone or dead.
//
// Threads: none of its own. Exec calls may run at once on several threads;
// the call's context (kept per thread, tools::ToolBase) bounds the pattern
// wait. `mu_` (reader-writer) guards the session table, the root, the
// preferred shell and the search-path cache, and is never held while tmux
// or a login shell runs or an event is sent. Operations on one session from
// concurrent calls are not serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::interactive_terminal {

// Pauses and limits, defaulting to the product's; tests shorten them.
struct Options {
  std::string tmuxProgram = "tmux";  // looked up on PATH
  base::Duration commandPause = std::chrono::milliseconds(500);  // after typing "command"
  base::Duration keysPause = std::chrono::milliseconds(100);
  base::Duration messagePause = std::chrono::milliseconds(100);  // after the text and after Enter
  base::Duration waitPoll = std::chrono::seconds(1);
  int64_t maxWaitSeconds = 600;
  base::Duration tmuxTimeout = std::chrono::seconds(10);
  base::Duration loginTimeout = std::chrono::seconds(4);
  base::Duration gitPoll = std::chrono::milliseconds(100);
  base::Duration gitTimeout = std::chrono::seconds(120);
};

struct sessionInfo {
  std::string Name;
  int64_t Width = 0;   // 0 when no size was recorded
  int64_t Height = 0;
  std::string Label;
  std::string LastContent;  // cleaned text of the last snapshot streamed
  bool StreamCompleted = false;
};

// What one run of a child gave: stdout and stderr together, trailing line
// feeds removed, and the run's error (non-zero exit, time limit, start).
struct runOutput {
  std::string output;
  std::optional<base::Error> err;
};

class Tool final : public tools::EffectsDeclaringTool, public ToolBase, public RootAwareTool, public ShellAwareTool, public ClosableTool {
 public:
  explicit Tool(std::string root, Options options = {});
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  void SetRoot(std::string root) override;
  // Trimmed; a change clears the search-path cache.
  void SetPreferredShell(std::string shell) override;

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

  // Kills every session this tool set has touched and closes each one's
  // stream.
  void Close() override;

  // The tmux socket name ("-L") of this tool set's server.
  const std::string& SocketName() const { return socket_; }
  std::string PreferredShell() const;
  std::string Root() const;

  // The preferred shell when present, else $SHELL when present, else
  // /bin/bash.
  std::string getDefaultShell() const;
  // The login shell's PATH for the chosen shell, cached; the process PATH
  // when the capture fails.
  std::string resolvedPath();

 private:
  // kept: the command may start the server (new-session), which then stays
  // under a keeper of its own.
  runOutput runTmux(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr,
                    bool kept = false) const;
  bool sessionExists(const std::string& name) const;
  // tmux's capture drops each line's trailing blanks unless asked to keep them.
  runOutput capturePane(const std::string& name, bool keepTrailingSpaces = false) const;

  base::Result<Json> execCreateSession(const Json& args);
  base::Result<Json> execSendKeys(const Json& args);
  base::Result<Json> execCapturePane(const Json& args);
  base::Result<Json> execSendMessage(const Json& args);
  base::Result<Json> execWaitForPattern(const Json& args, const base::Context& ctx);
  base::Result<Json> execKillSession(const Json& args);

  void appendSnapshot(const std::string& name, const std::string& header, const std::string& screen);
  void completeSessionStream(const std::string& name, int64_t exitCode);
  std::optional<sessionInfo> sessionCopy(const std::string& name) const;
  template <class F>
  sessionInfo updateSession(const std::string& name, F&& change);
  void emit(const ToolStreamEvent& ev) const;

  const Options options_;
  const std::string socket_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  std::string root_;
  std::map<std::string, sessionInfo> sessions_;
  std::string preferredShell_;
  std::string cachedShell_;
  std::string cachedPath_;
};

std::shared_ptr<Tool> New(std::string root, Options options = {});

// The helpers below are the tool's pieces, exposed for their tests.

// Screen text cleaned: carriage returns fold over each line, backspaces
// delete whole UTF-8 characters, trailing line feeds go.
std::string sanitizeInteractiveContent(const std::string& text);
// Each line's trailing spaces and tabs removed, as tmux captures without -N.
std::string trimLineEnds(std::string_view text);
// Base entries with "=", each override replacing the entry of its key in
// place or appended.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides);
// exec env PATH='P' SHELL='S' 'S' -il (fish: --interactive --login).
std::string buildLoginShellCommand(const std::string& shell, const std::string& path);
// NUL-separated entries, trimmed, non-empty and holding "=".
std::vector<std::string> parseEnvEntries(const std::string& out);
// Runs argv (argv[0] looked up on PATH) through base::RunProcess with env as
// its whole environment, stdin from /dev/null, in a process group of its
// own that is killed at the time limit and once argv[0] has exited; the
// child dies with the engine. stdout, and stderr too when mergeStderr,
// collected with trailing line feeds removed.
runOutput runShortChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        base::Duration timeout, bool mergeStderr, const std::string& what);
// As runShortChild with stderr merged, for a client that may start a daemon
// (tmux's server): the client runs under a keeper (base/kept.h) that stays
// while anything the client started runs, and ends it all when the engine
// ends, however it ends. At the limit the client and all it started go.
runOutput runKeptClient(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        base::Duration timeout, const std::string& what);

}  // namespace vorlan::tools::interactive_terminal
