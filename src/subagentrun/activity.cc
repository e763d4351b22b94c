// A child's activity as its runner keeps it (subagentrun.h).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/file_io.h"
#include "subagentrun/subagentrun.h"

namespace vorlan::subagentrun {
namespace {

// Gathers what a child run does: its token count, the paths it read and edited, progress signals
// for a callback and file changes for a checkpoint recorder. OnToolStart signals the tool and
// notes the path it reads; for a terminal tool with a recorder it also takes a snapshot of the
// tree. OnToolResult collects edits from the result data and, for a terminal tool, compares that
// snapshot with a new one, so the start has to come before the result. mu_ guards the shared state
// and is released before the callback, the snapshot function or the recorder is called.
bool isTerminalTool(std::string_view tool) { return tool == "shell" || tool == "start_terminal"; }

// A missing key and a value of another type both read as "", so callers need only one test for
// "nothing usable".
std::string stringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The maps among a list value (a list of maps, or a list holding some).
std::vector<const base::Json*> mapsIn(const base::Json& obj, const char* key) {
  std::vector<const base::Json*> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const base::Json& v : *it) {
    if (v.is_object()) out.push_back(&v);
  }
  return out;
}

// The name a changed path is recorded under: relative to the working root.
std::string recordedName(const Roots& roots, const std::string& path) {
  // With snapshot root /r and working root /r/sub, "sub/s.txt" becomes "s.txt" and "top.txt"
  // becomes "../top.txt". The work is on the path text alone; the disk is not consulted.
  if (roots.snapshot == roots.working) return path;
  namespace fs = std::filesystem;
  fs::path rel = (fs::path(roots.snapshot) / path).lexically_normal().lexically_relative(
      fs::path(roots.working).lexically_normal());
  // Empty means that no relative form exists, for instance between an absolute and a relative
  // root.
  return rel.empty() ? path : rel.string();
}

}  // namespace

ChildActivity::ChildActivity()
    : snapshot_([](const std::string& folder) { return checkpoint::SnapshotWorkingTree(folder); }) {}

void ChildActivity::SetCallback(tools::subagent::ToolEventCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

void ChildActivity::SetRecorder(std::shared_ptr<checkpoint::CheckpointCreator> recorder) {
  std::lock_guard lock(mu_);
  recorder_ = std::move(recorder);
}

// Returns a shared pointer, so the recorder stays alive for the caller even if SetRecorder
// replaces it meanwhile.
std::shared_ptr<checkpoint::CheckpointCreator> ChildActivity::Recorder() const {
  std::lock_guard lock(mu_);
  return recorder_;
}

void ChildActivity::SetSnapshotFunc(SnapshotFunc fn) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(fn);
}

void ChildActivity::emit(const std::string& tool, const std::string& arg) const {
  tools::subagent::ToolEventCallback cb;
  {
    std::lock_guard lock(mu_);
    cb = callback_;
  }
  // Called on a copy, after the lock is gone, so a slow callback does not hold up other threads.
  if (cb) cb(tool, arg);
}

void ChildActivity::maybeEmitTokenProgress(base::TimePoint now) {
  tools::subagent::ToolEventCallback cb;
  {
    std::lock_guard lock(mu_);
    // Leaves before the time is stamped, so signals nobody could receive do not delay the first
    // one after a callback is set.
    if (!callback_) return;
    // The first signal passes because no time is stored yet, and one exactly an interval later
    // passes too.
    if (lastProgressEmit_ && now - *lastProgressEmit_ < kTokenProgressInterval) return;
    // Stamped under the same lock as the test, so two threads cannot both pass within one
    // interval.
    lastProgressEmit_ = now;
    cb = callback_;
  }
  cb(kStatusStreaming, "");
}

void ChildActivity::OnDelta(size_t bytes, base::TimePoint now) {
  {
    std::lock_guard lock(mu_);
    // Estimates one token per four bytes, rounded up for each delta: 5 bytes count 2, 0 bytes
    // count 0, and two deltas of 1 byte count 2.
    liveTokens_ += static_cast<int64_t>((bytes + 3) / 4);
  }
  maybeEmitTokenProgress(now);
}

void ChildActivity::OnTurnUsage(base::TimePoint now) { maybeEmitTokenProgress(now); }

void ChildActivity::OnContextTotals(int64_t input, int64_t output, base::TimePoint now) {
  {
    std::lock_guard lock(mu_);
    // Totals replace the previous ones; they are not added up.
    contextInput_ = input;
    contextOutput_ = output;
  }
  maybeEmitTokenProgress(now);
}

// Not throttled, and it leaves the streaming interval untouched.
void ChildActivity::OnStatus(const char* signal) { emit(signal, ""); }

void ChildActivity::OnToolStart(const std::string& tool, const base::Json* args, const Roots& roots) {
  emit(tool, ExtractToolArgForDisplay(tool, args));
  // The argument that holds the path differs by tool. For grep it is the directory, as its query
  // is not a path; tools not listed add nothing to the files read.
  const char* key = tool == "read_file"                                ? "query"
                    : (tool == "grep" || tool == "filename_search") ? "directory"
                    : tool == "directory_tree"                       ? "start_dir"
                                                                     : nullptr;
  std::shared_ptr<checkpoint::CheckpointCreator> recorder;
  SnapshotFunc snapshot;
  {
    std::lock_guard lock(mu_);
    if (key && args && args->is_object()) {
      if (std::string v = stringField(*args, key); !v.empty()) read_.insert(std::move(v));
    }
    recorder = recorder_;
    snapshot = snapshot_;
  }
  if (!isTerminalTool(tool) || !recorder || !snapshot) return;
  auto before = snapshot(roots.snapshot);
  if (!before) return;  // no terminal recording for this command
  // The snapshot ran without the lock, which is taken again only to store it.
  std::lock_guard lock(mu_);
  preTerminalSnapshot_ = std::move(*before);
}

