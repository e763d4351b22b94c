/*
 * Exercises the frame index and the snapshot file made from it. Small helpers build frames with
 * predictable ids and places, so each test can say exactly which frame an id must yield after
 * storing, removing or reloading. The index tests look at the order inside one id's list, at
 * removal by source and at stores from several threads. The snapshot tests go through the whole
 * path from index to snapshot to bytes on disk and back, then through the failures on that path.
 * Each test has its own index, and those that write files have their own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/duplicate/dupengine/internal.h"
#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

// Spreads the low 24 bits of n over the first three bytes, low byte first, so ids differ for
// different n from 0 up to 2^24 - 1. Id(39999) starts 0x3f, 0x9c, 0x00. The braces zero the bytes
// not set here, which keeps equal n equal.
FrameId Id(int n) {
  FrameId id{};
  id[0] = static_cast<uint8_t>(n);
  id[1] = static_cast<uint8_t>(n >> 8);
  id[2] = static_cast<uint8_t>(n >> 16);
  id[9] = 0x5a;
  return id;
}

MapFrame Frame(int id, const char* source, int start_line, int start_col = 1, int end_line = 0) {
  return {Id(id),
          InternSource(source),
          {start_line, start_col},
          {end_line ? end_line : start_line + 3, 7}};
}

// Lists one level only, folders included. Directory iteration has no fixed order, so the names are
// sorted before they are compared.
std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DupIndex, SetStoresEachPlaceOnceAndGetReturnsTheFirst) {
  Index index;
  const MapFrame a1 = Frame(1, "a.go", 10);
  index.Set("go", a1.ID, a1);
  index.Set("go", a1.ID, a1);  // the same place again
  EXPECT_EQ(index.FrameCount(), 1u);
  const MapFrame a2 = Frame(1, "a.go", 20);  // same hash, same source, elsewhere
  index.Set("go", a2.ID, a2);
  const MapFrame b = Frame(1, "b.go", 5);
  index.Set("go", b.ID, b);
  EXPECT_EQ(index.FrameCount(), 3u);

  EXPECT_EQ(index.Get("go", Id(1)), a1);
  // Both a.go frames come before b in the list, so the lookup has to pass over two entries, not
  // just the first.
  EXPECT_EQ(index.GetExcludingSource("go", Id(1), InternSource("a.go")), b);
  EXPECT_EQ(index.GetExcludingSource("go", Id(1), InternSource("b.go")), a1);
  EXPECT_FALSE(index.Get("python", Id(1)).has_value());  // formats are apart
  EXPECT_FALSE(index.Get("go", Id(2)).has_value());

  // The id is listed once for a.go: removing a.go leaves b's frame.
  index.RemoveSource(InternSource("a.go"));
  // One call drops both a.go frames, taking the count from 3 to 1.
  EXPECT_EQ(index.Get("go", Id(1)), b);
  EXPECT_EQ(index.FrameCount(), 1u);
  index.RemoveSource(InternSource("b.go"));
  EXPECT_FALSE(index.Get("go", Id(1)).has_value());
  EXPECT_EQ(index.FrameCount(), 0u);
  index.RemoveSource(InternSource("never-stored.go"));  // nothing to do

  // The emptied id was deleted: storing again starts a fresh list.
  index.Set("go", b.ID, b);
  EXPECT_EQ(index.Get("go", Id(1)), b);
}

TEST(DupIndex, RemoveSourceReachesEveryFormat) {
  Index index;
  index.Set("go", Id(1), Frame(1, "x", 1));
  index.Set("python", Id(2), Frame(2, "x", 1));
  index.Set("python", Id(2), Frame(2, "y", 1));
  index.RemoveSource(InternSource("x"));
  EXPECT_FALSE(index.Get("go", Id(1)).has_value());
  // The frame of x was first in this list, so y is found only if removal moves the next frame up.
  EXPECT_EQ(index.Get("python", Id(2))->Source, InternSource("y"));
}

// One id's frames as the index lists them: "source:line" in order.
std::vector<std::string> Listed(const Index& index, int id) {
  std::vector<std::string> out;
  // Get shows only the first frame of an id; a snapshot shows the whole list in order.
  const IndexSnapshot snap = index.Snapshot(50, "mild", {});
  auto format = snap.Frames.find("go");
  // An absent format or id gives an empty list, so a wrong expectation shows up as a failed
  // comparison instead of a dereferenced end iterator.
  if (format == snap.Frames.end()) return out;
  auto frames = format->second.find(Id(id));
  if (frames == format->second.end()) return out;
  for (const SerializedFrame& f : frames->second) out.push_back(f.SourceID + ":" + std::to_string(f.StartLine));
  return out;
}

TEST(DupIndex, RemovingFromALongListKeepsTheRestInOrderAndAppendsAfterThem) {
  using Names = std::vector<std::string>;
  Index index;
  // Sources a and b each appear twice and not side by side, so removing either one must close
  // separate gaps without reordering the others.
  for (const auto& [source, line] : std::vector<std::pair<const char*, int>>{
           {"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5}}) {
    index.Set("go", Id(1), Frame(1, source, line));
  }
  EXPECT_EQ(Listed(index, 1), (Names{"a:1", "b:2", "a:3", "c:4", "b:5"}));

  // b's frames sit in the middle and at the end of the list.
  index.RemoveSource(InternSource("b"));
  EXPECT_EQ(Listed(index, 1), (Names{"a:1", "a:3", "c:4"}));
  EXPECT_EQ(index.FrameCount(), 3u);
  index.Set("go", Id(1), Frame(1, "d", 6));
  EXPECT_EQ(Listed(index, 1), (Names{"a:1", "a:3", "c:4", "d:6"}));
  EXPECT_EQ(index.GetExcludingSource("go", Id(1), InternSource("a"))->Source, InternSource("c"));

  // a's frames are the first and the one after it: c moves up to first.
  index.RemoveSource(InternSource("a"));
  EXPECT_EQ(Listed(index, 1), (Names{"c:4", "d:6"}));
  EXPECT_EQ(index.Get("go", Id(1))->Source, InternSource("c"));
  EXPECT_EQ(index.GetExcludingSource("go", Id(1), InternSource("c"))->Source, InternSource("d"));
  EXPECT_FALSE(index.GetExcludingSource("go", Id(2), InternSource("c")).has_value());

  // The freed places are taken again; a list of one after removing its second.
  index.Set("go", Id(1), Frame(1, "e", 7));
  index.Set("go", Id(1), Frame(1, "f", 8));
  EXPECT_EQ(Listed(index, 1), (Names{"c:4", "d:6", "e:7", "f:8"}));
  index.RemoveSource(InternSource("d"));
  index.RemoveSource(InternSource("e"));
  index.RemoveSource(InternSource("f"));
  EXPECT_EQ(Listed(index, 1), (Names{"c:4"}));
  EXPECT_FALSE(index.GetExcludingSource("go", Id(1), InternSource("c")).has_value());
  index.Set("go", Id(1), Frame(1, "g", 9));
  EXPECT_EQ(Listed(index, 1), (Names{"c:4", "g:9"}));
  EXPECT_EQ(index.FrameCount(), 2u);
  // The first removed while the list holds one more: that one is first.
  index.RemoveSource(InternSource("c"));
  // g is now the only frame left, and h must land behind it and not in the place c gave up.
  index.Set("go", Id(1), Frame(1, "h", 10));
  EXPECT_EQ(Listed(index, 1), (Names{"g:9", "h:10"}));
}

// Files stored side by side (IndexDirectory's readers): every frame is kept
// once, each source's frames under an id stay in its own order, and removing
// sources reaches every shard.
TEST(DupIndex, StoresFromManyThreadsKeepEveryFrameInEachSourcesOrder) {
  constexpr int kSources = 8, kFrames = 40000, kIds = 30000;  // tables that grow
  auto idOf = [](int k) {
    // The first three bytes still come from k alone, so ids stay distinct although bytes 8 and 9
    // repeat every 256 values of k.
    FrameId id = Id(k);
    id[8] = static_cast<uint8_t>(k * 13);  // bytes a probe and a shard look at
    id[9] = static_cast<uint8_t>(k * 7);
    return id;
  };
  std::vector<std::vector<MapFrame>> files(kSources);
  for (int s = 0; s < kSources; s++) {
    const SourceId source = InternSource("many/" + std::to_string(s) + ".go");
    for (int i = 0; i < kFrames; i++) {
      files[s].push_back({idOf((i * 31 + s) % kIds), source, {i + 1, 1}, {i + 4, 2}});
    }
    files[s].push_back(files[s].back());  // the same place twice in a row is kept once
  }
  Index index;
  {
    std::vector<std::thread> threads;
    // s is captured by value because the loop changes it while threads run. The index and files
    // are shared by reference, and files is complete before the first thread starts, so the
    // threads only read it.
    for (int s = 0; s < kSources; s++) threads.emplace_back([&, s] { index.Store("go", files[s]); });
    for (std::thread& t : threads) t.join();
  }
  // Each file holds 40001 entries, but its last two are the same place, so 8 sources leave 320000
  // frames.
  EXPECT_EQ(index.FrameCount(), static_cast<size_t>(kSources * kFrames));
  const IndexSnapshot snap = index.Snapshot(50, "mild", {});
  size_t seen = 0;
  for (const auto& [id, list] : snap.Frames.at("go")) {
    // A new entry starts at 0 and start lines begin at 1, so a source's first frame passes. How
    // frames of different sources interleave depends on the threads and is not checked.
    std::map<std::string, int> last;  // each source's last start line under this id
    for (const SerializedFrame& f : list) {
      EXPECT_LT(last[f.SourceID], f.StartLine) << f.SourceID;
      last[f.SourceID] = f.StartLine;
      seen++;
    }
  }
  EXPECT_EQ(seen, static_cast<size_t>(kSources * kFrames));
  // Drops sources 0, 2, 4 and 6. The four odd ones each reached every id, so each id must still
  // have a frame.
  for (int s = 0; s < kSources; s += 2) index.RemoveSource(files[s][0].Source);
  EXPECT_EQ(index.FrameCount(), static_cast<size_t>(kSources / 2 * kFrames));
  for (int k = 0; k < kIds; k++) {
    const auto g = index.Get("go", idOf(k));
    ASSERT_TRUE(g.has_value()) << k;
    const std::string& name = SourceName(g->Source);  // "many/N.go"
    // Character 5 is the digit after "many/", which works while source numbers have one digit.
    // Which odd source comes first varies between runs, so only the parity is tested.
    EXPECT_EQ((name[5] - '0') % 2, 1) << name;
  }
}

TEST(DupSnapshot, RoundTripOfALargeIndexKeepsListsAndOrder) {
  Index index;
  // Ids wrap at 40000, so those below 20000 get three frames and the others two. Id 0 comes from i
  // = 0, 40000 and 80000, whose remainders by 3 are 0, 1 and 2: one frame from each source, two
  // under python and one under go.
  for (int i = 0; i < 100000; i++) {
    const char* source = i % 3 == 0 ? "src/a.py" : i % 3 == 1 ? "src/b.py" : "lib/c.go";
    const char* format = i % 3 == 2 ? "go" : "python";
    MapFrame f = Frame(i % 40000, source, i + 1, i % 17 + 1, i + 9);
    index.Set(format, f.ID, f);
  }
  // src/b.py has frames but no entry here, so the round trip also covers a source without one.
  std::map<std::string, FileEntry> files = {
      {"src/a.py", {std::string(64, 'a'), 1700000000, "python"}},
      {"lib/c.go", {std::string(64, 'c'), 0, "go"}}};
  const IndexSnapshot snap = index.Snapshot(50, "mild", files);
  EXPECT_EQ(snap.Version, 1);
  TempDir dir;
  // The parent folders do not exist yet; saving has to make them.
  const std::string path = dir / "projects/0123456789abcdef/dupindex";
  ASSERT_TRUE(SaveSnapshot(path, snap).has_value());
  EXPECT_EQ(FileNames(dir / "projects/0123456789abcdef"), std::vector<std::string>{"dupindex"});

  auto loaded = LoadSnapshot(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, snap);
  auto again = LoadIndex(*loaded);
  EXPECT_EQ(again->FrameCount(), 100000u);
  // A second snapshot of the rebuilt index equals the first only if each list kept its order.
  EXPECT_EQ(again->Snapshot(50, "mild", files), snap);
  // Id 39999 comes from i = 39999 and 79999, both python, so under go both indexes must answer
  // with nothing.
  for (int id : {0, 1, 39999}) {
    EXPECT_EQ(again->Get("python", Id(id)), index.Get("python", Id(id))) << id;
    EXPECT_EQ(again->Get("go", Id(id)), index.Get("go", Id(id))) << id;
  }
  // Removing through the rebuilt source lists works as before.
  again->RemoveSource(InternSource("lib/c.go"));
  // Under go, id 2 was stored only by i = 2, so removing lib/c.go empties it.
  EXPECT_FALSE(again->Get("go", Id(2)).has_value());
}

TEST(DupSnapshot, EmptyIndexAndOffsetsDropped) {
  Index empty;
  TempDir dir;
  ASSERT_TRUE(SaveSnapshot(dir / "dupindex", empty.Snapshot(0, "", {})).has_value());
  auto loaded = LoadSnapshot(dir / "dupindex");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(LoadIndex(*loaded)->FrameCount(), 0u);
  EXPECT_TRUE(loaded->Frames.empty());
}

TEST(DupSnapshot, FilesThatDoNotDecodeMeanRebuild) {
  TempDir dir;
  Index index;
  index.Set("go", Id(7), Frame(7, "a.go", 3));
  const std::string good = encodeSnapshot(index.Snapshot(50, "weak", {{"a.go", {"h", 5, "go"}}}));
  ASSERT_TRUE(decodeSnapshot(good).has_value());

  // The missing file: the open error itself.
  auto missing = LoadSnapshot(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  EXPECT_FALSE(missing.error().Message().starts_with("decode snapshot: "))
      << missing.error().Message();

  std::vector<std::string> bad;
  // Starts at n = 0, so the empty file is among the bad ones.
  for (size_t n = 0; n < good.size(); n++) bad.push_back(good.substr(0, n));  // every truncation
  bad.push_back(good + "x");
  // A fixed seed makes each run try the same bytes; the unsigned arithmetic wraps by definition.
  uint32_t seed = 7;
  for (int i = 0; i < 50; i++) {
    std::string noise(200, '\0');
    for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    bad.push_back(noise);
    std::string flipped = good;
    // The xor always changes the byte, so flipped is never equal to good.
    flipped[seed % flipped.size()] ^= 0x40;             // a count or a byte of the layout
    if (decodeSnapshot(flipped).has_value()) continue;  // a flip inside a text can still decode
    bad.push_back(flipped);
  }
  for (const std::string& bytes : bad) {
    dir.Write("dupindex", bytes);
    auto r = LoadSnapshot(dir / "dupindex");
    ASSERT_FALSE(r.has_value()) << bytes.size();
    EXPECT_TRUE(r.error().Message().starts_with("decode snapshot: ")) << r.error().Message();
  }
}

TEST(DupSnapshot, FailedStepsLeaveTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "dupindex";
  Index index;
  index.Set("go", Id(1), Frame(1, "a.go", 1));
  ASSERT_TRUE(SaveSnapshot(path, index.Snapshot(50, "mild", {})).has_value());
  const std::string before = ReadAll(path);

  // The second frame makes the new snapshot differ from the saved one, so a replaced file would
  // show in the byte comparison.
  index.Set("go", Id(2), Frame(2, "b.go", 1));
  // This writer fails without writing anything; the caller puts the step's name in front of its
  // message.
  auto failed = saveSnapshotWith(path, index.Snapshot(50, "mild", {}), [](int, std::string_view) {
    return base::Result<void>(base::Fail("disk full"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "encode snapshot: disk full");
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(FileNames(dir.Str()), std::vector<std::string>{"dupindex"});

  // A folder that cannot be made.
  dir.Write("file", "x");
  // "file" is a regular file, so no folder can be made beneath it.
  auto no_dir = SaveSnapshot(dir / "file/sub/dupindex", index.Snapshot(50, "mild", {}));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().Message().starts_with("create snapshot dir: "))
      << no_dir.error().Message();

  // A target that is a folder: the rename fails, the temporary goes.
  std::filesystem::create_directories(dir / "taken/inner");
  auto no_rename = SaveSnapshot(dir / "taken", index.Snapshot(50, "mild", {}));
  ASSERT_FALSE(no_rename.has_value());
  EXPECT_TRUE(no_rename.error().Message().starts_with("rename snapshot: "))
      << no_rename.error().Message();
  EXPECT_EQ(FileNames(dir.Str()), (std::vector<std::string>{"dupindex", "file", "taken"}));

  // A folder we may not write to (not as root, which may write anywhere).
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    // The folder already exists, so making it succeeds and the failure comes from creating the
    // file inside.
    auto no_file = SaveSnapshot(dir / "ro/dupindex", index.Snapshot(50, "mild", {}));
    ASSERT_FALSE(no_file.has_value());
    EXPECT_TRUE(no_file.error().Message().starts_with("create snapshot file: "))
        << no_file.error().Message();
    ::chmod((dir / "ro").c_str(), 0755);
  }
}

TEST(DupSnapshot, TwoWritersAtOnceLeaveOneValidSnapshot) {
  TempDir dir;
  const std::string path = dir / "dupindex";
  // The index lives only inside the lambda; the snapshot is returned by value and outlives it.
  auto make = [](const char* source, int frames) {
    auto index = std::make_unique<Index>();
    for (int i = 0; i < frames; i++) index->Set("go", Id(i), Frame(i, source, i + 1));
    return index->Snapshot(50, "mild", {});
  };
  const IndexSnapshot a = make("a.go", 30000);
  const IndexSnapshot b = make("b.go", 20000);
  for (int round = 0; round < 5; round++) {
    // Both threads save to the same path four times, with snapshots that differ in source and
    // size, so a mixture of the two would equal neither.
    std::thread ta([&] {
      for (int k = 0; k < 4; k++) EXPECT_TRUE(SaveSnapshot(path, a).has_value());
    });
    std::thread tb([&] {
      for (int k = 0; k < 4; k++) EXPECT_TRUE(SaveSnapshot(path, b).has_value());
    });
    ta.join();
    tb.join();
    auto loaded = LoadSnapshot(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    // Either writer may finish last, so both results are accepted, but only whole.
    EXPECT_TRUE(*loaded == a || *loaded == b);
    EXPECT_EQ(FileNames(dir.Str()), std::vector<std::string>{"dupindex"});
  }
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
