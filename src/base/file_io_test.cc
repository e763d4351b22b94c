#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/vfs.h"
#include "testing/temp_dir.h"

namespace vorlan::base {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& data) const {
    ASSERT_TRUE(WriteFile(*NewOsFs(), P(rel), data, 0644)) << rel;
  }
  uint32_t ModeOf(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(P(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  bool IsFolder(const std::string& rel) const {
    struct stat st {};
    return ::lstat(P(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  const ::vorlan::testing::TempDir tmp_{"file-io"};
  const std::string dir_ = tmp_.Str();
};

// Bytes that show where a piece landed: every offset holds its own value.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST_F(FileIoTest, MkdirAllMakesEveryMissingFolderWithItsMode) {
  ASSERT_EQ(::mkdir(P("kept").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(P("kept").c_str(), 0750), 0);
  ASSERT_TRUE(MkdirAll(P("kept/a/b/c"), 0700));
  for (const char* rel : {"kept/a", "kept/a/b", "kept/a/b/c"}) {
    EXPECT_TRUE(IsFolder(rel)) << rel;
    EXPECT_EQ(ModeOf(rel), 0700u) << rel;
  }
  EXPECT_EQ(ModeOf("kept"), 0750u);  // an existing parent is left as it is

  // Again, and through the spellings a joined path takes.
  for (const char* rel : {"kept/a/b/c", "kept/a/b", "kept//a/b/c/", "kept/a/./b", "kept/a/b/../b2"}) {
    EXPECT_TRUE(MkdirAll(P(rel), 0700)) << rel;
  }
  EXPECT_TRUE(IsFolder("kept/a/b2"));
}

TEST_F(FileIoTest, MkdirAllRefusesWhatIsNotAFolder) {
  Put("file", "x");
  ASSERT_EQ(::symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(P("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(P("real").c_str(), P("to-folder").c_str()), 0);

  struct Case {
    const char* rel;
    int err;                // 0: success
    const char* named;      // the path the error names
  } cases[] = {
      {"file", ENOTDIR, "file"},           // an existing file is no folder
      {"file/d/e", ENOTDIR, "file"},       // nor one in the way
      {"dangling", EEXIST, "dangling"},    // a link to nothing is not made a folder
      {"to-folder", 0, ""},                // a link to a folder is one
      {"to-folder/sub", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = MkdirAll(P(c.rel), 0755);
    if (c.err == 0) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Errno(), c.err);
    EXPECT_EQ(r.error().Message().rfind("mkdir " + P(c.named) + ": ", 0), 0u) << r.error().Message();
  }
  EXPECT_TRUE(IsFolder("real/sub"));
  EXPECT_FALSE(IsFolder("gone"));

  auto empty = MkdirAll("", 0755);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "mkdir : no such file or directory");
  EXPECT_TRUE(empty.error().Is(kNotExist));
}

// Folders made by several at once: whoever loses the race to make one must
// still succeed.
TEST_F(FileIoTest, MkdirAllRacingItselfSucceedsEverywhere) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        auto r = MkdirAll(P("race/" + std::to_string(i) + "/x/y/z"), 0755);
        if (!r && errors[t].empty()) errors[t] = r.error().Message();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST_F(FileIoTest, ReadWholeFileReadsPastOneChunkAndWhatStatCallsEmpty) {
  const std::string big = Pattern(300 * 1024 + 7);
  Put("big", big);
  Put("empty", "");
  EXPECT_EQ(ReadWholeFile(P("big")).value_or(""), big);
  auto empty = ReadWholeFile(P("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // /proc files say they are empty and are not.
  auto stat = ReadWholeFile("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->rfind(std::to_string(::getpid()) + " (", 0), 0u) << *stat;
}

// A pipe says nothing of its length: it comes whole, over many reads. A
// file comes from the descriptor's offset to its end, also when it grew
// after it was opened.
TEST_F(FileIoTest, ReadAllReadsAPipeWholeAndAFileFromItsOffset) {
  const std::string big = Pattern(700 * 1024 + 13);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(fds[1], big));
    ::close(fds[1]);
  });
  auto piped = ReadAll(fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(piped);
  EXPECT_TRUE(*piped == big) << piped->size();

  Put("growing", big.substr(0, 10));
  const int fd = ::open(P("growing").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char head[4];
  ASSERT_EQ(::read(fd, head, sizeof head), 4);
  ASSERT_EQ(::pwrite(fd, big.data() + 10, big.size() - 10, 10), static_cast<ssize_t>(big.size() - 10));
  auto grown = ReadAll(fd);
  ::close(fd);
  ASSERT_TRUE(grown);
  EXPECT_TRUE(*grown == big.substr(4)) << grown->size();
}

TEST_F(FileIoTest, ReadWholeFileFailuresNameTheStepAndThePath) {
  ASSERT_EQ(::mkdir(P("folder").c_str(), 0755), 0);
  auto missing = ReadWholeFile(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + P("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(kNotExist));
  auto folder = ReadWholeFile(P("folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + P("folder") + ": is a directory");
}

// A FIFO no one writes to would hang a plain open forever.
TEST_F(FileIoTest, ReadWholeFileDoesNotWaitOnAFifo) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  auto got = ReadWholeFile(P("fifo"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
}

TEST_F(FileIoTest, ReadAllStopsSoonAfterTheLimit) {
  const std::string big = Pattern(1024 * 1024);
  Put("big", big);
  const int fd = ::open(P("big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto got = ReadAll(fd, P("big"), 100 * 1024);
  ::close(fd);
  ASSERT_TRUE(got);
  EXPECT_GT(got->size(), 100u * 1024);
  EXPECT_LT(got->size(), big.size());
  EXPECT_EQ(*got, big.substr(0, got->size()));
}

// The start of a long file is its first bytes exactly; a short file, or a
// /proc file that says it is empty, comes whole.
TEST_F(FileIoTest, ReadFileStartGivesTheFirstBytesOfALongFileAndAShortOneWhole) {
  const std::string big = Pattern(1024 * 1024);
  Put("big", big);
  Put("short", "abc");
  EXPECT_EQ(ReadFileStart(P("big"), 4096).value_or(""), big.substr(0, 4096));
  EXPECT_EQ(ReadFileStart(P("short"), 4096).value_or("?"), "abc");
  auto status = ReadFileStart("/proc/self/status", 4096);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  auto missing = ReadFileStart(P("none"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotExist)) << missing.error().Message();
}

// A write cut short by the file-size limit: the first part lands, the next
// write fails, and the error says so instead of the write counting as done.
TEST_F(FileIoTest, WriteAllGoesOnAfterAShortWriteAndReportsTheFailureThatEndsIt) {
  const std::string path = P("capped");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(10);
    auto r = WriteAll(fd, Pattern(10000), path);
    ::_exit(r ? 11 : (r.error().Errno() == EFBIG &&
                              r.error().Message() == "write " + path + ": file too large"
                          ? 0
                          : 12));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no file, 11: reported success, 12: other error";
  EXPECT_EQ(ReadWholeFile(path).value_or("?"), Pattern(10000).substr(0, 4096));
}

void Interrupt(int) {}

// A writer blocked on a full pipe and interrupted again and again (a handler
// without SA_RESTART) gets short counts and EINTR; every byte must still
// arrive once and in order.
TEST_F(FileIoTest, WriteAllSurvivesInterruptionsOnAFullPipe) {
  struct sigaction sa {}, old {};
  sa.sa_handler = Interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string data = Pattern(512 * 1024);
  std::atomic<bool> done{false};
  Result<void> wrote = Ok();
  std::thread writer([&] {
    wrote = WriteAll(fds[1], data, "pipe");
    ::close(fds[1]);
    done = true;
  });

  // Read until the writer is done and its end closed, whether or not it
  // wrote everything, so a writer that gives up fails the test instead of
  // hanging it.
  std::string got;
  char buf[1000];
  for (;;) {
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ADD_FAILURE() << "read: " << std::strerror(errno);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(got == data) << "the bytes that arrived differ from those written";
}

TEST_F(FileIoTest, WriteAllNamesThePathItFailedOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // SIGPIPE ignored for the write to a pipe no one reads.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  auto named = WriteAll(fds[1], "x", "the-pipe");
  auto bare = WriteAll(fds[1], "x");
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "write the-pipe: broken pipe");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "write: broken pipe");
}

}  // namespace
}  // namespace vorlan::base
