/*
 * Decodes the questions a model passes, checks their counts, puts them to the user through a
 * callback and turns the answers into JSON. A call runs from Exec into ExecWithMetadata, which
 * decodes the complete list first, so a wrongly typed value is reported before a wrong count. The
 * callback is fetched under the mutex once the checks have passed. Bad arguments, an unset
 * callback and a failing callback come back as errors, while a cancelled questionnaire is an
 * ordinary result with success set to false.
 */
#include "tools/questionnaire/questionnaire.h"

#include <utility>

#include <fmt/format.h>

#include "base/record_codec.h"

namespace vorlan::tools::questionnaire {
namespace {

using planmode::QuestionnaireItem;
using planmode::QuestionnaireOption;

// One item of the questions list, as Go's encoding/json reads it.
base::Result<QuestionnaireItem> decodeItem(const Json& v) {
  QuestionnaireItem q;
  // A null item is not an error: it yields a default record without options, which
  // ExecWithMetadata then refuses by its option count, as in "question 1 must have 2-4 options,
  // got 0".
  if (v.is_null()) return q;
  if (!v.is_object()) return base::Fail(base::UnmarshalValueError(base::GoJSONKind(v), "questionnaire.QuestionnaireItem"));
  auto ok = base::codec::Reader(v, "QuestionnaireItem")
                .Str("header", &q.Header)
                .Str("text", &q.Text)
                .Bool("multi_select", &q.MultiSelect)
                .Each("options", "[]questionnaire.QuestionnaireOption", "questionnaire.QuestionnaireOption",
                      "QuestionnaireOption",
                      [&](base::codec::Reader& o) {
                        // Built afresh for each element, so a key absent from one option can't
                        // pick up the text of the option before it.
                        QuestionnaireOption option;
                        o.Str("label", &option.Label).Str("description", &option.Description);
                        q.Options.push_back(std::move(option));
                      })
                .Done();
  // The chain's outcome is looked at once, here; on an error the partly filled q is dropped.
  if (!ok) return base::Fail(ok.error());
  return q;
}

// Goes back as a value, not through base::Fail, so the caller sees a completed call whose status
// says the user declined.
Json rejected() {
  return Json{{"status", "rejected"}, {"success", false}, {"message", "Questionnaire was cancelled"}};
}

// Lists every property as required and forbids others, so a new property in a schema built here
// becomes mandatory by itself. For label and description, both names end up in required.
Json strictObject(Json properties) {
  // The keys have to be collected before properties is moved into the returned object.
  Json required = Json::array();
  for (auto it = properties.begin(); it != properties.end(); ++it) required.push_back(it.key());
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

}  // namespace

base::Result<std::vector<QuestionnaireItem>> DecodeQuestions(const Json& value) {
  std::vector<QuestionnaireItem> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(value), "[]questionnaire.QuestionnaireItem"));
  }
  for (const Json& v : value) {
    auto item = decodeItem(v);
    // The first bad item ends the decoding; the items already read are not returned.
    if (!item) return base::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

std::shared_ptr<Tool> New() { return std::make_shared<Tool>(); }

// Built from the inside out: the option schema goes into the question schema, and that into the
// parameters. The limits of 1-4 questions and 2-4 options are stated in description text alone,
// not as schema keywords, so ExecWithMetadata has to check them itself.
std::vector<ToolDefinition> Tool::Definitions() {
  Json option = strictObject(Json{{"label", Json{{"type", "string"}, {"description", "Short label for this option"}}},
                                  {"description", Json{{"type", "string"},
                                                       {"description", "Detailed description of what this option means"}}}});
  Json question = strictObject(Json{
      {"header", Json{{"type", "string"}, {"description", "Short header/title for this question (used in UI tabs)"}}},
      {"text", Json{{"type", "string"}, {"description", "The question text to display to the user"}}},
      {"multi_select", Json{{"type", "boolean"}, {"description", "Whether the user may select multiple options"}}},
      {"options", Json{{"type", "array"},
                       {"description", "Available options for this question (2-4 options)"},
                       {"items", std::move(option)}}}});
  ToolDefinition def;
  def.name = kToolName;
  def.description =
      "Ask the user 1-4 structured questions with predefined options to settle requirements or decisions while "
      "planning. Use it when requirements are ambiguous or several approaches are valid. Never use it to ask for "
      "plan approval: that is exit_plan_mode. Give each question 2-4 options and always include one for custom "
      "input, labelled \"Type something else\" or the like. Labels are 1-5 words; descriptions explain the "
      "trade-offs. Put a recommended option first with \"(Recommended)\" in its label. Give no time estimates. "
      "This tool is only available in plan mode.";
  def.parameters = strictObject(Json{{"questions", Json{{"type", "array"},
                                                        {"description", "Array of questions to ask the user (1-4 questions)"},
                                                        {"items", std::move(question)}}}});
  def.strict = true;
  return {def};
}

bool Tool::Has(const std::string& name) { return name == kToolName; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) { return ExecWithMetadata(name, std::move(args), {}); }

base::Result<Json> Tool::ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) {
  if (name != kToolName) return base::Fail(base::Error("unknown tool: " + name));
  // Tests for the key, not its value: a null passes here, decodes to an empty list and is refused
  // below with "at least one question is required".
  if (!args.is_object() || !args.contains("questions")) return base::Fail("questions is required");
  auto questions = DecodeQuestions(args["questions"]);
  if (!questions) return base::Fail(base::Error("invalid questions", questions.error()));
  if (questions->empty()) return base::Fail("at least one question is required");
  if (questions->size() > static_cast<size_t>(kMaxQuestions)) return base::Fail("no more than 4 questions are allowed");
  for (size_t i = 0; i < questions->size(); ++i) {
    const size_t n = (*questions)[i].Options.size();
    if (n < static_cast<size_t>(kMinOptions) || n > static_cast<size_t>(kMaxOptions)) {
      // Questions are numbered from 1 in the message: index 1 with five options gives "question 2
      // must have 2-4 options, got 5". The first offending question is the one reported.
      return base::Fail(base::Error(fmt::format("question {} must have 2-4 options, got {}", i + 1, n)));
    }
  }
  // This call keeps its own copy, so callbacks replaced while it waits for the user take effect
  // from the next call on.
  planmode::QuestionnaireCallbacks cb;
  {
    std::lock_guard lock(mu_);
    cb = callbacks_;
  }
  if (!cb.OnQuestionnaireRequested) return base::Fail("questionnaire callback not configured");
  auto answers = cb.OnQuestionnaireRequested(CallContext(), metadata.ToolCallID, *questions);
  if (!answers) return base::Fail(base::Error("questionnaire failed", answers.error()));
  // No answers at all counts as a cancellation. Without this line the call would report success
  // with an empty answers list.
  if (answers->empty()) return rejected();
  Json list = Json::array();
  for (const auto& a : *answers) {
    // One cancelled answer rejects the whole questionnaire; answers already added to list are
    // discarded with it.
    if (a.Cancelled) return rejected();
    list.push_back(planmode::QuestionnaireResultJSON(a));
  }
  return Json{{"success", true}, {"answers", std::move(list)}};
}

void Tool::SetQuestionnaireCallbacks(planmode::QuestionnaireCallbacks callbacks) {
  std::lock_guard lock(mu_);
  callbacks_ = std::move(callbacks);
}

}  // namespace vorlan::tools::questionnaire
