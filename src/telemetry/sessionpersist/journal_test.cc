// The window journal: what each save writes, what a load reads back after a
// write cut short or a kill at any step of a save, and the sessions saved
// before it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentfs/agentfs.h"
#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/test_support.h"

namespace vorlan::telemetry::sessionpersist {

struct JournalTag {};
template <>
struct EngineAccess<JournalTag> {
  static void onStep(Engine& e, std::function<void(std::string_view)> f) {
    std::lock_guard lock(e.saveMu);
    e.saveStep = std::move(f);
  }
};

namespace {
// Named, so its helpers stay apart from the other tests' in a unity build.
namespace journal {

using agent::Window;
using agent::WindowItem;
using agent::WindowSavePayload;
using testing::ReadText;
using testing::TempHome;
using testing::WriteText;

const base::TimePoint kStart{std::chrono::seconds(1735800000)};

WindowItem User(const std::string& text) {
  return WindowItem::Built(base::OrderedJson{{"role", "user"}, {"content", text}});
}
WindowItem Call(int n) {
  return WindowItem::Built(base::OrderedJson{{"type", "function_call"},
                                             {"call_id", "c" + std::to_string(n)},
                                             {"name", "shell"},
                                             {"arguments", "{}"}});
}
WindowItem Output(int n, size_t bytes) {
  return WindowItem::Built(base::OrderedJson{{"type", "function_call_output"},
                                             {"call_id", "c" + std::to_string(n)},
                                             {"output", std::string(bytes, static_cast<char>('a' + n % 26))}});
}

std::vector<std::string> Texts(const Window& w) {
  std::vector<std::string> out;
  for (const auto& item : w) out.push_back(item.JSON());
  return out;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One engine saving a session "sess" as the turn loop does.
class Saver {
 public:
  Saver() {
    ctx_->WithSessionID("sess").WithStartTime(kStart).WithCWD("/work");
    engine_ = New(ctx_, std::make_shared<agent::EventBus>(), std::make_shared<base::FakeClock>(kStart));
  }
  ~Saver() { engine_->Close(); }
  void Save(const WindowSavePayload& p) { engine_->PersistNow(agent::Share(WindowSavePayload(p))); }
  Engine& engine() { return *engine_; }
  static std::string Dir() { return agentfs::CliSessionDir("sess", kStart); }
  static std::string Journal() { return Dir() + "/context.jsonl"; }

 private:
  context::AppContextPtr ctx_ = context::NewContext();
  std::shared_ptr<Engine> engine_;
};

WindowSavePayload PayloadOf(Window w, int64_t turn, std::string title = "") {
  WindowSavePayload p;
  p.Turn = turn;
  p.Model = "m";
  p.SystemPromptID = "vexil";
  p.SessionTitle = std::move(title);
  p.Window = std::move(w);
  return p;
}

// The saves of a long session: a request, rounds of a call and its large
// output, a title given, then a compaction that leaves two items, and a
// round after it.
std::vector<WindowSavePayload> LongSession(size_t outputBytes, int rounds) {
  std::vector<WindowSavePayload> out;
  Window w{User("run things")};
  out.push_back(PayloadOf(w, 0));
  for (int i = 1; i <= rounds; ++i) {
    w.push_back(Call(i));
    out.push_back(PayloadOf(w, i));
    w.push_back(Output(i, outputBytes));
    out.push_back(PayloadOf(w, i));
  }
  out.push_back(PayloadOf(w, rounds, "a title"));
  w = {User("run things"), User("[Context Compaction Notice]\n\nsummary")};
  out.push_back(PayloadOf(w, rounds + 1, "a title"));
  w.push_back(Call(rounds + 1));
  out.push_back(PayloadOf(w, rounds + 1, "a title"));
  return out;
}

// A save writes what the step added (the record of its new items, and the
// state when it changed), never the window again; only a journal grown past
// twice its live content is written whole once more, and it then holds
// that content alone.
TEST(Journal, EachSaveWritesTheStepsNewItemsAndTheFileStaysBounded) {
  TempHome home;
  Saver saver;
  const auto saves = LongSession(200 * 1024, 12);
  int64_t lastSize = 0, rewrites = 0;
  ino_t lastInode = 0;
  Window before;
  for (size_t k = 0; k < saves.size(); ++k) {
    saver.Save(saves[k]);
    const int64_t size = SizeOf(Saver::Journal());
    const ino_t inode = InodeOf(Saver::Journal());
    int64_t live = static_cast<int64_t>(saves[k].MarshalStateJSON().size()) + 64;
    for (const auto& item : saves[k].Window) live += static_cast<int64_t>(item.ByteLength()) + 1;
    if (k > 0 && inode == lastInode) {
      // An append: the items past those the windows share, and the state.
      size_t shared = 0;
      while (shared < before.size() && shared < saves[k].Window.size() &&
             before[shared].JSON() == saves[k].Window[shared].JSON()) {
        ++shared;
      }
      int64_t added = static_cast<int64_t>(saves[k].MarshalStateJSON().size()) + 64;
      for (size_t i = shared; i < saves[k].Window.size(); ++i) added += static_cast<int64_t>(saves[k].Window[i].ByteLength()) + 1;
      EXPECT_GT(size, lastSize) << "save " << k;
      EXPECT_LE(size - lastSize, added) << "save " << k;
    } else {
      // The first save, or a rewrite of a journal that had outgrown its
      // content: the live content alone.
      if (k > 0) {
        ++rewrites;
        EXPECT_GT(lastSize, 2 * live) << "save " << k << " rewrote a journal that had not outgrown its content";
      }
      EXPECT_LE(size, live) << "save " << k;
    }
    auto loaded = LoadContext(Saver::Dir());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(Texts(loaded->Window), Texts(saves[k].Window)) << "save " << k;
    EXPECT_EQ(loaded->Turn, saves[k].Turn) << "save " << k;
    EXPECT_EQ(loaded->SessionTitle, saves[k].SessionTitle) << "save " << k;
    lastSize = size;
    lastInode = inode;
    before = saves[k].Window;
  }
  // The compaction left 2 items of the 2.4 MiB the journal held.
  EXPECT_EQ(rewrites, 1);
  EXPECT_FALSE(std::filesystem::exists(Saver::Dir() + "/context.json"));
}

// A kill can stop a write at any byte: the journal cut at every length
// loads to the last save whose record is whole, or to nothing before the
// first one.
TEST(Journal, ACutAtAnyByteLoadsTheLastWholeSave) {
  TempHome home;
  Saver saver;
  // Small outputs keep every save an append after the first.
  const auto saves = LongSession(40, 4);
  std::vector<int64_t> ends;
  for (const auto& p : saves) {
    saver.Save(p);
    ends.push_back(SizeOf(Saver::Journal()));
  }
  const std::string text = ReadText(Saver::Journal());
  ASSERT_EQ(static_cast<int64_t>(text.size()), ends.back());
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    auto got = decodeJournal(std::string_view(text).substr(0, cut));
    int last = -1;
    while (last + 1 < static_cast<int>(ends.size()) && ends[last + 1] <= static_cast<int64_t>(cut)) ++last;
    if (last < 0) {
      EXPECT_FALSE(got) << "cut at " << cut;
      continue;
    }
    ASSERT_TRUE(got) << "cut at " << cut << ": " << got.error().Message();
    EXPECT_EQ(Texts(got->Window), Texts(saves[last].Window)) << "cut at " << cut;
    EXPECT_EQ(got->SessionTitle, saves[last].SessionTitle) << "cut at " << cut;
  }
}

// Records that do not decode: the first fails the load (nothing was
// saved), a later one ends it at the save before (damage, not a kill).
TEST(Journal, ARecordThatDoesNotDecode) {
  const std::string good = R"({"keep":0,"items":[{"role":"user","content":"hi"}],"state":{"turn":3,"model":"m"}})";
  struct Case {
    const char* what;
    std::string text;
    std::string err;  // empty: loads to the good record
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"keep\":\n", "record 1"},
      {"not an object", "[1]\n", "record 1: not an object"},
      {"no keep", R"({"items":[]})" "\n", "record 1: \"keep\" is not a count"},
      {"a negative keep", R"({"keep":-1,"items":[]})" "\n", "record 1: \"keep\" is not a count"},
      {"keeps more than there is", R"({"keep":1,"items":[]})" "\n", "record 1: keeps 1 items of a window of 0"},
      {"no items", R"({"keep":0})" "\n", "record 1: \"items\" is not an array"},
      {"an item without a kind", R"({"keep":0,"items":[{"x":1}]})" "\n", "record 1: item 0"},
      {"a state of the wrong shape", R"({"keep":0,"items":[],"state":{"turn":"x"}})" "\n", "record 1: state"},
      {"damage after a good record", good + "\n" + R"({"keep":7,"items":[]})" + "\n", ""},
      {"a cut record after a good one", good + "\n" + R"({"keep":1,"it)", ""},
      {"nothing whole", good, "the journal holds no complete save"},
  };
  for (const auto& c : cases) {
    auto got = decodeJournal(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.err)) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(got->Turn, 3) << c.what;
    ASSERT_EQ(got->Window.size(), 1u) << c.what;
    EXPECT_EQ(got->Window[0].JSON(), R"({"role":"user","content":"hi"})") << c.what;
  }
}

// Sessions the program saved before the journal hold context.json: they
// load as they are, and the first save of a resumed one writes the journal
// whole and removes the old file, so no reader finds a stale window.
TEST(Journal, ASessionSavedBeforeTheJournalLoadsAndItsFirstSaveTakesItOver) {
  TempHome home;
  const auto old = PayloadOf({User("from before"), Call(1), Output(1, 10)}, 4, "old title");
  WriteText(Saver::Dir() + "/context.json", old.MarshalJSON());
  auto loaded = LoadContext(Saver::Dir());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Texts(loaded->Window), Texts(old.Window));
  EXPECT_EQ(loaded->SessionTitle, "old title");

