// A saved conversation window as the window's timeline: messages, tool
// calls and results, reasoning previews and compaction markers. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_save_payload.h"
#include "base/error.h"
#include "base/json.h"
#include "checkpoint/manager.h"
#include "desktop/records/codec.h"

namespace vorlan::desktop::app {

struct ThreadTimelineItem {
  std::string ID;
  std::string Kind;
  std::string Role;
  std::string Text;
  std::string PlanContent;
  std::string PlanFile;
  std::string ToolName;
  std::string ToolCallID;
  std::string Arguments;
  std::string Timestamp;
  std::string ToolBlockSummary;
  int ContextTokens = 0;
  // The checkpoint the run that this message closes made, as the run's
  // "checkpoint_created" event named it; empty on every other item.
  std::string CheckpointID;
  std::vector<std::string> CheckpointFiles;
  int64_t CheckpointLinesAdded = 0;
  int64_t CheckpointLinesRemoved = 0;
  // The checkpoint is undone now (its changes taken out of the workspace),
  // so the window offers Redo for it.
  bool CheckpointReverted = false;
  // Why the checkpoint is not on the branch, its ignored files, and the
  // paths it could not keep, as on the "checkpoint_created" event.
  std::string CheckpointKeptAside;
  std::vector<std::string> CheckpointIgnored;
  std::vector<std::string> CheckpointNotKept;
  // On an undo's note: the files it left as the run made them; on an undo's
  // or redo's, the files it kept with their later changes.
  std::vector<std::string> Unrestored;
  std::vector<std::string> Merged;
  // When a note or failure put on the timeline happened (ms since the
  // epoch, 0 when not known): how two at one point of the conversation are
  // ordered. Not sent.
  int64_t AtMs = 0;
  // A user's message: the files attached to it (its text holds their words).
  std::vector<std::string> AttachedFiles;
  // A user's message: the mode its run was asked in ("plan", "manual", ...).
  std::string Mode;
  // A user's message queued into a run that was going on, which it joined.
  bool Queued = false;
  static constexpr std::string_view kTypeName = "main.ThreadTimelineItem";
  bool operator==(const ThreadTimelineItem&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(ThreadTimelineItem);

// Now, in ms since the epoch: the stamp of a note or a failed run's record.
int64_t nowUnixMs();

// "notice", "summary" or "".
std::string classifyCompactionArtifact(std::string_view text);
bool isCompactionAssistantPlaceholder(std::string_view text);

// The window's items (only the newest count of them when 0 < count <
// size) as timeline items; ids without one are "history-<window index>".
std::vector<ThreadTimelineItem> windowPayloadToTimeline(const agent::WindowSavePayload* payload, int count);
// The same, with from (when given) holding each item's window index, and
// text_len (when given) the sum of estimateItemTextLen over the whole
// window.
std::vector<ThreadTimelineItem> windowPayloadToTimeline(const agent::WindowSavePayload* payload, int count,
                                                        std::vector<size_t>* from, int64_t* text_len = nullptr);

// Puts on the timeline the plan's moments a live run drew beside its calls,
// each right after the call's result: the plan as a successful edit left it
// ("plan_updated") and plan mode going off when the plan was accepted
// ("plan_mode_exited", with the plan then in force: the last edit's, else
// plan). from, when not empty, is kept in step (an added item has its
// result's window index).
void placePlanMoments(std::vector<ThreadTimelineItem>& items, std::vector<size_t>& from, const std::string& plan);

// Puts a session's checkpoints (creation order) on the timeline. A
// checkpoint is made when a run that edited files completes, so each goes on
// the closing assistant message of the last completed run, before the next
// checkpoint's run, whose tool calls name one of its files; one whose files
// no call names takes the last completed run still free. A run starts at a
// user message (not one queued into it); it completed when its last item is
// an assistant message.
// A checkpoint made for a run that ended without its own (Interrupted) goes
// on the last item of the newest run still free when that run never
// completed, and on no item otherwise.
void attachCheckpoints(std::vector<ThreadTimelineItem>& items, const std::vector<checkpoint::Checkpoint>& checkpoints);

// The estimated text length of one window item, in bytes: the texts of
// its content and output plus its name, call id, id and type; an item of
// another shape counts its JSON length over 4.
int64_t estimateItemTextLen(const agent::WindowItem& item);
// The same with the item parsed already (obj: item.Object()).
int64_t estimateItemTextLen(const agent::WindowItem& item, const base::Result<base::Json>& obj);
// A JSON string's length, the summed texts of a part list, else the raw
// length.
int64_t extractTextLen(std::string_view raw);

// Spreads the session's start-to-end span evenly over items (RFC 3339 in
// the stored zone); nothing when the session or its start time is unknown.
void stampTimelineItems(const std::string& session_id, std::vector<ThreadTimelineItem>& items);

// The snippet around the first match of query (matched case-folded, code
// point by code point) in the first message of the conversation saved in
// folder; none without a match. Both cut ends lie on code-point starts.
std::optional<std::string> searchMessageText(const std::string& folder, const std::string& query);

}  // namespace vorlan::desktop::app
