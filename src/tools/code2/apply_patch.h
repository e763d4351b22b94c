// Private to tools/code2: the "apply_patch" operation and its definition.
//
// A patch is applied all or nothing. Every path is resolved and locked
// first (in sorted order, so overlapping patches never wait on each other
// in a circle); then each hunk is planned in order against an in-memory
// view of the files, so a later hunk sees an earlier one's result and
// nothing is written until every hunk has passed its checks; then the new
// texts are staged beside their targets and renamed into place, with the
// replaced files restored from memory when a step of that fails.
//
// Threads: execApplyPatch may run on many threads at once; calls touching a
// common file serialise on its path lock, held until the tracker records
// the new times. Hooks run after the locks are released.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/code2/internal.h"
#include "tools/code2/patch.h"
#include "tools/tool.h"

namespace vorlan::tools::code2 {

// The freeform "apply_patch" tool (type "custom"), its format the grammar
// that tells the model the patch syntax (ApplyPatchFormat()).
ToolDefinition ApplyPatchDefinition();
// {"type":"grammar","syntax":"lark","definition":<grammar>}.
base::OrderedJson ApplyPatchFormat();
extern const std::string_view kApplyPatchGrammar;

// Runs one call of "apply_patch" or "apply_patch2" (argument "patchText").
Result<Json> execApplyPatch(const Workspace& ws, const Json& args);

// One trailing "\r" removed from every old and new line.
void normalizeChunkLines(std::vector<UpdateFileChunk>& chunks);
// The old lines of the chunks that have any, each chunk joined with "\n",
// the chunks joined with "\n": where a failed update's window is centred.
std::string patchOldLinesForSnippet(const PatchHunk& hunk);

// ---- the commit step

// One file's fate: its bytes on disk before the patch and after it.
struct PlannedFile {
  std::string path;                      // resolved
  std::optional<std::string> original;   // absent: no file there before
  uint32_t originalMode = 0644;
  std::optional<std::string> content;    // absent: removed by the patch
  uint32_t mode = 0644;
  std::string removeError;               // "failed to delete file" or "failed to remove old file"
};

// Makes every file what the plan says, or leaves every one as it was (the
// replaced ones rewritten from original) and no temporary file behind.
Result<void> commitPlannedFiles(const Workspace& ws, const std::vector<PlannedFile>& files);

}  // namespace vorlan::tools::code2
