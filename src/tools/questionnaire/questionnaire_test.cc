// ask_user_question against a recording hook: the checks that refuse a
// call before the hook, what the hook is handed (context, call id,
// questions) and how its answers become the result.
#include "tools/questionnaire/questionnaire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlan::tools::questionnaire {
namespace {

using planmode::QuestionnaireItem;
using planmode::QuestionnaireResult;

// Labels run o0, o1 and so on, which lets the answer cases refer to them. The count is not
// checked, so the refusal cases can ask for 1 or 5 options, outside the permitted 2-4.
Json questionWith(int options, std::string text = "Which?") {
  Json opts = Json::array();
  for (int i = 0; i < options; ++i) opts.push_back(Json{{"label", "o" + std::to_string(i)}, {"description", "d"}});
  return Json{{"header", "H"}, {"text", std::move(text)}, {"multi_select", false}, {"options", std::move(opts)}};
}

Json questions(std::vector<Json> qs) { return Json{{"questions", std::move(qs)}}; }

// Arguments for one call and the exact message it must fail with; name appears in the failure
// output.
struct RefusalCase {
  const char* name;
  Json args;
  std::string error;
};

// Goes through the argument checks in turn, then the two refusals that don't depend on the
// arguments: no hook set, and a foreign tool name.
TEST(QuestionRefusals, TheHookIsNotAsked) {
  // "absent" and "null" differ on purpose: without the key the call fails at once, while a null
  // value decodes to an empty list and gets the message for that. The last two cases pin the
  // wording of type errors, at the top level and inside an item.
  const std::vector<RefusalCase> cases = {
      {"absent", Json::object(), "questions is required"},
      {"null", Json{{"questions", nullptr}}, "at least one question is required"},
      {"empty", questions({}), "at least one question is required"},
      {"five", questions({questionWith(2), questionWith(2), questionWith(2), questionWith(2), questionWith(2)}),
       "no more than 4 questions are allowed"},
      {"one option", questions({questionWith(1)}), "question 1 must have 2-4 options, got 1"},
      {"five options second", questions({questionWith(2), questionWith(5)}), "question 2 must have 2-4 options, got 5"},
      {"not a list", Json{{"questions", "which?"}},
       "invalid questions: json: cannot unmarshal string into Go value of type []questionnaire.QuestionnaireItem"},
      {"options not a list", questions({Json{{"text", "t"}, {"options", 3}}}),
       "invalid questions: json: cannot unmarshal number into Go struct field QuestionnaireItem.options of type "
       "[]questionnaire.QuestionnaireOption"},
  };
  auto tool = New();
  // Shared by all the cases and read once after the loop, so a single call to the hook in any of
  // them shows up.
  int asked = 0;
  tool->SetCallbacks({[&](const base::Context&, const std::string&, const std::vector<QuestionnaireItem>&)
                          -> base::Result<std::vector<QuestionnaireResult>> {
    ++asked;
    // An empty list would turn into a "rejected" value, so a case that slipped past the checks
    // would also trip the ASSERT_FALSE in the loop.
    return std::vector<QuestionnaireResult>{};
  }});
  for (const auto& c : cases) {
    auto out = tool->Exec(kToolName, c.args);
    ASSERT_FALSE(out) << c.name << ": " << out->dump();
    EXPECT_EQ(out.error().Message(), c.error) << c.name;
  }
  EXPECT_EQ(asked, 0);

  // A valid question gets past the argument checks, which leaves the unset hook as the reason for
  // the failure.
  auto bare = New();
  auto unhooked = bare->Exec(kToolName, questions({questionWith(2)}));
  ASSERT_FALSE(unhooked);
  EXPECT_EQ(unhooked.error().Message(), "questionnaire callback not configured");
  // The name is checked before the hook, so the same unhooked tool reports the unknown name
  // instead.
  auto other = bare->Exec("ask_more", questions({questionWith(2)}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unknown tool: ask_more");
}

// What the hook returns, and whether the call must end as "rejected". The fields of an answer are,
// in order, the question text, the selected option, the selected options, the custom input and the
// cancelled flag.
struct AnswerCase {
  const char* name;
  std::vector<QuestionnaireResult> answers;
  bool rejected;
};

TEST(QuestionAnswers, CancelledOrMissingIsRejected) {
  const std::vector<AnswerCase> cases = {
      {"both answered", {{"a?", "o0", {}, "", false}, {"b?", "", {"o0", "o1"}, "mine", false}}, false},
      {"second cancelled", {{"a?", "o0", {}, "", false}, {"b?", "", {}, "", true}}, true},
      {"none", {}, true},
  };
  for (const auto& c : cases) {
    auto tool = New();
    std::string gotID;
    std::vector<QuestionnaireItem> got;
    // Starts as a context that this test never cancels, so the check after cancel() passes only if
    // the hook stored the one it was handed.
    base::Context gotCtx = base::Context::Background();
    tool->SetCallbacks({[&](const base::Context& ctx, const std::string& id, const std::vector<QuestionnaireItem>& qs)
                            -> base::Result<std::vector<QuestionnaireResult>> {
      gotCtx = ctx;
      gotID = id;
      got = qs;
      return c.answers;
    }});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Set before the call, because ExecWithMetadata takes the hook's context from CallContext().
    tool->SetContext(ctx);
    Json second = questionWith(3, "b?");
    second["multi_select"] = true;
    // The decoder must skip a key it doesn't know; the call still succeeds with this one present.
    second["unknown_key"] = "ignored";
    auto out = tool->ExecWithMetadata(kToolName, questions({questionWith(2, "a?"), second}), {"call_q"});
    tool->EndCall();
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(gotID, "call_q");
    // Cancelled after the call has returned: the copy kept in gotCtx must still follow ctx.
    cancel();
    EXPECT_TRUE(gotCtx.Err().has_value()) << "the hook got the call's context";
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Text, "b?");
    EXPECT_TRUE(got[1].MultiSelect);
    EXPECT_EQ(got[1].Options.size(), 3u);
    EXPECT_EQ(got[0].Header, "H");
    if (c.rejected) {
      EXPECT_EQ(*out, (Json{{"status", "rejected"}, {"success", false}, {"message", "Questionnaire was cancelled"}}))
          << c.name;
    } else {
      EXPECT_EQ((*out)["success"], true);
      EXPECT_EQ((*out)["answers"][1],
                (Json{{"question_text", "b?"}, {"selected_option", ""}, {"selected_options", {"o0", "o1"}},
                      {"custom_input", "mine"}}));
      // The first answer picked a single option, so its empty list of selected options is left out
      // of the JSON rather than written as an empty array.
      EXPECT_FALSE((*out)["answers"][0].contains("selected_options"));
    }
  }
}

TEST(QuestionAnswers, HookFailureAndTheDefinition) {
  auto tool = New();
  tool->SetCallbacks({[](const base::Context&, const std::string&, const std::vector<QuestionnaireItem>&)
                          -> base::Result<std::vector<QuestionnaireResult>> { return base::Fail("window closed"); }});
  auto out = tool->Exec(kToolName, questions({questionWith(2)}));
  ASSERT_FALSE(out);
  // The hook's own message is kept behind the prefix, so the model can see why the questionnaire
  // failed.
  EXPECT_EQ(out.error().Message(), "questionnaire failed: window closed");

  const auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_TRUE(defs[0].strict.value_or(false));
  const Json& q = defs[0].parameters["properties"]["questions"]["items"];
  EXPECT_EQ(q["additionalProperties"], false);
  // The four are header, text, multi_select and options, since the schema helper makes every
  // property required.
  EXPECT_EQ(q["required"].size(), 4u);
  EXPECT_EQ(q["properties"]["options"]["items"]["additionalProperties"], false);
  // The limit on questions stays out of the schema; the "five" refusal case covers it at call
  // time.
  EXPECT_FALSE(defs[0].parameters["properties"]["questions"].contains("maxItems"));
}

}  // namespace
}  // namespace vorlan::tools::questionnaire
