// vorlan-scripted-run: the real engine against a scripted model, from a file.
//
//   vorlan-scripted-run --workspace DIR --script FILE.json [--prompt TEXT]
//                       [--home DIR] [--mode MODE] [--requests FILE]
//
// Prints every stream event as one JSON line on standard output and notes
// on standard error; exits 0 when the run completed, 1 when it ended in an
// error (or the gateway saw a broken request), 2 on bad arguments or a bad
// script.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "scripted/run.h"
#include "scripted/script.h"

namespace {

constexpr const char* kUsage =
    "usage: vorlan-scripted-run --workspace DIR --script FILE.json [--prompt TEXT] [--home DIR]\n"
    "                           [--mode MODE] [--requests FILE]\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "vorlan-scripted-run: %s\n%s", problem.c_str(), kUsage);
  return vorlan::scripted::kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    static const char* kKnown[] = {"--workspace", "--script", "--prompt", "--home", "--mode", "--requests"};
    bool known = false;
    for (const char* k : kKnown) known = known || arg == k;
    if (!known) return usage("unknown argument " + std::string(arg));
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    if (flags.count(std::string(arg))) return usage(std::string(arg) + " given twice");
    flags[std::string(arg)] = argv[++i];
  }
  if (!flags.count("--workspace")) return usage("--workspace is required");
  if (!flags.count("--script")) return usage("--script is required");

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
  options.onEventLine = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  options.onNote = [](const std::string& note) { std::fprintf(stderr, "vorlan-scripted-run: %s\n", note.c_str()); };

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
