// Hook processes, run by base::RunProcess: in their own group with
// nothing but the standard descriptors, standard output and error in one
// pipe, dying with the thread that waits for them (the engine's death
// included) and carrying the token that lets the next start end what they
// left running. At the time limit the group gets SIGTERM, then SIGKILL
// after the grace period.
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/gostr.h"
#include "base/look_path.h"
#include "base/subprocess.h"
#include "tools/hooks/internal.h"

namespace vorlan::tools::hooks {
namespace {

// The spec for cmd, or the start failure's text.
std::optional<std::string> makeSpec(const Command& cmd, std::chrono::nanoseconds grace, bool capture,
                                    base::ProcessSpec* spec) {
  if (cmd.argv.empty()) return std::string("no command");
  // A bare name is found on the PATH the hook gets.
  std::string program = cmd.argv[0];
  if (program.find('/') == std::string::npos) {
    auto exe = base::LookPathInEnv(program, cmd.env);
    if (!exe) return exe.error().Message();
    program = std::move(*exe);
  }
  spec->program = program;
  spec->args.assign(cmd.argv.begin() + 1, cmd.argv.end());
  spec->env = cmd.env;
  spec->dir = cmd.dir;
  spec->merge_stderr = true;
  spec->discard_stdout = !capture;
  spec->kill_grace = grace;
  return std::nullopt;
}

// A working folder that is not there is named as such.
std::string startErrorText(const Command& cmd, const base::Error& err) {
  struct stat st;
  if (!cmd.dir.empty() && ::stat(cmd.dir.c_str(), &st) != 0) {
    return base::Error::FromErrno(ENOENT, "chdir", cmd.dir).Message();
  }
  return err.Message();
}

void fillOutcome(base::ProcessOutput&& run, Outcome* outcome) {
  outcome->output = std::move(run.out);
  outcome->timed_out = run.cancelled;
  outcome->signaled = run.signal != 0;
  outcome->status = outcome->signaled ? run.signal : run.exit_code;
}

}  // namespace

Outcome RunToEnd(const Command& cmd, std::chrono::nanoseconds limit,
                 std::chrono::nanoseconds grace) {
  Outcome outcome;
  base::ProcessSpec spec;
  if (auto err = makeSpec(cmd, grace, /*capture=*/true, &spec)) {
    outcome.start_error = *err;
    return outcome;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto run = base::RunProcess(ctx, spec);
  cancel();
  if (!run) {
    outcome.start_error = startErrorText(cmd, run.error());
    return outcome;
  }
  fillOutcome(std::move(*run), &outcome);
  return outcome;
}

std::optional<std::string> StartDetached(const Command& cmd, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds grace) {
  base::ProcessSpec spec;
  if (auto err = makeSpec(cmd, grace, /*capture=*/false, &spec)) return err;
  // The waiting thread tells the start, and then stays with the hook.
  // Told once: the start, or the failure to start (a failed wait after the
  // start is no start failure).
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  auto told = std::make_shared<bool>(false);
  auto result = started->get_future();
  spec.on_start = [started, told] {
    *told = true;
    started->set_value(std::nullopt);
  };
  std::thread([spec = std::move(spec), cmd, limit, started, told]() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto run = base::RunProcess(ctx, spec);
    cancel();
    if (!run && !*told) started->set_value(startErrorText(cmd, run.error()));
  }).detach();
  return result.get();
}

std::string ExitText(const Outcome& outcome) {
  if (!outcome.signaled) return fmt::format("exit status {}", outcome.status);
  // Go names signals as the C library describes them, in lower case.
  const char* descr = ::sigdescr_np(outcome.status);
  std::string name = descr ? descr : fmt::format("signal {}", outcome.status);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

}  // namespace vorlan::tools::hooks
