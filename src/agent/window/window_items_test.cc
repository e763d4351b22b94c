/*
 * Checks the bytes that window items are stored with, what a completed response adds to a window,
 * how calls, texts and summaries are read back, and where a checkpoint falls. Two tests load JSON
 * from test data and the others write their items inline, often as a table with the expected value
 * beside each input. Where the window passed in must stay unchanged, a Frozen is made from it
 * before the call and its Check runs afterwards. The tests share no state and can run in any
 * order.
 */
#include "agent/window/window_items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/window/window_items_testing.h"
#include "base/utf8.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using testing::Frozen;
using ::testing::HasSubstr;
using testing::ReadTestdata;

// The raw text of each element of the response's "output" array, exactly as
// it stands in the file.
ResponseView ResponseFromFixture(const std::string& text) {
  // The elements are cut out of the text by hand, because parsing and serialising them could
  // change the very spellings the test compares. The parsed copy is used only for the id.
  ResponseView view;
  auto parsed = base::ParseJSON(text);
  EXPECT_TRUE(parsed.has_value());
  view.id = (*parsed)["id"].get<std::string>();
  // Takes the first "output" in the text and the first bracket after it, so the fixture must not
  // hold that quoted word any earlier.
  size_t i = text.find('[', text.find("\"output\""));
  int depth = 0;
  size_t begin = 0;
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    // Strings are passed over whole, so brackets inside them do not count. A backslash skips the
    // next character, which keeps an escaped quote from ending the string.
    if (c == '"') {
      for (++i; text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      // Depth 0 means between elements of the output array. Objects and arrays share one counter,
      // and an element begins where it leaves 0.
      if (depth++ == 0) begin = i;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 is the end of the output array itself, so members after it
      // are not read.
      if (depth == 0) break;
      if (--depth == 0) view.output.push_back(text.substr(begin, i + 1 - begin));
    }
  }
  return view;
}

std::vector<std::string> Types(const Window& w) {
  std::vector<std::string> out;
  for (const auto& item : w) out.push_back(item.Type());
  return out;
}

TEST(WindowItemsTest, VerbatimResponseItemsKeepTheirBytes) {
  ResponseView response = ResponseFromFixture(ReadTestdata("window_response.json"));
  ASSERT_EQ(response.output.size(), 9u);
  const std::vector<size_t> verbatim = {5, 6, 7, 8};
  for (size_t k : verbatim) {
    // These spellings are ones that encoding the item again could change. Requiring them in the
    // fixture keeps the byte comparison below from passing on items that would survive re-encoding
    // anyway.
    for (const char* needle : {"\\u00e9", "\\/", "1.0", "1e5"}) {
      ASSERT_THAT(response.output[k], HasSubstr(needle)) << k;
    }
  }

  Window before = testing::W({"user"});
  Frozen frozen(before);
  ResponseView blank = response;
  // An id of spaces trims to nothing, so no metadata is attached and the items can be compared
  // directly with the received bytes.
  blank.id = "  ";
  Window plain = appendAssistantResponse(before, blank);
  frozen.Check(before);
  EXPECT_THAT(Types(plain),
              ElementsAre("", "reasoning", "message", "function_call", "custom_tool_call",
                          "compaction", "tool_search_call", "tool_search_output"));
  for (size_t n = 0; n < verbatim.size(); ++n) {
    // The window starts with one user item, and two of the five outputs before the verbatim ones
    // are not kept, so output 5 lands at 5 - 2 + 1 = 4.
    const WindowItem& item = plain[4 + n];
    EXPECT_TRUE(item.IsVerbatim());
    EXPECT_EQ(item.JSON(), response.output[verbatim[n]]);
  }
  // Without a response id not even an empty "metadata" member may appear.
  for (const auto& item : plain) EXPECT_FALSE(itemMetadata(item).has_value());

  ResponseView padded = response;
  padded.id = " resp_1 ";
  Window tagged = appendAssistantResponse(before, padded);
  ASSERT_EQ(tagged.size(), plain.size());
  // The padded id " resp_1 " must be stored trimmed.
  const std::string tag = R"("metadata":{"vorlan:response_id":"resp_1"})";
  for (size_t n = 0; n < verbatim.size(); ++n) {
    const std::string& raw = response.output[verbatim[n]];
    size_t brace = raw.rfind('}');
    // The expected text is the received one with a comma and the tag put in just before its last
    // brace. Whatever follows that brace must survive as well.
    EXPECT_EQ(tagged[4 + n].JSON(), raw.substr(0, brace) + "," + tag + raw.substr(brace));
  }
  // Starts at 1 because item 0 was in the window before the response and must not be tagged with
  // its id.
  for (size_t i = 1; i < tagged.size(); ++i) EXPECT_EQ(itemResponseID(tagged[i]), "resp_1");

  // Built items: fixed member order, the members the response gave,
  // "metadata" last.
  EXPECT_EQ(tagged[2].JSON(),
            R"({"type":"message","id":"msg_1","role":"assistant","status":"completed",)"
            R"("content":[{"type":"output_text","text":"Hello","annotations":[]}],)"
            R"("phase":"commentary",)" +
                tag + "}");
  // The accented letter stands as its two UTF-8 bytes, not as an escape. Members the response did
  // not give, here content and status, are absent rather than null.
  EXPECT_EQ(plain[1].JSON(),
            "{\"type\":\"reasoning\",\"id\":\"rs_1\",\"summary\":[{\"type\":\"summary_text\","
            "\"text\":\"Thinking caf\xc3\xa9\"}],\"encrypted_content\":\"enc\"}");
  // The arguments stay the string the model sent, with 3 as an integer; the change to doubles
  // applies only to collected calls.
  EXPECT_EQ(plain[3].JSON(),
            R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"read_file",)"
            R"("arguments":"{\"path\":\"a.txt\",\"n\":3}","status":"completed"})");
}

