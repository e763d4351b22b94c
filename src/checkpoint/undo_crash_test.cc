// Undo and redo killed at any step: after the next Manager's start the work
// tree is wholly as before the operation or wholly as after it, the mark
// agrees, nothing of the operation is left in the work tree or the session
// folder, and the opposite operation works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {
namespace {

using ::testing::ElementsAre;
using testing::TempRepo;

const bool kUndoCrashEnv = (testing::GitTestEnvironment(), true);

using testing::ReadTree;
using testing::Tree;
using testing::TreeDiff;

// Files a finished or rolled-back operation must not leave: temporary
// files beside the work tree's files and the session's journals.
std::vector<std::string> Leftovers(const TempRepo& repo, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& [p, c] : ReadTree(repo.Dir())) {
    if (std::filesystem::path(p).filename().string().starts_with(".vorlan-")) out.push_back(p);
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(session + "/checkpoints", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("undo-journal") || name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

// A checkpoint that rewrites two tracked files, makes one (in a new
// folder) and deletes one, over the user's untracked notes it rewrote too,
// turns a tracked file into a folder, and rewrites an ignored .env (kept
// beside the commit).
struct CrashFixture {
  CrashFixture() {
    repo.Write("a.txt", "a before\n");
    repo.Write("b.txt", "b before\n");
    repo.Write("gone.txt", "gone before\n");
    repo.Write("shape", "a file before\n");
    repo.Write(".gitignore", ".env\n");
    repo.Commit("base");
    repo.Write("notes.txt", "the user's notes\n");
    repo.Write(".env", "KEY=before\n", 0600);
    before = ReadTree(repo.Dir());
    auto m = Manager::New(repo.Dir(), "s", session, "");
    m->BeginRun();
    repo.Write("a.txt", "a by the run\n");
    repo.Write("b.txt", "b by the run\n");
    repo.Write("new/made.txt", "made by the run\n");
    repo.Write("notes.txt", "notes by the run\n");
    repo.Write(".env", "KEY=by the run\n", 0600);
    std::filesystem::remove(repo.Dir() + "/gone.txt");
    std::filesystem::remove(repo.Dir() + "/shape");
    repo.Write("shape/inside.txt", "a folder now\n");
    auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
    EXPECT_TRUE(cp) << cp.error().Message();
    id = cp ? cp->ID : "";
    if (cp) {
      EXPECT_THAT(cp->Files, ::testing::IsSupersetOf({".env", "shape", "shape/inside.txt", "gone.txt", "notes.txt"}));
      EXPECT_TRUE(cp->KeptOutside.contains(".env")) << "an ignored file stays out of the commit";
    }
    after = ReadTree(repo.Dir());
  }
  Checkpoint Entry() const { return Manager::New(repo.Dir(), "s", session, "")->ListCheckpoints().at(0); }

  TempRepo repo;
  std::string session = repo.Base() + "/session";
  std::string id;
  Tree before, after;
};

const std::vector<std::string> kSteps{"prepared", "staging", "staged", "committed", "applying", "applied", "marked"};

// Kills an undo (or redo) at step and checks what the next start makes of it.
void killAt(bool undo, const std::string& step) {
  SCOPED_TRACE(std::string(undo ? "undo" : "redo") + " killed at " + step);
  CrashFixture f;
  if (!undo) {
    ASSERT_TRUE(Manager::New(f.repo.Dir(), "s", f.session, "")->RevertToCheckpoint(f.id));
  }
  const Tree& from = undo ? f.after : f.before;
  const Tree& to = undo ? f.before : f.after;
  const std::vector<std::string> seen = testing::RunCrashChild(
      {VORLAN_CHECKPOINT_CRASH_CHILD, undo ? "--undo" : "--redo", f.repo.Dir(), f.session, f.id}, step);
  ASSERT_EQ(seen.back(), step);
  const bool finished = step == "committed" || step == "applying" || step == "applied" || step == "marked";
  if (!finished) {
    Tree now = ReadTree(f.repo.Dir());
    std::erase_if(now, [](const auto& e) { return std::filesystem::path(e.first).filename().string().starts_with(".vorlan-"); });
    EXPECT_EQ(TreeDiff(now, from), "") << "no file changed before the journal commits";
  }

  auto next = Manager::New(f.repo.Dir(), "s", f.session, "");
  EXPECT_EQ(TreeDiff(ReadTree(f.repo.Dir()), finished ? to : from), "");
  EXPECT_EQ(next->ListCheckpoints().at(0).Reverted, finished ? undo : !undo);
  EXPECT_EQ(f.Entry().Reverted, finished ? undo : !undo) << "the manifest agrees";
  EXPECT_THAT(Leftovers(f.repo, f.session), ElementsAre());

  // The operation can go either way from here.
  auto again = finished ? (undo ? next->ReapplyCheckpoint(f.id) : next->RevertToCheckpoint(f.id))
                        : (undo ? next->RevertToCheckpoint(f.id) : next->ReapplyCheckpoint(f.id));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(TreeDiff(ReadTree(f.repo.Dir()), finished ? from : to), "");
}

TEST(UndoCrash, KilledAtEveryStepUndoAndRedoLeaveTheBeforeOrTheAfterState) {
  {
    // Unkilled, the child goes through every step.
    CrashFixture f;
    std::vector<std::string> all{"prepared", "staging", "staged", "committed", "applying", "applied", "marked"};
    EXPECT_EQ(testing::RunCrashChild({VORLAN_CHECKPOINT_CRASH_CHILD, "--undo", f.repo.Dir(), f.session, f.id}, ""), all);
    EXPECT_EQ(TreeDiff(ReadTree(f.repo.Dir()), f.before), "");
    EXPECT_EQ(testing::RunCrashChild({VORLAN_CHECKPOINT_CRASH_CHILD, "--redo", f.repo.Dir(), f.session, f.id}, ""), all);
    EXPECT_EQ(TreeDiff(ReadTree(f.repo.Dir()), f.after), "");
  }
  // Each kill on a repository of its own, side by side.
  std::vector<std::thread> kills;
  for (bool undo : {true, false}) {
    for (const std::string& step : kSteps) kills.emplace_back([undo, step] { killAt(undo, step); });
  }
  for (auto& t : kills) t.join();
}

// A change the user makes between the kill and the next start is not
// written over: the journal's move of that path is skipped.
TEST(UndoCrash, TheNextStartFinishesOnlyWhatStillHoldsTheVersionPlannedFrom) {
  CrashFixture f;
  testing::RunCrashChild({VORLAN_CHECKPOINT_CRASH_CHILD, "--undo", f.repo.Dir(), f.session, f.id}, "committed");
  f.repo.Write("a.txt", "the user's edit after the kill\n");
  (void)Manager::New(f.repo.Dir(), "s", f.session, "");
  Tree want = f.before;
  want["a.txt"].content = "the user's edit after the kill\n";
  EXPECT_EQ(TreeDiff(ReadTree(f.repo.Dir()), want), "");
  EXPECT_THAT(Leftovers(f.repo, f.session), ElementsAre());
}

// Another session's run in the same work tree never takes the new
// content an undo wrote beside its files into its own checkpoint.
TEST(UndoCrash, AnotherRunNeverCheckpointsTheFilesAnUndoWroteBeside) {
  CrashFixture f;
  auto other = Manager::New(f.repo.Dir(), "other", f.repo.Base() + "/other-session", "");
  ASSERT_TRUE(other->BeginRun());
  testing::RunCrashChild({VORLAN_CHECKPOINT_CRASH_CHILD, "--undo", f.repo.Dir(), f.session, f.id}, "staged");
  auto made = other->CreateCheckpoint({}, 1, "m", "", "");
  EXPECT_FALSE(made) << "the other run changed nothing, yet its checkpoint holds " << ::testing::PrintToString(made->Files);
}

// A large tracked file and many small ones, rewritten by a run, undone,
// then redone by a process killed as the redo's first change reaches the
// work tree (watched, not timed), and again later in the redo: the next
// start leaves all of it undone or all of it redone, never the large file
// missing, and redo and undo work afterwards.
TEST(UndoCrash, ARedoKilledAfterItsFirstChangeNeverLosesATrackedFile) {
  TempRepo repo;
  const std::string session = repo.Base() + "/session";
  constexpr off_t kBig = 100 << 20;
  // Sparse: cheap to make, and git reads all of it.
  auto writeBig = [&](const std::string& head, char fill) {
    const std::string path = repo.Dir() + "/big.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const std::string block(1 << 20, fill);
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), kBig / 2), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(::ftruncate(fd, kBig), 0);
    ::close(fd);
  };
  writeBig("the user's big file\n", 'u');
  for (int i = 0; i < 200; ++i) repo.Write(fmt::format("small/f{:03}.txt", i), fmt::format("small {} before\n", i));
  repo.Commit("base");
  const Tree before = ReadTree(repo.Dir());
  std::string id;
  {
    auto m = Manager::New(repo.Dir(), "s", session, "");
    m->BeginRun();
    writeBig("rewritten by the run\n", 'r');
    for (int i = 0; i < 200; ++i) repo.Write(fmt::format("small/f{:03}.txt", i), fmt::format("small {} by the run\n", i));
    auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
    ASSERT_TRUE(cp) << cp.error().Message();
    id = cp->ID;
  }
  const Tree after = ReadTree(repo.Dir());

  // Kills the redo at the nth change of a name in the work tree.
  auto redoKilledAtChange = [&](int nth) {
    int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    for (const char* dir : {"", "/small"})
      ASSERT_GE(::inotify_add_watch(in, (repo.Dir() + dir).c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM), 0);
    std::vector<std::string> args{VORLAN_CHECKPOINT_CRASH_CHILD, "--redo", repo.Dir(), session, id};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_GT(pid, 0);
    // Woken by a change or by the child's end, whichever comes.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(exited, 0);
    int changes = 0;
    alignas(inotify_event) char buf[64 * 1024];
    while (changes < nth) {
      pollfd fds[2] = {{in, POLLIN, 0}, {exited, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (!(fds[0].revents & POLLIN)) break;
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        ++changes;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    EXPECT_EQ(changes >= nth, true) << "the redo made fewer changes than the kill waited for";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(exited);
    ::close(in);
  };
  for (int nth : {1, 250}) {
    SCOPED_TRACE("killed at change " + std::to_string(nth));
    auto m = Manager::New(repo.Dir(), "s", session, "");
    if (!m->ListCheckpoints().at(0).Reverted) {
      auto undone = m->RevertToCheckpoint(id);
      ASSERT_TRUE(undone) << undone.error().Message();
    }
    ASSERT_EQ(TreeDiff(ReadTree(repo.Dir()), before), "");
    redoKilledAtChange(nth);

    auto next = Manager::New(repo.Dir(), "s", session, "");
    const Tree now = ReadTree(repo.Dir());
    ASSERT_TRUE(now.contains("big.bin")) << "the large file is never missing";
    const bool redone = TreeDiff(now, after).empty();
    EXPECT_TRUE(redone || TreeDiff(now, before).empty()) << "neither undone nor redone:\n" << TreeDiff(now, after);
    EXPECT_EQ(next->ListCheckpoints().at(0).Reverted, !redone);
    EXPECT_THAT(Leftovers(repo, session), ElementsAre());
    if (!redone && nth == 250) {
      auto r = next->ReapplyCheckpoint(id);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(TreeDiff(ReadTree(repo.Dir()), after), "");
    }
  }
}

}  // namespace
}  // namespace vorlan::checkpoint
