#include <gtest/gtest.h>

#include <cmath>

#include "agent/formatter/formatter.h"
#include "agent/formatter/test_support.h"

namespace vorlan::agent::formatter {
namespace {

using testing::J;
using testing::RunCases;

// A failed edit has three shapes: the bare line, the line with an error, and the line followed by
// the file's text.
TEST(CodeEditTest, SuccessAndFailures) {
  RunCases({
      {"success", "edit", J(R"({"success":true,"file":"a.go","operation":"modified"})"),
       "Code artefact applied successfully to a.go"},
      {"failure with error, no snippet", "code_edit",
       J(R"({"success":false,"file":"a.go","error":"no match","error_code":"no_match","content":""})"),
       "Code edit failed on a.go: no match"},
      {"failure without error", "edit", J(R"({"success":false,"file":"a.go"})"), "Code edit failed on a.go"},
      {"snippet of three lines", "edit",
       J(R"({"success":false,"file":"a.go","error":"stale","content":"a\nb\nc","end_line":0,"total_lines":0})"),
       "Code edit failed on a.go: stale\n\nCurrent file contents:\n```a.go:1-3/3\na\nb\nc\n```"},
      {"truncated snippet", "edit",
       J(R"({"success":false,"file":"a.go","error":"e","content":"x","start_line":5,"end_line":5,
             "total_lines":50,"was_truncated":true})"),
       "Code edit failed on a.go: e\n\nCurrent file contents:\n```a.go:5-5/50\nx\n```\n\n"
       "[Truncated: showing lines 5-5 of 50 total. To read on, call read_file with the query a.go:6.]"},
  });
}

// The model gets what a script returned, its error and its logs; the nested
// calls' arguments and results stay in the session's record.
TEST(ScriptResultTest, NestedCallsLeftOut) {
  // The key is dropped even when it is null, as in the second row, while null logs and a null
  // result stay. A result that is not a map has no key to drop and is written unchanged.
  RunCases({
      {"inline", "tool_multistep_scripting",
       J(R"({"success":true,"result":{"n":2},"logs":["tool read_file succeeded"],
             "tool_calls":[{"name":"read_file","args":{"query":"a"},"success":true,"result":{"content":"big"}}]})"),
       R"({"logs":["tool read_file succeeded"],"result":{"n":2},"success":true})"},
      {"file run", "tool_run_multitool_script",
       J(R"({"file":"/p/s.lua","success":false,"result":null,"error":"boom","logs":null,"tool_calls":null,
             "timed_out":true,"cancelled":false})"),
       R"({"cancelled":false,"error":"boom","file":"/p/s.lua","logs":null,"result":null,"success":false,)"
       R"("timed_out":true})"},
      {"not a map", "tool_multistep_scripting", J(R"([1])"), "[1]"},
  });
}

// Tools with one main text show just that text; these rows check what takes its place when it is
// missing.
TEST(PatchTodoWebTest, TextsAndFallbacks) {
  // Diagnostics follow the main text as one block per file, and a file with an empty list still
  // says none unless servers are pending. The a&b and <b> rows show the escaping of both JSON
  // paths. The NaN row is built in code because JSON text cannot express that value, and its
  // failed encoding must read as no results.
  RunCases({
      {"an edit with its written file's diagnostics", "edit",
       J(R"({"success":true,"file":"a.go","lsp_diagnostics":[{"file":"/w/a.go","diagnostics_available":true,
             "diagnostics":[{"message":"undefined: x","severity_label":"error"}]}]})"),
       "Code artefact applied successfully to a.go\n\n<diagnostics>\nfile: /w/a.go\n1. [error] undefined: x\n</diagnostics>"},
      {"a patch with a clean file and a pending one", "apply_patch",
       J(R"({"success":true,"output":"Done","lsp_diagnostics":[
             {"file":"/w/a.go","diagnostics_available":true,"diagnostics":[]},
             {"file":"/w/b.py","diagnostics_available":true,"diagnostics":[],"diagnostics_pending":true,
              "diagnostics_pending_servers":["pyright"]}]})"),
       "Done\n\n<diagnostics>\nfile: /w/a.go\ndiagnostics: none\n</diagnostics>\n\n<diagnostics>\nfile: /w/b.py\n"
       "pending: not answered for this text yet by pyright\n</diagnostics>"},
      {"patch output", "apply_patch", J(R"({"success":true,"output":"Success. Updated the following files:\nM a.go"})"),
       "Success. Updated the following files:\nM a.go"},
      {"patch without output", "apply_patch2", J(R"({"success":true,"files":[{"file":"a&b"}]})"),
       R"({"files":[{"file":"a\u0026b"}],"success":true})"},
      {"todo message", "create_todo_list", J(R"({"success":true,"message":"Created 3 items"})"), "Created 3 items"},
      {"todo without message", "delete_todo_list_item", J(R"({"success":true,"id":"t1"})"),
       R"({"id":"t1","success":true})"},
      {"url content", "read_url_contents", J(R"({"url":"u","format":"markdown","content":"# Hi"})"), "# Hi"},
      {"url without content", "read_url_contents", J(R"({"url":"u","content":""})"), "No content found at the URL"},
      {"search text", "search_web", J(R"({"query":"q","results":"1. x"})"), "1. x"},
      {"search empty text", "search_web", J(R"({"query":"q","results":""})"), "No results found"},
      {"search missing", "search_web", J(R"({"query":"q"})"), "No results found"},
      {"search list", "search_web", J(R"({"results":[{"title":"<b>","url":"u"}]})"),
       R"([{"title":"\u003cb\u003e","url":"u"}])"},
      {"search unencodable", "search_web", Json{{"results", Json::array({std::nan("")})}}, "No results found"},
  });
}

