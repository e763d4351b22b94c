// The terminal panel's operations (terminal_page.h).
#include "desktop/app/terminal_page.h"

#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "desktop/bridge/runner.h"

namespace vorlan::desktop::app {

namespace {

// Finds or starts the shells behind the terminal panel and passes input, output and size calls on
// to the runner that owns them. A stream call goes to the runtime whose recorded stream id
// matches, else to the active thread's runner. Toggling starts a thread's shell when none is
// recorded and stores its id on the runtime, which is what later look-ups match. Shared state is
// touched in short locked scopes, and shared pointers are copied out so that runners are called
// after the lock is released. Toggles also emit a call result, with null JSON beside the error on
// failure.
base::OrderedJson ToggleResultJSON(const base::Result<TerminalToggleResult>& r) {
  if (!r) return base::OrderedJson();
  return ToJSON(*r);
}

}  // namespace

base::Result<std::shared_ptr<desktopRunner>> TerminalPage::currentRunnerAfterEnsure() {
  if (auto r = host_.ensureRunner(); !r) return std::unexpected(r.error());
  std::shared_ptr<desktopRunner> current;
  {
    std::shared_lock lock(host_.state.mu);
    current = host_.state.runner;
  }
  // The lock is taken only after ensureRunner returns, so the runner may have been cleared in
  // between; callers rely on a non-null pointer.
  if (!current) return base::Fail("no active thread runtime");
  return current;
}

std::shared_ptr<threadRuntime> TerminalPage::runtimeForTerminalStream(const std::string& stream_id) {
  const std::string id = base::TrimSpace(stream_id);
  if (id.empty()) return nullptr;
  std::shared_lock lock(host_.state.mu);
  if (!host_.state.runtimes) return nullptr;
  for (const auto& [thread, rt] : *host_.state.runtimes) {
    // Runtimes without a runner are skipped, since the caller needs one to send to. Both ids are
    // trimmed, so " s1 " matches "s1".
    if (rt && rt->runner && base::TrimSpace(rt->terminalStream) == id) return rt;
  }
  return nullptr;
}

base::Result<std::shared_ptr<desktopRunner>> TerminalPage::terminalRunnerFor(const std::string& stream_id) {
  // A blank id is refused here; otherwise it would count as unknown and fall through to the active
  // thread's runner.
  if (base::TrimSpace(stream_id).empty()) return base::Fail("terminal stream id is required");
  if (auto owner = runtimeForTerminalStream(stream_id)) return owner->runner;
  // Shells started by StartInteractiveTerminal have no recorded owner and are reached this way, as
  // long as their thread is still the active one.
  return currentRunnerAfterEnsure();
}

base::Result<void> TerminalPage::WriteToTerminal(const std::string& stream_id, std::string_view data) {
  auto r = terminalRunnerFor(stream_id);
  if (!r) return std::unexpected(r.error());
  return (*r)->WriteToTerminal(stream_id, data);
}

base::Result<TerminalSnapshot> TerminalPage::ReadFromTerminal(const std::string& stream_id) {
  auto r = terminalRunnerFor(stream_id);
  if (!r) return std::unexpected(r.error());
  auto read = (*r)->ReadFromTerminal(stream_id);
  if (!read) return std::unexpected(read.error());
  return TerminalSnapshot{read->output, read->completed, read->exit_code};
}

base::Result<void> TerminalPage::ResizeTerminal(const std::string& stream_id, int cols, int rows) {
  auto r = terminalRunnerFor(stream_id);
  if (!r) return std::unexpected(r.error());
  return (*r)->ResizeTerminal(stream_id, cols, rows);
}

base::Result<std::string> TerminalPage::StartInteractiveTerminal() {
  auto r = currentRunnerAfterEnsure();
  if (!r) return std::unexpected(r.error());
  return (*r)->StartInteractiveTerminal();
}

base::Result<TerminalToggleResult> TerminalPage::ToggleInteractiveTerminal() {
  // The empty id stands for the active thread.
  auto r = toggleInteractiveTerminalForThread("");
  host_.outlets.emitCallResult("ToggleInteractiveTerminal", ToggleResultJSON(r), r ? nullptr : &r.error());
  return r;
}

base::Result<TerminalToggleResult> TerminalPage::ToggleInteractiveTerminalForThread(const std::string& thread_id) {
  auto r = toggleInteractiveTerminalForThread(thread_id);
  host_.outlets.emitCallResult("ToggleInteractiveTerminalForThread", ToggleResultJSON(r), r ? nullptr : &r.error());
  return r;
}

base::Result<TerminalToggleResult> TerminalPage::toggleInteractiveTerminalForThread(const std::string& raw_id) {
  std::string id = base::TrimSpace(raw_id);
  std::string active;
  {
    std::shared_lock lock(host_.state.mu);
    active = base::TrimSpace(host_.state.activeThreadID);
  }
  if (id.empty()) id = active;
  if (id.empty()) return base::Fail("thread id is required");
  // Only the active thread gets a runtime made for it. With t1 active, a toggle for t2 skips this
  // and fails below unless t2 already has a runtime.
  if (id == active) {
    if (auto r = host_.ensureRunner(); !r) return std::unexpected(r.error());
  }

  std::shared_ptr<threadRuntime> rt;
  std::string stream;
  {
    // The state is read afresh because ensureRunner may just have added the runtime.
    std::shared_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(id); it != host_.state.runtimes->end()) rt = it->second;
    }
    if (rt) stream = base::TrimSpace(rt->terminalStream);
  }
  if (!rt || !rt->runner) return base::Fail("no runtime for thread {}", id);
  auto runner = rt->runner;

  if (stream.empty()) {
    // Runs without the lock, so two toggles can both get here after seeing an empty id.
    auto started = runner->StartInteractiveTerminal();
    if (!started) return std::unexpected(started.error());
    const std::string fresh = base::TrimSpace(*started);
    std::unique_lock lock(host_.state.mu);
    // A toggle that raced this one may have recorded its shell first; the
    // panel keeps that one.
    if (base::TrimSpace(rt->terminalStream).empty()) rt->terminalStream = fresh;
    // Read back instead of using fresh, so that a toggle that lost the race returns the same id as
    // the winner.
    stream = base::TrimSpace(rt->terminalStream);
  }

  TerminalToggleResult out;
  // A blank id from the runner is not an error: the result has no stream id or snapshot, and the
  // next toggle tries to start a shell again.
  if (stream.empty()) return out;
  out.StreamID = stream;
  // A failed read only leaves the snapshot unset; the toggle still succeeds with its id.
  if (auto read = runner->ReadFromTerminal(stream)) {
    out.Snapshot = TerminalSnapshot{read->output, read->completed, read->exit_code};
  }
  return out;
}

base::Result<CompactionResult> TerminalPage::ForceCompaction() {
  auto r = currentRunnerAfterEnsure();
  if (!r) return std::unexpected(r.error());
  // The background context has no deadline, so no time limit is set on the compaction from here.
  auto counts = (*r)->ForceCompaction(base::Context::Background());
  if (!counts) return std::unexpected(counts.error());
  return CompactionResult{counts->messages_before, counts->messages_after, counts->tokens_before,
                          counts->tokens_after};
}

}  // namespace vorlan::desktop::app
