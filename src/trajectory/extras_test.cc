/*
 * Checks how the lenient reading of a raw response turns JSON text into typed lists. A table
 * drives extractVLLMExtras over the token ids and log-probabilities, where several keys can feed
 * one list and their precedence matters. The remaining fields and the shapes that
 * parseTokenLogprobs takes have tests of their own.
 */
#include "trajectory/extras.h"

#include <gtest/gtest.h>

namespace vorlan::trajectory {
namespace {

using base::Json;

// The cases fill these fields by position, so their order here is part of the table.
struct ExtrasCase {
  const char* name;
  const char* raw;
  std::vector<int64_t> promptIDs;
  std::vector<double> promptLogprobs;
  std::vector<int64_t> completionIDs;
  std::vector<double> logprobs;
};

TEST(VLLMExtrasTest, TokenListsAndTheirPrecedence) {
  // In the third case the first choice adds its ids after the top-level ones, so {1,2} grows to
  // {1,2,5,6}, with 6.9 cut to 6. Its nested prompt_logprobs gives the value -3 while its id 9 is
  // left out; the outer list gives both -4 and 11. The second choice, with -7, adds nothing.
  const ExtrasCase cases[] = {
      {"not an object", "[1,2]", {}, {}, {}, {}},
      {"response logprobs win over the first choice's content",
       R"({"logprobs":[-0.1],"choices":[{"logprobs":{"content":[{"logprob":-1,"token_id":5}]}}]})", {}, {}, {}, {-0.1}},
      {"choice content gives values and ids, after completion_token_ids",
       R"({"completion_token_ids":[1,2],"choices":[{"logprobs":{"content":[{"logprob":-1,"token_id":5},)"
       R"({"logprob":-2,"token_id":6.9}],"prompt_logprobs":{"token_ids":[9],"token_logprobs":[-3]}},)"
       R"("prompt_logprobs":[{"logprob":-4,"token_id":11}]},{"logprobs":{"content":[{"logprob":-7}]}}]})",
       {11}, {-3, -4}, {1, 2, 5, 6}, {-1, -2}},
      {"logprob and token_logprob both count", R"({"choices":[{"logprobs":{"content":[{"logprob":-1,"token_logprob":-2,"token_id":3}]}}]})",
       {}, {}, {3}, {-1, -2}},
      {"output parts across items", R"({"output":[{"content":[{"logprobs":[{"logprob":-1,"token_id":1}]}]},)"
       R"({"content":[{"logprobs":{"token_ids":[2,"x"],"token_logprobs":[-2,null]}}]}]})",
       {}, {}, {1, 2}, {-1, -2}},
      {"a list of the wrong shape is skipped", R"({"prompt_token_ids":[1,"2"],"completion_token_ids":[1.5],"logprobs":["x"]})",
       {}, {}, {}, {}},
      {"input_messages as a list", R"({"input_messages":[{"tokens":[1,2]},{"role":"x"},{"tokens":[3]}],"output_messages":{"tokens":[4]}})",
       {1, 2, 3}, {}, {4}, {}},
      {"input_messages as an object", R"({"input_messages":{"tokens":[8,9]}})", {8, 9}, {}, {}, {}},
      {"message tokens only fill what is empty", R"({"prompt_token_ids":[1],"input_messages":{"tokens":[2]}})", {1}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vllmExtras x = extractVLLMExtras(c.raw);
    EXPECT_EQ(x.PromptTokenIDs, c.promptIDs);
    EXPECT_EQ(x.PromptLogprobs, c.promptLogprobs);
    EXPECT_EQ(x.CompletionTokenIDs, c.completionIDs);
    EXPECT_EQ(x.Logprobs, c.logprobs);
  }
}

TEST(VLLMExtrasTest, CachedMaskFullAndSources) {
  vllmExtras x = extractVLLMExtras(
      R"({"usage":{"prompt_tokens_details":{"cached_tokens":12}},"mask_ids":[0,1],"full_token_ids":[5,6],)"
      R"("rl_sources":{"a":1}})");
  EXPECT_EQ(x.CachedTokens, 12);
  EXPECT_EQ(x.MaskIDs, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(x.FullTokenIDs, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(x.Sources, Json::parse(R"({"a":1})"));
  // The string "12" is not turned into a number and a list is no source object, so both fields
  // keep their defaults.
  x = extractVLLMExtras(R"({"usage":{"prompt_tokens_details":{"cached_tokens":"12"}},"rl_sources":[1]})");
  EXPECT_EQ(x.CachedTokens, 0);
  EXPECT_EQ(x.Sources, Json::object());
}

TEST(VLLMExtrasTest, ParseTokenLogprobsShapes) {
  // Ids are cut toward zero, not floored, so -2.9 gives -2.
  tokenLogprobs t = parseTokenLogprobs(Json::parse(R"({"token_ids":[1.9,-2.9,"x"],"token_logprobs":"no"})"));
  EXPECT_EQ(t.ids, (std::vector<int64_t>{1, -2}));
  EXPECT_TRUE(t.values.empty());
  // The id 4 and the value -1 come from different elements, so equal indexes in the two lists need
  // not mean the same token.
  t = parseTokenLogprobs(Json::parse(R"([1,{"token_id":4},{"logprob":"x","token_logprob":-1}])"));
  EXPECT_EQ(t.ids, (std::vector<int64_t>{4}));
  EXPECT_EQ(t.values, (std::vector<double>{-1}));
  t = parseTokenLogprobs(Json("text"));
  EXPECT_TRUE(t.ids.empty() && t.values.empty());
}

}  // namespace
}  // namespace vorlan::trajectory