  Saver saver;
  Window next = old.Window;
  next.push_back(Call(2));
  saver.Save(PayloadOf(next, 5, "old title"));
  EXPECT_FALSE(std::filesystem::exists(Saver::Dir() + "/context.json"));
  loaded = LoadContext(Saver::Dir());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Texts(loaded->Window), Texts(next));
  EXPECT_EQ(loaded->Turn, 5);
}

// The journal is not what the engine last wrote (removed, cut, or added to
// by someone else): the next save writes it whole rather than appending to
// a file it does not know.
TEST(Journal, AJournalChangedUnderTheEngineIsWrittenWhole) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"removed", [] { std::filesystem::remove(Saver::Journal()); }},
      {"cut", [] { std::filesystem::resize_file(Saver::Journal(), SizeOf(Saver::Journal()) / 2); }},
      {"added to", [] { std::ofstream(Saver::Journal(), std::ios::app) << R"({"keep":0,"items":[]})" << "\n"; }},
  };
  for (const auto& c : cases) {
    TempHome home;
    Saver saver;
    Window w{User("hi"), Call(1)};
    saver.Save(PayloadOf(w, 1));
    c.change();
    w.push_back(Output(1, 20));
    saver.Save(PayloadOf(w, 2));
    auto loaded = LoadContext(Saver::Dir());
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().Message();
    EXPECT_EQ(Texts(loaded->Window), Texts(w)) << c.what;
    EXPECT_EQ(ReadText(Saver::Journal()).find('\n'), ReadText(Saver::Journal()).size() - 1)
        << c.what << ": not one record";
  }
}

