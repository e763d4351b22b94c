// vorlan-scripted-run: the real engine against a scripted model, from a file.
//
//   vorlan-scripted-run --workspace DIR --script FILE.json [--prompt TEXT]
//                       [--home DIR] [--mode MODE] [--requests FILE]
//                       [--checkpoint-steps] [--mcp [--mcp-sign-in [--mcp-browser CMD]]]
//                       [--session ID]
//   vorlan-scripted-run --workspace DIR --home DIR --session ID
//                       (--list-checkpoints | --undo last|ID | --redo last|ID)
//
// --session goes on with the session of that id (in its own folder and
// with its conversation when it exists), as the desktop reopens a thread;
// without it every run is a new session.
//
// --list-checkpoints prints one JSON line per checkpoint of the session;
// --undo and --redo undo or redo one as the window's checkpoint card does
// and print one JSON line; none of them runs the engine.
//
// --mcp loads the MCP servers of the home's .vorlan/mcp.json (give --home a
// folder holding one) and starts the run once they are up. --mcp-sign-in
// signs in, through OAuth as the desktop's MCP page does, to a server that
// refuses the client, opening the authorization address with CMD (split at
// blanks, the address appended) or else the user's browser.
//
// --checkpoint-steps is for kill tests: between the steps of publishing a
// checkpoint the program writes the step's name and a line feed on
// descriptor 3 and waits for a byte on descriptor 4 (it goes on at once
// when either is closed).
//
// Prints every stream event as one JSON line on standard output and notes
// on standard error; exits 0 when the run completed, 1 when it ended in an
// error (or the gateway saw a broken request), 2 on bad arguments or a bad
// script. A crash prints the stack on standard error first.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/heap.h"
#include "scripted/run.h"
#include "scripted/script.h"

namespace {

constexpr const char* kUsage =
    "usage: vorlan-scripted-run --workspace DIR --script FILE.json [--prompt TEXT] [--home DIR]\n"
    "                           [--mode MODE] [--requests FILE] [--checkpoint-steps]\n"
    "                           [--mcp [--mcp-sign-in [--mcp-browser CMD]]] [--session ID]\n"
    "       vorlan-scripted-run --workspace DIR --home DIR --session ID\n"
    "                           (--list-checkpoints | --undo last|ID | --redo last|ID)\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "vorlan-scripted-run: %s\n%s", problem.c_str(), kUsage);
  return vorlan::scripted::kExitBadInput;
}

// Reports a checkpoint step on descriptor 3 and waits for the go-ahead on
// descriptor 4.
void reportStepAndWait(std::string_view step) {
  std::string line(step);
  line.push_back('\n');
  if (!vorlan::base::WriteAll(3, line)) return;
  char go;
  while (::read(4, &go, 1) < 0 && errno == EINTR) {
  }
}

