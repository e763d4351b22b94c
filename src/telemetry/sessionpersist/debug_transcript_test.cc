/*
 * Checks the transcript's text byte for byte. transcriptFixture holds a window whose items take
 * different rendering paths, and kGolden is the text they must give. The tests compare expected
 * text with the returned string, the streamed pieces, a file updated over a series of saves, and
 * the engine's own file. Fixture and golden text go together: a changed or moved item changes a
 * numbered section. The file test depends on the order of its saves, as each starts from the state
 * the one before left.
 */
#include "telemetry/sessionpersist/debug_transcript.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.h"
#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/test_support.h"
#include "testing/written_bytes.h"

namespace vorlan::telemetry::sessionpersist {
namespace {

using agent::WindowItem;

agent::WindowSavePayload transcriptFixture() {
  agent::WindowSavePayload p;
  p.Model = "m";
  // The order here fixes the section numbers. Item 7 has a blank call id, which drops its Call ID
  // line; item 8 has blank arguments, so its "input" is shown; item 10 has an array as output, so
  // the item itself is printed.
  p.Window = {
      WindowItem::Verbatim(R"({"role":"user","content":"hi"})"),
      WindowItem::Verbatim(
          R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]})"),
      WindowItem::Verbatim(R"({"type":"message","content":"  no role  "})"),
      WindowItem::Verbatim(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"  thinking  "}]})"),
      WindowItem::Verbatim(R"({"type":"reasoning","summary":[]})"),
      WindowItem::Verbatim(R"({"type":"function_call","call_id":"call_1","name":"run","arguments":"{\"b\":1,\"a\":2}"})"),
      WindowItem::Verbatim(R"({"type":"function_call","call_id":" ","name":"shell","arguments":"ls -la"})"),
      WindowItem::Verbatim(R"({"type":"custom_tool_call","call_id":"call_3","arguments":"","input":"*** Begin Patch"})"),
      WindowItem::Verbatim(R"({"type":"function_call_output","call_id":"call_1","output":"done\n"})"),
      WindowItem::Verbatim(
          R"({"type":"function_call_output","call_id":"call_2","output":[{"type":"input_text","text":"x"}]})"),
      WindowItem::Verbatim("not json"),
      WindowItem::Verbatim(
          R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q <b>é"}})"),
  };
  return p;
}

// Two blank lines stand between a fenced block and the next rule: one ends the block, the other
// opens the rule. After the last block they are trimmed, so the text ends with a single newline.
// Item 6 shows "a" before "b" because keys are sorted.
constexpr std::string_view kGolden = R"(# Context Transcript

## 1. User message

hi

---

## 2. Assistant message

a
b

---

## 3. Message message

no role

---

## 4. Reasoning

thinking

---

## 5. Reasoning

_No reasoning content captured._

---

## 6. Tool call · run

- Call ID: `call_1`

```json
{
  "a": 2,
  "b": 1
}
```


---

## 7. Tool call · shell

```text
ls -la
```


---

## 8. Tool call · Custom Tool Call

- Call ID: `call_3`

```text
*** Begin Patch
```


---

## 9. Tool output

- Call ID: `call_1`

```text
done
```


---

## 10. Tool output

- Call ID: `call_2`

```json
{
  "call_id": "call_2",
  "output": [
    {
      "text": "x",
      "type": "input_text"
    }
  ],
  "type": "function_call_output"
}
```


---

## 11. Context item

_Unreadable context item._

---

## 12. Web Search Call

```json
{
  "action": {
    "query": "q <b>é",
    "type": "search"
  },
  "id": "ws_1",
  "status": "completed",
  "type": "web_search_call"
}
```
)";

TEST(DebugTranscriptTest, RendersEveryKindOfItem) {
  EXPECT_EQ(debugTranscriptForWindowSave(transcriptFixture()), kGolden);
  EXPECT_EQ(debugTranscriptForWindowSave({}), "# Context Transcript\n\n_No context window items yet._\n");
}

