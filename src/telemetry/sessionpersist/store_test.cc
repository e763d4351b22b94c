/*
 * Checks the session store on a real disk: atomic file writes, the session index, renaming and
 * deleting sessions, and the metadata text. Tests that touch files start with a TempHome, which
 * points HOME at a fresh folder, so ListSessions and the other calls that take no path work inside
 * it; it must outlive them. MakeSession and Entry supply the starting state, and results are read
 * back both through the store and as raw file text. Two tests also hand files to jq and python3,
 * so both programs must be installed.
 */
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/test_support.h"

namespace vorlan::telemetry::sessionpersist {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::Shell;
using testing::TempHome;
using testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

bool HasTempFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) return true;
  }
  return false;
}

// Title, Branch and Submitter stay empty, which the key-order check relies on. The path is only
// text and no such folder is made; tests that need the folder use MakeSession.
IndexEntry Entry(std::string id, int64_t end, std::string date) {
  IndexEntry e;
  e.SessionID = std::move(id);
  e.CWD = "/w";
  e.Date = std::move(date);
  e.Path = "/p/" + e.SessionID;
  e.EndUnix = end;
  return e;
}

std::vector<std::string> Ids(const std::vector<IndexEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.SessionID);
  return ids;
}

// A session folder as the engine leaves it, with its index entry.
std::string MakeSession(const TempHome& home, const std::string& id, const std::string& title = "t") {
  std::string dir = home.Vorlan() + "/sessions/2025/01/02/" + id;
  Metadata m;
  m.SessionID = id;
  m.Title = title;
  m.CWD = "/w";
  // 1735800000 is 06:40:00 UTC on the day in the folder path, or 07:40:00 at the offset of 3600
  // seconds. The end is 100 seconds later, which matches the duration 1m40s.
  m.TimeStarted = ZonedTime{base::TimePoint(std::chrono::seconds(1735800000)), 3600};
  m.TimeEnded = ZonedTime{base::TimePoint(std::chrono::seconds(1735800100)), 3600};
  m.Duration = "1m40s";
  WriteText(dir + "/metadata.toml", encodeMetadata(m));
  IndexEntry e = Entry(id, 1735800100, "2025-01-02");
  e.Title = title;
  e.Path = dir;
  EXPECT_TRUE(updateIndex(home.Index(), e));
  return dir;
}

TEST(AtomicWrite, NewFileAndFoldersArePrivate) {
  TempHome home;
  std::string path = home.Dir() + "/a/b/f.json";
  ASSERT_TRUE(writeFileAtomic(path, "one", kFileMode));
  EXPECT_EQ(ReadText(path), "one");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(home.Dir() + "/a/b"), 0700u);
  // A replaced file gets the private mode too, whatever it had.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(path, "two", kFileMode));
  EXPECT_EQ(ReadText(path), "two");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(HasTempFile(home.Dir() + "/a/b"));
}

TEST(AtomicWrite, FailedWriteLeavesOldBytesAndNoTempFile) {
  TempHome home;
  std::string path = home.Dir() + "/f.json";
  WriteText(path, "old content");
  // A file-size limit makes the real write fail part-way (EFBIG).
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
  // the write call returns EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, since the copy keeps the hard limit; that lets the process raise it
  // again afterwards. Of the 100 bytes below, 4 fit.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = writeFileAtomic(path, std::string(100, 'x'), kFileMode);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  // The checks wait until the limit is back, because a failed ASSERT leaves the test at once and
  // would keep the 4-byte limit for the tests after it.
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), HasSubstr("write"));
  EXPECT_EQ(ReadText(path), "old content");
  EXPECT_FALSE(HasTempFile(home.Dir()));
}