// The frames of a fatal signal, as "binary(+offset)" lines (addr2line
// names them), then the signal's own ending. Only async-signal-safe calls:
// backtrace was called once at start, so it loads nothing here.
void onFatalSignal(int sig) {
  static constexpr char kHead[] = "vorlan-scripted-run: fatal signal, stack:\n";
  (void)!::write(2, kHead, sizeof kHead - 1);
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void reportCrashes() {
  void* warm[1];
  (void)::backtrace(warm, 1);
  // An overflowed stack still has room for the report.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  vorlan::base::MapLargeBlocksApart();
  reportCrashes();
  std::map<std::string, std::string> flags;
  bool checkpointSteps = false;
  bool mcp = false;
  bool mcpSignIn = false;
  bool listCheckpoints = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--checkpoint-steps") {
      checkpointSteps = true;
      continue;
    }
    if (arg == "--mcp") {
      mcp = true;
      continue;
    }
    if (arg == "--mcp-sign-in") {
      mcpSignIn = true;
      continue;
    }
    if (arg == "--list-checkpoints") {
      listCheckpoints = true;
      continue;
    }
    static const char* kKnown[] = {"--workspace", "--script", "--prompt", "--home", "--mode", "--requests",
                                   "--mcp-browser", "--session", "--undo", "--redo"};
    bool known = false;
    for (const char* k : kKnown) known = known || arg == k;
    if (!known) return usage("unknown argument " + std::string(arg));
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    if (flags.count(std::string(arg))) return usage(std::string(arg) + " given twice");
    flags[std::string(arg)] = argv[++i];
  }
  if (!flags.count("--workspace")) return usage("--workspace is required");
  // The id names the session's folder: nothing that could leave it.
  if (flags["--session"].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
      std::string::npos)
    return usage("--session takes letters, digits, '_' and '-'");
  const int actions = int(listCheckpoints) + int(flags.count("--undo")) + int(flags.count("--redo"));
  if (actions > 1) return usage("--list-checkpoints, --undo and --redo go one at a time");
  if (actions == 1) {
    const char* action = listCheckpoints ? "--list-checkpoints" : flags.count("--undo") ? "--undo" : "--redo";
    for (const char* runOnly : {"--script", "--prompt", "--mode", "--requests", "--mcp-browser"}) {
      if (flags.count(runOnly)) return usage(fmt::format("{} runs nothing: {} does not go with it", action, runOnly));
    }
    if (checkpointSteps || mcp || mcpSignIn) return usage(fmt::format("{} runs nothing: give no run switches", action));
    if (!flags.count("--home")) return usage(fmt::format("{} needs --home", action));
    if (flags["--session"].empty()) return usage(fmt::format("{} needs --session", action));
    vorlan::scripted::CheckpointActionOptions o;
    o.workspace = flags["--workspace"];
    o.home = flags["--home"];
    o.sessionID = flags["--session"];
    o.action = listCheckpoints       ? vorlan::scripted::CheckpointAction::kList
               : flags.count("--undo") ? vorlan::scripted::CheckpointAction::kUndo
                                       : vorlan::scripted::CheckpointAction::kRedo;
    if (!listCheckpoints) {
      o.target = flags[flags.count("--undo") ? "--undo" : "--redo"];
      if (o.target.empty()) return usage(fmt::format("{} takes last or a checkpoint's id", action));
    }
    auto outcome = vorlan::scripted::RunCheckpointAction(o);
    for (const std::string& line : outcome.lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!outcome.error.empty()) std::fprintf(stderr, "vorlan-scripted-run: %s\n", outcome.error.c_str());
    return outcome.exitCode;
  }
  if (!flags.count("--script")) return usage("--script is required");
  if (mcpSignIn && !mcp) return usage("--mcp-sign-in needs --mcp");
  if (flags.count("--mcp-browser") != 0 && !mcpSignIn) return usage("--mcp-browser needs --mcp-sign-in");
  std::vector<std::string> browser;
  const bool browserGiven = flags.count("--mcp-browser") != 0;
  if (browserGiven) {
    std::string word;
    for (char c : flags["--mcp-browser"] + " ") {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) browser.push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(c);
      }
    }
  }
  if (browserGiven && browser.empty()) return usage("--mcp-browser needs a command");

  auto script = vorlan::scripted::LoadScript(flags["--script"]);
  if (!script) {
    std::fprintf(stderr, "vorlan-scripted-run: bad script: %s\n", script.error().Message().c_str());
    return vorlan::scripted::kExitBadInput;
  }

  vorlan::scripted::RunOptions options;
  options.workspace = flags["--workspace"];
  options.script = std::move(*script);
  options.prompt = flags["--prompt"];
  options.mode = flags["--mode"];
  options.home = flags["--home"];
  options.requestsFile = flags["--requests"];
  // Only the requests file reads their bodies.
  options.keepRequestBodies = false;
  options.sessionID = flags["--session"];
  options.mcp = mcp;
  options.mcpSignIn = mcpSignIn;
  options.mcpBrowser = std::move(browser);
  options.onEventLine = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  if (checkpointSteps) {
    // The step pipes are the test's, not the children's.
    for (int fd : {3, 4}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    options.onCheckpointStep = reportStepAndWait;
  }
  options.onNote = [](const std::string& note) { std::fprintf(stderr, "vorlan-scripted-run: %s\n", note.c_str()); };
  // The run's first request needs libcurl, and its first save counts tokens
  // with the default model's encoding (the configuration this program
  // writes names no model): both are made while the engine is built.
  options.setUpAhead = true;

  vorlan::scripted::RunOutcome outcome = vorlan::scripted::RunScript(options);
  if (!outcome.home.empty()) {
    std::fprintf(stderr, "vorlan-scripted-run: home %s, session %s\n", outcome.home.c_str(),
                 outcome.sessionDir.c_str());
    for (const auto& child : outcome.subagentSessions) {
      std::fprintf(stderr, "vorlan-scripted-run: sub-agent session %s\n", child.sessionDir.c_str());
    }
  }
  return outcome.exitCode;
}