TEST(DebugTranscriptTest, PlaceholderLinesAndTitles) {
  agent::WindowSavePayload p;
  // The image part adds no text, so the message counts as empty. The blank name falls back to the
  // type's title, and the empty output in the fourth item makes the whole item print.
  p.Window = {WindowItem::Verbatim(R"({"role":"developer","content":[{"type":"input_image","image_url":"x"}]})"),
              WindowItem::Verbatim(R"({"type":"function_call","name":" ","arguments":" "})"),
              WindowItem::Verbatim(R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"deep"}]})"),
              WindowItem::Verbatim(R"({"type":"custom_tool_call_output","call_id":"c","output":""})"),
              WindowItem::Verbatim("")};
  EXPECT_EQ(debugTranscriptForWindowSave(p),
            "# Context Transcript\n\n"
            "## 1. Developer message\n\n_Empty message._\n\n---\n\n"
            "## 2. Tool call · Function Call\n\n_No tool arguments captured._\n\n---\n\n"
            "## 3. Reasoning\n\ndeep\n\n---\n\n"
            "## 4. Tool output\n\n- Call ID: `c`\n\n```json\n{\n  \"call_id\": \"c\",\n  \"output\": \"\",\n"
            "  \"type\": \"custom_tool_call_output\"\n}\n```\n\n\n---\n\n"
            "## 5. Context item\n\n_Unserializable context item._\n");
  EXPECT_EQ(fallbackTranscriptTitle("web_search_call", "x"), "Web Search Call");
  EXPECT_EQ(fallbackTranscriptTitle(" ", "tool"), "tool");
  // A dot or hyphen starts a new word but stays in the title; just underscores turn into spaces.
  EXPECT_EQ(fallbackTranscriptTitle("mcp.list-tools", "x"), "Mcp.List-Tools");
  EXPECT_EQ(bestCodeLanguage("  [1, 2] "), "json");
  EXPECT_EQ(bestCodeLanguage("{not"), "text");
}

