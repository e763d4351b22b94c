/*
 * Feeds stored JSON texts to the decoder and checks which become raw items, which also get a typed
 * view and which fail. Successful table cases must give back their text byte for byte. Separate
 * tests read fields through the typed view, cover the repair of invalid UTF-8 and try the content
 * check on its own.
 */
#include "agent/window/window_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlan::agent {
namespace {

using ::testing::HasSubstr;

TEST(DecodeWindowItem, Table) {
  enum Kind { kRaw, kOutputMessage, kFails };
  struct Case {
    std::string name;
    std::string json;
    Kind kind;
    std::string error;  // part of the error text
  };
  for (const Case& c : std::vector<Case>{
           {"tool output", R"({"type":"function_call_output","call_id":"c1","output":"x \u00e9","n":1.0})", kRaw, ""},
           {"role without type", R"({"role":"user","content":"hi"})", kRaw, ""},
           {"neither type nor role", R"({"content":"hi"})", kFails, "missing type discriminator"},
           {"blank discriminators", R"({"type":"","role":"","content":"hi"})", kFails, "missing type discriminator"},
           {"assistant string content", R"({"type":"message","role":"assistant","content":"partial"})", kRaw, ""},
           {"refusal part",
            R"({"type":"message","id":"m","role":"assistant","status":"completed","content":[{"type":"refusal","refusal":"no"}]})",
            kOutputMessage, ""},
           {"output text among others",
            R"({"type":"message","role":"assistant","content":[{"type":"input_text","text":"a"},{"type":"output_text","text":"b"}]})",
            kOutputMessage, ""},
           {"input text only", R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a"}]})",
            kRaw, ""},
           {"no content", R"({"type":"message","role":"system"})", kRaw, ""},
           {"reasoning", R"({"type":"reasoning","id":"rs","summary":[]})", kRaw, ""},
           {"not JSON", R"(not json)", kFails, ""},
           {"a list", R"([{"type":"message"}])", kFails, "cannot unmarshal array"},
           {"type not a string", R"({"type":5,"role":"user"})", kFails, "cannot unmarshal number"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = DecodeWindowItem(c.json);
    if (c.kind == kFails) {
      ASSERT_FALSE(got);
      // An empty expected error is contained in any message, so the "not JSON" case asks only for
      // a failure, not for a certain text.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      // A failed result holds no item, so the checks below must not be reached with it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->item.JSON(), c.json);  // byte for byte, typed or not
    EXPECT_EQ(got->IsOutputMessage(), c.kind == kOutputMessage);
    if (got->IsOutputMessage()) {
      EXPECT_EQ(got->outputMessage->type, "message");
      // The typed view carries the stored text too, so both halves of the result must agree on the
      // same bytes.
      EXPECT_EQ(got->outputMessage->raw, c.json);
    }
  }
}

TEST(DecodeWindowItem, TypedViewReadsTheStoredText) {
  const std::string json =
      R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","phase":"final_answer",)"
      R"("content":[{"type":"output_text","text":"caf\u00e9","annotations":[]}]})";
  auto got = DecodeWindowItem(json);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->IsOutputMessage());
  auto view = responses::AsMessage(*got->outputMessage);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->id, "msg_1");
  EXPECT_EQ(view->phase, "final_answer");
  EXPECT_EQ(view->text, "caf\u00e9");
}

TEST(DecodeWindowItem, InvalidUTF8InAStringIsRepairedNotFatal) {
  // The literal is split after \xff because the b would otherwise be read as another hex digit of
  // the escape.
  const std::string json = "{\"type\":\"function_call_output\",\"call_id\":\"c\",\"output\":\"a\xff" "b\"}";
  auto got = DecodeWindowItem(json);
  ASSERT_TRUE(got) << got.error().Message();
  // The one bad byte becomes U+FFFD, which takes three bytes in UTF-8: EF BF BD.
  EXPECT_EQ(got->item.JSON(), "{\"type\":\"function_call_output\",\"call_id\":\"c\",\"output\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(IsOutputMessageContent, Table) {
  EXPECT_FALSE(isOutputMessageContent(""));
  EXPECT_FALSE(isOutputMessageContent(R"("output_text")"));
  // The leading blank gets this past the quick test for an opening quote, so it is the parsed
  // value, not being a list, that decides.
  EXPECT_FALSE(isOutputMessageContent(R"( "a string after a blank")"));
  EXPECT_FALSE(isOutputMessageContent(R"([{"type":"input_text"}])"));
  EXPECT_FALSE(isOutputMessageContent(R"([{"type":"output_text"},"stray"])"));
  EXPECT_FALSE(isOutputMessageContent(R"({"type":"output_text"})"));
  EXPECT_TRUE(isOutputMessageContent(R"([{"type":"output_image"}])"));
  EXPECT_TRUE(isOutputMessageContent(R"( [{"type":"input_text"},{"type":"refusal"}])"));
}

}  // namespace
}  // namespace vorlan::agent
