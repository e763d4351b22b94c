// The records of the user's answers to a running agent, of queued
// messages and of checkpoint undo and diff, as the window sends and
// receives them (answers.cc, checkpoint_ops.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/records/codec.h"

namespace vorlan::desktop::app {

// One answered question.
struct QuestionnaireResult {
  std::string QuestionText;
  std::string SelectedOption;
  std::string CustomInput;
  bool operator==(const QuestionnaireResult&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(QuestionnaireResult);

// One message queued for a running thread.
struct QueuedNudge {
  std::string ID;
  std::string Message;
  std::vector<std::string> Images;
  std::vector<std::string> FilePaths;
  bool operator==(const QueuedNudge&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(QueuedNudge);

struct CheckpointUndoResult {
  std::string CheckpointID;
  bool Reverted = false;
  // Files an undo left as the checkpoint made them: git had no earlier
  // version of them and none was kept.
  std::vector<std::string> Unrestored;
  // Files changed since (by the user or a later run) that were written as
  // a clean three-way merge of that change and this one.
  std::vector<std::string> Merged;
  bool operator==(const CheckpointUndoResult&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(CheckpointUndoResult);

struct CheckpointDiffResult {
  std::string CheckpointID;
  std::vector<std::string> Files;
  std::string Patch;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  bool operator==(const CheckpointDiffResult&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(CheckpointDiffResult);

// The folder an attached file opens to its agent: the path itself, made
// absolute against the workspace; none for "/" and the home folder.
std::optional<std::string> AttachedPathToAllow(const std::string& path, const std::string& workspace);

// The patch of one commit in folder: git's combined output, or git's error
// with its trimmed output in front. A hash that starts with "-" is refused.
base::Result<std::string> gitShowCommitPatch(const std::string& folder, const std::string& hash);

}  // namespace vorlan::desktop::app