TEST(WindowItemsTest, EmptyAssistantMessagesAreNotAppended) {
  // Blank text, null and empty arrays drop the message. A refusal that is not blank inside an
  // output_text part keeps it, and so does a part of type "refusal" even with an empty refusal.
  struct Case {
    const char* content;  // the message's "content" member, raw
    bool appended;
  } cases[] = {
      {R"([{"type":"output_text","text":"  \t"}])", false},
      {"null", false},
      {"[]", false},
      {R"("  ")", false},
      {R"([{"type":"output_text","text":" ","refusal":"no"}])", true},
      {R"([{"type":"refusal","refusal":""}])", true},
      {R"([{"text":"hi"}])", true},
      {R"([{"text":" "}])", false},
      {R"("hi")", true},
  };
  for (const auto& c : cases) {
    // The content is pasted in as raw JSON so that a row can be null, a string or an array.
    std::string raw =
        std::string(R"({"type":"message","role":"assistant","content":)") + c.content + "}";
    Window w = appendAssistantResponse({}, ResponseView{"r", {raw}});
    EXPECT_EQ(w.size(), c.appended ? 1u : 0u) << c.content;
  }
  // A reasoning item counts even with nothing to read.
  Window w = appendAssistantResponse(
      {}, ResponseView{"r",
                       {R"({"type":"reasoning","id":"rs","summary":[]})",
                        R"({"type":"web_search_call","id":"ws"})",
                        R"({"type":"function_call","call_id":"c","name":"n","arguments":""})"}});
  // The web_search_call is the one left out. The function call stays although its arguments are
  // empty.
  EXPECT_THAT(Types(w), ElementsAre("reasoning", "function_call"));
}