TEST(AtomicWrite, FailedRenameRemovesTempFile) {
  TempHome home;
  std::string path = home.Dir() + "/target";
  std::filesystem::create_directories(path + "/inside");
  EXPECT_FALSE(writeFileAtomic(path, "x", kFileMode));
  EXPECT_FALSE(HasTempFile(home.Dir()));
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

TEST(AtomicWrite, ExclusiveNeverReplaces) {
  TempHome home;
  std::string path = home.Dir() + "/snap.json";
  WriteText(path, "first");
  auto w = writeFileAtomic(path, "second", kFileMode, true);
  ASSERT_FALSE(w);
  // writeCompactionSnapshot depends on this exact error kind: kExist makes it try the next number,
  // while another error ends it.
  EXPECT_TRUE(w.error().Is(base::kExist));
  EXPECT_EQ(ReadText(path), "first");
  EXPECT_FALSE(HasTempFile(home.Dir()));
}

TEST(Index, SortsByEndThenDateDescendingAndKeepsKeyOrder) {
  TempHome home;
  ASSERT_TRUE(updateIndex(home.Index(), Entry("old", 100, "2025-01-01")));
  ASSERT_TRUE(updateIndex(home.Index(), Entry("b", 200, "2025-01-02")));
  ASSERT_TRUE(updateIndex(home.Index(), Entry("c", 200, "2025-01-03")));
  ASSERT_TRUE(updateIndex(home.Index(), Entry("new", 300, "2025-01-01")));
  auto list = ListSessions();
  ASSERT_TRUE(list);
  // The latest end, 300, comes first. c and b tie at 200, so the later date puts c ahead, and old
  // at 100 comes last.
  EXPECT_THAT(Ids(list->Entries), ElementsAre("new", "c", "b", "old"));

  // Saving a known session replaces it in place and sorts again.
  IndexEntry again = Entry("old", 400, "2025-01-01");
  again.Title = "renamed <&>";
  again.Branch = "main";
  again.Submitter = "me";
  ASSERT_TRUE(updateIndex(home.Index(), again));
  list = ListSessions();
  ASSERT_TRUE(list);
  EXPECT_THAT(Ids(list->Entries), ElementsAre("old", "new", "c", "b"));
  EXPECT_EQ(list->Entries[0], again);

  // keys_unsorted keeps the order in the file, where plain keys would sort it away. Only the first
  // entry has a title, branch and submitter; the other three show that empty ones are left out.
  auto keys = Shell("jq -c '[.sessions[] | keys_unsorted]' " + home.Index());
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys,
            R"([["session_id","title","cwd","date","path","end_unix","branch","submitter"],)"
            R"(["session_id","cwd","date","path","end_unix"],["session_id","cwd","date","path","end_unix"],)"
            R"(["session_id","cwd","date","path","end_unix"]])"
            "\n");
  EXPECT_THAT(ReadText(home.Index()), HasSubstr(R"("title":"renamed \u003c\u0026\u003e")"));
  EXPECT_EQ(ModeOf(home.Index()), 0600u);
}

