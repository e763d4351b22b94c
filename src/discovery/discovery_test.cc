/*
 * Drives the presence registry against real files and real processes, then checks the directory
 * itself as well as the returned values. Records are registered or heartbeaten into a temporary
 * folder, listed, elected from and cleaned up. SleepChild and ReapedPID supply a running process
 * and a finished one, so liveness is decided by the operating system and not by a stub. WriteText
 * and ReadText go around the registry, to plant files it did not write and to see what it left on
 * disk.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/gostr.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real process that lives for the test: `sleep 30`, killed and reaped at
// the end.
class SleepChild {
 public:
  SleepChild() {
    pid_ = ::fork();
    // The child must never return into the test program. If exec fails, _exit ends it without
    // running the parent's exit handlers or flushing its copied stdio buffers.
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Kill comes before the wait, which would otherwise block until the sleep runs out. The wait
  // then removes the zombie.
  ~SleepChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Gives a PID whose process is gone. The wait matters: an exited child that has not been reaped is
// a zombie, and its PID still answers kill(pid, 0).
pid_t ReapedPID() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller goes on.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AgentRecordTest, FileTextIsIndentedWithVersionOmittedWhenEmpty) {
  AgentRecord r;
  r.SessionID = "s1";
  r.PID = 42;
  r.CWD = "/w";
  // The expected text below formats this stored value again instead of spelling it out, so the
  // test does not depend on how much of the nine-digit fraction a TimePoint keeps.
  r.StartedAt = base::ParseRFC3339("2026-01-02T03:04:05.123456789Z").value();
  r.SocketPath = "/d/s1.sock";
  // Version is still empty, so its key is absent, while the unset last_seen is written as Go's
  // zero time in year 1.
  EXPECT_EQ(MarshalRecord(r).value(),
            "{\n  \"session_id\": \"s1\",\n  \"pid\": 42,\n  \"cwd\": \"/w\",\n"
            "  \"started_at\": \"" + base::FormatRFC3339Nano(r.StartedAt, false) + "\",\n"
            "  \"last_seen\": \"0001-01-01T00:00:00Z\",\n  \"socket_path\": \"/d/s1.sock\",\n"
            "  \"is_leader\": false\n}");
  r.Version = "1.2";
  r.IsLeader = true;
  r.LastSeen = std::chrono::system_clock::now();
  std::string text = MarshalRecord(r).value();
  EXPECT_NE(text.find("\"version\": \"1.2\""), std::string::npos);
  EXPECT_EQ(UnmarshalRecord(text).value(), r);
  // A field of the wrong type is refused just like text that is not JSON; neither gives a partly
  // filled record.
  EXPECT_FALSE(UnmarshalRecord("{\"pid\": \"x\"}").has_value());
  EXPECT_FALSE(UnmarshalRecord("not json").has_value());
}

TEST(RegistryTest, ListsLiveRecordsAndCleansUpTheRest) {
  vorlan::testing::TempDir dir{"discovery"};
  Registry reg(dir.Str());
  SleepChild child;
  const auto now = std::chrono::system_clock::now();
  // SocketPath stays unset here; the check on b-live below expects the registry to have supplied
  // it.
  auto rec = [&](std::string id, int64_t pid, base::TimePoint seen) {
    AgentRecord r;
    r.SessionID = std::move(id);
    r.PID = pid;
    r.LastSeen = seen;
    return r;
  };
  ASSERT_TRUE(reg.Register(rec("b-live", child.pid(), now)));
  // Stale by age alone: the process is running, but 31 seconds without a sign of life is too long.
  // The next two records are the reverse, fresh but with no usable process.
  ASSERT_TRUE(reg.Register(rec("a-old", child.pid(), now - 31s)));
  ASSERT_TRUE(reg.Register(rec("c-reaped", ReapedPID(), now)));
  ASSERT_TRUE(reg.Register(rec("d-pid0", 0, now)));
  // Register fills a zero last_seen; a zero one on disk still counts as fresh.
  WriteText(dir.Str() + "/e-unseen.json", MarshalRecord(rec("e-unseen", child.pid(), {})).value());
  // Unreadable as a record, so it can never be listed, yet cleanup has to remove it along with its
  // socket.
  WriteText(dir.Str() + "/x.json", "this is not json");
  for (const char* id : {"a-old", "c-reaped", "d-pid0", "x", "b-live"}) {
    WriteText(dir.Str() + "/" + id + ".sock", "");
  }

  // Six .json files are on disk, and two sessions qualify: b-live, and e-unseen with its zero
  // last_seen. The indexes below also fix their order.
  auto live = reg.ListLive();
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].SessionID, "b-live");
  EXPECT_EQ((*live)[0].SocketPath, reg.SocketPath("b-live"));
  EXPECT_EQ((*live)[1].SessionID, "e-unseen");
  EXPECT_EQ(Elect(*live).SessionID, "b-live");
  // With no candidates the election answers a default record rather than failing.
  EXPECT_EQ(Elect({}), AgentRecord{});

  // Only b-live is passed as live: e-unseen is live on disk and stays anyway.
  EXPECT_EQ(reg.CleanupStale({(*live)[0]}), 4);
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.Str())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Eight files are gone for a count of four: a-old, c-reaped, d-pid0 and x each lost a .json and
  // a .sock, so the count is per session, not per file.
  EXPECT_EQ(left, (std::vector<std::string>{"b-live.json", "b-live.sock", "e-unseen.json"}));

  // Octal mode 600: only the owner may read or write a presence file.
  EXPECT_EQ(vorlan::testing::Sh("stat -c %a " + dir.Str() + "/b-live.json").Trimmed(), "600");
  reg.Unregister("b-live");
  EXPECT_FALSE(fs::exists(dir.Str() + "/b-live.json"));
  EXPECT_FALSE(fs::exists(dir.Str() + "/b-live.sock"));
}

// PID 0 makes this record stale, as d-pid0 shows above, so only its place in the list passed to
// CleanupStale keeps the file.
TEST(RegistryTest, GivenLiveRecordsAreNeverRemovedEvenWhenStale) {
  vorlan::testing::TempDir dir{"discovery"};
  Registry reg(dir.Str());
  AgentRecord r;
  r.SessionID = "gone";
  r.PID = 0;
  ASSERT_TRUE(reg.Register(r));
  EXPECT_EQ(reg.CleanupStale({r}), 0);
  EXPECT_TRUE(fs::exists(dir.Str() + "/gone.json"));
}

// Two folder levels are missing, so listing has to create parents too.
TEST(RegistryTest, ListLiveOnMissingFolderCreatesItAndAnswersEmpty) {
  vorlan::testing::TempDir dir{"discovery"};
  Registry reg(dir.Str() + "/a/b");
  auto live = reg.ListLive();
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->empty());
  EXPECT_TRUE(fs::is_directory(dir.Str() + "/a/b"));
}

TEST(RegistryTest, HeartbeatKeepsTheRegistrationOrStartsFromAnEmptyRecord) {
  vorlan::testing::TempDir dir{"discovery"};
  Registry reg(dir.Str());
  SleepChild child;

  // With no file to update, the heartbeat writes a new record. It has no PID, so it does not count
  // as live even though it was just seen.
  ASSERT_TRUE(reg.Heartbeat("fresh", true));
  auto fresh = UnmarshalRecord(ReadText(dir.Str() + "/fresh.json")).value();
  EXPECT_EQ(fresh.PID, 0);
  EXPECT_TRUE(fresh.IsLeader);
  EXPECT_EQ(fresh.SocketPath, reg.SocketPath("fresh"));
  EXPECT_FALSE(IsLive(fresh, std::chrono::system_clock::now()));

  AgentRecord r;
  r.SessionID = "s";
  r.PID = child.pid();
  r.CWD = "/w";
  r.Version = "9";
  // Set back 20 seconds so that the heartbeat's new time is clearly later in the strict comparison
  // below.
  r.LastSeen = std::chrono::system_clock::now() - 20s;
  ASSERT_TRUE(reg.Register(r));
  ASSERT_TRUE(reg.Heartbeat("s", false));
  auto beat = UnmarshalRecord(ReadText(dir.Str() + "/s.json")).value();
  EXPECT_EQ(beat.PID, child.pid());
  EXPECT_EQ(beat.CWD, "/w");
  EXPECT_EQ(beat.Version, "9");
  EXPECT_GT(beat.LastSeen, r.LastSeen);

  // A record naming another session is rewritten under the heartbeat's own
  // name, never over the other session's file.
  WriteText(dir.Str() + "/other.json", ReadText(dir.Str() + "/s.json"));
  ASSERT_TRUE(reg.Heartbeat("other", false));
  EXPECT_EQ(UnmarshalRecord(ReadText(dir.Str() + "/other.json")).value().SessionID, "other");
  // An unchanged last_seen shows that the heartbeat for "other" did not touch s.json, although the
  // planted text named session s.
  EXPECT_EQ(UnmarshalRecord(ReadText(dir.Str() + "/s.json")).value().LastSeen, beat.LastSeen);

  // Unlike ListLive, a heartbeat does not create the folder, so it fails at its first step, the
  // temporary file. rfind with position 0 tests for a prefix.
  Registry missing(dir.Str() + "/nope");
  auto err = missing.Heartbeat("s", false);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message().rfind("discovery: create temp file: ", 0), 0u) << err.error().Message();
}

TEST(RegistryTest, RefusesSessionIdsThatAreNotPlainFileNames) {
  vorlan::testing::TempDir dir{"discovery"};
  Registry reg(dir.Str());
  // The last id is built with an explicit length; without it the string would stop at the NUL and
  // become the acceptable name "a".
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                         std::string("../x"), std::string("a\0b", 3)}) {
    AgentRecord r;
    r.SessionID = id;
    auto reg_err = reg.Register(r);
    ASSERT_FALSE(reg_err.has_value()) << id;
    EXPECT_EQ(reg_err.error().Message(), "discovery: invalid session id " + base::GoQuote(id));
    EXPECT_FALSE(reg.Heartbeat(id, false).has_value()) << id;
  }
  EXPECT_TRUE(fs::is_empty(dir.Str()));
}

TEST(RegistryTest, FailedRenameLeavesNoTemporaryFile) {
  vorlan::testing::TempDir dir{"discovery"};
  Registry reg(dir.Str());
  // A folder sits where the record file should go, so the failure comes at the rename, when the
  // temporary file already exists and has to be removed.
  fs::create_directories(dir.Str() + "/blocked.json/inside");
  AgentRecord r;
  r.SessionID = "blocked";
  r.PID = 1;
  auto err = reg.Register(r);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message().rfind("discovery: rename presence file: ", 0), 0u) << err.error().Message();
  for (const auto& e : fs::directory_iterator(dir.Str())) {
    EXPECT_EQ(e.path().filename().string().rfind(".presence-", 0), std::string::npos) << e.path();
  }
}

// Two threads rewrite two records while a third reads the files directly. Since ReadText turns a
// missing file into empty text, a moment without the file would count as bad just like a torn
// write.
TEST(RegistryTest, ReadersNeverSeeAPartialRecordWhileWritersHeartbeat) {
  vorlan::testing::TempDir dir{"discovery"};
  Registry reg(dir.Str());
  for (const char* id : {"w1", "w2"}) {
    AgentRecord r;
    r.SessionID = id;
    // The test's own PID keeps both records live for the final ListLive.
    r.PID = ::getpid();
    r.CWD = std::string(2000, 'c');  // long enough that a torn write would show
    ASSERT_TRUE(reg.Register(r));
  }
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const char* id : {"/w1.json", "/w2.json"}) {
        auto rec = UnmarshalRecord(ReadText(dir.Str() + id));
        if (!rec || rec->CWD.size() != 2000) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (const char* id : {"w1", "w2"}) {
    // The id is captured by value because the loop variable changes while the threads run. A
    // failed ASSERT leaves only this lambda, not the test.
    writers.emplace_back([&reg, id] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reg.Heartbeat(id, i % 2 == 0));
    });
  }
  // The writers are joined before done is set, so the reader keeps overlapping them until their
  // last heartbeat.
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();
  // Without this, a reader that never ran would let the check on bad pass with nothing tested.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(reg.ListLive().value().size(), 2u);
}

}  // namespace
}  // namespace vorlan::discovery