TEST(WindowItemsTest, EmptyAssistantOutputMessageRules) {
  // Calls the predicate directly on single items, which reaches shapes that the message builder
  // does not produce, such as a missing content or a user role. An untyped part without text
  // counts as empty, while a bare string in the array or a number as content does not. Text that
  // is not JSON has no role, so it is not an empty assistant message.
  struct Case {
    const char* json;
    bool empty;
  } cases[] = {
      {R"({"role":"assistant","content":[]})", true},
      {R"({"role":"assistant"})", true},
      {R"({"role":"assistant","type":"message","content":[{"type":"input_text","text":"x"}]})",
       false},
      {R"({"role":"assistant","content":[{"type":"text","text":"","refusal":" "}]})", true},
      {R"({"role":"assistant","content":[{"type":"output_image"}]})", false},
      {R"({"role":"assistant","content":[{}]})", true},
      {R"({"role":"assistant","content":["x"]})", false},
      {R"({"role":"assistant","content":7})", false},
      {R"({"role":"assistant","type":"reasoning","content":[]})", false},
      {R"({"role":"user","content":""})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEmptyAssistantOutputMessage(WindowItem::Verbatim(c.json)), c.empty) << c.json;
  }
}

TEST(WindowItemsTest, CollectFunctionCalls) {
  // The call_id is padded and no id is given, so a call built here shows both the trimming and the
  // fallback from id to call_id.
  auto call = [](const std::string& args, const std::string& name = "edit") {
    base::Json j = {
        {"type", "function_call"}, {"call_id", " c1 "}, {"name", name}, {"arguments", args}};
    return j.dump();
  };
  auto ok = collectFunctionCalls(
      {"r",
       {call("   "), call(R"({"a":1,"b":[2]})"), call("null"),
        R"({"type":"custom_tool_call","id":" ctc ","call_id":"c9","name":" apply_patch ","input":"  *** Begin\n"})",
        R"({"type":"custom_tool_call","call_id":"c10"})", R"({"type":"message"})",
        R"({"type":"function_call","id":"fc","name":"x"})"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // Seven items go in and six calls come out, since the plain message is not a call.
  ASSERT_EQ(ok->size(), 6u);
  const auto& c = *ok;
  // Arguments of only spaces are trimmed to nothing and read as an empty object, as null does in
  // the third call.
  EXPECT_EQ(c[0].Args, base::Json::object());
  EXPECT_EQ(c[0].ID, "c1");
  EXPECT_EQ(c[0].CallID, "c1");
  EXPECT_EQ(c[0].Name, "edit");
  EXPECT_FALSE(c[0].Custom);
  EXPECT_EQ(c[1].Args, (base::Json{{"a", 1.0}, {"b", {2.0}}}));
  // The number kind is checked on its own, because comparing values need not tell 1 from 1.0.
  EXPECT_TRUE(c[1].Args["a"].is_number_float());
  EXPECT_EQ(c[2].Args, base::Json::object());
  EXPECT_EQ(c[3].ID, "ctc");
  EXPECT_EQ(c[3].CallID, "c9");
  EXPECT_EQ(c[3].Name, "apply_patch");
  // The input keeps its leading spaces and line end, while the ids and the name of the same item
  // are trimmed.
  EXPECT_EQ(c[3].Args, (base::Json{{"patchText", "  *** Begin\n"}}));
  EXPECT_TRUE(c[3].Custom);
  EXPECT_EQ(c[4].ID, "c10");
  // A custom call without input still has the patchText key, with an empty string.
  EXPECT_EQ(c[4].Args, (base::Json{{"patchText", ""}}));
  EXPECT_EQ(c[5].ID, "fc");
  // Only id is given, so it also serves as the id the tool output must carry.
  EXPECT_EQ(c[5].CallID, "fc");

  // The bad call stands between two good ones: in this mode one failure replaces the whole result,
  // including calls already collected.
  auto bad = collectFunctionCalls({"r", {call("{}"), call(" { "), call("{}")}});
  ASSERT_FALSE(bad.has_value());
  std::string text = bad.error().Message();
  EXPECT_THAT(text,
              ::testing::StartsWith(R"(Failed to parse tool call arguments for tool "edit": )"));
  EXPECT_THAT(text, HasSubstr(bad.error().cause.Message()));
  // The argument text " { " is quoted trimmed, so the message ends right at the brace.
  EXPECT_THAT(text, ::testing::EndsWith(". Arguments: {"));
  base::Error err = bad.error().AsError();
  EXPECT_EQ(err.Message(), text);
  ASSERT_NE(err.Cause(), nullptr);
  // The wrapped error must still be recognised as its parse error, not just repeat its text.
  EXPECT_TRUE(err.Is(bad.error().cause));

  struct Case {
    // tail is the expected end of the message; a row with an empty tail checks only that the call
    // fails. "[1]" and "\"s\"" are valid JSON and fail because they are not objects.
    std::string args, name, tail;
  } cases[] = {
      {std::string(300, 'x'), "edit", ". Arguments: " + std::string(200, 'x') + "… (300 bytes in all)"},
      {"[1]", " ", ""},
      {"\"s\"", "edit", ". Arguments: \"s\""},
  };
  for (const auto& k : cases) {
    auto r = collectFunctionCalls({"r", {call(k.args, k.name)}});
    ASSERT_FALSE(r.has_value()) << k.args;
    if (!k.tail.empty()) {
      EXPECT_THAT(r.error().Message(), ::testing::EndsWith(k.tail));
    }
  }
  // A name of one space trims to nothing and is shown as "unknown".
  auto unnamed = collectFunctionCalls({"r", {call("[1]", " ")}});
  EXPECT_THAT(unnamed.error().Message(), HasSubstr(R"(for tool "unknown": )"));
  // 200 code points, not bytes.
  std::string accents;
  // Each letter takes two bytes, so the text has 500 bytes and its first 200 code points end at
  // byte 400. A limit counted in bytes would stop at half of that.
  for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
  auto wide = collectFunctionCalls({"r", {call(accents)}});
  EXPECT_THAT(wide.error().Message(), ::testing::EndsWith(accents.substr(0, 400) + "… (500 bytes in all)"));
  // The parser's message may quote what it read: a long one is cut on a
  // character boundary, naming its length.
  const std::string readText = "last read: " + accents + std::string(2000, 'y');
  // The error is put together directly, so the cause can be of any length without depending on
  // what the parser writes.
  MalformedToolCallArgumentsError longCause{"edit", "{", base::Error(readText)};
  const std::string cutCause = longCause.Message();
  // The cause has 11 + 500 + 2000 = 2511 bytes and is cut at 512. With the fixed wording and the
  // suffix the message comes to 602 bytes, so 700 leaves a little room.
  EXPECT_LT(cutCause.size(), 700u);
  EXPECT_THAT(cutCause, HasSubstr(fmt::format("… ({} bytes in all). Arguments: {{", readText.size())));
  EXPECT_TRUE(base::ValidUTF8(cutCause));
  MalformedToolCallArgumentsError empty{"", "", base::Error("eof")};
  EXPECT_EQ(empty.Message(),
            R"(Failed to parse tool call arguments for tool "unknown": eof. Arguments: <empty>)");
  // A quote and a line break in the name must come out escaped, which keeps the message on one
  // line.
  MalformedToolCallArgumentsError quoted{"a\"b\n", "x", base::Error("e")};
  EXPECT_THAT(quoted.Message(), HasSubstr(R"(tool "a\"b\n": e)"));
}

TEST(WindowItemsTest, MalformedCallsAreKeptWithTheirErrorAndCutInTheWindow) {
  auto call = [](const std::string& id, const std::string& args) {
    return base::Json{{"type", "function_call"}, {"call_id", id}, {"name", "grep"}, {"arguments", args}}.dump();
  };
  // The string and the object are left open, so the text cannot parse. It has 13 + 5000 = 5013
  // bytes, well past the 1024 kept in the window.
  const std::string huge = "{\"pattern\": \"" + std::string(5000, 'z');
  // One call that reads, one malformed and long, one malformed and short: only the second may be
  // changed by the cut.
  const ResponseView view{"r", {call("ok", R"({"pattern":"x"})"), call("bad", huge), call("short", "{")}};
  auto calls = collectFunctionCallsKeepingMalformed(view);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ArgumentsError, "");
  EXPECT_EQ(calls[0].Args, (base::Json{{"pattern", "x"}}));
  EXPECT_THAT(calls[1].ArgumentsError, ::testing::StartsWith(R"(Failed to parse tool call arguments for tool "grep": )"));
  EXPECT_EQ(calls[1].Args, base::Json::object());
  // The malformed call keeps its id, without which its error could not be answered.
  EXPECT_EQ(calls[1].CallID, "bad");
  EXPECT_FALSE(calls[2].ArgumentsError.empty());

  const ResponseView cut = withMalformedArgumentsCut(view);
  ASSERT_EQ(cut.output.size(), 3u);
  // A call whose arguments read must pass through with the same bytes.
  EXPECT_EQ(cut.output[0], view.output[0]);
  EXPECT_EQ(cut.output[2], view.output[2]) << "short texts stay as received";
  auto kept = base::ParseJSON(cut.output[1]);
  ASSERT_TRUE(kept);
  // Cutting the arguments serialises the item again, so its other members are checked to have come
  // through.
  EXPECT_EQ((*kept)["call_id"], "bad");
  const std::string args = (*kept)["arguments"];
  // The text is plain ASCII, so the cut falls at exactly 1024 bytes. The suffix must give the
  // length before the cut, 5013.
  EXPECT_EQ(args.substr(0, 1024), huge.substr(0, 1024));
  EXPECT_THAT(args, ::testing::EndsWith(fmt::format("… ({} bytes in all)", huge.size())));
}

TEST(WindowItemsTest, UserMessages) {
  EXPECT_EQ(buildUserMessageItem("hi", {}, {}).JSON(), R"({"role":"user","content":"hi"})");
  // Without images the content is a plain string, even an empty one.
  EXPECT_EQ(buildUserMessageItem("", {}, {}).JSON(), R"({"role":"user","content":""})");
  // With images the content becomes an array. The text part comes first even when the text is
  // empty, and the images follow in the order given.
  WindowItem with_images =
      buildUserMessageItem("", {"data:image/png;base64,AA", "https://x/y.png"}, {});
  EXPECT_EQ(with_images.JSON(),
            R"({"role":"user","content":[{"type":"input_text","text":""},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AA","detail":"auto"},)"
            R"({"type":"input_image","image_url":"https://x/y.png","detail":"auto"}]})");
  EXPECT_FALSE(with_images.IsVerbatim());
  WindowItem tagged = buildUserMessageItem("go", {}, {{"vorlan:mode", "agent"}});
  // Attaching metadata goes through the splice, so the result counts as verbatim although the
  // message was built here.
  EXPECT_TRUE(tagged.IsVerbatim());
  EXPECT_EQ(tagged.JSON(), R"({"role":"user","content":"go","metadata":{"vorlan:mode":"agent"}})");
  EXPECT_TRUE(isUserMessageItem(tagged));
  EXPECT_FALSE(isAssistantMessageItem(tagged));
  EXPECT_EQ(messageContentFromItem(tagged), "go");
}

TEST(WindowItemsTest, MetadataIsSplicedIntoTheText) {
  struct Case {
    // Names the row in failure output.
    const char* name;
    // The rows cover where the splice lands. Spaces around the old text stay, so "1e5 }" becomes
    // "1e5 ,\"metadata\"...". Merged keys come out sorted, which puts "k" before "x" although "x"
    // stood first. Metadata with a value that is not a string is replaced whole, so its "x" is
    // gone. Braces inside strings must not be taken for the object's end.
    std::string json;
    ItemMetadata add;
    std::string want;  // empty: the same handle back
  } cases[] = {
      {"inserted before the brace",
       R"({"a": 1e5 })",
       {{"k", "v"}},
       R"({"a": 1e5 ,"metadata":{"k":"v"}})"},
      {"empty object", "{}", {{"k", "v"}}, R"({"metadata":{"k":"v"}})"},
      {"merged in place, given keys win",
       R"({"metadata" : {"x":"1","k":"old"} , "b":[12345678901234567890]})",
       {{"k", "new"}},
       R"({"metadata" : {"k":"new","x":"1"} , "b":[12345678901234567890]})"},
      {"unreadable metadata is replaced",
       R"({"metadata":{"x":1},"s":"a\/b"})",
       {{"k", "v"}},
       R"({"metadata":{"k":"v"},"s":"a\/b"})"},
      {"braces inside strings",
       R"({"s":"}{\"}","t":[{"u":"]"}]})",
       {{"k", "<&>"}},
       R"({"s":"}{\"}","t":[{"u":"]"}],"metadata":{"k":"\u003c\u0026\u003e"}})"},
      {"empty map", R"({"a":1})", {}, ""},
      {"not an object", "[1]", {{"k", "v"}}, ""},
      {"not JSON", "{", {{"k", "v"}}, ""},
  };
  for (const auto& c : cases) {
    WindowItem item = WindowItem::Verbatim(c.json);
    WindowItem out = addItemMetadata(c.add, item);
    if (c.want.empty()) {
      // Compares handles, not bytes: when there is nothing to merge, or nothing to merge into, no
      // new item is made.
      EXPECT_TRUE(out.SameAs(item)) << c.name;
    } else {
      EXPECT_EQ(out.JSON(), c.want) << c.name;
      EXPECT_TRUE(out.IsVerbatim()) << c.name;
      EXPECT_TRUE(base::ParseJSON(out.JSON()).has_value()) << c.name;
    }
    // The item passed in must still hold its own text, as other windows may share the handle.
    EXPECT_EQ(item.JSON(), c.json) << c.name;
  }
  WindowItem m = WindowItem::Verbatim(R"({"metadata":{"vorlan:response_id":" r "}})");
  EXPECT_EQ(itemResponseID(m), "r");
  // An empty object and one with a value that is not a string both read as no metadata at all.
  EXPECT_FALSE(itemMetadata(WindowItem::Verbatim(R"({"metadata":{}})")).has_value());
  EXPECT_FALSE(itemMetadata(WindowItem::Verbatim(R"({"metadata":{"a":1}})")).has_value());
  // Here the metadata can be read but has no response id, which also gives an empty id.
  EXPECT_EQ(itemResponseID(WindowItem::Verbatim(R"({"metadata":{"a":"b"}})")), "");
}

