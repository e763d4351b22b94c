// The open-run journal: a run that ended without its checkpoint is
// checkpointed from its journal by the next run or Manager of the session,
// and only then; the journal is on disk from the moment the run starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/kept.h"
#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {
namespace {

using ::testing::ElementsAre;
using testing::TempRepo;

const bool kJournalEnv = (testing::GitTestEnvironment(), true);

// A process that lives until the test ends it.
class LiveProcess {
 public:
  LiveProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~LiveProcess() { End(); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct JournalFixture {
  JournalFixture() {
    repo.Write("tracked.txt", "base\n");
    repo.Commit("base");
    repo.Write("notes.txt", "the user's notes\n", 0600);
  }
  std::string Journal() const { return session + "/checkpoints/open-run"; }
  bool JournalExists() const { return std::filesystem::exists(Journal()); }
  std::shared_ptr<Manager> New() const { return Manager::New(repo.Dir(), "s", session, "Vorlan Desktop"); }
  // The journal with its owner's pid and start time replaced.
  void Own(pid_t pid, const std::string& start) const {
    std::string text = TempRepo::ReadFile(Journal());
    text = std::regex_replace(text, std::regex("\npid [0-9]+\nstart [^\n]+\n"),
                              fmt::format("\npid {}\nstart {}\n", pid, start), std::regex_constants::format_first_only);
    std::ofstream(Journal(), std::ios::binary | std::ios::trunc) << text;
  }
  // What a killed run left: a run begun, the tracked file edited, the
  // user's untracked notes rewritten, a new file; its Manager gone without
  // a checkpoint.
  void LeaveKilledRun() const {
    auto m = New();
    m->BeginRun();
    repo.Write("tracked.txt", "edited by the run\n");
    repo.Write("notes.txt", "rewritten by the run\n", 0644);
    repo.Write("made.txt", "made by the run\n");
  }

  TempRepo repo;
  std::string session = repo.Base() + "/session";
};

// Which run's journal the next start takes, and what it makes of it.
TEST(RunJournal, TheNextStartTakesOnlyARunThatIsOver) {
  struct Case {
    const char* name;
    // Turns the killed run's journal into the case's (its owner, its
    // bytes); may return a process that must stay alive meanwhile.
    std::function<std::unique_ptr<LiveProcess>(JournalFixture&)> arrange;
    bool recovered;
  } cases[] = {
      {"its process is gone", [](JournalFixture&) { return nullptr; }, true},
      {"its owner is a live process",
       [](JournalFixture& f) {
         auto p = std::make_unique<LiveProcess>();
         f.Own(p->pid(), base::ProcessStartTime(p->pid()));
         return p;
       },
       false},
      {"its pid is now a later process's",
       [](JournalFixture& f) {
         auto p = std::make_unique<LiveProcess>();
         f.Own(p->pid(), "1");
         return p;
       },
       true},
      {"it is damaged",
       [](JournalFixture& f) {
         std::string text = TempRepo::ReadFile(f.Journal());
         std::ofstream(f.Journal(), std::ios::binary | std::ios::trunc) << text.substr(0, text.size() - 3);
         return nullptr;
       },
       false},
      {"it is no journal at all",
       [](JournalFixture& f) {
         std::ofstream(f.Journal(), std::ios::binary | std::ios::trunc) << "vorlan-run 2\npid x\n\n";
         return nullptr;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture f;
    // The Manager of the killed run must be another process's: this
    // process's own journals are told apart by the Manager's life.
    f.LeaveKilledRun();
    f.Own(testing::GonePid(), "-");
    auto keep = c.arrange(f);
    const std::string head = f.repo.Head();
    auto next = f.New();
    const std::vector<Checkpoint> history = next->ListCheckpoints();
    if (!c.recovered) {
      EXPECT_TRUE(history.empty());
      EXPECT_EQ(f.repo.Head(), head);
      // A live run's journal stays for its owner; a damaged one is gone.
      EXPECT_EQ(f.JournalExists(), keep != nullptr);
      continue;
    }
    ASSERT_EQ(history.size(), 1u);
    const Checkpoint& cp = history[0];
    EXPECT_TRUE(cp.Interrupted);
    EXPECT_THAT(cp.Files, ElementsAre("made.txt", "notes.txt", "tracked.txt"));
    EXPECT_FALSE(f.JournalExists());
    EXPECT_THAT(next->BeginRun().value(), ElementsAre(cp)) << "announced by the next run";
    EXPECT_TRUE(next->BeginRun().value().empty()) << "and only once";
    // The workspace as it stands is the next baseline: nothing to commit.
    EXPECT_FALSE(next->CreateCheckpoint({}, 2, "m", "", ""));

    // The journal kept the notes' content and bits: undo gives them back.
    auto undone = next->RevertToCheckpoint(cp.ID);
    ASSERT_TRUE(undone) << undone.error().Message();
    EXPECT_TRUE(undone->Unrestored.empty());
    EXPECT_EQ(f.repo.Read("notes.txt"), "the user's notes\n");
    struct stat st {};
    ::stat((f.repo.Dir() + "/notes.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(f.repo.Read("tracked.txt"), "base\n");
    EXPECT_FALSE(std::filesystem::exists(f.repo.Dir() + "/made.txt"));
  }
}

// Within one process: a run of this Manager that ended without its
// checkpoint is checkpointed by its next run, and a Manager of the same
// session made meanwhile (the desktop's undo of a closed thread) leaves a
// live run's journal alone.
TEST(RunJournal, InOneProcessOnlyTheRunsOwnManagerOrItsEndFreesTheJournal) {
  JournalFixture f;
  auto m = f.New();
  EXPECT_TRUE(m->BeginRun().value().empty());
  f.repo.Write("tracked.txt", "edited by the first run\n");

  EXPECT_TRUE(f.New()->ListCheckpoints().empty()) << "the run goes on: its journal is not another's to take";
  EXPECT_TRUE(f.JournalExists());

  // The run's turn loop failed: no checkpoint. The next run takes it.
  const std::vector<Checkpoint> announced = m->BeginRun().value();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0].Interrupted);
  EXPECT_THAT(announced[0].Files, ElementsAre("tracked.txt"));
  EXPECT_TRUE(f.JournalExists()) << "the second run's own";

  f.repo.Write("made.txt", "made by the second run\n");
  auto cp = m->CreateCheckpoint({}, 2, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_FALSE(cp->Interrupted);
  EXPECT_THAT(cp->Files, ElementsAre("made.txt"));
  EXPECT_FALSE(f.JournalExists());

  // A run whose Manager went away unfinished is over: the next Manager
  // takes it.
  m->BeginRun();
  f.repo.Write("tracked.txt", "edited by the third run\n");
  m.reset();
  auto next = f.New();
  ASSERT_EQ(next->ListCheckpoints().size(), 3u);
  EXPECT_TRUE(next->ListCheckpoints().back().Interrupted);
}

// A run killed after its "git reset --hard" and "git clean -fdx": the
// journal keeps what the user had staged and the ignored .env, so the
// next start's checkpoint of it gives both back on undo.
TEST(RunJournal, AKilledRunsResetAndCleanAreUndoneFromItsJournal) {
  JournalFixture f;
  f.repo.Write(".gitignore", ".env\n");
  f.repo.Commit("ignore");
  f.repo.Write("staged.txt", "the user's staged file\n");
  f.repo.Git({"add", "staged.txt"});
  f.repo.Write(".env", "KEY=local\n");
  {
    auto m = f.New();
    m->BeginRun();
    f.repo.Git({"reset", "-q", "--hard"});
    f.repo.Git({"clean", "-q", "-fdx"});
  }
  auto next = f.New();
  const std::vector<Checkpoint> made = next->ListCheckpoints();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].Interrupted);
  EXPECT_EQ(made[0].KeptOutside,
            (std::map<std::string, std::string>{{".env", "ignored"}, {"staged.txt", "staged"}}));
  ASSERT_TRUE(next->RevertToCheckpoint(made[0].ID));
  EXPECT_EQ(f.repo.Read("staged.txt"), "the user's staged file\n");
  EXPECT_EQ(f.repo.Read(".env"), "KEY=local\n");
  EXPECT_EQ(f.repo.Read("notes.txt"), "the user's notes\n");
}

// The journal exists the moment BeginRun returns: a run killed right then,
// its first step done, is checkpointed by the next start. A large
// untracked file the run did not touch (known to the journal by name
// alone) stays out; one it changed is in, and undo names it as left as
// the run made it, since nothing kept its earlier content.
TEST(RunJournal, ARunKilledAsItsFirstStepRunsIsCheckpointedByTheNextStart) {
  JournalFixture f;
  f.repo.Write("big.log", std::string(100 << 10, 'b'));
  f.repo.Write("big-changed.log", std::string(100 << 10, 'c'));
  testing::SettlePast(f.repo.Dir() + "/big-changed.log");
  testing::SettlePast(f.repo.Dir() + "/big.log");
  const std::vector<std::string> steps = testing::RunCrashChild(
      {VORLAN_CHECKPOINT_CRASH_CHILD, "--begin-run", f.repo.Dir(), f.session}, "run_begun", [&] {
        f.repo.Write("tracked.txt", "edited by the run\n");
        f.repo.Write("notes.txt", "rewritten by the run\n");
        std::ofstream(f.repo.Dir() + "/big-changed.log", std::ios::app) << "one more line\n";
      });
  EXPECT_THAT(steps, ElementsAre("run_begun"));
  const std::string journal = TempRepo::ReadFile(f.Journal());
  EXPECT_NE(journal.find(std::string("nf big.log") + '\0'), std::string::npos) << "big.log by name alone";

  auto next = f.New();
  ASSERT_EQ(next->ListCheckpoints().size(), 1u);
  const Checkpoint cp = next->ListCheckpoints()[0];
  EXPECT_TRUE(cp.Interrupted);
  EXPECT_THAT(cp.Files, ElementsAre("big-changed.log", "notes.txt", "tracked.txt"));
  EXPECT_EQ(f.repo.Git({"diff", "--name-only", cp.CommitHash}), "") << "the checkpoint is the workspace";

  auto undone = next->RevertToCheckpoint(cp.ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_THAT(undone->Unrestored, ElementsAre("big-changed.log"));
  EXPECT_EQ(f.repo.Read("notes.txt"), "the user's notes\n");
  EXPECT_EQ(f.repo.Read("tracked.txt"), "base\n");
}

// A store that reads a run's workspace at its first step that may change
// files: until then the journal names the run's owner alone (an undo of
// another process waits), what the user changes meanwhile is not the
// run's, a run that never got there checkpoints nothing and leaves no
// journal, killed or not, and one killed after it is checkpointed with
// its own change alone.
TEST(RunJournal, ARunReadAtItsFirstChangeHoldsOnlyWhatFollows) {
  JournalFixture f;
  ManagerOptions options;
  options.baselineBeforeFirstChange = true;
  auto lazy = [&] { return Manager::New(f.repo.Dir(), "s", f.session, "Vorlan Desktop", options); };
  const std::string head = f.repo.Head();

  auto m = lazy();
  ASSERT_TRUE(m->BeginRun());
  EXPECT_TRUE(RunUnderWay(f.session));
  f.repo.Write("tracked.txt", "the user's edit\n");
  EXPECT_TRUE(m->ChangedSinceBaseline().empty()) << "nothing of the run ran";
  EXPECT_FALSE(m->CreateCheckpoint({}, 1, "m", "", ""));
  EXPECT_FALSE(f.JournalExists());
  EXPECT_EQ(f.repo.Head(), head);

  ASSERT_TRUE(m->BeginRun());
  f.repo.Write("notes.txt", "the user's notes, edited\n");
  m.reset();
  EXPECT_TRUE(f.New()->ListCheckpoints().empty());
  EXPECT_FALSE(f.JournalExists()) << "a run killed before its first change leaves nothing";

  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed after its change" : "ended");
    m = lazy();
    ASSERT_TRUE(m->BeginRun());
    const std::string users = killed ? "user-b.txt" : "user-a.txt";
    f.repo.Write(users, "the user's new file\n");
    // Past the tick of the reading, so its stat data alone tells it apart.
    testing::SettlePast(f.repo.Dir() + "/" + users);
    ASSERT_TRUE(m->BeforeChange());
    ASSERT_TRUE(m->BeforeChange()) << "a second step reads nothing more";
    const std::string mine = killed ? "run-b.txt" : "run-a.txt";
    f.repo.Write(mine, "made by the run\n");
    EXPECT_THAT(m->ChangedSinceBaseline(), ElementsAre(f.repo.Dir() + "/" + mine));
    Checkpoint cp;
    if (killed) {
      m.reset();
      auto next = f.New();
      ASSERT_EQ(next->ListCheckpoints().size(), 2u) << "the ended run's and this one";
      cp = next->ListCheckpoints().back();
      EXPECT_TRUE(cp.Interrupted);
    } else {
      auto made = m->CreateCheckpoint({}, 1, "m", "", "");
      ASSERT_TRUE(made) << made.error().Message();
      cp = *made;
    }
    EXPECT_THAT(cp.Files, ElementsAre(mine));
    EXPECT_FALSE(f.JournalExists());
    auto undone = lazy()->RevertToCheckpoint(cp.ID);
    ASSERT_TRUE(undone) << undone.error().Message();
    EXPECT_FALSE(std::filesystem::exists(f.repo.Dir() + "/" + mine));
    EXPECT_EQ(f.repo.Read(users), "the user's new file\n");
    m.reset();
  }
  EXPECT_EQ(f.repo.Read("tracked.txt"), "the user's edit\n");
  EXPECT_EQ(f.repo.Read("notes.txt"), "the user's notes, edited\n");
}

// A session folder that cannot take a write fails the run's start, naming
// the folder and the cause, in or out of a work tree; nothing in the
// repository changes.
TEST(RunJournal, ASessionFolderThatCannotBeWrittenFailsTheRunsStart) {
  struct Case {
    const char* name;
    // Makes the session folder unwritable; false when this process cannot
    // be kept from writing it (root ignores permission bits).
    std::function<bool(const std::string& session)> block;
    const char* cause;
  } cases[] = {
      {"a file stands where a folder above it goes",
       [](const std::string& session) {
         std::ofstream(std::filesystem::path(session).parent_path().string()) << "a file";
         return true;
       },
       "not a directory"},
      {"a file stands where its checkpoints folder goes",
       [](const std::string& session) {
         std::filesystem::create_directories(session);
         std::ofstream(session + "/checkpoints") << "a file";
         return true;
       },
       "not a directory"},
      {"it is read-only",
       [](const std::string& session) {
         std::filesystem::create_directories(session + "/checkpoints");
         ::chmod((session + "/checkpoints").c_str(), 0500);
         ::chmod(session.c_str(), 0500);
         return ::geteuid() != 0;
       },
       "permission denied"},
  };
  for (const Case& c : cases) {
    for (bool inRepo : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (inRepo ? " (a work tree)" : " (no work tree)"));
      TempRepo repo;
      repo.Write("tracked.txt", "base\n");
      repo.Commit("base");
      const std::string root = inRepo ? repo.Dir() : repo.Base() + "/plain";
      std::filesystem::create_directories(root);
      const std::string session = repo.Base() + "/sessions/s1";
      if (!c.block(session)) continue;
      const std::string head = repo.Head();
      auto m = Manager::New(root, "s", session, "");
      auto begun = m->BeginRun();
      ASSERT_FALSE(begun);
      EXPECT_THAT(begun.error().Message(), ::testing::StartsWith("cannot write the session folder " + session + ": "));
      EXPECT_THAT(begun.error().Message(), ::testing::HasSubstr(c.cause));
      EXPECT_EQ(repo.Head(), head);
      ::chmod(session.c_str(), 0700);
      ::chmod((session + "/checkpoints").c_str(), 0700);
    }
  }
}

// The temporary files of writers that died before their rename (the
// session store's saves, the manifest's, a journal's) are gone once the
// next Manager of the session starts; a live writer's stay, and so do
// files that only look alike.
TEST(RunJournal, TheNextStartRemovesTheTemporaryFilesOfStoppedWriters) {
  JournalFixture f;
  LiveProcess live;
  const pid_t gone = testing::GonePid();
  const std::string checkpoints = f.session + "/checkpoints";
  std::filesystem::create_directories(checkpoints);
  struct Planted {
    std::string path;
    bool stays;
  } planted[] = {
      {f.session + fmt::format("/.tmp-{}-0123456789abcdef", gone), false},
      {f.session + "/.tmp-0123456789abcdef", false},  // written before names carried the pid
      {f.session + fmt::format("/.metadata.toml.tmp-{}-AbC123", gone), false},
      {checkpoints + fmt::format("/open-run.tmp-{}-", gone), false},
      {checkpoints + fmt::format("/.checkpoints.json.tmp-{}-x1y2z3", gone), false},
      {f.session + fmt::format("/.tmp-{}-aa", ::getpid()), true},
      {f.session + fmt::format("/.tmp-{}-bb", live.pid()), true},
      {f.session + "/notes.tmp-draft", true},
      {f.session + "/context.jsonl", true},
  };
  for (const auto& p : planted) std::ofstream(p.path) << "half written";
  (void)f.New();
  for (const auto& p : planted) EXPECT_EQ(std::filesystem::exists(p.path), p.stays) << p.path;
}

}  // namespace
}  // namespace vorlan::checkpoint
