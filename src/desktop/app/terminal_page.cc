// The terminal panel: each thread runtime's panel shell (its stream id is
// recorded on the runtime under desktopState.mu), input, output and size of any
// shell the runners know, and compaction on request. desktopState.mu is held only
// for lookups and the recorded id, never during runner calls.
#include "base/gostr.h"
#include "desktop/app/app.h"
#include "desktop/records/pages.h"

namespace vorlan::desktop::app {

namespace {

base::Result<std::shared_ptr<desktopRunner>> CurrentRunnerAfterEnsure(App& app) {
  if (auto r = app.Runtimes().ensureRunner(); !r) return std::unexpected(r.error());
  std::shared_ptr<desktopRunner> current;
  {
    std::shared_lock lock(app.desktopState.mu);
    current = app.desktopState.runner;
  }
  if (!current) return base::Fail("no active thread runtime");
  return current;
}

base::OrderedJson ToggleResultJSON(const base::Result<TerminalToggleResult>& r) {
  if (!r) return base::OrderedJson();
  return ToJSON(*r);
}

}  // namespace

std::shared_ptr<threadRuntime> App::runtimeForTerminalStream(const std::string& stream_id) {
  const std::string id = base::TrimSpace(stream_id);
  if (id.empty()) return nullptr;
  std::shared_lock lock(desktopState.mu);
  if (!desktopState.runtimes) return nullptr;
  for (const auto& [thread, rt] : *desktopState.runtimes) {
    if (rt && rt->runner && base::TrimSpace(rt->terminalStream) == id) return rt;
  }
  return nullptr;
}

base::Result<std::shared_ptr<desktopRunner>> App::terminalRunnerFor(const std::string& stream_id) {
  if (base::TrimSpace(stream_id).empty()) return base::Fail("terminal stream id is required");
  if (auto owner = runtimeForTerminalStream(stream_id)) return owner->runner;
  return CurrentRunnerAfterEnsure(*this);
}

base::Result<void> App::WriteToTerminal(const std::string& stream_id, std::string_view data) {
  auto r = terminalRunnerFor(stream_id);
  if (!r) return std::unexpected(r.error());
  return (*r)->WriteToTerminal(stream_id, data);
}

base::Result<TerminalSnapshot> App::ReadFromTerminal(const std::string& stream_id) {
  auto r = terminalRunnerFor(stream_id);
  if (!r) return std::unexpected(r.error());
  auto read = (*r)->ReadFromTerminal(stream_id);
  if (!read) return std::unexpected(read.error());
  return TerminalSnapshot{read->output, read->completed, read->exit_code};
}

base::Result<void> App::ResizeTerminal(const std::string& stream_id, int cols, int rows) {
  auto r = terminalRunnerFor(stream_id);
  if (!r) return std::unexpected(r.error());
  return (*r)->ResizeTerminal(stream_id, cols, rows);
}

base::Result<std::string> App::StartInteractiveTerminal() {
  auto r = CurrentRunnerAfterEnsure(*this);
  if (!r) return std::unexpected(r.error());
  return (*r)->StartInteractiveTerminal();
}

base::Result<TerminalToggleResult> App::ToggleInteractiveTerminal() {
  auto r = toggleInteractiveTerminalForThread("");
  emitCallResult("ToggleInteractiveTerminal", ToggleResultJSON(r), r ? nullptr : &r.error());
  return r;
}

base::Result<TerminalToggleResult> App::ToggleInteractiveTerminalForThread(const std::string& thread_id) {
  auto r = toggleInteractiveTerminalForThread(thread_id);
  emitCallResult("ToggleInteractiveTerminalForThread", ToggleResultJSON(r), r ? nullptr : &r.error());
  return r;
}

base::Result<TerminalToggleResult> App::toggleInteractiveTerminalForThread(const std::string& raw_id) {
  std::string id = base::TrimSpace(raw_id);
  std::string active;
  {
    std::shared_lock lock(desktopState.mu);
    active = base::TrimSpace(desktopState.activeThreadID);
  }
  if (id.empty()) id = active;
  if (id.empty()) return base::Fail("thread id is required");
  if (id == active) {
    if (auto r = Runtimes().ensureRunner(); !r) return std::unexpected(r.error());
  }

  std::shared_ptr<threadRuntime> rt;
  std::string stream;
  {
    std::shared_lock lock(desktopState.mu);
    if (desktopState.runtimes) {
      if (auto it = desktopState.runtimes->find(id); it != desktopState.runtimes->end()) rt = it->second;
    }
    if (rt) stream = base::TrimSpace(rt->terminalStream);
  }
  if (!rt || !rt->runner) return base::Fail("no runtime for thread {}", id);
  auto runner = rt->runner;

  if (stream.empty()) {
    auto started = runner->StartInteractiveTerminal();
    if (!started) return std::unexpected(started.error());
    const std::string fresh = base::TrimSpace(*started);
    std::unique_lock lock(desktopState.mu);
    // A toggle that raced this one may have recorded its shell first; the
    // panel keeps that one.
    if (base::TrimSpace(rt->terminalStream).empty()) rt->terminalStream = fresh;
    stream = base::TrimSpace(rt->terminalStream);
  }

  TerminalToggleResult out;
  if (stream.empty()) return out;
  out.StreamID = stream;
  if (auto read = runner->ReadFromTerminal(stream)) {
    out.Snapshot = TerminalSnapshot{read->output, read->completed, read->exit_code};
  }
  return out;
}

base::Result<CompactionResult> App::ForceCompaction() {
  auto r = CurrentRunnerAfterEnsure(*this);
  if (!r) return std::unexpected(r.error());
  auto counts = (*r)->ForceCompaction(base::Context::Background());
  if (!counts) return std::unexpected(counts.error());
  return CompactionResult{counts->messages_before, counts->messages_after, counts->tokens_before,
                          counts->tokens_after};
}

}  // namespace vorlan::desktop::app
