// Checkpoint undo, redo and diff for the window. A checkpoint is found in
// the thread's live checkpoint manager, else in its saved session. The
// folder the checkpoint is applied in is only ever the thread's own: the
// live runtime's workspace, else the folder its saved session names —
// never whichever workspace happens to be active, whose files an undo
// would otherwise rewrite.
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/gostr.h"
#include "base/subprocess.h"
#include "checkpoint/manager.h"
#include "desktop/app/app.h"
#include "desktop/records/record_fields_desktop.h"
#include "desktop/records/timeline_notes.h"
#include "desktop/records/timeline.h"
#include "desktop/bridge/desktop_event.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

// Undoes, re-applies or shows the diff of one checkpoint and reports the outcome to the window.
// Each public App method passes its inner function's result through withCallResult, so early
// errors are announced as well as successes. The inner functions first call
// resolveCheckpointContext, which gathers the manager, record and folders under a shared lock and
// lets the lock go before files or git are touched. An undo then emits an event and leaves a note
// in the session's timeline, while a diff asks git first and may fall back to the stored patch.
VORLAN_DESKTOP_FIELDS(CheckpointUndoResult) {
  f("checkpoint_id", v.CheckpointID);
  f("reverted", v.Reverted);
  f("unrestored", v.Unrestored, Field::kOmitEmpty);
  f("merged", v.Merged, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(CheckpointUndoResult)

VORLAN_DESKTOP_FIELDS(CheckpointDiffResult) {
  f("checkpoint_id", v.CheckpointID);
  f("files", v.Files, Field::kOmitEmpty);
  // Written even when empty, unlike the file list and line counts around it, so a reader of the
  // record can count on the key.
  f("patch", v.Patch);
  f("lines_added", v.LinesAdded, Field::kOmitEmpty);
  f("lines_removed", v.LinesRemoved, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(CheckpointDiffResult)

namespace {

// What one operation needs once the state lock is released: copies and shared pointers, so nothing
// here depends on the runtime map staying as it was. An empty sessionDir also tells later steps
// that the checkpoint came from the live manager.
struct checkpointContext {
  std::shared_ptr<checkpoint::Manager> manager;
  checkpoint::Checkpoint record;
  std::string threadID;
  std::string workspaceID;
  std::string workspacePath;
  std::string sessionDir;  // empty when the manager is the live runtime's
  std::shared_ptr<desktopRunner> runner;  // the live runtime's, if any
};

// Expects id already trimmed, and trims only the stored side for the comparison. The record comes
// back as a copy with its ID as stored, which is the form later handed back to the manager.
std::optional<checkpoint::Checkpoint> findCheckpoint(const checkpoint::Manager& m, const std::string& id) {
  for (auto& c : m.ListCheckpoints()) {
    if (base::TrimSpace(c.ID) == id) return c;
  }
  return std::nullopt;
}

// Tries the live runtime's manager first and the saved session second. A live manager that doesn't
// know the checkpoint is no error: the search goes on in the session index, keeping the live
// workspace and runner already found.
base::Result<checkpointContext> resolveCheckpointContext(App& app, const std::string& thread_arg,
                                                         const std::string& checkpoint_arg) {
  const std::string id = base::TrimSpace(checkpoint_arg);
  if (id.empty()) return base::Fail("checkpoint id is required");
  if (auto r = app.ensureStateLoaded(); !r) return std::unexpected(r.error());

  checkpointContext c;
  std::shared_ptr<threadRuntime> rt;
  {
    // Held only for this block. The shared pointer keeps the runtime alive afterwards, and its
    // fields are copied here so that later steps needn't read them unlocked.
    std::shared_lock lock(app.stateMu);
    c.threadID = base::TrimSpace(thread_arg);
    // A blank thread argument means the active thread. If that is blank too, the lookup goes on
    // and the function fails further down with "no active thread".
    if (c.threadID.empty()) c.threadID = base::TrimSpace(app.activeThreadID);
    if (app.runtimes) {
      if (auto it = app.runtimes->find(c.threadID); it != app.runtimes->end()) rt = it->second;
    }
    if (rt) {
      c.workspacePath = base::TrimSpace(rt->workspacePath);
      c.workspaceID = base::TrimSpace(rt->workspaceID);
      c.runner = rt->runner;
      c.manager = rt->checkpointMgr;
    }
  }
  if (c.manager) {
    if (auto found = findCheckpoint(*c.manager, id)) {
      c.record = std::move(*found);
      return c;
    }
  }
  if (c.threadID.empty()) return base::Fail("no active thread");
  auto list = telemetry::sessionpersist::ListSessions();
  if (!list) return std::unexpected(list.error());
  // Points into list->Entries, so list has to stay alive and unchanged for as long as entry is
  // used.
  const telemetry::sessionpersist::IndexEntry* entry = nullptr;
  for (const auto& e : list->Entries) {
    if (base::TrimSpace(e.SessionID) == c.threadID) {
      entry = &e;
      break;
    }
  }
  if (entry) c.sessionDir = base::TrimSpace(entry->Path);
  if (!entry || c.sessionDir.empty()) return base::Fail("session data not found for thread: {}", c.threadID);
  // The saved folder only fills a gap: a live runtime's workspace, when it has one, wins over the
  // session's recorded CWD.
  if (c.workspacePath.empty()) c.workspacePath = base::TrimSpace(entry->CWD);
  if (c.workspacePath.empty()) return base::Fail("workspace path unavailable for checkpoint");
  // Replaces a live manager that lacked the checkpoint. From here sessionDir is set, which allows
  // the diff to use the stored patch.
  c.manager = checkpoint::Manager::New(c.workspacePath, c.threadID, c.sessionDir, kDesktopCheckpointClient);
  auto found = findCheckpoint(*c.manager, id);
  if (!found) return base::Fail("checkpoint not found: {}", id);
  c.record = std::move(*found);
  return c;
}

// Works as a toggle on the record's Reverted flag. With Reverted false it reverts, emits
// "checkpoint_reverted" and answers reverted = true; with Reverted true it re-applies, emits
// "checkpoint_reapplied" and answers false.
base::Result<CheckpointUndoResult> undoCheckpointInner(App& app, const std::string& thread_id,
                                                       const std::string& checkpoint_id) {
  auto c = resolveCheckpointContext(app, thread_id, checkpoint_id);
  if (!c) return std::unexpected(c.error());
  // A revert while the agent edits would race its writes and leave both
  // half done.
  if (c->runner && c->runner->IsRunning()) return base::Fail("cannot undo a checkpoint while the agent is running");
  const bool was_reverted = c->record.Reverted;
  // unrestored is filled by a revert only and stays empty after a re-apply; merged can come from
  // either.
  std::vector<std::string> unrestored, merged;
  if (was_reverted) {
    auto r = c->manager->ReapplyCheckpoint(c->record.ID);
    if (!r) return std::unexpected(r.error());
    merged = std::move(r->Merged);
  } else {
    auto r = c->manager->RevertToCheckpoint(c->record.ID);
    if (!r) return std::unexpected(r.error());
    unrestored = std::move(r->Unrestored);
    merged = std::move(r->Merged);
  }
  bridge::DesktopEvent ev;
  ev.Type = was_reverted ? "checkpoint_reapplied" : "checkpoint_reverted";
  ev.ThreadID = base::TrimSpace(c->threadID);
  ev.WorkspaceID = base::TrimSpace(c->workspaceID);
  ev.CheckpointID = c->record.ID;
  app.emitEvent("agent:event", bridge::ToJSON(ev));
  // The window draws the undo where the conversation stands now; the thread
  // read back draws it there too.
  std::optional<size_t> length;
  // The live conversation gives the length when a snapshot can be had, and the saved session is
  // read otherwise. If neither works, length stays unset and no note is written.
  if (c->runner) {
    if (auto snap = c->runner->SnapshotConversation()) length = snap->Window.size();
  }
  if (!length) {
    if (auto saved = telemetry::sessionpersist::LoadFullSession(c->threadID)) length = saved->Window.size();
  }
  const std::string folder =
      c->sessionDir.empty() ? telemetry::sessionpersist::LookupSessionDir(c->threadID) : c->sessionDir;
  if (length) {
    // The files have already changed by now, so a note that can't be kept is logged and the
    // operation still succeeds. The two lists are copied into the note because the answer below
    // moves them out; the order can't be swapped.
    if (auto kept = AppendTimelineNote(folder, {*length, ev.Type, c->record.ID, unrestored, merged, nowUnixMs()}); !kept) {
      app.logWithLevel("error", fmt::format("[desktop-ui] checkpoint-note thread_id={} err={}", c->threadID,
                                            kept.error().Message()));
    }
  }
  return CheckpointUndoResult{c->record.ID, !was_reverted, std::move(unrestored), std::move(merged)};
}

// A git failure is final for a checkpoint of the live manager. For one from a saved session the
// stored patch is tried, and if that can't be read either, the caller gets git's error and not the
// file's.
base::Result<CheckpointDiffResult> checkpointDiffInner(App& app, const std::string& thread_id,
                                                       const std::string& checkpoint_id) {
  auto c = resolveCheckpointContext(app, thread_id, checkpoint_id);
  if (!c) return std::unexpected(c.error());
  auto patch = gitShowCommitPatch(c->workspacePath, c->record.CommitHash);
  if (!patch) {
    if (c->sessionDir.empty()) return std::unexpected(patch.error());
    // The stored patch: a plain file name inside the session's checkpoint
    // folder, never a path that leaves it.
    const std::string& name = c->record.PatchFile;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return std::unexpected(patch.error());
    }
    std::ifstream in(base::PathJoin({c->sessionDir, "checkpoints", name}), std::ios::binary);
    if (!in) return std::unexpected(patch.error());
    std::ostringstream buf;
    buf << in.rdbuf();
    // Only a real read error counts. An empty patch file leaves this stream good and yields an
    // empty patch.
    if (in.bad()) return std::unexpected(patch.error());
    patch = buf.str();
  }
  CheckpointDiffResult out;
  out.CheckpointID = c->record.ID;
  out.Files = c->record.Files;
  out.Patch = base::TrimSpace(*patch);
  out.LinesAdded = c->record.LinesAdded;
  out.LinesRemoved = c->record.LinesRemoved;
  return out;
}

// The inner operation is evaluated as an argument, so it has finished before anything is emitted
// here. A success sends the encoded record and no error, a failure sends null and a pointer into
// out, which lives until the return; the result is then passed on unchanged.
template <class R>
base::Result<R> withCallResult(App& app, const std::string& name, base::Result<R> out) {
  if (out) app.emitCallResult(name, ToJSON(*out), nullptr);
  else app.emitCallResult(name, nullptr, &out.error());
  return out;
}

// Returns a copy and drops the lock, so resolveCheckpointContext can take it again. An ID read
// here sticks even if the user switches threads in between.
std::string activeThreadForCheckpoint(App& app) {
  std::shared_lock lock(app.stateMu);
  return base::TrimSpace(app.activeThreadID);
}

}  // namespace

base::Result<std::string> gitShowCommitPatch(const std::string& folder, const std::string& hash) {
  const std::string h = base::TrimSpace(hash);
  // A leading dash would make git read the value as an option instead of a commit. The message
  // quotes at most 80 bytes of it.
  if (h.empty() || h[0] == '-') return base::Fail("invalid commit hash: {}", base::GoQuote(h.substr(0, 80)));
  base::ProcessSpec spec;
  spec.program = "git";
  // The empty format leaves out the commit header, so the output starts with the patch itself.
  spec.args = {"show", "--format=", "--patch", "--no-color", h};
  spec.dir = base::TrimSpace(folder);
  std::mutex mu;
  std::string combined;
  spec.on_stdout = [&](std::string_view s) {
    std::lock_guard l(mu);
    combined.append(s);
  };
  // Both streams append to the same string through the same lock, which puts git's complaint at
  // hand for the failure message.
  spec.on_stderr = spec.on_stdout;
  auto run = base::RunProcess(base::Context::Background(), spec);
  // Two kinds of failure are kept apart: a run that gave no result returns its error as it is,
  // while a finished but unsuccessful one is described from its status and output below.
  if (!run) return std::unexpected(run.error());
  if (run->Succeeded()) return combined;
  base::Error cmd_err(run->StatusText());
  const std::string out = base::TrimSpace(combined);
  if (out.empty()) return std::unexpected(cmd_err);
  // Puts git's text before the status: output "fatal: bad object 1234" with status text S reads
  // "fatal: bad object 1234: S". The status error stays wrapped inside.
  return std::unexpected(base::Error::Wrapped(fmt::format("{}: {}", out, cmd_err.Message()), cmd_err));
}

base::Result<CheckpointUndoResult> App::UndoCheckpoint(const std::string& checkpoint_id) {
  return withCallResult(*this, "UndoCheckpoint", undoCheckpointInner(*this, activeThreadForCheckpoint(*this), checkpoint_id));
}

// A blank thread_id doesn't fail by itself; the resolver falls back to the active thread. The call
// result goes out under this method's own name, distinct from UndoCheckpoint.
base::Result<CheckpointUndoResult> App::UndoCheckpointForThread(const std::string& thread_id,
                                                                const std::string& checkpoint_id) {
  return withCallResult(*this, "UndoCheckpointForThread", undoCheckpointInner(*this, thread_id, checkpoint_id));
}

base::Result<CheckpointDiffResult> App::GetCheckpointDiff(const std::string& checkpoint_id) {
  return withCallResult(*this, "GetCheckpointDiff",
                        checkpointDiffInner(*this, activeThreadForCheckpoint(*this), checkpoint_id));
}

base::Result<CheckpointDiffResult> App::GetCheckpointDiffForThread(const std::string& thread_id,
                                                                   const std::string& checkpoint_id) {
  return withCallResult(*this, "GetCheckpointDiffForThread", checkpointDiffInner(*this, thread_id, checkpoint_id));
}

}  // namespace vorlan::desktop::app
