// The field lists of the palette, prediction and task-diff records
// (desktop_ops.h).
#include "desktop/records/desktop_ops.h"
#include "desktop/records/record_fields_desktop.h"

namespace vorlan::desktop::app {

VORLAN_DESKTOP_FIELDS(DesktopCommandSpec) {
  // Without kOmitEmpty the key is written even when the text is empty, so readers can count on id,
  // group and label.
  f("id", v.ID);
  f("group", v.Group);
  f("label", v.Label);
  f("description", v.Description, Field::kOmitEmpty);
  f("keywords", v.Keywords, Field::kOmitEmpty);
  f("slash_aliases", v.SlashAliases, Field::kOmitEmpty);
  f("icon", v.Icon, Field::kOmitEmpty);
  f("dot_color", v.DotColor, Field::kOmitEmpty);
  // A false flag is left out; a reader starting from a fresh record gets false for the missing
  // key.
  f("active", v.Active, Field::kOmitEmpty);
  f("disabled", v.Disabled, Field::kOmitEmpty);
  f("disabled_reason", v.DisabledReason, Field::kOmitEmpty);
  f("client_action", v.ClientAction, Field::kOmitEmpty);
  f("argument_hint", v.ArgumentHint, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopCommandSpec)

VORLAN_DESKTOP_FIELDS(DesktopCommandResult) {
  // Since one of the two texts is empty on success, omitting empties leaves a single key in the
  // answer.
  f("client_action", v.ClientAction, Field::kOmitEmpty);
  f("message", v.Message, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopCommandResult)

VORLAN_DESKTOP_FIELDS(DesktopTextPredictionResult) {
  f("token", v.Token);
  f("suggestion", v.Suggestion);
}
VORLAN_DESKTOP_CODEC(DesktopTextPredictionResult)

VORLAN_DESKTOP_FIELDS(TaskDiffFile) {
  f("path", v.Path);
  f("change_type", v.ChangeType);
  f("lines_added", v.LinesAdded);
  f("lines_removed", v.LinesRemoved);
}
VORLAN_DESKTOP_CODEC(TaskDiffFile)

VORLAN_DESKTOP_FIELDS(TaskDiffResult) {
  f("patch", v.Patch);
  // Deliberately lacks kOmitEmpty, so a diff without files still carries an empty list.
  f("files", v.Files);
  f("lines_added", v.LinesAdded);
  f("lines_removed", v.LinesRemoved);
}
VORLAN_DESKTOP_CODEC(TaskDiffResult)

}  // namespace vorlan::desktop::app
