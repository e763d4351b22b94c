#include "glimt/clipboard/clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <string_view>
#include <thread>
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

// Each copy program stays in the foreground: left to itself it forks a
// holder of its own that nothing ends.
commandBackend wayland() { return {"wl-copy", {"--foreground"}, "wl-paste", {"--no-newline"}, "", ""}; }
commandBackend xclip() {
  return {"xclip", {"-selection", "clipboard", "-quiet"}, "xclip", {"-selection", "clipboard", "-o"}, "", ""};
}
commandBackend xsel() {
  return {"xsel", {"--clipboard", "--input", "--nodetach"}, "xsel", {"--clipboard", "--output"}, "", ""};
}

constexpr size_t kHolderErrCap = 4096;
// How often a copy asks the paste program whether the holder serves yet.
constexpr auto kConfirmPause = std::chrono::milliseconds(10);

std::string commandPrefix(const std::string& name) {
  return "clipboard command " + base::GoQuote(name) + " failed: ";
}

class processHolder final : public Holding {
 public:
  processHolder(base::ProcessSpec spec, std::string name) : name_(std::move(name)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    spec.on_stderr = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      err_.append(chunk.substr(0, kHolderErrCap - std::min(kHolderErrCap, err_.size())));
    };
    thread_ = std::thread([this, spec = std::move(spec)] { run(spec); });
  }
  ~processHolder() override {
    cancel_();
    thread_.join();
  }

  std::optional<std::optional<base::Error>> Ended() override {
    std::lock_guard lock(mu_);
    return end_;
  }

  void WaitEnded(const base::Context& ctx, base::Duration d) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return end_.has_value() || ctx.IsDone(); });
  }

 private:
  void run(const base::ProcessSpec& spec) {
    auto r = base::RunProcess(ctx_, spec);
    std::lock_guard lock(mu_);
    const std::string prefix = commandPrefix(name_);
    if (!r) {
      end_ = std::optional<base::Error>(base::Error::Wrapped(prefix + r.error().Message(), r.error()));
    } else if (r->Succeeded() || r->cancelled) {
      end_ = std::optional<base::Error>();
    } else {
      const std::string text = base::TrimSpace(err_);
      end_ = std::optional<base::Error>(
          base::Error(prefix + (text.empty() ? "" : text + ": ") + r->StatusText()));
    }
    cv_.notify_all();
  }

  const std::string name_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;                                 // guarded by mu_
  std::optional<std::optional<base::Error>> end_;  // guarded by mu_
  std::thread thread_;
};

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
  // The folders of env's PATH; none without one.
  auto path = env.find("PATH");
  const std::string folders = path == env.end() ? std::string() : path->second;
  for (commandBackend& candidate : order) {
    auto copy = base::LookPathIn(candidate.copyName, folders);
    auto paste = base::LookPathIn(candidate.pasteName, folders);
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
  const std::string prefix = commandPrefix(name);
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

base::Result<std::unique_ptr<Holding>> startHolder(const std::string& path, const std::string& name,
                                                   const std::vector<std::string>& args,
                                                   const std::string& text) {
  base::ProcessSpec spec;
  spec.program = path;
  spec.args = args;
  spec.env = base::ChildEnvironment();
  spec.stdin_data = text;
  spec.discard_stdout = true;
  spec.end_group_at_exit = true;
  return std::unique_ptr<Holding>(std::make_unique<processHolder>(std::move(spec), name));
}

SystemProvider::SystemProvider(std::optional<commandBackend> backend, commandExecutor exec,
                               holderStarter hold)
    : backend_(std::move(backend)), exec_(std::move(exec)), hold_(std::move(hold)) {}

SystemProvider::~SystemProvider() {
  std::unique_ptr<Holding> last;
  {
    std::lock_guard lock(holderMu_);
    last = std::move(holder_);
  }
}

base::Result<void> SystemProvider::Copy(const base::Context& ctx, const std::string& text) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!backend_) return base::Fail(kBackendUnavailable);
  auto started = hold_(backend_->copyPath, backend_->copyName, backend_->copyArgs, text);
  if (!started) return base::Fail(started.error());
  std::unique_ptr<Holding> holder = std::move(*started);
  // The holder reads its input, then takes the selection; only a paste
  // that answers the text shows it has.
  auto [bounded, stop] = base::WithTimeout(ctx, kCommandLimit);
  const base::Result<void> held = [&, &bounded = bounded]() -> base::Result<void> {
    // A paste asks the selection's owner, and an owner that loses the
    // selection to the new holder while the request is on its way may exit
    // without answering: the paste would wait for the whole limit. So each
    // paste is given up after a bound of its own and asked again; the bound
    // doubles whenever it is reached, so that a busy machine's slow pastes
    // still get their answer.
    base::Duration askLimit = kConfirmAnswerLimit;
    auto showsText = [&] {
      auto [asked, stopAsked] = base::WithTimeout(bounded, askLimit);
      auto pasted = exec_(asked, backend_->pastePath, backend_->pasteName, backend_->pasteArgs, "",
                          Output::Capture);
      if (!pasted && asked.IsDone() && !bounded.IsDone()) askLimit *= 2;
      stopAsked();
      return pasted && *pasted == text;
    };
    for (;;) {
      if (showsText()) return base::Ok();
      // xsel given no text gives the selection up and exits at once, which
      // is a clear that worked. A paste that ran before it let go still saw
      // the old text, so the clipboard is asked once more after the end.
      if (auto ended = holder->Ended()) {
        if (*ended) return base::Fail(**ended);
        if (showsText()) return base::Ok();
        return base::Fail(base::Error(commandPrefix(backend_->copyName) +
                                      "it exited before the clipboard showed the text"));
      }
      if (bounded.IsDone()) {
        if (auto err = ctx.Err()) return base::Fail(*err);
        return base::Fail(base::Error(fmt::format("{}the clipboard did not show the copied text within {} s",
                                                  commandPrefix(backend_->copyName), kCommandLimit.count())));
      }
      holder->WaitEnded(bounded, kConfirmPause);
    }
  }();
  stop();
  if (!held) return held;
  // The old holder has lost the selection and is ending on its own.
  std::unique_ptr<Holding> old;
  {
    std::lock_guard lock(holderMu_);
    old = std::exchange(holder_, std::move(holder));
  }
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
