// The tmux tool set: setters, dispatch, the six operations, snapshots and
// the session records.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/child_env.h"
#include "base/gostr.h"
#include "tools/args.h"
#include "tools/git_ready.h"
#include "tools/interactive_terminal/interactive_terminal.h"

namespace vorlan::tools::interactive_terminal {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Arguments left out keep the values set here; execCreateSession turns an empty or zero one into
// its default.
struct createSessionArgs {
  std::string SessionName;
  std::string Command;
  std::string WorkingDir;
  int64_t Width = 0;
  int64_t Height = 0;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("session_name", &createSessionArgs::SessionName), Arg("command,optional", &createSessionArgs::Command),
      Arg("working_dir,optional", &createSessionArgs::WorkingDir), Arg("width,optional", &createSessionArgs::Width),
      Arg("height,optional", &createSessionArgs::Height));
};

// With Literal false tmux looks Keys up as a key name, such as "Enter" or "C-c"; with true it
// types the characters as they stand.
struct sendKeysArgs {
  std::string SessionName;
  std::string Keys;
  bool Literal = false;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("session_name", &sendKeysArgs::SessionName), Arg("keys", &sendKeysArgs::Keys),
                      Arg("literal,optional", &sendKeysArgs::Literal));
};

struct capturePaneArgs {
  std::string SessionName;
  static constexpr auto kArgFields = std::make_tuple(Arg("session_name", &capturePaneArgs::SessionName));
};

struct sendMessageArgs {
  std::string SessionName;
  std::string Message;
  static constexpr auto kArgFields = std::make_tuple(Arg("session_name", &sendMessageArgs::SessionName),
                                                     Arg("message", &sendMessageArgs::Message));
};

struct waitForPatternArgs {
  std::string SessionName;
  std::string Pattern;
  int64_t TimeoutSeconds = 0;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("session_name", &waitForPatternArgs::SessionName),
                      Arg("pattern", &waitForPatternArgs::Pattern),
                      Arg("timeout_seconds,optional", &waitForPatternArgs::TimeoutSeconds));
};

struct killSessionArgs {
  std::string SessionName;
  static constexpr auto kArgFields = std::make_tuple(Arg("session_name", &killSessionArgs::SessionName));
};

// Has() searches this list, while Exec and DeclaredEffects compare names on their own, so a new
// operation has to be added in each of these places.
constexpr const char* kToolNames[] = {
    "start_interactive_terminal",        "send_interactive_terminal_keys",
    "read_interactive_terminal",         "send_interactive_terminal_message",
    "wait_for_interactive_terminal_pattern", "kill_interactive_terminal",
};

// Together with the process id this gives each tool set a socket name, and so a tmux server, of
// its own. It is atomic because tool sets may be built on several threads.
std::atomic<int64_t> nextToolSet{1};

std::string NewSocketName() {
  return fmt::format("vorlan-{}-{}", static_cast<long>(::getpid()), nextToolSet.fetch_add(1));
}

bool TmuxPathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Targets with tmux's exact-match marker: "=NAME" names the session only,
// "=NAME:" its current window (send-keys and friends want a pane).
std::string SessionTarget(const std::string& name) { return "=" + name; }
std::string PaneTarget(const std::string& name) { return "=" + name + ":"; }

// tmux reads an argument that ends in ";" as the end of a command and drops
// the ";" (the rest of the line becomes a command of its own) unless a
// backslash stands before it, which it then drops: user text is passed so.
std::string TmuxText(std::string text) {
  // A ";" in the middle needs no care: "a; b;" becomes "a; b\;", with the backslash before the
  // last one alone.
  if (text.ends_with(';')) text.insert(text.size() - 1, "\\");
  return text;
}

