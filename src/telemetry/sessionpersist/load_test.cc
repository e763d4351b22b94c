/*
 * Checks how a saved session is read back: from its own context file or journal, through the
 * session index, and as a whole conversation stitched from compaction snapshots plus the live
 * window. The tests write files under a fresh TempHome, load them and compare items mostly by
 * their stored JSON text. In a stitched result the first snapshot stands whole, and a later window
 * adds only what follows its last compaction artifact, with one notice at the seam. The last test
 * covers the title derived from a window.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/test_support.h"

namespace vorlan::telemetry::sessionpersist {
namespace {

using agent::Window;
using agent::WindowItem;
using testing::ReadText;
using testing::TempHome;
using testing::WriteText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The item expected at each seam between stitched windows. In this raw string \n is a JSON escape,
// two characters in the stored text and one once decoded.
const std::string kNotice =
    R"({"role":"user","content":"[Context Compaction Notice]\n\nContext was compacted at this point in the conversation."})";

// The text goes into the JSON unescaped, so callers write \\n in a C++ literal to get a JSON
// newline escape, and a bare quote would spoil the item. The doubled braces are how fmt writes a
// single one.
WindowItem User(const std::string& text) {
  return WindowItem::Verbatim(fmt::format(R"({{"role":"user","content":"{}"}})", text));
}
WindowItem Assistant(const std::string& text) {
  return WindowItem::Verbatim(fmt::format(R"({{"role":"assistant","content":"{}"}})", text));
}
// Marks a compaction by its type alone, with neither role nor text; reconstruction cuts after it
// just as after the two bracketed message prefixes.
WindowItem CompactionItem() { return WindowItem::Verbatim(R"({"type":"compaction","encrypted_content":"x"})"); }

// Comparing stored text rather than parsed values also catches an item that was re-encoded with
// the same meaning but other bytes.
std::vector<std::string> Texts(const Window& w) {
  std::vector<std::string> out;
  for (const auto& item : w) out.push_back(item.JSON());
  return out;
}

// Turn and Model are set so that tests can see them survive when the window is cut or replaced.
agent::WindowSavePayload Payload(Window w) {
  agent::WindowSavePayload p;
  p.Turn = 2;
  p.Model = "m";
  p.Window = std::move(w);
  return p;
}

// Writes context.json with no journal beside it, so LoadContext gets kNotExist for the journal and
// falls back to this file.
void Save(const std::string& dir, const agent::WindowSavePayload& p) { WriteText(dir + "/context.json", p.MarshalJSON()); }

// Without snapshots nothing is cut: the live window comes back with its compaction item still in
// place. The directory is trimmed first, so a blank one is reported as empty.
TEST(Reconstruct, WithoutSnapshotsTheLiveWindowStands) {
  TempHome home;
  std::string dir = home.Dir() + "/s";
  Window live{User("hi"), CompactionItem(), Assistant("ok")};
  Save(dir, Payload(live));
  auto full = ReconstructFullWindow(" " + dir + " ");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Snapshots, 0);
  EXPECT_EQ(Texts(full->Items), Texts(live));
  EXPECT_EQ(ReconstructFullWindow(" ").error().Message(), "session dir is empty");
}

// Traced by window: first goes in whole; second opens with an artifact and an "Understood." reply,
// so only u2 is left; third is cut after index 2, leaving u3; live is cut after index 1 and loses
// one "Understood." reply, while the next one stays because a single placeholder is skipped per
// window.
TEST(Reconstruct, StitchesSnapshotsAndSkipsArtifactsAndOnePlaceholder) {
  TempHome home;
  std::string dir = home.Dir() + "/s";
  Window first{User("u1"), Assistant("a1")};
  Window second{User("[Context Compaction Notice]\\n\\nsummary"), Assistant("Understood. I have reviewed it."),
                User("u2")};
  // Two artifacts: only what follows the later one counts.
  Window third{User("[Context Compaction Notice]\\n\\ns"), User("old"),
               User("[COMPACTION_SUMMARY_INTERNAL]\\n\\ncard"), User("u3")};
  Window live{User("kept"), CompactionItem(), Assistant("Understood. Let me continue."),
              Assistant("Understood. A second one stays."), User("u4")};
  // The write order fixes the snapshot numbers, 001 to 003, and with them the order of stitching.
  for (const auto* w : {&first, &second, &third}) ASSERT_TRUE(writeCompactionSnapshot(dir, Payload(*w)));
  Save(dir, Payload(live));

  auto full = ReconstructFullWindow(dir);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Snapshots, 3);
  EXPECT_THAT(Texts(full->Items),
              ElementsAre(first[0].JSON(), first[1].JSON(), kNotice, second[2].JSON(), kNotice, third[3].JSON(),
                          kNotice, live[3].JSON(), live[4].JSON()));
  // The bracketed heading has 27 characters, the two newlines 2 and the sentence 56, together 85.
  EXPECT_EQ(full->Items[2].Object()->at("content").get<std::string>().size(), 85u);
}

// A snapshot after the first keeps its window from its last artifact on:
// the kept part before it is in the snapshot before, and the whole
// conversation reads back as from whole snapshots.
TEST(Reconstruct, LaterSnapshotsHoldTheirWindowFromTheLastArtifactOn) {
  TempHome home;
  std::string dir = home.Dir() + "/s";
  // The suffixes 1 and 2 tell the long messages apart in the file text, so the checks below can
  // see which snapshot still stores which.
  const std::string big(4000, 'k');
  Window first{User("u1"), User(big + "1"), Assistant("a1")};
  Window second{User("u1"), User("[Context Compaction Notice]\\n\\ns1"), Assistant("Understood. ok"), User(big + "1"),
                User("[COMPACTION_SUMMARY_INTERNAL]\\n\\ncard"), User(big + "2")};
  Window third{User("u1"), User("[Context Compaction Notice]\\n\\ns2"), User(big + "2"),
               User("[COMPACTION_SUMMARY_INTERNAL]\\n\\ncard2"), Assistant("Understood. go on"), User("u3")};
  Window live{User("u1"), CompactionItem(), User("u4")};
  for (const auto* w : {&first, &second, &third}) ASSERT_TRUE(writeCompactionSnapshot(dir, Payload(*w)));
  Save(dir, Payload(live));
  const std::string snaps = dir + "/compaction_snapshots/";
  EXPECT_THAT(ReadText(snaps + "snapshot_001_before.json"), HasSubstr(big + "1"));
  // The last artifact of second is at index 4, so big 1 at index 3 is left out of its file; in
  // third the artifact at index 3 likewise cuts off big 2 at index 2.
  EXPECT_EQ(ReadText(snaps + "snapshot_002_before.json").find(big + "1"), std::string::npos);
  EXPECT_EQ(ReadText(snaps + "snapshot_003_before.json").find(big + "2"), std::string::npos);
  auto loaded = loadWindowPayload(snaps + "snapshot_003_before.json");
  ASSERT_TRUE(loaded);
  EXPECT_THAT(Texts(loaded->Window), ElementsAre(third[3].JSON(), third[4].JSON(), third[5].JSON()));
  EXPECT_EQ(loaded->Model, "m");

  auto full = ReconstructFullWindow(dir);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Snapshots, 3);
  // big 2 appears once, taken from second. The third window adds only u3, since the "Understood."
  // reply right after its artifact is skipped.
  EXPECT_THAT(Texts(full->Items), ElementsAre(first[0].JSON(), first[1].JSON(), first[2].JSON(), kNotice,
                                              second[5].JSON(), kNotice, third[5].JSON(), kNotice, live[2].JSON()));
}

// The text file and the directory make two entries, so the first snapshot gets number 3 though
// neither is a snapshot. Later the folder holds four entries, which alone would give 5, but the
// highest kept number is 9 and the next becomes 10, so no existing file is overwritten.
TEST(Reconstruct, SnapshotNumberingCountsEveryEntryAndNeverReplaces) {
  TempHome home;
  std::string dir = home.Dir() + "/s";
  std::string snaps = dir + "/compaction_snapshots";
  WriteText(snaps + "/notes.txt", "not a snapshot");
  std::filesystem::create_directories(snaps + "/old.json");
  auto path = writeCompactionSnapshot(dir, Payload({User("a")}));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, snaps + "/snapshot_003_before.json");
  EXPECT_EQ(testing::ModeOf(*path), 0600u);
  // A kept snapshot numbered past the count moves the next number on.
  WriteText(snaps + "/snapshot_009_before.json", Payload({User("b")}).MarshalJSON());
  path = writeCompactionSnapshot(dir, Payload({User("c")}));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, snaps + "/snapshot_010_before.json");

  Save(dir, Payload({User("live")}));
  auto full = ReconstructFullWindow(dir);
  ASSERT_TRUE(full);
  // Reading back is stricter than numbering: 003, 009 and 010 count, while notes.txt and the
  // directory old.json do not.
  EXPECT_EQ(full->Snapshots, 3);
  EXPECT_EQ(full->Items.front().JSON(), User("a").JSON());
}

// A snapshot that breaks off inside its array makes ReconstructFullWindow fail and name the file,
// whereas LoadFullSession drops that error and returns the saved live window.
TEST(Reconstruct, DamagedSnapshotFailsButFullSessionFallsBack) {
  TempHome home;
  std::string dir = home.Vorlan() + "/sessions/2025/01/02/abc";
  WriteText(dir + "/compaction_snapshots/snapshot_001_before.json", "{\"window\":[");
  Window live{User("live")};
  Save(dir, Payload(live));
  auto full = ReconstructFullWindow(dir);
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Message(), HasSubstr("load snapshot snapshot_001_before.json: "));

  IndexEntry e;
  e.SessionID = "abc";
  e.Path = dir;
  ASSERT_TRUE(updateIndex(home.Index(), e));
  auto loaded = LoadFullSession(" abc ");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Texts(loaded->Window), Texts(live));

  // With no session folder there are no snapshots to read, so the failure comes from the live
  // context; the added prefix must not hide kNotExist from callers that test for it.
  auto missing = ReconstructFullWindow(home.Dir() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("load live context: open "));
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
}

// LoadSession compares the id as given, so " abc" misses and its message shows two spaces, and it
// returns the saved window without the snapshot. LoadFullSession trims the id before the lookup
// and stitches the snapshot in.
TEST(Load, SessionMatchesExactlyAndFullSessionTrims) {
  TempHome home;
  std::string dir = home.Vorlan() + "/sessions/2025/01/02/abc";
  Window first{User("before")};
  ASSERT_TRUE(writeCompactionSnapshot(dir, Payload(first)));
  Window live{User("[Context Compaction Notice]\\n\\ns"), User("after")};
  Save(dir, Payload(live));
  IndexEntry e;
  e.SessionID = "abc";
  e.Path = dir;
  ASSERT_TRUE(updateIndex(home.Index(), e));

  auto exact = LoadSession("abc");
  ASSERT_TRUE(exact);
  EXPECT_EQ(Texts(exact->Window), Texts(live));
  EXPECT_EQ(LoadSession(" abc").error().Message(), "session not found:  abc");
  EXPECT_EQ(LoadFullSession("  ").error().Message(), "session id is required");
  EXPECT_EQ(LoadFullSession("zzz").error().Message(), "session not found: zzz");

  auto full = LoadFullSession(" abc ");
  ASSERT_TRUE(full);
  // The notice that opens the live window gives way to the seam notice. Turn still comes from the
  // saved payload, because only Window is swapped.
  EXPECT_THAT(Texts(full->Window), ElementsAre(first[0].JSON(), kNotice, live[1].JSON()));
  EXPECT_EQ(full->Turn, 2);
}

// Without an index file the lookup fails before an id is compared, and the caller sees kNotExist
// rather than "session not found".
TEST(Load, MissingIndexIsAnErrorForLoadSession) {
  TempHome home;
  auto r = LoadSession("abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kNotExist));
}

// The window nested under extra must not be taken for the top-level array. Spaces around the items
// belong to no element, while \/ and 1e5 inside one must come back as written.
TEST(Load, ContextKeepsItemBytesAndReadsEveryField) {
  TempHome home;
  std::string dir = home.Dir() + "/s";
  WriteText(dir + "/context.json",
            R"({"turn":3,"turns_since_compaction":1,"model":"m","model_selection_id":"sel","inPlanMode":true,)"
            R"("systemPromptID":"vexil","sessionTitle":"  Title  ","planContent":"plan","currentPlanFile":"/p.md",)"
            R"("previous_response_id":"r1","server_synced_window_size":2,"context_tokens":23673,)"
            R"("previous_response_id_before_snapshot":"r0","loaded_tool_names":["x"],"extra":{"window":1},)"
            R"("window":[ {"role":"user","content":"a\/b","n":1e5} , {"type":"function_call_output","call_id":"c","output":"o"}]})");
  auto p = LoadContext(dir);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Turn, 3);
  EXPECT_EQ(p->TurnsSinceCompaction, 1);
  EXPECT_EQ(p->ModelSelectionID, "sel");
  EXPECT_TRUE(p->InPlanMode);
  EXPECT_EQ(p->SystemPromptID, "vexil");
  EXPECT_EQ(p->SessionTitle, "Title");
  EXPECT_EQ(p->PlanContent, "plan");
  EXPECT_EQ(p->CurrentPlanFile, "/p.md");
  EXPECT_EQ(p->PreviousResponseID, "r1");
  EXPECT_EQ(p->ServerSyncedWindowSize, 2);
  EXPECT_EQ(p->ContextTokens, 23673);
  EXPECT_EQ(p->PreviousResponseIDBeforeSnapshot, "r0");
  // The file holds loaded_tool_names, but the decoder does not read that key, so the list stays
  // empty.
  EXPECT_TRUE(p->LoadedToolNames.empty());
  EXPECT_THAT(Texts(p->Window), ElementsAre(R"({"role":"user","content":"a\/b","n":1e5})",
                                            R"({"type":"function_call_output","call_id":"c","output":"o"})"));
}

// The reader parses the document (or the journal's record) once and hands
// each item the value it parsed; an item's probes must still be those of
// its own bytes, also where the text names the item list twice (the last
// one stands) or an item holds bytes that are not UTF-8.
TEST(Load, EachItemsProbesAreThoseOfItsOwnBytes) {
  // Four decoys face four real items. The decoder pairs item texts with parsed values when the
  // counts agree, so a scanner that took the first array would pass that check, and only the
  // probes would show the mix-up.
  const std::string decoys = R"([{"type":"decoy","call_id":"d"},{"role":"d"},{"type":"d"},{"role":"d"}])";
  const std::string items =
      "[  {\"type\":\"function_call\",\"call_id\":\"c1\",\"name\":\"shell\",\"arguments\":\"{}\"} , "
      "{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"ok\"}]},"
      "  {\"type\":\"function_call_output\",\"call_id\":\"c1\",\"output\":\"bad \xff byte\"},"
      "{\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"[1,{}]\"}]}]";
  const struct {
    const char* file;
    std::string text;
  } stored[] = {
      {"context.json", "{\"window\":" + decoys + ",\"turn\":1,\"window\":" + items + "}"},
      {"context.jsonl", "{\"keep\":0,\"items\":" + decoys + ",\"items\":" + items + ",\"state\":{\"turn\":1}}\n"},
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.file);
    // With a new home per case just one of the two files exists, so the file name decides whether
    // LoadContext reads a journal or context.json.
    TempHome home;
    std::string dir = home.Dir() + "/s";
    WriteText(dir + "/" + c.file, c.text);
    auto p = LoadContext(dir);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(p->Window.size(), 4u);
    for (const auto& item : p->Window) {
      // Built from the item's own text alone, this is the reference for probes that were filled
      // from the whole document's parse.
      const WindowItem fresh = WindowItem::Verbatim(item.JSON());
      EXPECT_EQ(item.JSON(), fresh.JSON());
      EXPECT_EQ(item.Type(), fresh.Type()) << item.JSON();
      EXPECT_EQ(item.CallID(), fresh.CallID()) << item.JSON();
      EXPECT_EQ(item.Role(), fresh.Role()) << item.JSON();
      EXPECT_TRUE(item.Readable()) << item.JSON();
    }
    EXPECT_EQ(p->Window[0].CallID(), "c1");
    EXPECT_EQ(p->Window[1].Role(), "assistant");
    // The byte FF is not valid UTF-8 and comes back as U+FFFD, encoded EF BF BD, so here the
    // item's text differs from the file's bytes.
    EXPECT_EQ(p->Window[2].JSON(), "{\"type\":\"function_call_output\",\"call_id\":\"c1\",\"output\":\"bad \xef\xbf\xbd byte\"}");
    EXPECT_EQ(p->Window[3].Role(), "user");
    EXPECT_EQ(p->Turn, 1);
  }
}

// Positions count from 0, so the fourth item is reported as 3. The item at 1 has a type but no
// role and still decodes; the last has neither and fails.
TEST(Load, UndecodableItemNamesItsPosition) {
  TempHome home;
  std::string dir = home.Dir() + "/s";
  WriteText(dir + "/context.json",
            R"({"window":[{"role":"user","content":"a"},{"type":"x"},{"role":"user","content":"b"},{"content":"c"}]})");
  auto p = LoadContext(dir);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "decode window item 3: missing type discriminator");
  // A string where a number belongs is an error; only a missing or null turn would leave the field
  // at its default.
  WriteText(dir + "/context.json", R"({"turn":"3"})");
  EXPECT_FALSE(LoadContext(dir));
}

// A derived title holds at most 64 characters, the ellipsis counted as one: 70 become 63 plus the
// ellipsis, and exactly 64 stay as they are. A given title is trimmed and wins over the messages,
// and blank messages yield an empty title.
TEST(Title, FirstUserMessageAndTruncation) {
  auto payload = [](Window w, std::string title = "") {
    agent::WindowSavePayload p = Payload(std::move(w));
    p.SessionTitle = std::move(title);
    return p;
  };
  std::string seventy(70, 'x');
  std::string sixtyFour(64, 'y');
  EXPECT_EQ(sessionTitle(payload({User(seventy)})), std::string(63, 'x') + "…");
  EXPECT_EQ(sessionTitle(payload({User(sixtyFour)})), sixtyFour);
  EXPECT_EQ(sessionTitle(payload({User("x")}, "  Given  ")), "Given");
  EXPECT_EQ(sessionTitle(payload({User("   "), User("")})), "");
  // The user item holding only output_text yields no text, and the tool output and the assistant
  // item are passed over. In the last item the input_text parts are joined without a separator
  // across the image, so "ab" and "cd" give "abcd".
  Window parts{
      WindowItem::Verbatim(R"({"type":"message","role":"user","content":[{"type":"output_text","text":"no"}]})"),
      WindowItem::Verbatim(R"({"type":"function_call_output","call_id":"c","output":"no"})"),
      Assistant("no"),
      WindowItem::Verbatim(
          R"({"role":"user","content":[{"type":"input_text","text":"ab"},{"type":"input_image","image_url":"u"},{"type":"input_text","text":"cd"}]})"),
  };
  EXPECT_EQ(firstUserMessage(parts), "abcd");
}

}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