TEST(WindowItemsTest, ProbesReadOnlyStrings) {
  // The first item has a number as type and null as role, both of which must read as empty, while
  // its call_id still reads.
  Window w = {WindowItem::Verbatim(R"({"type":7,"call_id":"c","role":null})"),
              WindowItem::Verbatim("garbage"),
              WindowItem::Verbatim(R"({"type":"function_call","call_id":" x ","role":"r"})")};
  PrecomputedItemTypes types = precomputeItemTypes(w);
  EXPECT_EQ(types.At(0).Type, "");
  EXPECT_EQ(types.At(0).CallID, "c");
  EXPECT_EQ(types.At(0).Role, "");
  EXPECT_FALSE(w[1].Readable());
  EXPECT_EQ(types.At(1).Type, "");
  // The probe returns the member as written, spaces included; trimming is left to the functions
  // that compare ids.
  EXPECT_EQ(types.At(2).CallID, " x ");
  EXPECT_EQ(types.At(2).Role, "r");
  // The window has three items, so 3 is the first position past the end and 99 lies far beyond it.
  EXPECT_EQ(types.At(3).Type, "");
  EXPECT_EQ(types.At(99).CallID, "");
  EXPECT_EQ(w[2].ByteLength(), w[2].JSON().size());
  // An unreadable item must give empty text from the readers, not an error.
  EXPECT_EQ(messageContentFromItem(w[1]), "");
  EXPECT_EQ(compactionSummaryFromWindowItem(w[1]), "");
}