// tmux turns "." and ":" into "_" (after which no target reaches the
// session) and control characters have no business in a name.
bool ValidSessionName(const std::string& name) {
  // The unsigned type matters: as signed char, the bytes of a UTF-8 name would be negative and
  // fail the test for control characters. An empty name passes here and is refused by
  // execCreateSession before.
  for (unsigned char c : name) {
    if (c == '.' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (dir.empty()) return rel;
  if (dir.back() == '/') return dir + rel;
  return dir + "/" + rel;
}

Error Wrap(std::string text, const Error& cause) { return Error::Wrapped(text + ": " + cause.Message(), cause); }

// Patterns come from the caller, so a bad one is returned as an error and kept out of RE2's log.
// RE2 does not throw, which is why ok() must be asked before the pattern is used.
Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (re->ok()) return re;
  return Fail("error parsing regexp: {}", re->error());
}

}  // namespace

Tool::Tool(std::string root, Options options)
    : options_(std::move(options)), socket_(NewSocketName()), root_(std::move(root)) {}

std::shared_ptr<Tool> New(std::string root, Options options) {
  return std::make_shared<Tool>(std::move(root), std::move(options));
}

void Tool::SetRoot(std::string root) {
  std::unique_lock lock(mu_);
  root_ = std::move(root);
}

void Tool::SetPreferredShell(std::string shell) {
  std::string trimmed = base::TrimSpace(shell);
  std::unique_lock lock(mu_);
  // Setting the same shell again keeps the cached search path, which costs a login shell run to
  // rebuild. A different shell drops it below.
  if (trimmed == preferredShell_) return;
  preferredShell_ = std::move(trimmed);
  cachedShell_.clear();
  cachedPath_.clear();
}

std::string Tool::PreferredShell() const {
  std::shared_lock lock(mu_);
  return preferredShell_;
}

std::string Tool::Root() const {
  std::shared_lock lock(mu_);
  return root_;
}

bool Tool::Has(const std::string& name) {
  return std::find(std::begin(kToolNames), std::end(kToolNames), name) != std::end(kToolNames);
}

// An unknown name gives nullopt, which differs from a known operation with no effects. Reading,
// waiting and killing declare none.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  if (name == "start_interactive_terminal") return ToolEffects::Commands();
  if (name == "send_interactive_terminal_keys" || name == "send_interactive_terminal_message") {
    return ToolEffects::Terminals();
  }
  return ToolEffects::None();
}

// Starting a session is the one operation that first waits for the workspace's git state, since it
// starts a shell there. The others address a session by name. Waiting for a pattern is also given
// the call's context, for its clock and its sleeps.
Result<Json> Tool::Exec(const std::string& name, Json args) {
  base::Context ctx = CallContext();
  if (name == "start_interactive_terminal") {
    std::string root;
    {
      // The root is copied so that the lock is free during the wait below; holding it would block
      // SetRoot for that whole time.
      std::shared_lock lock(mu_);
      root = root_;
    }
    if (auto r = WaitForWorkspaceGitReady(&ctx, root, {options_.gitPoll, options_.gitTimeout}); !r) {
      return Fail(r.error());
    }
    return execCreateSession(args);
  }
  if (name == "send_interactive_terminal_keys") return execSendKeys(args);
  if (name == "read_interactive_terminal") return execCapturePane(args);
  if (name == "send_interactive_terminal_message") return execSendMessage(args);
  if (name == "wait_for_interactive_terminal_pattern") return execWaitForPattern(args, ctx);
  if (name == "kill_interactive_terminal") return execKillSession(args);
  return Fail("unknown tool: {}", name);
}

// ---- running tmux ----