// Rows differ in which keys are present, since the renderer never looks at the tool's name.
TEST(PlanningTest, Sections) {
  // The number 3 among the previous plan files is dropped, as only strings are listed. The same
  // feedback is shown for a rejected plan and hidden for an approved one. In the last row an empty
  // list counts as no section, which leaves nothing to print and so gives JSON.
  RunCases({
      {"only plan file", "enter_plan_mode", J(R"({"plan_file":"/p/plan.md"})"), "Plan file: /p/plan.md"},
      {"all sections", "enter_plan_mode",
       J(R"({"success":false,"message":"Entered plan mode","plan_file":"p.md","previous_plan_files":["a.md",3,"b.md"],
             "feedback":"too vague","plan_content":"1. do"})"),
       "Entered plan mode\n\nPlan file: p.md\n\nPrevious plan files:\n- a.md\n- b.md\n\ntoo vague\n\n"
       "Current plan:\n1. do"},
      {"rejected plan shows feedback", "exit_plan_mode",
       J(R"({"success":false,"message":"Plan was not approved by user","feedback":"add tests"})"),
       "Plan was not approved by user\n\nadd tests"},
      {"approved plan hides feedback", "exit_plan_mode",
       J(R"({"success":true,"message":"Plan approved","feedback":"add tests"})"), "Plan approved"},
      {"edit plan", "edit_plan", J(R"({"success":true,"message":"Plan updated","plan_content":"x"})"),
       "Plan updated\n\nCurrent plan:\nx"},
      {"no recognised keys", "edit_plan", J(R"({"success":true,"previous_plan_files":[]})"),
       R"({"previous_plan_files":[],"success":true})"},
  });
}

// Builds an answer as a record, the other form beside the plain map that the renderer has to read
// by the same keys.
Json answerRecord(std::string q, std::string option, std::vector<std::string> options, std::string custom) {
  base::OrderedJson a;
  a["question_text"] = q;
  a["selected_option"] = option;
  // With no options the key is left out altogether, so the renderer's handling of an absent list
  // is tested as well.
  if (!options.empty()) a["selected_options"] = options;
  a["custom_input"] = custom;
  return MakeRecord(a);
}

// Answers are checked for both forms, for the choice between the three answer fields, and for
// results that hold no usable answers.
TEST(QuestionnaireTest, AnswersAsRecordsAndMaps) {
  // One answer of each form, put into the same list below, so a renderer that reads only one of
  // them fails the first row.
  const Json optionAnswer = answerRecord("Which database?", "Postgres", {}, "");
  const Json customAnswer = J(R"({"question_text":"Name?","selected_option":"","custom_input":"vorlan"})");
  // In the "Pick" record the empty option is skipped, and the list is used in place of the single
  // option "a". The mixed list expects two blank lines before Q1, since its index is 1 and not 0,
  // and only one before Q2, as the skipped 7 adds nothing. An answers value that is an object
  // instead of a list falls back to JSON.
  RunCases({
      {"an option and a custom answer", "ask_user_question",
       Json{{"success", true}, {"answers", Json::array({optionAnswer, customAnswer})}},
       "User responses:\n\nQ: Which database?\nA: Postgres\n\nQ: Name?\nA: vorlan (custom)"},
      {"several options with custom text", "ask_user_question",
       Json{{"success", true},
            {"answers", Json::array({answerRecord("Pick", "a", {"a", "", "c"}, "and d")})}},
       "User responses:\n\nQ: Pick\nA: a, c (custom: and d)"},
      {"options beat the single option", "ask_user_question",
       J(R"({"success":true,"answers":[{"question_text":"Pick","selected_option":"z","selected_options":["x","y"]}]})"),
       "User responses:\n\nQ: Pick\nA: x, y"},
      {"no answer line", "ask_user_question",
       J(R"({"success":true,"answers":[{"question_text":"Skip me","selected_options":[""]}]})"),
       "User responses:\n\nQ: Skip me"},
      {"mixed list positions still count", "ask_user_question",
       J(R"({"success":true,"answers":["junk",{"question_text":"Q1","selected_option":"a"},7,
             {"question_text":"Q2","selected_option":"b"}]})"),
       "User responses:\n\n\nQ: Q1\nA: a\n\nQ: Q2\nA: b"},
      {"not completed", "ask_user_question",
       J(R"({"status":"rejected","success":false,"message":"Questionnaire was cancelled"})"),
       "Questionnaire was not completed"},
      {"success as text", "ask_user_question", J(R"({"success":"true","answers":[]})"),
       "Questionnaire was not completed"},
      {"missing answers", "ask_user_question", J(R"({"success":true})"), "No answers provided"},
      {"empty answers", "ask_user_question", J(R"({"success":true,"answers":[]})"), "No answers provided"},
      {"answers not a list", "ask_user_question", J(R"({"success":true,"answers":{"a":1}})"),
       R"({"answers":{"a":1},"success":true})"},
  });
}

}  // namespace
}  // namespace vorlan::agent::formatter