// Both calls read the index, change one entry and write the whole file back, so without a lock
// across these steps one thread would overwrite another's entry and the count would fall short.
TEST(Index, ConcurrentSaversAndRenamersKeepEveryEntry) {
  TempHome home;
  std::vector<std::string> dirs;
  for (int i = 0; i < 8; ++i) dirs.push_back(MakeSession(home, fmt::format("s{}", i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Ids such as n3-7 are unique to a thread and round, and each thread renames only its own
        // session, so the last title is "title 9" however the threads interleave.
        IndexEntry e = Entry(fmt::format("n{}-{}", t, round), 1000 + round, "2025-01-02");
        EXPECT_TRUE(updateIndex(home.Index(), e));
        EXPECT_TRUE(UpdateSessionTitle(fmt::format("s{}", t), fmt::format("title {}", round)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = ListSessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Entries.size(), 8u + 80u);
  for (int t = 0; t < 8; ++t) {
    auto meta = LoadMetadata(dirs[t]);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->Title, "title 9");
  }
}

TEST(Index, TruncatedIndexIsKeptAsideRebuiltAndReported) {
  TempHome home;
  MakeSession(home, "alpha", "Alpha");
  MakeSession(home, "beta", "Beta");
  WriteText(home.Vorlan() + "/sessions/2025/01/03/broken/metadata.toml", "session_id = ");
  // The first 30 bytes stop inside the JSON, so the index cannot be parsed and the sessions must
  // come from their metadata files.
  std::string damaged = ReadText(home.Index()).substr(0, 30);
  WriteText(home.Index(), damaged);

  auto list = ListSessions();
  ASSERT_TRUE(list);
  // Both sessions share an end time and a date, so their order is left open; the checks on entry 0
  // hold for either.
  EXPECT_THAT(Ids(list->Entries), ::testing::UnorderedElementsAre("alpha", "beta"));
  EXPECT_EQ(list->Entries[0].Date, "2025-01-02");
  EXPECT_EQ(list->Entries[0].EndUnix, 1735800100);
  ASSERT_EQ(list->Skipped.size(), 2u);
  EXPECT_THAT(list->Skipped[0].Message(), HasSubstr("kept as " + home.Index() + ".damaged-"));
  EXPECT_THAT(list->Skipped[1].Message(), HasSubstr("broken"));

  int asides = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.Vorlan())) {
    if (e.path().filename().string().rfind("sessions.json.damaged-", 0) == 0) {
      ++asides;
      EXPECT_EQ(ReadText(e.path()), damaged);
    }
  }
  EXPECT_EQ(asides, 1);
  // The rebuilt index was written: a second read reports nothing.
  auto again = ListSessions();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Entries.size(), 2u);
  EXPECT_TRUE(again->Skipped.empty());
}

TEST(Index, EntryOfWrongShapeIsSkippedReportedAndKept) {
  TempHome home;
  WriteText(home.Index(),
            R"({"sessions":[{"session_id":"a","cwd":"/w","date":"2025-01-01","path":"/p/a","end_unix":5},)"
            R"({"session_id":5,"path":"/x"}]})");
  auto list = ListSessions();
  ASSERT_TRUE(list);
  EXPECT_THAT(Ids(list->Entries), ElementsAre("a"));
  ASSERT_EQ(list->Skipped.size(), 1u);
  EXPECT_THAT(list->Skipped[0].Message(), HasSubstr("session index entry 1"));
  EXPECT_THAT(list->Skipped[0].Message(), HasSubstr("session_id"));
  // Rewriting the index does not drop the entry it cannot read.
  ASSERT_TRUE(updateIndex(home.Index(), Entry("b", 9, "2025-01-01")));
  // The entry went in with session_id first and comes back with path first: its values are kept,
  // not its exact bytes.
  EXPECT_THAT(ReadText(home.Index()), HasSubstr(R"({"path":"/x","session_id":5})"));
}

TEST(Sessions, ListAndLookup) {
  TempHome home;
  auto empty = ListSessions();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_EQ(LookupSessionDir("abc"), "");

  IndexEntry e = Entry("abc", 1, "2025-01-01");
  e.Path = "  /p/abc  ";
  ASSERT_TRUE(updateIndex(home.Index(), e));
  EXPECT_EQ(LookupSessionDir(" abc "), "/p/abc");
  EXPECT_EQ(LookupSessionDir("   "), "");
  EXPECT_EQ(LookupSessionDir("nope"), "");
}

