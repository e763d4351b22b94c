// Records and free functions of the command palette, text prediction, the
// task diff and the small operations of the application object (billing,
// onboarding, external links, the quick-prompt shortcut, the split-pane
// trace). Plain values; their codecs are in desktop_ops_codec.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/records/codec.h"
#include "desktop/records/records.h"
#include "textprediction/textprediction.h"

namespace vorlan::desktop::app {

// ---- Command palette (command_palette.cc) ----

// One palette entry.
struct DesktopCommandSpec {
  std::string ID, Group, Label, Description;
  std::vector<std::string> Keywords, SlashAliases;
  std::string Icon, DotColor;
  bool Active = false;
  bool Disabled = false;
  std::string DisabledReason, ClientAction, ArgumentHint;
  static constexpr std::string_view kTypeName = "main.DesktopCommandSpec";
  bool operator==(const DesktopCommandSpec&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopCommandSpec);

// Exactly one of the two is set on success.
struct DesktopCommandResult {
  std::string ClientAction, Message;
  bool operator==(const DesktopCommandResult&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopCommandResult);

// What the palette list is built from.
struct desktopCommandInputs {
  std::string Mode, ReasoningEffort, Model;
  bool HasActiveThread = false;
  bool ActiveThreadRunning = false;
  std::string ActiveWorkspacePath;
  bool MultiPlanActive = false;
  bool AutoApprovePlanActive = false;
  std::vector<DesktopModelOption> Models;
  std::vector<ThreadEntry> Threads;
};
// The 28 fixed entries, then one per model option and one per thread.
std::vector<DesktopCommandSpec> buildDesktopCommands(const desktopCommandInputs& in);

// ---- Text prediction (text_prediction.cc) ----

struct DesktopTextPredictionResult {
  std::string Token, Suggestion;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopTextPredictionResult);

// A suggestion handed out (ContextWindowTokens 0 until it is shown).
struct desktopTextPredictionCandidate {
  textprediction::Request Request;
  std::string Suggestion;
  int64_t ContextWindowTokens = 0;
};
// How many entries each of the two prediction tables keeps.
inline constexpr size_t kTextPredictionTableLimit = 64;

// "tp_" and 12 characters of [0-9a-z] from the cryptographic random source.
base::Result<std::string> newTextPredictionToken();

// ---- Task diff (task_diff.cc) ----

struct TaskDiffFile {
  std::string Path;
  std::string ChangeType;  // "A", "M", "D" or "R"
  int LinesAdded = 0, LinesRemoved = 0;
  static constexpr std::string_view kTypeName = "main.TaskDiffFile";
  bool operator==(const TaskDiffFile&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(TaskDiffFile);

struct TaskDiffResult {
  std::string Patch;
  std::vector<TaskDiffFile> Files;  // written as [] when empty
  int LinesAdded = 0, LinesRemoved = 0;
};
VORLAN_DESKTOP_CODEC_DECL(TaskDiffResult);

// git -C folder -c core.quotePath=false args...: the trimmed combined
// output. A "diff ... --no-index" that exits non-zero (the files differ)
// succeeds; any other failure is "git <args>: <cause>".
base::Result<std::string> runGitCmd(const std::string& folder, const std::vector<std::string>& args);
// The commits since the merge base with base_branch (skipped when there is
// none, or the branch begins with "-"), the changes against HEAD, and each
// untracked file as a new file, joined by line breaks.
base::Result<std::string> gitDiffCLI(const std::string& folder, const std::string& base_branch);
// The untracked files' part one diff per file (the reference form that
// gitDiffCLI's batched form must equal); exposed for tests.
base::Result<std::string> untrackedDiffPerFile(const std::string& folder, const std::vector<std::string>& files);
// The same part in one git run over a private index of intent-to-add
// entries; an error when that form cannot be used here (gitDiffCLI then
// falls back to the per-file form).
base::Result<std::string> untrackedDiffBatched(const std::string& folder, const std::vector<std::string>& files);
// The untracked files (ls-files -z --others --exclude-standard).
base::Result<std::vector<std::string>> untrackedFiles(const std::string& folder);
// One entry per file section that is not binary, typed from its section.
std::vector<TaskDiffFile> parseFilesFromPatch(std::string_view patch);

// ---- The developer build's split-pane trace (split_pane_log.cc) ----

// True when the running executable's base name without its extension is
// the developer build's ("Kalvest", any letter case); decided once.
bool splitPaneDebugLoggingEnabled();
// The decision for one executable path (exposed for tests).
bool isSplitPaneDebugExecutable(std::string_view exe_path);
// Appends "HH:MM:SS.mmm message" to the private trace file when the switch
// is on; failures are silent.
void splitPaneLogLine(const std::string& message);
// The trace file's path inside the private folder of parent.
inline constexpr std::string_view kSplitPaneLogName = "vorlan-split-pane-debug.log";

}  // namespace vorlan::desktop::app
