/*
 * Pins down a shortcut scanner for streaming delta frames by holding it against the full
 * parse-and-convert path. The scanner may decline a frame, which then goes to the parser, but an
 * answer it does give must match the parser's. One test lists frames it must accept, one lists
 * frames it must decline, and the last makes single-character edits to typical frames and compares
 * the two paths wherever the scanner answers. General and Built bring both results to the same
 * event type, so that whole payloads can be compared.
 */
#include "remote/delta_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/notifications.h"
#include "remote/rpc.h"

namespace vorlan::remote {
namespace {

// The general road: the frame decoded by the full parser and converted as
// the router converts it; none when it yields no event.
std::optional<agent::StreamEvent> General(std::string_view frame) {
  auto decoded = DecodeRuntimeFrame(frame);
  if (!decoded) return std::nullopt;
  // A frame may also decode to another kind of message, a reply for instance; get_if then gives
  // null and there is no event to compare.
  auto* note = std::get_if<runtimeWSNotification>(&*decoded);
  if (note == nullptr) return std::nullopt;
  auto converted = runtimeEventToStreamEvent(*note);
  // Two outcomes fold into none here: params the converter rejects, and a method it does not turn
  // into an event.
  if (!converted || !converted->converted) return std::nullopt;
  return converted->event;
}

// Sets the type and one text field and leaves the rest at their defaults. If the general road
// fills anything more, such as a call id from toolCallId, the payloads differ and the comparison
// fails.
agent::StreamEvent Built(const deltaEvent& d) {
  agent::StreamEvent e;
  switch (d.kind) {
    case streamDelta::text:
      e.Type = agent::kStreamEventTextDelta;
      e.TextDelta = d.text;
      break;
    case streamDelta::reasoning:
      e.Type = agent::kStreamEventReasoningDelta;
      e.ReasoningDelta = d.text;
      break;
    case streamDelta::arguments:
      e.Type = agent::kStreamEventToolCallDelta;
      e.ArgumentsDelta = d.text;
      break;
  }
  return e;
}

// Whenever the scanner answers, the general road gives the same whole record.
void ExpectAgreement(std::string_view frame) {
  auto scanned = ScanDeltaNotification(frame);
  // Declining is allowed here, so this helper alone cannot show that the scanner accepts anything.
  // Tests that need an answer must assert it themselves.
  if (!scanned) return;
  auto general = General(frame);
  // ASSERT leaves this helper before general is dereferenced below; the calling test carries on
  // with its next frame.
  ASSERT_TRUE(general.has_value()) << "scanned what the general road refuses: " << frame;
  EXPECT_EQ(general->Payload().dump(), Built(*scanned).Payload().dump()) << frame;
}

// Accepts the three kinds, members in either order, blanks between tokens, the short escapes, an
// empty delta and raw UTF-8. Each frame must be answered, give the expected kind and text, and
// agree with the general road.
TEST(DeltaFrameTest, ScansTheStreamingDeltaShape) {
  struct Case {
    std::string frame;
    streamDelta kind;
    std::string text;
  };
  // In the raw literals a backslash pair is JSON text the scanner has to decode: {\"a\":1} must
  // come back as {"a":1}. In the ordinary literals the compiler has already made real line breaks
  // and tabs out of \r\n and \t, so that frame tests blanks. The empty delta must be an answer
  // with empty text, not a refusal.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":" the"}})", streamDelta::text,
       " the"},
      {R"({"jsonrpc":"2.0","method":"environment.event.reasoning_delta","params":{"delta":"hm"}})",
       streamDelta::reasoning, "hm"},
      {R"({"jsonrpc":"2.0","method":"environment.event.tool_call_delta","params":{"delta":"{\"a\":1}"}})",
       streamDelta::arguments, R"({"a":1})"},
      {R"({"params":{"delta":"x"},"method":"environment.event.text_delta"})", streamDelta::text, "x"},
      {" \r\n{ \"method\" :\t\"environment.event.text_delta\" , \"params\" : { \"delta\" : \"x\" } } \n",
       streamDelta::text, "x"},
      {R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"a\nb\t\\\/\"\b\f\r"}})",
       streamDelta::text, "a\nb\t\\/\"\b\f\r"},
      {R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":""}})", streamDelta::text, ""},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"environment.event.text_delta\",\"params\":{\"delta\":\" caf\xC3\xA9 \xF0\x9F\x98\x80\"}}",
       streamDelta::text, " caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto got = ScanDeltaNotification(c.frame);
    ASSERT_TRUE(got.has_value()) << c.frame;
    EXPECT_EQ(got->kind, c.kind) << c.frame;
    EXPECT_EQ(got->text, c.text) << c.frame;
    ExpectAgreement(c.frame);
  }
}