void ChildActivity::OnToolResult(const std::string& tool, const base::Json* data, const Roots& roots) {
  // Edits are tracked for every tool and also without a recorder, since FilesEdited depends on
  // them.
  if (data && data->is_object()) trackEdits(*data);
  auto recorder = Recorder();
  if (recorder && data && data->is_object()) recordForCheckpoint(tool, *data, *recorder);
  if (isTerminalTool(tool)) {
    if (recorder) {
      recordTerminalChanges(roots, *recorder);
    } else {
      std::lock_guard lock(mu_);
      // Drops a snapshot left from a start that still had a recorder, so that no later result is
      // compared with it.
      preTerminalSnapshot_.reset();
    }
  }
}

void ChildActivity::trackEdits(const base::Json& data) {
  std::lock_guard lock(mu_);
  if (std::string file = stringField(data, "file"); !file.empty()) edited_.insert(std::move(file));
  for (const base::Json* m : mapsIn(data, "files")) {
    if (std::string file = stringField(*m, "file"); !file.empty()) edited_.insert(std::move(file));
  }
}

void ChildActivity::recordForCheckpoint(const std::string& tool, const base::Json& data,
                                        checkpoint::CheckpointCreator& recorder) {
  if (tool == "edit" || tool == "code_edit") {
    const std::string file = stringField(data, "file");
    auto after = data.find("after_content");
    // Without the new content there is nothing to record. An empty string does count: it is a file
    // that was emptied.
    if (file.empty() || after == data.end() || !after->is_string()) return;
    auto before = data.find("before_content");
    const bool hasBefore = before != data.end() && before->is_string();
    recorder.RecordFileChange(file, after->get<std::string>(),
                              CodeEditResultCreatesNewFile(stringField(data, "operation"), hasBefore));
  } else if (tool == "apply_patch" || tool == "apply_patch2") {
    for (const base::Json* m : mapsIn(data, "files")) {
      const std::string file = stringField(*m, "file");
      if (file.empty()) continue;
      const std::string type = stringField(*m, "type");
      if (type == "delete") {
        recorder.RecordFileDeletion(file);
        continue;
      }
      auto after = m->find("after");
      // An entry without text in "after" is skipped, and the rest of the patch is still recorded.
      if (after != m->end() && after->is_string()) recorder.RecordFileChange(file, after->get<std::string>(), type == "add");
    }
  } else if (tool == "delete_file") {
    std::string file = stringField(data, "file");
    if (file.empty()) file = stringField(data, "path");
    if (!file.empty()) recorder.RecordFileDeletion(file);
  }
}

// Every path the command changed is recorded, also one the child had
// already edited: a formatter or a checkout rewriting such a file leaves
// content the checkpoint must hold. Only the set insertion is deduplicated.
void ChildActivity::recordTerminalChanges(const Roots& roots, checkpoint::CheckpointCreator& recorder) {
  std::optional<checkpoint::WorkingTreeSnapshot> before;
  SnapshotFunc snapshot;
  {
    std::lock_guard lock(mu_);
    // Taking the snapshot out empties the slot, so a second result without a new start records
    // nothing.
    before = std::exchange(preTerminalSnapshot_, std::nullopt);
    snapshot = snapshot_;
  }
  if (!before || !snapshot) return;
  auto after = snapshot(roots.snapshot);
  if (!after) return;
  const std::vector<std::string> changed = checkpoint::DiffSnapshots(*before, *after);
  if (changed.empty()) return;
  // Runs parallel to changed: names[i] is what gets recorded, changed[i] is what is looked up in
  // the snapshots and read from disk.
  std::vector<std::string> names;
  names.reserve(changed.size());
  {
    std::lock_guard lock(mu_);
    for (const std::string& path : changed) {
      names.push_back(recordedName(roots, path));
      edited_.insert(names.back());
    }
  }
  for (size_t i = 0; i < changed.size(); ++i) {
    const std::string& path = changed[i];
    // A changed path that the later snapshot lacks was deleted.
    if (!after->contains(path)) {
      recorder.RecordFileDeletion(names[i]);
      continue;
    }
    auto content = base::ReadWholeFile((std::filesystem::path(roots.snapshot) / path).string());
    // A file that cannot be read is not recorded, but it stays among the edited files.
    if (!content) continue;
    recorder.RecordFileChange(names[i], *content, !before->contains(path));
  }
}

int64_t ChildActivity::TokensUsed() const {
  std::lock_guard lock(mu_);
  // Reported totals win as soon as their sum is positive: 1000 and 20 give 1020, whatever the
  // estimate says. Totals of zero keep the estimate.
  if (contextInput_ + contextOutput_ > 0) return contextInput_ + contextOutput_;
  return liveTokens_;
}

std::vector<std::string> ChildActivity::FilesRead() const {
  std::lock_guard lock(mu_);
  return {read_.begin(), read_.end()};
}

std::vector<std::string> ChildActivity::FilesEdited() const {
  std::lock_guard lock(mu_);
  return {edited_.begin(), edited_.end()};
}

}  // namespace vorlan::subagentrun
