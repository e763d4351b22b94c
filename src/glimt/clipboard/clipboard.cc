#include "glimt/clipboard/clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/look_path.h"
#include "base/subprocess.h"

extern char** environ;

namespace vorlan::glimt::clipboard {

const base::Error kBackendUnavailable("clipboard backend unavailable");

namespace {

bool isWayland(const Environment& env) {
  auto display = env.find("WAYLAND_DISPLAY");
  if (display != env.end() && !display->second.empty()) return true;
  auto session = env.find("XDG_SESSION_TYPE");
  return session != env.end() && base::ToLowerASCII(session->second) == "wayland";
}

// The executable regular file `name` in one of the folders of env's PATH.
std::optional<std::string> lookPath(const Environment& env, const std::string& name) {
  auto path = env.find("PATH");
  if (path == env.end()) return std::nullopt;
  auto found = base::LookPathIn(name, path->second);
  if (!found) return std::nullopt;
  return *found;
}

commandBackend wayland() { return {"wl-copy", {}, "wl-paste", {"--no-newline"}, "", ""}; }
commandBackend xclip() {
  return {"xclip", {"-selection", "clipboard"}, "xclip", {"-selection", "clipboard", "-o"}, "", ""};
}
commandBackend xsel() {
  return {"xsel", {"--clipboard", "--input"}, "xsel", {"--clipboard", "--output"}, "", ""};
}

}  // namespace

Environment envFromEntries(const std::vector<std::string>& entries) {
  Environment out;
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

Environment currentEnv() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return envFromEntries(entries);
}

std::optional<commandBackend> selectBackend(const Environment& env) {
  std::vector<commandBackend> order = isWayland(env)
                                          ? std::vector<commandBackend>{wayland(), xclip(), xsel()}
                                          : std::vector<commandBackend>{xclip(), xsel(), wayland()};
  for (commandBackend& candidate : order) {
    auto copy = lookPath(env, candidate.copyName);
    auto paste = lookPath(env, candidate.pasteName);
    if (!copy || !paste) continue;
    candidate.copyPath = std::move(*copy);
    candidate.pastePath = std::move(*paste);
    return candidate;
  }
  return std::nullopt;
}

base::Result<std::string> runCommand(const base::Context& ctx, const std::string& path,
                                     const std::string& name, const std::vector<std::string>& args,
                                     const std::string& input, Output output) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  base::ProcessSpec spec;
  spec.program = path;
  spec.args = args;
  spec.env = base::ChildEnvironment();
  spec.stdin_data = input;
  spec.discard_stdout = output == Output::Discard;
  const std::string prefix = "clipboard command " + base::GoQuote(name) + " failed: ";
  auto [bounded, stop] = base::WithTimeout(ctx, kCommandLimit);
  auto run = base::RunProcess(bounded, spec);
  stop();
  if (!run) return base::Fail(base::Error::Wrapped(prefix + run.error().Message(), run.error()));
  if (run->Succeeded()) return std::move(run->out);
  // A kill by the caller's context reads as its error, so callers can tell
  // a cancelled call from a failing program; a kill at the limit says so.
  const base::Error cause =
      !run->cancelled ? base::Error(run->StatusText())
      : ctx.Err()     ? *ctx.Err()
                      : base::Error(fmt::format("no answer within {} s (the program holding the clipboard "
                                                "may have gone)",
                                                kCommandLimit.count()));
  const std::string stderrText = base::TrimSpace(run->err);
  if (!stderrText.empty()) {
    return base::Fail(base::Error::Wrapped(prefix + stderrText + ": " + cause.Message(), cause));
  }
  return base::Fail(base::Error::Wrapped(prefix + cause.Message(), cause));
}

SystemProvider::SystemProvider(std::optional<commandBackend> backend, commandExecutor exec)
    : backend_(std::move(backend)), exec_(std::move(exec)) {}

base::Result<void> SystemProvider::Copy(const base::Context& ctx, const std::string& text) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!backend_) return base::Fail(kBackendUnavailable);
  auto r = exec_(ctx, backend_->copyPath, backend_->copyName, backend_->copyArgs, text,
                 Output::Discard);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> SystemProvider::Paste(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!backend_) return base::Fail(kBackendUnavailable);
  return exec_(ctx, backend_->pastePath, backend_->pasteName, backend_->pasteArgs, "",
               Output::Capture);
}

base::Result<bool> SystemProvider::HasText(const base::Context& ctx) {
  auto text = Paste(ctx);
  if (!text) return base::Fail(text.error());
  return !text->empty();
}

base::Result<bool> SystemProvider::Clear(const base::Context& ctx) {
  if (auto r = Copy(ctx, ""); !r) return base::Fail(r.error());
  return true;
}

std::shared_ptr<SystemProvider> NewSystemProvider() {
  return std::make_shared<SystemProvider>(selectBackend(currentEnv()), &runCommand);
}

}  // namespace vorlan::glimt::clipboard