// Declining does not mean that a frame is invalid; several of these parse well. With params given
// twice the parser keeps "y", so a scanner answering "x" at the first one would change the text. A
// toolCallId or id inside params fills event fields that a deltaEvent has no room for.
TEST(DeltaFrameTest, LeavesEveryOtherShapeToTheParser) {
  const std::string frames[] = {
      // a reply, or a member the general road reads
      R"({"jsonrpc":"2.0","id":3,"method":"environment.event.text_delta","params":{"delta":"x"}})",
      R"({"jsonrpc":"2.0","method":"environment.event.tool_call_delta","params":{"delta":"x","toolCallId":"c"}})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"x","id":"s"}})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"x"},"extra":1})",
      // repeated members: the parser keeps the last
      R"({"method":"environment.event.text_delta","params":{"delta":"x"},"params":{"delta":"y"}})",
      R"({"method":"environment.event.text_delta","params":{"delta":"x","delta":"y"}})",
      R"({"method":"environment.event.reasoning_delta","method":"environment.event.text_delta","params":{"delta":"x"}})",
      // values of other types and forms
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":null}})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":5}})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{}})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":null})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta"})",
      R"({"jsonrpc":2,"method":"environment.event.text_delta","params":{"delta":"x"}})",
      R"({"jsonrpc":"2.0","params":{"delta":"x"}})",
      // escapes the scanner does not decode, in the value and in names
      R"({"method":"environment.event.text_delta","params":{"delta":"\u00e9"}})",
      R"({"method":"environment.event.text_delta","params":{"delta":"\ud800"}})",
      R"({"method":"environment.event.text_delta","params":{"delta":"\x"}})",
      R"({"method":"environment.event.text\u005fdelta","params":{"delta":"x"}})",
      R"({"meth\u006fd":"environment.event.text_delta","params":{"delta":"x"}})",
      R"({"methods":"environment.event.text_delta","params":{"delta":"x"}})",
      R"({"method":"environment.event.text_delta","params":{"deltas":"x"}})",
      R"({"method":"environment.event.text_delta ","params":{"delta":"x"}})",
      // other methods
      R"({"method":"environment.event.finished","params":{"delta":"x"}})",
      R"({"method":"environment.event.text_deltas","params":{"delta":"x"}})",
      R"({"method":"other.text_delta","params":{"delta":"x"}})",
      // bytes the parser refuses or repairs
      "{\"method\":\"environment.event.text_delta\",\"params\":{\"delta\":\"a\x01\"}}",
      "{\"method\":\"environment.event.text_delta\",\"params\":{\"delta\":\"a\xC3\"}}",
      "{\"method\":\"environment.event.text_delta\",\"params\":{\"delta\":\"\xED\xA0\x80\"}}",
      "{\"method\":\"environment.event.text_delta\",\"params\":{\"delta\":\"\xC0\xAF\"}}",
      "\xEF\xBB\xBF{\"method\":\"environment.event.text_delta\",\"params\":{\"delta\":\"x\"}}",
      // broken or trailing text, after the form the runtime writes too
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"x"},"id":1})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"x"}}})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"x","delta":"y"}})",
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"x"}} ,)",
      R"({"method":"environment.event.text_delta","params":{"delta":"x"}} x)",
      R"({"method":"environment.event.text_delta","params":{"delta":"x"}}})",
      R"({"method":"environment.event.text_delta","params":{"delta":"x"},})",
      R"({"method":"environment.event.text_delta","params":{"delta":"x"})",
      R"({"method":"environment.event.text_delta","params":{"delta":"x)",
      R"([{"method":"environment.event.text_delta","params":{"delta":"x"}}])",
      "",
      "{}",
  };
  for (const auto& f : frames) {
    EXPECT_FALSE(ScanDeltaNotification(f).has_value()) << f;
  }
}

// Every frame one edit away from the common ones: wherever the scanner
// answers, the full parser and the conversion give the same record.
TEST(DeltaFrameTest, AgreesWithTheParserOnEveryNearbyFrame) {
  // Between them the seeds cover the three kinds, two member orders, a missing jsonrpc at the
  // front, escapes, and a two-byte character, so that edits fall on each of those forms.
  const std::string bases[] = {
      R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"a\nb"}})",
      R"({"method":"environment.event.tool_call_delta","params":{"delta":"{\"k\":[1]}"},"jsonrpc":"2.0"})",
      "{\"jsonrpc\":\"2.0\",\"method\":\"environment.event.reasoning_delta\",\"params\":{\"delta\":\"\xC3\xA9\"}}",
  };
  // Holds JSON punctuation, blanks, letters that form or break escapes, a control byte, and UTF-8
  // bytes that are invalid when alone. The zero byte is added as a separate string because
  // building from a literal stops at the first one.
  const std::string alphabet = std::string("\"\\{}[]:, \tnu0x_d/\x01\x80\xC3\xA9") + std::string(1, '\0');
  int scanned = 0;
  for (const auto& seed : bases) {
    // The index runs one past the end so that a character is also appended after the closing
    // brace; at that position nothing is replaced or erased.
    for (size_t i = 0; i <= seed.size(); ++i) {
      for (char c : alphabet) {
        std::string replaced = seed, inserted = seed;
        if (i < seed.size()) replaced[i] = c;
        inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), c);
        for (const auto* f : {&replaced, &inserted}) {
          // Replacing a character with itself leaves the seed intact, so the count rises as long
          // as the scanner accepts a seed.
          if (ScanDeltaNotification(*f)) ++scanned;
          ExpectAgreement(*f);
        }
      }
      if (i < seed.size()) {
        std::string erased = seed;
        erased.erase(i, 1);
        ExpectAgreement(erased);
      }
    }
  }
  // ExpectAgreement passes quietly when the scanner declines. Without this check, a scanner that
  // refused everything would pass the whole test.
  EXPECT_GT(scanned, 0);
}

}  // namespace
}  // namespace vorlan::remote