// Each case reaches one check. The id x is not in the index either, yet the blank title is what
// gets reported, so the title is judged before the lookup. A blank stored path has its own
// message, apart from that of an unknown id.
TEST(Sessions, UpdateSessionTitleErrors) {
  TempHome home;
  struct Case {
    std::string id, title, want;
  } cases[] = {
      {" ", "t", "session id is required"},
      {"x", "   ", "title cannot be empty"},
      {"missing", "t", "session not found: missing"},
      {"nopath", "t", "session path not found: nopath"},
  };
  IndexEntry nopath = Entry("nopath", 1, "2025-01-01");
  nopath.Path = " ";
  ASSERT_TRUE(updateIndex(home.Index(), nopath));
  for (const auto& c : cases) {
    auto r = UpdateSessionTitle(c.id, c.title);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Sessions, UpdateSessionTitleRewritesMetadataAndIndex) {
  TempHome home;
  std::string dir = MakeSession(home, "abc", "Old");
  auto before = LoadMetadata(dir);
  ASSERT_TRUE(before);
  auto r = UpdateSessionTitle(" abc ", "  New title ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "New title");
  auto after = LoadMetadata(dir);
  ASSERT_TRUE(after);
  Metadata want = *before;
  want.Title = "New title";
  EXPECT_EQ(*after, want);
  auto list = ListSessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Entries[0].Title, "New title");
  EXPECT_EQ(list->Entries[0].Path, dir);
}

TEST(Sessions, DeleteSessionRemovesFolderAndEntry) {
  TempHome home;
  std::string keep = MakeSession(home, "keep");
  std::string gone = MakeSession(home, "gone");
  ASSERT_TRUE(DeleteSession(" gone "));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(keep));
  auto list = ListSessions();
  ASSERT_TRUE(list);
  EXPECT_THAT(Ids(list->Entries), ElementsAre("keep"));
  EXPECT_EQ(DeleteSession("gone").error().Message(), "session not found: gone");
  EXPECT_EQ(DeleteSession(" ").error().Message(), "session id is required");
}

TEST(Sessions, DeleteSessionRefusesWhatIsNotASessionFolder) {
  TempHome home;
  WriteText(home.Dir() + "/precious.txt", "keep me");
  std::string real = MakeSession(home, "real");
  std::filesystem::create_directories(home.Vorlan() + "/sessions/2025/01/02/other");
  std::filesystem::create_symlink(home.Dir(), home.Vorlan() + "/sessions/2025/01/02/link");
  // In order: the home itself, the sessions root, a folder whose name is not the id, a link that
  // leads out to the home, a path whose five parent steps climb from real up to .vorlan, and a
  // relative path. Each goes into the index first, because DeleteSession takes only an id and
  // finds the path there.
  struct Case {
    std::string id, path;
  } cases[] = {
      {"home", home.Dir()},
      {"sessions", home.Vorlan() + "/sessions"},
      {"named", home.Vorlan() + "/sessions/2025/01/02/other"},
      {"link", home.Vorlan() + "/sessions/2025/01/02/link"},
      {"dots", home.Vorlan() + "/sessions/2025/01/02/real/../../../../.."},
      {"relative", "sessions/2025/01/02/relative"},
  };
  for (const auto& c : cases) {
    IndexEntry e = Entry(c.id, 1, "2025-01-01");
    e.Path = c.path;
    ASSERT_TRUE(updateIndex(home.Index(), e));
    auto r = DeleteSession(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), fmt::format("refusing to delete {}: not a session folder", c.path));
  }
  EXPECT_EQ(ReadText(home.Dir() + "/precious.txt"), "keep me");
  EXPECT_TRUE(std::filesystem::exists(real + "/metadata.toml"));
  EXPECT_TRUE(std::filesystem::exists(home.Vorlan() + "/sessions/2025/01/02/other"));
  auto list = ListSessions();
  ASSERT_TRUE(list);
  // These are the six refused entries and real: a refusal leaves the entry in the index.
  EXPECT_EQ(list->Entries.size(), 7u);
}

// With no path there is no folder to remove, so the delete succeeds, while a rename of such an
// entry fails.
TEST(Sessions, DeleteSessionWithBlankPathRemovesOnlyTheEntry) {
  TempHome home;
  IndexEntry e = Entry("blank", 1, "2025-01-01");
  e.Path = "";
  ASSERT_TRUE(updateIndex(home.Index(), e));
  ASSERT_TRUE(DeleteSession("blank"));
  auto list = ListSessions();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Entries.empty());
}