// A long window's transcript is never held whole: the writer gets an item
// at a time, the pieces make the same text, and its first error ends it.
TEST(DebugTranscriptTest, HandedOverAnItemAtATime) {
  std::vector<std::string> pieces;
  ASSERT_TRUE(writeDebugTranscriptForWindowSave(transcriptFixture(), [&pieces](std::string_view piece) {
    pieces.emplace_back(piece);
    return base::Ok();
  }));
  std::string joined;
  for (const auto& piece : pieces) {
    joined += piece;
    // The search finds section headings after a newline, starts_with one at the very beginning. A
    // sum above 1 would mean that two items went out together.
    size_t headings = 0;
    for (size_t at = piece.find("\n## "); at != std::string::npos; at = piece.find("\n## ", at + 1)) ++headings;
    EXPECT_LE(headings + piece.starts_with("## "), 1u) << piece;
  }
  EXPECT_EQ(joined, kGolden);
  EXPECT_EQ(pieces.size(), transcriptFixture().Window.size());

  int calls = 0;
  // This writer fails on the first piece, so a count of 1 shows that no further piece was offered
  // after the error.
  auto failed = writeDebugTranscriptForWindowSave(transcriptFixture(), [&calls](std::string_view) -> base::Result<void> {
    ++calls;
    return base::Fail("disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
}

// The file of forced saves in a row is each save's transcript exactly,
// built on what the file already holds: items added (each kind from the
// fixture, the last losing its trailing newlines), an item before replaced,
// the window cut shorter, emptied, begun again, the file removed meanwhile.
TEST(DebugTranscriptTest, AFileBuiltOnAcrossSavesReadsAsEachSavesTranscript) {
  testing::TempHome home;
  const std::string path = home.Dir() + "/transcript.txt";
  TranscriptFile file;
  agent::WindowSavePayload p;
  // One file state and one payload run through all the saves. The expected text is rendered afresh
  // from p, so a wrong offset or a stale item kept in the file shows up as a difference.
  auto save = [&](const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(writeDebugTranscriptFile(file, path, 0600, p));
    EXPECT_EQ(testing::ReadText(path), debugTranscriptForWindowSave(p));
    EXPECT_EQ(testing::ModeOf(path), 0600u);
  };
  const agent::Window fixture = transcriptFixture().Window;
  for (const WindowItem& item : fixture) {
    // From the third item on there is something to keep: with two items in the file and three in
    // the window, item 1 stays and items 2 and 3 are written.
    p.Window.push_back(item);
    save("item " + std::to_string(p.Window.size()));
  }
  // The comparison stops at index 3, so three items are kept and nine are written again.
  p.Window[3] = WindowItem::Verbatim(R"({"role":"user","content":"instead\n\n"})");
  save("an item before replaced");
  // The fifth item had others after it and is now the last, so it is written again with its
  // newlines trimmed while four stay.
  p.Window.resize(5);
  save("cut shorter");
  p.Window.resize(4);
  save("cut to the replaced item");
  // The remembered items outlive the file here; the next save must still bring back the whole
  // transcript, not just its tail.
  std::filesystem::remove(path);
  p.Window.push_back(fixture[8]);
  save("the file removed");
  p.Window.clear();
  save("empty");
  p.Window = {fixture[0], fixture[8]};
  save("begun again");
  p.Window.push_back(fixture[1]);
  save("one more");

  // A save after one more item writes far less than the file holds (the
  // save after the long output's copies it into the spare).
  p.Window.push_back(WindowItem::Verbatim(
      R"({"type":"function_call_output","call_id":"c","output":")" + std::string(1 << 20, 'o') + R"("})"));
  // Keeps the long output from being the file's last item, which the next save would write again
  // in full.
  p.Window.push_back(fixture[0]);
  save("a long output");
  p.Window.push_back(fixture[2]);
  save("one more after it");
  const int64_t before = vorlan::testing::BytesWritten();
  p.Window.push_back(fixture[1]);
  save("another after it");
  // The limit is 131,072 bytes, an eighth of the output's 1,048,576, so writing the output again
  // would go past it.
  EXPECT_LT(vorlan::testing::BytesWritten() - before, (1 << 20) / 8);
}

// The members are released in reverse order, the engine first and the temporary home last, so the
// folder is still there while the engine goes away.
class DebugTranscriptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = context::NewContext();
    ctx->WithSessionID("dbg").WithStartTime(base::TimePoint{std::chrono::seconds(1735800000)}).WithCWD(home.Dir());
    bus = std::make_shared<agent::EventBus>();
    engine = New(ctx, bus);
  }
  std::string TranscriptPath() const { return home.Vorlan() + "/sessions/2025/01/02/dbg/transcript.txt"; }

  testing::TempHome home;
  context::AppContextPtr ctx;
  std::shared_ptr<agent::EventBus> bus;
  std::shared_ptr<Engine> engine;
};

TEST_F(DebugTranscriptEngineTest, WrittenOnForcedSavesInDebugModeOnly) {
  auto payload = agent::Share(transcriptFixture());
  agent::StreamEvent se;
  se.Type = agent::kStreamEventWindowSave;
  se.WindowSave = payload;

  engine->PersistNow(payload);
  EXPECT_FALSE(std::filesystem::exists(TranscriptPath())) << "not in debug mode";

  ctx->WithDebugMode(true);
  bus->Emit(base::Context::Background(), agent::kOriginAgent, agent::kEventStream, {}, se);
  EXPECT_FALSE(std::filesystem::exists(TranscriptPath())) << "a windowSave event never writes it";

  // The window is the one already saved, but a forced save is not skipped for adding nothing, so
  // the transcript appears.
  engine->PersistNow(payload);
  EXPECT_EQ(testing::ReadText(TranscriptPath()), kGolden);
  EXPECT_EQ(testing::ModeOf(TranscriptPath()), 0600u);

  // An empty window is saved as well and replaces the longer transcript.
  engine->PersistNow(agent::Share(agent::WindowSavePayload{}));
  EXPECT_EQ(testing::ReadText(TranscriptPath()), "# Context Transcript\n\n_No context window items yet._\n");
}

}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