runOutput Tool::runTmux(const std::vector<std::string>& args, const std::vector<std::string>* env, bool kept) const {
  // The -L option sends each command to this tool set's own server, so sessions of the same name
  // elsewhere are not touched.
  std::vector<std::string> argv = {options_.tmuxProgram, "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string what = "tmux " + (args.empty() ? std::string() : args.front());
  std::vector<std::string> childEnv = env != nullptr && !env->empty() ? *env : base::ChildEnvironment();
  // Session creation uses the kept form, because new-session may start the tmux server, and that
  // server has to live on after the client ends.
  if (kept) return runKeptClient(argv, childEnv, options_.tmuxTimeout, what);
  return runShortChild(argv, childEnv, options_.tmuxTimeout, /*mergeStderr=*/true, what);
}

// Any failure counts as "no session", including a server that is not running or a command that
// timed out.
bool Tool::sessionExists(const std::string& name) const {
  return !runTmux({"has-session", "-t", SessionTarget(name)}).err.has_value();
}

// The -p flag prints the screen to standard output, and -N keeps the blanks at line ends that tmux
// otherwise drops. Pattern waits need those blanks to see a prompt such as "$ ".
runOutput Tool::capturePane(const std::string& name, bool keepTrailingSpaces) const {
  if (keepTrailingSpaces) return runTmux({"capture-pane", "-t", PaneTarget(name), "-p", "-N"});
  return runTmux({"capture-pane", "-t", PaneTarget(name), "-p"});
}

// ---- shell and search path ----

std::string Tool::getDefaultShell() const {
  std::string preferred;
  {
    std::shared_lock lock(mu_);
    preferred = preferredShell_;
  }
  // The path is tested on each call, so a preferred shell that has been removed falls back to
  // SHELL and then to /bin/bash.
  if (!preferred.empty() && TmuxPathExists(preferred)) return preferred;
  const char* env = std::getenv("SHELL");
  if (env != nullptr && *env != '\0' && TmuxPathExists(env)) return env;
  return "/bin/bash";
}

// Finds the search path a login shell ends up with, by running one and reading its environment.
// The result is cached together with the shell it belongs to. No lock is held while the shell
// runs, so two first calls may both run it, and each stores its own answer.
std::string Tool::resolvedPath() {
  std::string shell = getDefaultShell();
  {
    std::shared_lock lock(mu_);
    // An empty cached path is no hit, so the lookup is made again.
    if (cachedShell_ == shell && !cachedPath_.empty()) return cachedPath_;
  }
  bool fish = shell == "fish" || shell.ends_with("/fish");
  std::vector<std::string> argv = {shell};
  if (fish) {
    argv.insert(argv.end(), {"-l", "-c", "env -0"});
  } else {
    argv.insert(argv.end(), {"-lc", "env -0"});
  }
  // Standard error is kept apart so that warnings from the shell's startup files do not mix with
  // the entries. "env -0" ends each entry with a NUL, so values that contain line feeds stay
  // whole.
  runOutput login = runShortChild(argv, base::ChildEnvironment({"PS1="}), options_.loginTimeout,
                               /*mergeStderr=*/false, shell + " -l");
  std::string path;
  if (!login.err) {
    for (const std::string& entry : parseEnvEntries(login.output)) {
      if (entry.starts_with("PATH=")) {
        path = entry.substr(5);
        break;
      }
    }
  }
  // Reached when the login shell failed, ran out of time or reported no PATH; this process's own
  // PATH then has to do.
  if (path.empty()) {
    const char* own = std::getenv("PATH");
    path = own == nullptr ? "" : own;
  }
  std::unique_lock lock(mu_);
  // Both fields change under one lock, so a reader cannot pair one shell with another's path. If
  // the preferred shell changed in the meantime, the comparison with cachedShell_ above rejects
  // this entry.
  cachedShell_ = shell;
  cachedPath_ = path;
  return path;
}

// ---- records and stream ----

std::optional<sessionInfo> Tool::sessionCopy(const std::string& name) const {
  // A copy is returned because another thread may change or erase the record once the lock is
  // released.
  std::shared_lock lock(mu_);
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Creates the record when there is none, then runs change on it. The exclusive lock is held
// meanwhile, so change must not call anything that takes mu_, such as sessionCopy. The caller gets
// a copy of the new state.
template <class F>
sessionInfo Tool::updateSession(const std::string& name, F&& change) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = sessions_.try_emplace(name);
  if (inserted) it->second.Name = name;
  change(it->second);
  return it->second;
}

// Callers must not hold mu_ here: the callback is foreign code that may call back into this tool
// set.
void Tool::emit(const ToolStreamEvent& ev) const {
  auto cb = StreamCallbackFn();
  if (!cb) return;
  try {
    cb(ev);
  } catch (...) {
    // A window that cannot take an event does not fail the call.
  }
}

// Sends the screen to the stream if it has changed since the last one sent for this session. The
// comparison leaves the header out, so keys that do not alter the screen produce no event, and
// their header is not shown either.
void Tool::appendSnapshot(const std::string& name, const std::string& header, const std::string& screen) {
  std::string cleaned = sanitizeInteractiveContent(screen);
  if (cleaned.empty()) return;
  if (auto rec = sessionCopy(name); rec && rec->LastContent == cleaned) return;
  std::string text;
  if (!header.empty()) {
    text = header;
    if (!header.ends_with('\n')) text += '\n';
  }
  text += cleaned;
  text += '\n';
  ToolStreamEvent ev;
  ev.Type = kStreamEventTerminalAppend;
  ev.TerminalStreamID = name;
  ev.TerminalOutput = std::move(text);
  emit(ev);
  // What is stored is the cleaned text, the same form the next call compares with. A session
  // without a record gets one here.
  updateSession(name, [&](sessionInfo& s) { s.LastContent = cleaned; });
}

// Sends the closing event once per session: StreamCompleted stays set until a new session takes
// the name or the record is erased. Reading a missing session twice therefore sends one summary,
// since the first read also creates the record.
void Tool::completeSessionStream(const std::string& name, int64_t exitCode) {
  if (auto rec = sessionCopy(name); rec && rec->StreamCompleted) return;
  ToolStreamEvent ev;
  ev.Type = kStreamEventTerminalSummary;
  ev.TerminalStreamID = name;
  ev.TerminalExitCode = exitCode;
  emit(ev);
  updateSession(name, [](sessionInfo& s) { s.StreamCompleted = true; });
}

// ---- the operations ----

Result<Json> Tool::execCreateSession(const Json& args) {
  createSessionArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  if (a.SessionName.empty()) return Fail("session_name is required");
  if (!ValidSessionName(a.SessionName)) {
    return Fail("invalid session_name {}: must not contain '.', ':' or control characters",
                base::GoQuote(a.SessionName));
  }
  const std::string& name = a.SessionName;
  // Starting under a name in use replaces the old session, as tmux refuses a duplicate name. A
  // failed kill is not reported here; new-session then fails and gives the reason.
  if (sessionExists(name)) (void)runTmux({"kill-session", "-t", SessionTarget(name)});

  std::string shell = getDefaultShell();
  std::string path = resolvedPath();
  // PATH and SHELL are passed twice on purpose. A server started by this client takes its
  // environment from env, but one already running keeps its old environment, and there the start
  // command sets them for the pane.
  std::vector<std::string> env = mergeEnv(base::ChildEnvironment(), {"PATH=" + path, "SHELL=" + shell});
  std::string start = buildLoginShellCommand(shell, path);

  // A width below the minimum gets the default, not the minimum: 79 becomes 120 while 80 stays 80.
  // A width left out is 0 and so becomes 120 too.
  int64_t width = a.Width < 80 ? 120 : a.Width;
  // The same rule applies to the height: 23 becomes 40 and 24 stays.
  int64_t height = a.Height < 24 ? 40 : a.Height;
  std::string root;
  {
    std::shared_lock lock(mu_);
    root = root_;
  }
  std::string dir = a.WorkingDir;
  // With root "/w", "a" becomes "/w/a", an absolute folder is used as given, and an empty one
  // means the root itself. If the root is empty as well, -c is left out below.
  if (!dir.empty() && dir.front() != '/') dir = JoinPath(root, dir);
  if (dir.empty()) dir = root;

  // The -d flag creates the session detached, because this process has no terminal to attach to
  // it.
  std::vector<std::string> cmd = {"new-session",         "-d", "-s", name, "-x", std::to_string(width),
                                  "-y", std::to_string(height)};
  if (!dir.empty()) cmd.insert(cmd.end(), {"-c", dir});
  cmd.push_back(start);
  if (runOutput r = runTmux(cmd, &env, /*kept=*/true); r.err) {
    return Fail(Wrap(fmt::format("failed to create tmux session {}", base::GoQuote(name)), *r.err));
  }

  std::string label = a.Command.empty() ? name : a.Command;
  // A reused name must not inherit the old stream state. Without these resets a first screen equal
  // to the old session's last one would be dropped, and the new session's end would send no
  // summary.
  updateSession(name, [&](sessionInfo& s) {
    s.Width = width;
    s.Height = height;
    s.Label = label;
    s.LastContent.clear();
    s.StreamCompleted = false;
  });
  ToolStreamEvent ev;
  ev.Type = kStreamEventTerminalLabel;
  ev.TerminalStreamID = name;
  ev.TerminalLabel = label;
  // The label goes out before the first snapshot, so the stream has its title ahead of any output.
  emit(ev);

  if (!a.Command.empty()) {
    (void)runTmux({"send-keys", "-t", PaneTarget(name), "--", TmuxText(a.Command), "Enter"});
    // Gives the command time to draw something before the first capture. The command's own success
    // is not checked.
    std::this_thread::sleep_for(options_.commandPause);
  }
  // A failed capture costs the snapshot but not the call, since the session already exists.
  if (runOutput cap = capturePane(name); !cap.err) appendSnapshot(name, "", cap.output);

  Json result = Json::object();
  result["session_name"] = name;
  result["width"] = width;
  result["height"] = height;
  result["message"] = fmt::format("Tmux session {} created ({}x{}). Attach with: tmux -L {} attach -t {}",
                                  base::GoQuote(name), width, height, socket_, name);
  return result;
}

// Keys is passed to tmux as one argument. "C-c" is therefore read as a key, but "ls Enter" is no
// key name and is typed out as characters; pressing Enter after text takes a second call or the
// message operation.
Result<Json> Tool::execSendKeys(const Json& args) {
  sendKeysArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  if (!sessionExists(a.SessionName)) return Fail("tmux session {} does not exist", base::GoQuote(a.SessionName));
  std::vector<std::string> cmd = {"send-keys", "-t", PaneTarget(a.SessionName)};
  if (a.Literal) cmd.push_back("-l");
  // Keys that begin with "-" are keys, not tmux flags.
  cmd.insert(cmd.end(), {"--", TmuxText(a.Keys)});
  if (runOutput r = runTmux(cmd); r.err) {
    return Fail(Wrap(fmt::format("failed to send keys to session {}", base::GoQuote(a.SessionName)), *r.err));
  }
  std::this_thread::sleep_for(options_.keysPause);
  if (runOutput cap = capturePane(a.SessionName); !cap.err) {
    // The header shows how the keys were sent: literal "ls" appears as "> ls", the key C-c as ">
    // [C-c]".
    appendSnapshot(a.SessionName, a.Literal ? "> " + a.Keys : "> [" + a.Keys + "]", cap.output);
  }
  Json result = Json::object();
  result["session_name"] = a.SessionName;
  result["keys_sent"] = a.Keys;
  result["literal"] = a.Literal;
  return result;
}

// Types a message and submits it in two steps. The text needs -l so that a message reading "Enter"
// is typed and not pressed, while the Enter key has to be sent without -l.
Result<Json> Tool::execSendMessage(const Json& args) {
  sendMessageArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  const std::string& name = a.SessionName;
  if (!sessionExists(name)) return Fail("tmux session {} does not exist", base::GoQuote(name));
  if (runOutput r = runTmux({"send-keys", "-t", PaneTarget(name), "-l", "--", TmuxText(a.Message)}); r.err) {
    return Fail(Wrap(fmt::format("failed to send message to session {}", base::GoQuote(name)), *r.err));
  }
  // The pause lets the program in the pane take in the text before Enter arrives.
  std::this_thread::sleep_for(options_.messagePause);
  if (runOutput r = runTmux({"send-keys", "-t", PaneTarget(name), "Enter"}); r.err) {
    // At this point the text has already been typed into the pane and stays there unsubmitted.
    return Fail(Wrap(fmt::format("failed to send Enter to session {}", base::GoQuote(name)), *r.err));
  }
  std::this_thread::sleep_for(options_.messagePause);
  if (runOutput cap = capturePane(name); !cap.err) appendSnapshot(name, "> " + a.Message, cap.output);
  Json result = Json::object();
  result["session_name"] = name;
  result["message_sent"] = a.Message;
  return result;
}

// A missing session is an answer here, not an error: the result says so and the stream is closed.
// The sending and waiting operations fail in the same case.
Result<Json> Tool::execCapturePane(const Json& args) {
  capturePaneArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  const std::string& name = a.SessionName;
  Json result = Json::object();
  result["session_name"] = name;
  if (!sessionExists(name)) {
    completeSessionStream(name, 0);
    result["session_exists"] = false;
    result["is_running"] = false;
    result["content"] = "";
    result["message"] = fmt::format("Tmux session {} does not exist", base::GoQuote(name));
    return result;
  }
  runOutput cap = capturePane(name);
  // Standard error is merged into the output, so after a failure it may hold tmux's message, which
  // must not pass for screen content.
  std::string content = sanitizeInteractiveContent(cap.err ? std::string() : cap.output);

  runOutput state = runTmux({"list-panes", "-t", PaneTarget(name), "-F", "#{pane_dead}"});
  // tmux prints one line per pane, "1" for a dead one. A single dead pane counts as ended, "0\n1"
  // from two panes counts as running, and a failed query counts as ended.
  bool running = !state.err && base::TrimSpace(state.output) != "1";

  int64_t width = 0;
  int64_t height = 0;
  if (auto rec = sessionCopy(name)) {
    width = rec->Width;
    height = rec->Height;
  }
  // There may be no record of the size, as for a session that outlived its record. tmux is then
  // asked, and "120x40" is read as width 120 and height 40.
  if (width == 0 || height == 0) {
    runOutput size = runTmux({"display-message", "-t", PaneTarget(name), "-p", "#{window_width}x#{window_height}"});
    long long w = 0;
    long long h = 0;
    if (std::sscanf(size.output.c_str(), "%lldx%lld", &w, &h) >= 1) {
      width = w;
      height = h;
    }
  }
  result["session_exists"] = true;
  result["is_running"] = running;
  result["content"] = content;
  if (width > 0 && height > 0) result["dimensions"] = fmt::format("{}x{}", width, height);
  // The last screen must be sent before the summary below, which closes the stream.
  appendSnapshot(name, "", content);
  if (!running) completeSessionStream(name, 0);
  return result;
}

// Captures the screen again and again until the pattern matches or the time is up. A match and a
// timeout both return a result, told apart by "found", and both carry the screen. Errors are left
// for a missing session, a bad pattern, a failed capture or a sleep that fails.
Result<Json> Tool::execWaitForPattern(const Json& args, const base::Context& ctx) {
  waitForPatternArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  const std::string& name = a.SessionName;
  if (!sessionExists(name)) return Fail("tmux session {} does not exist", base::GoQuote(name));
  auto re = CompilePattern(a.Pattern);
  if (!re) return Fail(Wrap(fmt::format("invalid regex pattern {}", base::GoQuote(a.Pattern)), re.error()));
  // Zero, a negative number or no value means 30 seconds; a positive value is capped at
  // maxWaitSeconds.
  int64_t limit = a.TimeoutSeconds <= 0 ? 30 : std::min(a.TimeoutSeconds, options_.maxWaitSeconds);

  const auto& clock = ctx.GetClock();
  base::TimePoint deadline = clock->Now() + std::chrono::seconds(limit);
  while (clock->Now() < deadline) {
    // A prompt waits with its cursor after a blank (">>> ", "$ "), which
    // tmux's plain capture drops; the pattern is tried on the screen as it
    // is and on its lines with their trailing blanks trimmed (as the
    // content reads), so ">>> " and "^>>>$" both find the prompt.
    runOutput screen = capturePane(name, /*keepTrailingSpaces=*/true);
    // A session that ends during the wait shows up here, and the call fails at once instead of
    // running to the deadline.
    if (screen.err) return Fail(Wrap("failed to capture pane while waiting", *screen.err));
    runOutput cap{trimLineEnds(screen.output), std::nullopt};
    if (re2::RE2::PartialMatch(screen.output, **re) || re2::RE2::PartialMatch(cap.output, **re)) {
      std::string content = sanitizeInteractiveContent(cap.output);
      appendSnapshot(name, "[pattern matched: " + a.Pattern + "]", cap.output);
      Json result = Json::object();
      result["session_name"] = name;
      result["pattern"] = a.Pattern;
      result["found"] = true;
      result["content"] = content;
      return result;
    }
    // Never past the deadline, so the last look comes when it says.
    base::Duration pause = std::min<base::Duration>(options_.waitPoll, deadline - clock->Now());
    // A failed sleep ends the call with its error, so it is not mistaken for a timeout.
    if (auto slept = base::SleepFor(ctx, pause); !slept) return Fail(slept.error());
  }
  // tmux's own message when this capture fails.
  runOutput last = capturePane(name);
  std::string content = sanitizeInteractiveContent(last.output);
  appendSnapshot(name, "[pattern timeout: " + a.Pattern + "]", last.output);
  Json result = Json::object();
  result["session_name"] = name;
  result["pattern"] = a.Pattern;
  result["found"] = false;
  result["content"] = content;
  result["message"] = fmt::format("Timed out after {}s waiting for pattern {}", limit, base::GoQuote(a.Pattern));
  return result;
}

// Ends a session and drops its record. A session that is already gone is no error: its stream is
// still closed and the result says "killed": false.
Result<Json> Tool::execKillSession(const Json& args) {
  killSessionArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  const std::string& name = a.SessionName;
  Json result = Json::object();
  result["session_name"] = name;
  auto forget = [&] {
    std::unique_lock lock(mu_);
    sessions_.erase(name);
  };
  if (sessionExists(name)) {
    runOutput r = runTmux({"kill-session", "-t", SessionTarget(name)});
    completeSessionStream(name, 0);
    // The record is erased after the summary, because completeSessionStream would create it again.
    // It goes before the error check, so it is dropped whether or not the kill succeeded.
    forget();
    if (r.err) return Fail(Wrap(fmt::format("failed to kill tmux session {}", base::GoQuote(name)), *r.err));
    result["killed"] = true;
    return result;
  }
  completeSessionStream(name, 0);
  forget();
  result["killed"] = false;
  result["message"] = fmt::format("Tmux session {} does not exist (already killed or never created)",
                                  base::GoQuote(name));
  return result;
}

void Tool::Close() {
  std::vector<std::string> names;
  {
    std::unique_lock lock(mu_);
    // Names are copied and the table is emptied under the lock, but the kills run after its
    // release: each may last up to tmuxTimeout, and emit must not be called with mu_ held.
    // Sessions without a record are not killed here.
    for (const auto& [name, info] : sessions_) names.push_back(name);
    sessions_.clear();
  }
  for (const std::string& name : names) {
    (void)runTmux({"kill-session", "-t", SessionTarget(name)});
    // Sent directly, so the table stays empty: every one gets its summary,
    // and a later Close has nothing left to kill.
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalSummary;
    ev.TerminalStreamID = name;
    emit(ev);
  }
}

}  // namespace vorlan::tools::interactive_terminal