TEST(WindowItemsTest, InvalidUTF8IsStoredAsReplacementCharacters) {
  // \xc3 announces a second byte, but "(" is not one, so it alone is replaced and the bracket
  // stays. \xed\xa0\x80 encodes a surrogate, which UTF-8 forbids, and becomes three replacement
  // characters, one for each byte.
  WindowItem out = buildFunctionCallOutputItem("call\xff", "bad \xc3( tail \xed\xa0\x80");
  auto parsed = base::ParseJSON(out.JSON());
  ASSERT_TRUE(parsed.has_value()) << out.JSON();
  EXPECT_EQ((*parsed)["output"], "bad \xef\xbf\xbd( tail \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // The probe must hold the repaired id as well, so that it agrees with the item's text.
  EXPECT_EQ(out.CallID(), "call\xef\xbf\xbd");
  EXPECT_EQ(base::DumpJSON(*parsed), base::DumpJSON(*base::ParseJSON(out.JSON())));

  WindowItem custom = buildCustomToolCallOutputItem("c", "\x80x");
  EXPECT_EQ(
      custom.JSON(),
      "{\"type\":\"custom_tool_call_output\",\"call_id\":\"c\",\"output\":\"\xef\xbf\xbdx\"}");
  // Custom tool outputs are marked verbatim although their text is put together here.
  EXPECT_TRUE(custom.IsVerbatim());

  WindowItem raw = WindowItem::Verbatim("{\"type\":\"compaction\",\"content\":\"a\xfe\"}");
  EXPECT_TRUE(raw.Readable());
  // The repair is the one change made to a verbatim text; all other bytes stay.
  EXPECT_EQ(raw.JSON(), "{\"type\":\"compaction\",\"content\":\"a\xef\xbf\xbd\"}");
  // Metadata values can bring in invalid bytes too, and the spliced text must still parse.
  WindowItem tagged = addItemMetadata({{"k", "v\xff"}}, raw);
  EXPECT_TRUE(base::ParseJSON(tagged.JSON()).has_value());
}

TEST(WindowItemsTest, MessageAndReasoningText) {
  // The second row reads as "abc": text parts are joined directly, and the refusal and the image
  // are passed over. Text of two spaces is returned as it is but does not make an assistant
  // message. A typed message with role "user" counts as one, and a reasoning item does not even
  // with role "assistant".
  struct Case {
    const char* json;
    std::string text;
    bool assistant;
  } messages[] = {
      {R"({"role":"user","content":"as is "})", "as is ", false},
      {R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"r"},{"type":"input_text","text":"b"},{"type":"text","text":"c"},{"type":"input_image","image_url":"u"}]})",
       "abc", true},
      {R"({"role":"assistant","content":[{"type":"output_text","text":"  "}]})", "  ", false},
      {R"({"type":"message","role":"user","content":"typed user"})", "typed user", true},
      {R"({"type":"reasoning","role":"assistant","content":"x"})", "x", false},
      {R"({"role":"assistant","content":{"text":"x"}})", "", false},
      {R"({"role":"assistant"})", "", false},
  };
  for (const auto& c : messages) {
    WindowItem item = WindowItem::Verbatim(c.json);
    EXPECT_EQ(messageContentFromItem(item), c.text) << c.json;
    EXPECT_EQ(isAssistantMessageItem(item), c.assistant) << c.json;
  }

  // In the first row the summary has text, so the content is not read. In the second the summary
  // is blank and the content is used, without its image element.
  struct Reasoning {
    const char* json;
    std::string text;
  } reasoning[] = {
      {R"({"type":"reasoning","summary":[{"text":" one "},{"text":"  "},"x",{"text":"two"}],"content":[{"type":"text","text":"no"}]})",
       "one\ntwo"},
      {R"({"type":"reasoning","summary":[{"text":" "}],"content":[{"type":"reasoning_text","text":" r "},{"type":"image","text":"no"},{"type":"output_text","text":"s"}]})",
       "r\ns"},
      {R"({"type":"reasoning","summary":[]})", ""},
      {R"({"type":"message","summary":[{"text":"no"}]})", ""},
  };
  for (const auto& c : reasoning) {
    EXPECT_EQ(reasoningContentFromItem(WindowItem::Verbatim(c.json)), c.text) << c.json;
  }
}

