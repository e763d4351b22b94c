/*
 * Builds the definition of code_edit: its name, the prose that tells a model how to choose
 * old_code, and a JSON schema for its arguments. The edit itself is described as find-and-replace,
 * with an empty old_code standing for a new file. The function reads no state, so each call gives
 * an equal definition.
 */
#include "tools/code/code.h"

namespace vorlan::tools::code {

ToolDefinition CodeEditDefinition() {
  ToolDefinition d;
  d.name = "code_edit";
  // The pieces are joined by the compiler with nothing between them, so each needs its own
  // trailing space or "\n\n", or two words run together.
  d.description =
      "Use this tool to add new files or modify existing files. To rename or move a file use "
      "move_file, to delete one use delete_file, and to change a Jupyter notebook (.ipynb) use "
      "notebook_edit.\n\n"
      "The tool works by find-and-replace: old_code is searched for in the file and replaced "
      "by new_code.\n\n"
      "old_code must be the MINIMAL range that uniquely identifies the location: the lines you "
      "change plus just enough surrounding context to make the match unique. NEVER use the "
      "entire file as old_code - this is always wrong.\n\n"
      "Wrong: old_code holding a whole function (or the whole file) to change one line in it.\n"
      "Right: old_code holding the line to change and the one or two neighbouring lines that "
      "make it unique.\n\n"
      "To create a new file, leave old_code empty and put the file's content in new_code.";
  // Strict schemas list each property in required and bar extra ones, so a new property belongs in
  // both places. Even scratchpad, which has a default, and an old_code left empty must be sent.
  d.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"file", {{"type", "string"}, {"description", "Path of the file to edit"}}},
        {"status",
         {{"type", "string"},
          {"enum", Json::array({"added", "modified"})},
          {"description", "Indicates the status to be set"}}},
        {"old_code",
         {{"type", "string"},
          {"description",
           "The MINIMAL unique code range to replace. Must be just enough to uniquely identify "
           "the location - never the entire file. Include only the specific lines being "
           "changed plus minimal context for uniqueness."}}},
        {"new_code",
         {{"type", "string"},
          {"description",
           "The new code that replaces old_code. Should be similar in size to old_code - if "
           "new_code is much larger, consider breaking into multiple edits."}}},
        {"scratchpad",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "Set to true if this file is a scratchpad/temp file not intended to be committed to "
           "the codebase."}}}}},
      {"required", Json::array({"file", "status", "old_code", "new_code", "scratchpad"})},
      {"additionalProperties", false}};
  d.strict = true;
  return d;
}

}  // namespace vorlan::tools::code
