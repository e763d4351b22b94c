/*
 * Pins down, mostly byte for byte, the text that tool results and errors become before a model
 * reads them. Inputs are built as JSON literals, or as records whose field order must survive,
 * then passed through FormatToolResult or FormatError and compared with the whole expected string.
 * The later tests call the shared pieces directly: the JSON writer, the tag builder, the field
 * readers and the plain value form. The cases share no mutable state, so they can run in any
 * order; the last one renders a single result from several threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "agent/formatter/formatter.h"
#include "agent/formatter/test_support.h"

namespace vorlan::agent::formatter {
namespace {

using testing::J;

// It opens with a blank line because it is glued straight onto the rendered text, which has no
// line feed of its own at the end.
constexpr const char* kReminder =
    "\n\n[Reminder: If this edit completes a todo item, mark it as completed and mark the next item as "
    "in_progress now.]";
// The note comes on top of the 200000 kept bytes, so a capped text is longer than the cap by the
// note's length.
constexpr const char* kCapNote = "\n\n[Output truncated at 200000 chars]";

TEST(FormatToolResultTest, AbsentAndNonMapResults) {
  EXPECT_EQ(FormatToolResult("read_file", Json()), "{}");
  EXPECT_EQ(FormatToolResult("edit", Json(), true), "{}");
  EXPECT_EQ(FormatToolResult("read_file", J(R"([1,"a"])")), R"([1,"a"])");
  EXPECT_EQ(FormatToolResult("grep", Json("text")), R"("text")");
  EXPECT_EQ(FormatToolResult("move_file", Json(5)), "5");
  // A typed record is not a map: the per-tool renderers do not read it.
  base::OrderedJson rec;
  // The fields go in as tree, then path, which is not byte order. Getting them back in that order
  // shows the record reached the JSON writer as a record, with its hidden order key left out.
  rec["tree"] = "x";
  rec["path"] = ".";
  EXPECT_EQ(FormatToolResult("directory_tree", MakeRecord(rec)), R"({"tree":"x","path":"."})");
}

// The same map is rendered under the exact name and under a differently cased one. The first gives
// the bare tree text with a real line feed; the second gives JSON, where the line feed is still an
// escape and the keys are sorted.
TEST(FormatToolResultTest, DispatchIsByExactName) {
  const Json tree = J(R"({"tree":"a/\nb"})");
  EXPECT_EQ(FormatToolResult("directory_tree", tree), "a/\nb");
  EXPECT_EQ(FormatToolResult("Directory_Tree", tree), R"({"tree":"a/\nb"})");
  const Json read = J(R"({"path":"a","content":"x"})");
  EXPECT_EQ(FormatToolResult("Read_File", read), R"({"content":"x","path":"a"})");
  EXPECT_EQ(FormatToolResult("find_replace_in_file", J(R"({"success":true})")), R"({"success":true})");
  // The file's old and new content are for the session's records only.
  EXPECT_EQ(FormatToolResult("find_replace_in_file",
                             J(R"({"path":"f","replacements":1,"changed":true,"before_content":"a","after_content":"b"})")),
            FormatToolResult("find_replace_in_file", J(R"({"path":"f","replacements":1,"changed":true})")));
  EXPECT_EQ(FormatToolResult("mcp_git_log", J(R"({"b":1,"a":"<x>"})")), R"({"a":"\u003cx\u003e","b":1})");
}

// The captures' image reaches the model as an image input; its text names
// the file and keeps the capture's metadata, without the data URI.
TEST(FormatToolResultTest, CapturesLeaveTheirImageOutOfTheText) {
  // "data_uri" sorts ahead of "path" and "scale", so dropping it also checks that no comma is left
  // behind the opening brace.
  const Json capture = J(R"({"data_uri":"data:image/png;base64,iVBORw0KGgo=","path":"/h/captures/c.png",
                            "scale":{"x":1,"y":1}})");
  for (const char* tool : {"os_screenshot_desktop", "os_screenshot_app", "os_capture_window", "screenshot_browser"}) {
    EXPECT_TRUE(IsImageCaptureTool(tool));
    EXPECT_EQ(FormatToolResult(tool, capture), R"({"path":"/h/captures/c.png","scale":{"x":1,"y":1}})") << tool;
  }
  // Only those: another tool's data_uri is its own business.
  EXPECT_FALSE(IsImageCaptureTool("read_url_contents"));
  EXPECT_EQ(FormatToolResult("some_tool", J(R"({"data_uri":"x"})")), R"({"data_uri":"x"})");
  // A capture result that is no object has nothing to leave out and is written as it stands.
  EXPECT_EQ(FormatToolResult("screenshot_browser", Json("text")), R"("text")");
}

// A cell's images go to the model as images: only the result's own list
// leaves the text, not a key of that name deeper in it.
TEST(FormatToolResultTest, JupyterCellImagesLeaveTheText) {
  // Here "images" sits between two kept keys, while the one inside "outputs" must survive because
  // it is one level down.
  EXPECT_EQ(FormatToolResult("jupyter_execute",
                             J(R"({"a":1,"images":["iVBORw0KGgo="],"outputs":[{"images":"kept"}],"z":true})")),
            R"({"a":1,"outputs":[{"images":"kept"}],"z":true})");
  // The key goes even when its list is empty. In the next line "images" is an array element and
  // not a key, so it stays.
  EXPECT_EQ(FormatToolResult("jupyter_execute", J(R"({"images":[]})")), "{}");
  EXPECT_EQ(FormatToolResult("jupyter_execute", J(R"(["images"])")), R"(["images"])");
}

// An MCP result's images go to the model as images; its text keeps each
// such block without the base64, and blocks that are no image it can show
// (another type, an unknown kind, data that is not base64) stay as they are.
TEST(FormatToolResultTest, McpImagesLeaveTheTextAndBecomeImageInputs) {
  // Of the five blocks that are not plain text, two qualify. The SVG type is not among the
  // accepted ones, "not base64!" has characters outside the alphabet, and the audio block is of
  // another type. The expected list keeps the order of the content.
  const Json result = J(R"({"server":"ev","tool":"shot","is_error":false,"content":[
      {"type":"text","text":"here"},
      {"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="},
      {"type":"image","mimeType":"image/svg+xml","data":"PHN2Zz4="},
      {"type":"image","mimeType":"image/jpeg","data":"not base64!"},
      {"type":"audio","mimeType":"audio/wav","data":"UklGRg=="},
      {"type":"image","mimeType":"image/webp","data":"UklGRlIAAABXRUJQ"}]})");
  EXPECT_EQ(MCPImageDataURIs(result),
            (std::vector<std::string>{"data:image/png;base64,iVBORw0KGgo=", "data:image/webp;base64,UklGRlIAAABXRUJQ"}));
  const std::string text = FormatToolResult("mcp_ev_shot", result);
  EXPECT_EQ(text.find("iVBORw0KGgo="), std::string::npos) << text;
  EXPECT_EQ(text.find("UklGRlIAAABXRUJQ"), std::string::npos) << text;
  // The 12 counts the characters of the encoded text "iVBORw0KGgo=", not the 8 bytes it decodes
  // to.
  EXPECT_NE(text.find("12 bytes of base64: the image is attached after the tool results"), std::string::npos) << text;
  for (const char* kept : {"PHN2Zz4=", "not base64!", "UklGRg==", "here"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
  // Only MCP tools are read this way.
  EXPECT_NE(FormatToolResult("someone_elses_tool", result).find("iVBORw0KGgo="), std::string::npos);
  // Without a "content" list there are no image blocks to collect.
  EXPECT_TRUE(MCPImageDataURIs(J(R"({"structured":{"a":1}})")).empty());
}

// A server that repeats its image blocks in its structured content (as
// server-filesystem's read_media_file does): the image is attached once and
// neither copy of its base64 stays in the text.
TEST(FormatToolResultTest, McpImageRepeatedInStructuredContentIsAttachedOnce) {
  // The note is the image's base64 without the final "=", so it differs by one character. It must
  // come through untouched, while the full text disappears from both "structured" and "content".
  const Json result = J(R"({"server":"fs","tool":"read_media_file","is_error":false,
      "structured":{"content":[{"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="}],"note":"iVBORw0KGgo"},
      "content":[{"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="}]})");
  EXPECT_EQ(MCPImageDataURIs(result), (std::vector<std::string>{"data:image/png;base64,iVBORw0KGgo="}));
  const std::string text = FormatToolResult("mcp_fs_read_media_file", result);
  EXPECT_EQ(text.find("iVBORw0KGgo="), std::string::npos) << text;
  // Only the image's own text is replaced.
  EXPECT_NE(text.find(R"("note":"iVBORw0KGgo")"), std::string::npos) << text;
}

TEST(FormatToolResultTest, TodoReminder) {
  const Json ok = J(R"({"success":true,"file":"a.go"})");
  const std::string line = "Code artefact applied successfully to a.go";
  struct Case {
    std::string tool;
    Json result;
    bool todo;
    std::string want;
  } cases[] = {
      {"edit", ok, true, line + kReminder},
      {"code_edit", ok, true, line + kReminder},
      {"apply_patch", J(R"({"success":true,"output":"M a.go"})"), true, std::string("M a.go") + kReminder},
      {"apply_patch2", J(R"({"success":true,"output":"M a.go"})"), true, std::string("M a.go") + kReminder},
      {"edit", ok, false, line},
      {"edit", J(R"({"success":"true","file":"a.go"})"), true, "Code edit failed on a.go"},
      {"edit", J(R"({"success":1,"file":"a.go"})"), true, "Code edit failed on a.go"},
      {"move_file", J(R"({"success":true})"), true,
       "<move_file successful=\"true\">\nFile moved successfully.\n</move_file>"},
  };
  // The tool name is printed on failure, since several cases differ only in their result or flag.
  for (const auto& c : cases) EXPECT_EQ(FormatToolResult(c.tool, c.result, c.todo), c.want) << c.tool;
}

TEST(FormatToolResultTest, SizeCap) {
  // Makes n bytes of 'x' and puts a line feed at each given offset; the offsets must be below n.
  auto text = [](size_t n, std::vector<size_t> newlines = {}) {
    std::string s(n, 'x');
    for (size_t p : newlines) s[p] = '\n';
    return s;
  };
  // directory_tree passes its text through unchanged, so the size of the input is exactly the size
  // that meets the cap.
  auto render = [](const std::string& s) { return FormatToolResult("directory_tree", Json{{"tree", s}}); };
  // The cut falls on the last line feed in the kept 200000 bytes if it lies beyond offset 199000,
  // and otherwise at 200000. So 199500 and 199001 are used and the line feed itself is dropped,
  // 199000 is just too early, and offset 200000 is the first byte outside the cap and is not
  // looked at.
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"exactly the cap", text(200000), text(200000)},
      {"one byte more", text(200001), text(200000) + kCapNote},
      {"line feed near the end", text(300000, {199500}), text(199500) + kCapNote},
      {"last line feed at 199000", text(300000, {100, 199000}), text(200000, {100, 199000}) + kCapNote},
      {"line feed just past the cap", text(300000, {199001, 200000}), text(199001) + kCapNote},
      {"no line feed", text(250000), text(200000) + kCapNote},
  };
  for (const auto& c : cases) {
    std::string got = render(c.in);
    // Sizes are compared first and the texts only as a boolean, because EXPECT_EQ on the strings
    // would print hundreds of kilobytes when a case fails.
    EXPECT_EQ(got.size(), c.want.size()) << c.what;
    EXPECT_TRUE(got == c.want) << c.what;
  }

  // The reminder comes first, so the cut can take it away.
  std::string big = "Current file contents:" + std::string(199990, 'y');
  // The output is 22 + 199990 = 200012 bytes, already 12 past the cap, so the reminder behind it
  // is cut off whole.
  std::string out = FormatToolResult("apply_patch", Json{{"success", true}, {"output", big}}, true);
  EXPECT_EQ(out, big.substr(0, 200000) + kCapNote);
  EXPECT_EQ(out.find("[Reminder"), std::string::npos);

  // A byte cut may end inside a character; the text keeps the cut bytes.
  std::string wide = "a";
  while (wide.size() < 200002) wide += "é";
  // One byte of "a" and then two for each "é" puts the characters at odd offsets. The last one
  // kept starts at 199999, so the cut at 200000 leaves only its first byte.
  out = render(wide);
  EXPECT_EQ(out.substr(0, 200000), wide.substr(0, 200000));
  EXPECT_EQ(out.size(), 200000 + std::string(kCapNote).size());
}

// The message is quoted as Go source text, not as JSON, hence \a, \v and \x00 in the expected
// strings. Printable characters beyond ASCII and "<&>" stay as they are, while the invisible
// U+200B is escaped. Note the space after the colon, which formatJSON does not write.
TEST(FormatErrorTest, GoQuotedMessage) {
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"boom", R"({"error": "boom"})"},
      {R"(say "hi" \ there)", R"({"error": "say \"hi\" \\ there"})"},
      {"\a\b\f\n\r\t\v", R"({"error": "\a\b\f\n\r\t\v"})"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"({"error": "nul\x00esc\x1b del\x7f"})"},
      {"bad \xff\xfe utf8", R"({"error": "bad \xff\xfe utf8"})"},
      {"naïve — 日本 <&>", R"({"error": "naïve — 日本 <&>"})"},
      {"zero\u200bwidth", R"({"error": "zero\u200bwidth"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatError(base::Error(c.message)), c.want) << c.message;
  EXPECT_EQ(FormatError(nullptr), R"({"error": "unknown error"})");
  // A wrapped error shows the outer message first, then the inner one after a colon and a space.
  base::Error wrapped("read config", base::Error("no such file"));
  EXPECT_EQ(FormatError(&wrapped), R"({"error": "read config: no such file"})");
}

TEST(FormatJSONTest, GoEncoding) {
  // Declared order here is question_text, selected_option, custom_input; sorted order would put
  // custom_input first, so the two kinds of object cannot be confused in the expected texts.
  base::OrderedJson answer;
  answer["question_text"] = "Q?";
  answer["selected_option"] = "b";
  answer["custom_input"] = "";
  Json record = MakeRecord(answer);
  Json withMap = record;
  // AddRecordField stores the value as given, so "meta" stays a map and its keys are sorted inside
  // a record that is not.
  AddRecordField(withMap, "meta", Json{{"z", 1}, {"a", 2}});

  // In the invalid UTF-8 case the literal is split after \xff because "b" is a hex digit and would
  // be read as part of the escape. The number case covers both edges of the exponent form and a
  // value too large for int64_t.
  struct Case {
    const char* what;
    Json value;
    std::string want;
  } cases[] = {
      {"markup", Json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"separators", Json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"invalid utf-8", Json("a\xff" "b\xc3"), R"("a\ufffdb\ufffd")"},
      {"controls", Json(std::string("\x01\t\n\x1f", 4)), R"("\u0001\t\n\u001f")"},
      {"map keys sorted", J(R"({"selected_option":"b","question_text":"Q?","custom_input":""})"),
       R"({"custom_input":"","question_text":"Q?","selected_option":"b"})"},
      {"record keeps field order", record, R"({"question_text":"Q?","selected_option":"b","custom_input":""})"},
      {"map inside a record stays sorted", withMap,
       R"({"question_text":"Q?","selected_option":"b","custom_input":"","meta":{"a":2,"z":1}})"},
      {"records inside a map", Json{{"success", true}, {"answers", Json::array({record})}},
       R"({"answers":[{"question_text":"Q?","selected_option":"b","custom_input":""}],"success":true})"},
      {"empty record", MakeRecord(base::OrderedJson::object()), "{}"},
      {"numbers", Json::array({1, -2, 1.5, 1e21, 1e-7, 100.0, uint64_t(18446744073709551615ull)}),
       "[1,-2,1.5,1e+21,1e-7,100,18446744073709551615]"},
      {"null and empties", Json{{"a", nullptr}, {"b", Json::array()}, {"c", Json::object()}},
       R"({"a":null,"b":[],"c":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJSON(c.value), c.want) << c.what;

  // The refused number lies inside a map or an array, so the failure has to travel out through the
  // nested writes. What comes back is the error text alone, with nothing of the half-written value
  // before it.
  EXPECT_EQ(formatJSON(Json{{"v", std::nan("")}}), R"({"error": "serialization failed: json: unsupported value: NaN"})");
  EXPECT_EQ(formatJSON(Json::array({INFINITY})), R"({"error": "serialization failed: json: unsupported value: +Inf"})");
  EXPECT_EQ(FormatToolResult("mcp_x", Json{{"v", -INFINITY}}),
            R"({"error": "serialization failed: json: unsupported value: -Inf"})");
}

// Only an empty body with no attribute entries gives the short form. A null attribute is not
// written but still counts as an entry, so {"a": null} gives an open and a close tag around an
// empty line.
TEST(BuildTagTest, Frames) {
  struct Case {
    const char* what;
    std::string body;
    Json attrs;
    std::string want;
  } cases[] = {
      {"self-closing", "", Json(), "<t/>"},
      {"self-closing, empty map", "", Json::object(), "<t/>"},
      {"empty body with attributes", "", Json{{"a", 1}}, "<t a=\"1\">\n\n</t>"},
      {"only absent values", "", Json{{"a", nullptr}}, "<t>\n\n</t>"},
      {"sorted, absent skipped, not escaped", "body",
       Json{{"z", "<\"&>"}, {"b", true}, {"a", -3}, {"n", nullptr}, {"f", 2.5}},
       "<t a=\"-3\" b=\"true\" f=\"2.5\" z=\"<\"&>\">\nbody\n</t>"},
      {"no attributes", "x", Json(), "<t>\nx\n</t>"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildTag("t", c.body, c.attrs), c.want) << c.what;
}

TEST(FieldReadersTest, KindsAndMixedLists) {
  // The parser stores -7 as a signed, 9 as an unsigned and -2.9 as a floating number, so the
  // getInt checks below go through each of its number branches.
  const Json m = J(R"({"s":"text","i":-7,"u":9,"d":-2.9,"t":true,"f":false,"ts":"true",
      "maps":[{"a":1},"x",{"b":2},3],"texts":["a",1,"b",null],"n":null})");
  EXPECT_EQ(getString(m, "s"), "text");
  EXPECT_EQ(getString(m, "i"), "");
  EXPECT_EQ(getString(m, "missing"), "");
  EXPECT_EQ(getInt(m, "i"), -7);
  EXPECT_EQ(getInt(m, "u"), 9);
  EXPECT_EQ(getInt(m, "d"), -2);
  // Together with -2.9 giving -2, this tells truncation toward zero apart from rounding down,
  // which would give -3 there.
  EXPECT_EQ(getInt(Json{{"d", 2.9}}, "d"), 2);
  EXPECT_EQ(getInt(m, "s"), 0);
  EXPECT_EQ(getInt(m, "t"), 0);
  EXPECT_TRUE(getBool(m, "t"));
  EXPECT_FALSE(getBool(m, "f"));
  EXPECT_FALSE(getBool(m, "ts"));
  EXPECT_FALSE(getBool(m, "i"));
  auto maps = getMapList(m, "maps");
  // An ASSERT, because the next two lines index the list and must not run if it is shorter.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ((*maps[0])["a"], 1);
  EXPECT_EQ((*maps[1])["b"], 2);
  EXPECT_EQ(getStringList(m, "texts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(getStringList(m, "s").empty());
  EXPECT_TRUE(getMapList(m, "n").empty());
  EXPECT_EQ(getString(Json("s"), "s"), "");
}

// Strings stand without quotes, list elements are split by spaces, and map entries are written
// key:value in key order.
TEST(FormatValueTest, GoDefaultForms) {
  EXPECT_EQ(formatValue(Json()), "<nil>");
  EXPECT_EQ(formatValue(Json(1000000.0)), "1e+06");
  EXPECT_EQ(formatValue(Json(-12)), "-12");
  EXPECT_EQ(formatValue(J(R"(["a",1,true])")), "[a 1 true]");
  EXPECT_EQ(formatValue(J(R"({"b":1,"a":"x"})")), "map[a:x b:1]");
}

TEST(FormatToolResultTest, SafeFromManyThreads) {
  const Json result = J(R"({"path":"a.go","content":"x\ny","diagnostics_available":true,"diagnostics":[]})");
  // The expected text is made on the main thread first; the workers then only read it and the
  // shared result.
  const std::string want = FormatToolResult("read_file", result);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) EXPECT_EQ(FormatToolResult("read_file", result), want);
    });
  }
  // The workers hold references to locals of this test, so they must be joined before it returns.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vorlan::agent::formatter