TEST(WindowItemsTest, CompactionSummaries) {
  // Text opening with "## " is kept whole, tags included. Other text loses its tags and gets the
  // "## Summary" heading. When nothing is left after stripping, or the content is not a string,
  // the summary is empty and no lone heading is returned.
  struct Case {
    const char* json;
    std::string summary;
  } cases[] = {
      {R"({"type":"compaction","content":"## Done\n<summary>kept</summary>"})",
       "## Done\n<summary>kept</summary>"},
      {R"({"type":"compaction","content":" <summary>\n inner \n</summary> "})",
       "## Summary\ninner"},
      {R"({"type":"compaction","content":"<summary> </summary>"})", ""},
      {R"({"type":"compaction","content":"  "})", ""},
      {R"({"type":"compaction","content":["x"]})", ""},
      {R"({"type":"compaction","encrypted_content":"x"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactionSummaryFromRawJSON(c.json), c.summary) << c.json;
    EXPECT_EQ(compactionSummaryFromWindowItem(WindowItem::Verbatim(c.json)), c.summary);
  }
  // Tags are removed one by one, so an opening tag without its closing one goes too.
  EXPECT_EQ(stripAnthropicCompactionTags("<summary>a</summary><summary>b"), "ab");

  CompactionFound none = responseHasCompactionItem({});
  EXPECT_FALSE(none.found);
  CompactionFound blank =
      responseHasCompactionItem({"r", {R"({"type":"compaction","content":" "})"}});
  // The item is reported although it has no readable summary; callers can tell this from a
  // response without compaction.
  EXPECT_TRUE(blank.found);
  EXPECT_EQ(blank.summary, "");
  CompactionFound last = responseHasCompactionItem(
      {"r",
       {R"({"type":"compaction","content":"first"})", R"({"type":"compaction","content":"second"})",
        R"({"type":"compaction","content":""})"}});
  // The last item is blank and must not replace the summary of the one before it.
  EXPECT_EQ(last.summary, "## Summary\nsecond");

  // Compactions are placed at 2 and 5 of seven items. The cut must start at the later one, which
  // leaves two items.
  Window w = testing::W({"user", "asst", "user", "user", "asst", "user", "asst"});
  w[2] = WindowItem::Verbatim(R"({"type":"compaction","content":"old"})");
  w[5] = WindowItem::Verbatim(R"({"type":"compaction","content":"## new"})");
  Frozen frozen(w);
  CompactedToLatest cut = compactWindowToLatestCompaction(w);
  EXPECT_TRUE(cut.found);
  EXPECT_EQ(cut.summary, "## new");
  ASSERT_EQ(cut.window.size(), 2u);
  // The cut shares its items with the source window, so the handles are compared rather than the
  // texts.
  EXPECT_TRUE(cut.window[0].SameAs(w[5]));
  EXPECT_TRUE(cut.window[1].SameAs(w[6]));
  frozen.Check(w);
  Window plain = testing::W({"user", "asst"});
  CompactedToLatest uncut = compactWindowToLatestCompaction(plain);
  EXPECT_FALSE(uncut.found);
  ASSERT_EQ(uncut.window.size(), 2u);
  // Without a compaction the whole window comes back, again as the same handles.
  EXPECT_TRUE(uncut.window[0].SameAs(plain[0]));
}

TEST(WindowItemsTest, LatestAssistantPhase) {
  EXPECT_FALSE(latestAssistantPhase({}).found);
  // Only the first two items are assistant messages. The empty phase of the second must not clear
  // "commentary", and the phases of the user message and the function call must not be taken.
  AssistantPhase p = latestAssistantPhase(
      {"r",
       {R"({"type":"message","role":"assistant","phase":"commentary"})",
        R"({"type":"message","role":"assistant","phase":""})",
        R"({"type":"message","role":"user","phase":"final_answer"})",
        R"({"type":"function_call","role":"assistant","phase":"final_answer"})"}});
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.phase, "commentary");
  AssistantPhase none = latestAssistantPhase({"r", {R"({"type":"message","role":"assistant"})"}});
  // An assistant message without a phase is still found, which sets it apart from a response with
  // no such message.
  EXPECT_TRUE(none.found);
  EXPECT_EQ(none.phase, "");
}

TEST(WindowItemsTest, PreviousResponseCheckpoint) {
  auto array = base::ParseJSON(ReadTestdata("window_checkpoint.json"));
  ASSERT_TRUE(array.has_value());
  Window w;
  for (const auto& el : *array) w.push_back(WindowItem::Verbatim(base::DumpJSON(el)));
  ASSERT_EQ(w.size(), 10u);
  Frozen frozen(w);
  // The padded id must match once trimmed.
  auto found = previousResponseCheckpointForWindow(w, " B ", 9);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->previous_response_id, "A");
  // The last item of A before B is at 4, so the index is 5. That position holds an item without a
  // response id, which is not counted as part of A.
  EXPECT_EQ(found->index, 5u);
  // Each row breaks one condition. The last one asks for B within the first six items, where no
  // item of B stands yet.
  struct Case {
    const char* name;
    size_t length;
    const char* id;
    int synced;
  } not_found[] = {
      {"no earlier response", 10, "A", 9},
      {"nothing synced", 10, "B", 0},
      {"window shorter than the synced count", 8, "B", 9},
      {"blank id", 10, " ", 9},
      {"current id outside the synced prefix", 10, "B", 6},
  };
  for (const auto& c : not_found) {
    // Every row gets its own shortened copy, so the length can vary while the source window stays
    // as it is.
    Window cut(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(c.length));
    EXPECT_FALSE(previousResponseCheckpointForWindow(cut, c.id, c.synced).has_value()) << c.name;
  }
  // The previous response's items that follow it are passed over.
  Window more = w;
  // With item 5 tagged as A too, the last item of A moves from 4 to 5 and the index from 5 to 6.
  more[5] = addItemMetadata({{"vorlan:response_id", "A"}}, w[5]);
  auto past = previousResponseCheckpointForWindow(more, "B", 9);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->index, 6u);
  // Checked last, so it covers every call above, including the tagging of an item taken from w.
  frozen.Check(w);
}

}  // namespace
}  // namespace vorlan::agent
