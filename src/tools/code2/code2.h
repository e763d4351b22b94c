// The code-edit tool set: the one way the agent changes file contents.
// "edit" replaces one exact stretch of a file (or every occurrence), or
// creates a file that does not exist yet.
//
// Edit safety: with a file-state tracker (shared with the file tool set,
// whose read_file records every read) an existing file is changed only when
// the tracker holds the modification time the file has now, so a file never
// read, or changed by someone else since, is refused with a window of its
// current contents for the model to retry from. Every successful write
// records the new time, so a second edit needs no re-read.
//
// Writes keep the file's line endings (the model's texts are converted to
// the file's break) and permission bits, and replace the file whole (a
// temporary file renamed over it), so a failed write leaves it as it was.
// Paths go through the workspace path policy; an approved path outside the
// workspace on a disk-backed workspace is reached on the disk directly.
// After a successful write the repository's on-save hooks run and their
// entries come back under "on_save".
//
// Threads: Exec may run on many threads at once; each call works on a copy
// of the settable fields, taken under one reader-writer lock that the
// setters take exclusively. Calls that change one file serialise on its
// process-wide path lock from the first stat to the tracker record; hooks
// run after it is released.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"
#include "filestate/filestate.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::code2 {

using base::Result;

class Tool : public tools::EffectsDeclaringTool, public tools::ExternalAccessTool {
 public:
  // Use New.
  Tool(std::string root, base::FileSystemPtr fs, std::shared_ptr<filestate::Tracker> tracker);

  void SetRoot(std::string root);
  void SetModel(std::string model_id);
  // An absent fs becomes the disk bound to the current root.
  void SetFilesystem(base::FileSystemPtr fs);
  // A private copy; empty clears it.
  void SetExternalAllowlist(std::vector<std::string> paths) override;

  // The one editing tool the current model is offered.
  std::vector<ToolDefinition> Definitions() override;
  // "edit", "apply_patch" and "apply_patch2", whichever is offered.
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // "unknown tool: <name>" for a name no operation of the set runs.
  Result<Json> Exec(const std::string& name, Json args) override;

  std::string root() const;
  std::string modelID() const;

 private:
  mutable std::shared_mutex mu_;
  std::string root_;                                // guarded by mu_
  std::vector<std::string> externalAllowlist_;      // guarded by mu_
  const std::shared_ptr<filestate::Tracker> fileState_;
  base::FileSystemPtr fs_;                          // guarded by mu_
  std::string modelID_;                             // guarded by mu_
};

// An absent fs becomes the disk bound to root; tracker may be null (the
// edit-safety checks are then off).
std::shared_ptr<Tool> New(std::string root, base::FileSystemPtr fs,
                          std::shared_ptr<filestate::Tracker> tracker = nullptr);

// Whether a model edits through patches: the trimmed, lower-cased id holds
// "gpt-" and neither "oss" nor "gpt-4".
bool UsePatch(std::string_view model_id);

// content with old replaced by new: the single occurrence, or with
// replace_all every non-overlapping one from the left. Fails when old equals
// new, is not found, or (without replace_all) occurs more than once,
// overlapping occurrences included.
Result<std::string> ReplaceExact(std::string_view content, std::string_view old_text,
                                 std::string_view new_text, bool replace_all);

}  // namespace vorlan::tools::code2