// An item's line breaks between its tokens (a model's pretty-printed item)
// become spaces, so the record stays one line and the item reads the same.
TEST(Journal, LineBreaksBetweenAnItemsTokensStayOnItsLine) {
  TempHome home;
  Saver saver;
  const WindowItem pretty = WindowItem::Verbatim("{\r\n  \"type\": \"function_call\",\n  \"call_id\": \"c9\",\n"
                                                 "  \"name\": \"shell\",\n  \"arguments\": \"{\\\"a\\\":\\\"x\\\\ny\\\"}\"\n}");
  ASSERT_TRUE(pretty.Readable());
  saver.Save(PayloadOf({User("hi"), pretty}, 1));
  auto loaded = LoadContext(Saver::Dir());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->Window.size(), 2u);
  EXPECT_EQ(loaded->Window[1].Type(), "function_call");
  EXPECT_EQ(loaded->Window[1].CallID(), "c9");
  EXPECT_EQ(*loaded->Window[1].Object(), *pretty.Object());
}

// A save is durable once it is done: each folder it placed a file in is
// flushed, the session folder before the index names the session and the
// home's before the save is done. The first save places the journal and
// the metadata in the session folder and flushes it once for both.
TEST(Journal, ASaveFlushesEachFolderItPlacedAFileInBeforeItIsDone) {
  TempHome home;
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  setFolderFlushObserver([&](const std::string& dir) { note("flush " + dir); });
  struct Unobserve {
    ~Unobserve() { setFolderFlushObserver(nullptr); }
  } unobserve;
  {
    Saver saver;
    EngineAccess<JournalTag>::onStep(saver.engine(), [&](std::string_view step) { note(std::string(step)); });
    const auto saves = LongSession(64, 1);
    saver.Save(saves[0]);
    saver.Save(saves.back());
  }
  const std::string session = "flush " + Saver::Dir();
  const std::string vorlanHome = "flush " + agentfs::VorlanHome();
  EXPECT_THAT(seen, ::testing::ElementsAre("journal", "metadata", session, "index", vorlanHome, "saved",  //
                                           "journal", "metadata", session, "index", vorlanHome, "saved"));
  auto loaded = LoadContext(Saver::Dir());
  ASSERT_TRUE(loaded) << loaded.error().Message();
}