TEST(Metadata, ReadsBackWithTomllibAndRoundTrips) {
  TempHome home;
  Metadata m;
  m.SessionID = "abc";
  m.Title = "Quote \" and \\ and é";
  m.CWD = "/w";
  // At 19800 seconds, or +05:30, 06:40:00 UTC becomes 12:10:00, and the fraction of 123450000 ns
  // is written as .12345 without its trailing zeros. The end is 06:40:03 UTC, or 05:40:03 at
  // -01:00. The span between them is 2.87655 s, of which DurationSeconds holds the 2 whole
  // seconds.
  m.TimeStarted = ZonedTime{base::TimePoint(std::chrono::nanoseconds(1735800000123450000LL)), 19800};
  m.TimeEnded = ZonedTime{base::TimePoint(std::chrono::seconds(1735800003)), -3600};
  m.DurationSeconds = 2;
  m.Duration = "2.87655s";
  m.FilesEdited = {"a.txt", "b c.txt"};
  m.LinesAdded = 3;
  m.TotalTokens = 7;
  m.Mode = "agent";
  m.WorkspaceRoot = "/w";
  std::string text = encodeMetadata(m);
  EXPECT_THAT(text, HasSubstr("time_started = 2025-01-02T12:10:00.12345+05:30\n"));
  EXPECT_THAT(text, HasSubstr("time_ended = 2025-01-02T05:40:03-01:00\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("model")));
  WriteText(home.Dir() + "/m.toml", text);

  auto keys = Shell("python3 -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); "
                    "print(list(d)); print(d[\"title\"]); print(d[\"time_started\"].isoformat())' " +
                    home.Dir() + "/m.toml");
  ASSERT_TRUE(keys);
  // tomllib is an independent reader, so text that only decodeMetadata understands would fail
  // here. Counts left at zero, such as lines_removed, are still written, unlike the absent model.
  EXPECT_EQ(*keys,
            "['session_id', 'title', 'cwd', 'time_started', 'time_ended', 'duration_seconds', "
            "'agent_active_seconds', 'human_active_seconds', 'idle_seconds', 'duration', 'files_edited', "
            "'lines_added', 'lines_removed', 'prompt_tokens', 'completion_tokens', 'total_tokens', 'mode', "
            "'workspace_root']\n"
            "Quote \" and \\ and é\n"
            "2025-01-02T12:10:00.123450+05:30\n");

  // A key the decoder does not know is ignored, so a file with extra fields still loads.
  auto back = decodeMetadata(text + "unknown_key = 1\n", "m.toml");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  auto bad = decodeMetadata("lines_added = \"x\"\n", "m.toml");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("lines_added"));
  EXPECT_EQ(LoadMetadata("  ").error().Message(), "session dir is empty");
}

// Unset times are written as the year-1 zero time and read back unset; a
// time a nanosecond clock cannot hold is refused by name, not wrapped round.
TEST(Metadata, ZeroTimesReadAsUnsetAndFarTimesAreRefused) {
  Metadata m;
  m.SessionID = "abc";
  std::string text = encodeMetadata(m);
  EXPECT_THAT(text, HasSubstr("time_started = 0001-01-01T00:00:00Z\n"));
  auto back = decodeMetadata(text, "m.toml");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_FALSE(back->TimeStarted.has_value());
  EXPECT_FALSE(back->TimeEnded.has_value());
  EXPECT_EQ(*back, m);

  // The first two lie above and below what 64-bit nanoseconds since 1970 can hold. The third is
  // half a second past the zero time, so only the exact zero value reads as unset.
  for (const char* far : {"time_ended = 2300-01-01T00:00:00Z\n", "time_ended = 1000-06-01T00:00:00+01:00\n",
                          "time_ended = 0001-01-01T00:00:00.5Z\n"}) {
    auto bad = decodeMetadata(far, "m.toml");
    ASSERT_FALSE(bad) << far;
    EXPECT_THAT(bad.error().Message(), HasSubstr("m.toml: time_ended"));
    EXPECT_THAT(bad.error().Message(), HasSubstr("1678 to 2261"));
  }
}

}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
