// Renderers of the edit, patch, planning, question, todo, web and script
// tools.
#include "agent/formatter/renderers.h"

namespace vorlan::agent::formatter {

// A missing success flag reads as false, so only an explicit true gives the success line.
// Diagnostics follow that line alone; a failed edit shows the file's current text instead, so that
// the next attempt can match it.
std::string formatCodeEdit(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  const std::string file = getString(result, "file");
  if (getBool(result, "success")) return "Code artefact applied successfully to " + file + formatWriteDiagnostics(result);
  const std::string error = getString(result, "error");
  std::string out = error.empty() ? "Code edit failed on " + file : fmt::format("Code edit failed on {}: {}", file, error);
  // No content means there is nothing to quote, and the failure line stands alone.
  if (getString(result, "content").empty()) return out;
  return out + "\n\nCurrent file contents:\n" + fencedFileBlock(result, "file");
}

// The tool's own summary is used as it is. Without one the whole result is written as JSON, and no
// separate diagnostics blocks are added.
std::string formatApplyPatch(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string output = getString(result, "output");
  return output.empty() ? formatJSON(result) : output + formatWriteDiagnostics(result);
}

// Collects the parts that are present, in a fixed order, and falls back to JSON when none is.
std::string formatPlanningResult(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string out;
  // The separator goes before a part, and only if something precedes it, so absent parts leave no
  // stray blank lines.
  auto section = [&out](const std::string& text) {
    if (!out.empty()) out += "\n\n";
    out += text;
  };
  if (std::string s = getString(result, "message"); !s.empty()) section(s);
  if (std::string s = getString(result, "plan_file"); !s.empty()) section("Plan file: " + s);
  if (auto files = getStringList(result, "previous_plan_files"); !files.empty()) {
    std::string list = "Previous plan files:";
    for (const auto& f : files) list += "\n- " + f;
    section(list);
  }
  // Feedback is shown only while success is not true: an approved plan hides it, a rejected one
  // needs it.
  if (std::string s = getString(result, "feedback"); !s.empty() && !getBool(result, "success")) section(s);
  if (std::string s = getString(result, "plan_content"); !s.empty()) section("Current plan:\n" + s);
  return out.empty() ? formatJSON(result) : out;
}

std::string formatQuestionnaire(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  // Only a boolean true counts; the text "true" is taken as not completed.
  if (!getBool(result, "success")) return "Questionnaire was not completed";
  auto it = result.find("answers");
  if (it == result.end()) return "No answers provided";
  if (!it->is_array()) return formatJSON(result);
  if (it->empty()) return "No answers provided";
  std::string out = "User responses:\n";
  for (size_t i = 0; i < it->size(); ++i) {
    // Answer records and answer maps carry the same keys.
    const Json& entry = (*it)[i];
    // Entries that are not objects are skipped but keep their index, so in a list starting with
    // "junk" the first question still gets the extra newline below.
    if (!entry.is_object()) continue;
    if (i > 0) out.push_back('\n');
    out += "\nQ: " + getString(entry, "question_text");
    std::string options;
    for (const auto& o : getStringList(entry, "selected_options")) {
      // Blank options are dropped before joining: "a", "", "c" gives "a, c".
      if (o.empty()) continue;
      if (!options.empty()) options += ", ";
      options += o;
    }
    const std::string custom = getString(entry, "custom_input");
    const std::string selected = getString(entry, "selected_option");
    // Custom text comes first, joined with the option list if there is one. The single
    // selected_option is used only when both are empty, and with nothing at all the question
    // stands without an answer line.
    if (!custom.empty() && !options.empty()) {
      out += fmt::format("\nA: {} (custom: {})", options, custom);
    } else if (!custom.empty()) {
      out += fmt::format("\nA: {} (custom)", custom);
    } else if (!options.empty()) {
      out += "\nA: " + options;
    } else if (!selected.empty()) {
      out += "\nA: " + selected;
    }
  }
  return out;
}

std::string formatTodoResult(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string message = getString(result, "message");
  return message.empty() ? formatJSON(result) : message;
}

std::string formatReadURLContents(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string content = getString(result, "content");
  return content.empty() ? "No content found at the URL" : content;
}

// Text results pass through unchanged, and other values are written as JSON. Missing, null and
// empty text all read as no results.
std::string formatSearchWeb(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  auto it = result.find("results");
  if (it == result.end() || it->is_null()) return "No results found";
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return s.empty() ? "No results found" : s;
  }
  auto text = MarshalResult(*it);
  // Encoding can fail, for example on a NaN inside the list, and then the result is reported as
  // empty.
  return text ? *text : "No results found";
}

// A script's result without its record of nested calls: the session keeps
// that record for the files they wrote, while the model has the script's
// own answer, and its logs name every call and its failure.
std::string formatScriptResult(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  // A copy, because the caller's result must keep its record. Erasing a key that is absent does
  // nothing.
  Json shown = result;
  shown.erase("tool_calls");
  return formatJSON(shown);
}

}  // namespace vorlan::agent::formatter