// A kill at each step of a save, in a child process: every session file
// still parses, and the session loads to the save before the killed one or
// to the killed one, whichever its journal got to.
TEST(Journal, AKillAtAnyStepOfASaveLeavesFilesThatParseAndLoadASaveMade) {
  // 400 KiB outputs make the compaction's save a rewrite of the journal.
  const auto saves = LongSession(400 * 1024, 4);
  const size_t compaction = saves.size() - 2;
  struct KillPoint {
    size_t save;
    const char* step;
  };
  std::vector<KillPoint> points;
  for (size_t save : {size_t{0}, size_t{1}, size_t{2}, compaction - 1, compaction, compaction + 1}) {
    for (const char* step : {"journal", "metadata", "index", "saved"}) points.push_back({save, step});
  }
  for (const auto& point : points) {
    SCOPED_TRACE(fmt::format("killed at save {} step {}", point.save, point.step));
    TempHome home;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        Saver saver;
        EngineAccess<JournalTag>::onStep(saver.engine(), [&, k = size_t{0}](std::string_view step) mutable {
          if (step == "saved") {
            ++k;
            if (k - 1 == point.save && std::string_view(point.step) == step) ::raise(SIGKILL);
            return;
          }
          if (k == point.save && step == point.step) ::raise(SIGKILL);
        });
        for (size_t k = 0; k <= point.save; ++k) saver.Save(saves[k]);
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The journal's step writes it: a kill there leaves the save before.
    const bool reached = std::string_view(point.step) != "journal";
    const int made = static_cast<int>(point.save) - (reached ? 0 : 1);
    auto loaded = LoadContext(Saver::Dir());
    if (made < 0) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().Is(base::kNotExist)) << loaded.error().Message();
    } else {
      ASSERT_TRUE(loaded) << loaded.error().Message();
      EXPECT_EQ(Texts(loaded->Window), Texts(saves[made].Window));
      EXPECT_EQ(loaded->Turn, saves[made].Turn);
    }
    // The files a save writes after the journal hold the save before until
    // their own step, and parse whichever they hold.
    if (std::filesystem::exists(Saver::Dir() + "/metadata.toml")) {
      auto m = LoadMetadata(Saver::Dir());
      EXPECT_TRUE(m) << m.error().Message();
    }
    auto index = ListSessions();
    ASSERT_TRUE(index) << index.error().Message();
    EXPECT_TRUE(index->Skipped.empty());
    // The index gets its entry at the end of the first save.
    const bool indexed = point.save > 0 || std::string_view(point.step) == "saved";
    EXPECT_EQ(index->Entries.size(), indexed ? 1u : 0u);
    if (std::filesystem::exists(Saver::Dir())) {
      for (const auto& e : std::filesystem::directory_iterator(Saver::Dir())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
      }
    }
  }
}

}  // namespace journal
}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
