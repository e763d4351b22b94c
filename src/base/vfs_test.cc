/*
 * Holds several file systems to the same behaviour, then checks what is particular to each. Each
 * entry of kKinds builds a fresh Subject, and the VfsBehaviour tests run once per entry: disk,
 * memory, and a base-path wrapper over either. Those tests reach files through P(), which turns a
 * relative name into one the file system under test accepts, so one expectation serves all four.
 * The expected errno values and texts are those the disk gives. The plain TEST cases at the end
 * cover path cleaning, symlinks, FIFOs and the mapping of base paths.
 */
#include "base/vfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "testing/temp_dir.h"

namespace vorlan::base {
namespace {

// One implementation under test, and how to name a path in it.
struct Subject {
  FileSystemPtr fs;
  std::function<std::string(const std::string&)> path;  // "a/b" -> the name to use
  // Keeps the temporary directory object alive while the test runs; null where the files live in
  // memory.
  std::shared_ptr<vorlan::testing::TempDir> dir;
};

struct Kind {
  const char* name;
  std::function<Subject()> make;
};

// make is a function and not a ready Subject, so each test starts with an empty file system. The
// names become part of the test names, where gtest allows only letters, digits and underscores.
const Kind kKinds[] = {
    {"OsFs",
     [] {
       auto dir = std::make_shared<vorlan::testing::TempDir>();
       std::string root = dir->Str();
       // root is captured by value because the local string is gone by the time a test calls path.
       return Subject{NewOsFs(), [root](const std::string& p) { return root + "/" + p; }, dir};
     }},
    {"MemMapFs",
     [] {
       return Subject{NewMemMapFs(), [](const std::string& p) { return "/" + p; }, nullptr};
     }},
    {"BasePathOverOs",
     [] {
       auto dir = std::make_shared<vorlan::testing::TempDir>();
       return Subject{NewBasePathFs(NewOsFs(), dir->Str()), [](const std::string& p) { return "/" + p; }, dir};
     }},
    {"BasePathOverMem",
     [] {
       auto mem = NewMemMapFs();
       // Made through mem itself, before wrapping: a file can only be created in a directory that
       // exists, so the base has to be there first.
       EXPECT_TRUE(mem->MkdirAll("/jail", 0755));
       return Subject{NewBasePathFs(mem, "/jail"), [](const std::string& p) { return "/" + p; },
                      nullptr};
     }},
};

class VfsBehaviour : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { s_ = GetParam().make(); }
  FileSystem& fs() { return *s_.fs; }
  std::string P(const std::string& rel) { return s_.path(rel); }
  // ASSERT_TRUE returns only from this helper, so a failed write is reported but the calling test
  // goes on.
  void Write(const std::string& rel, std::string_view data) {
    ASSERT_TRUE(WriteFile(fs(), P(rel), data, 0644)) << rel;
  }
  // Gives the error text back as the content, so a failed comparison shows why the read failed.
  std::string Read(const std::string& rel) {
    auto r = ReadFile(fs(), P(rel));
    return r ? *r : "<error: " + r.error().Message() + ">";
  }
  Subject s_;
};

TEST_P(VfsBehaviour, WriteStatReadRoundTrip) {
  // The length is given because the text holds a NUL: 9 bytes up to the newline, the NUL, then 6
  // for "binary". Without it the string would stop at 9.
  std::string data("line one\n\0binary", 16);
  Write("f.txt", data);
  EXPECT_EQ(Read("f.txt"), data);
  auto info = fs().Stat(P("f.txt"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "f.txt");
  EXPECT_EQ(info->size, 16);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_FALSE(info->IsDir());
  // On disk the umask is applied to the requested mode, so this relies on one that leaves 0644
  // whole, such as 022.
  EXPECT_EQ(info->Perm(), 0644u);

  // Five bytes over sixteen: without truncation the last eleven old bytes would still follow.
  Write("f.txt", "short");  // truncates
  EXPECT_EQ(Read("f.txt"), "short");
}

TEST_P(VfsBehaviour, ErrorsReadLikeTheOsAndMatchSentinels) {
  auto missing = ReadFile(fs(), P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  // The text must hold the path as the caller gave it. For the wrapper that is "/nope", even
  // though the file system below was asked for a longer path.
  EXPECT_EQ(missing.error().Message(), "open " + P("nope") + ": no such file or directory");

  auto st = fs().Stat(P("nope"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stat " + P("nope") + ": no such file or directory");

  ASSERT_TRUE(fs().Mkdir(P("d"), 0755));
  auto again = fs().Mkdir(P("d"), 0755);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExist));
  EXPECT_EQ(again.error().Message(), "mkdir " + P("d") + ": file exists");

  Write("file", "x");
  // A regular file used as a directory is ENOTDIR, which must not match kNotExist: the caller
  // could not cure it by creating a parent.
  auto under_file = fs().OpenFile(P("file/x"), kOpenWrite | kOpenCreate, 0644);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Errno(), ENOTDIR);
  EXPECT_FALSE(under_file.error().Is(kNotExist));

  // WriteFile creates the file but not its parents.
  auto no_parent = WriteFile(fs(), P("missing/x"), "x", 0644);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().Is(kNotExist));
}

TEST_P(VfsBehaviour, MkdirAllMakesParentsAndIsIdempotent) {
  ASSERT_TRUE(fs().MkdirAll(P("a/b/c"), 0755));
  // Repeating the call succeeds, where Mkdir on an existing directory fails with kExist.
  ASSERT_TRUE(fs().MkdirAll(P("a/b/c"), 0755));
  ASSERT_TRUE(fs().MkdirAll(P("a/b"), 0755));
  auto info = fs().Stat(P("a/b/c"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->Perm(), 0755u);

  Write("a/file", "x");
  auto through_file = fs().MkdirAll(P("a/file/d"), 0755);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().Errno(), ENOTDIR);
}

// "a-b" and "a.x" sort between "a" and "a/..." as plain strings; a listing
// must still find all of a's children and only them.
TEST_P(VfsBehaviour, ReadDirListsDirectChildrenSortedByName) {
  ASSERT_TRUE(fs().MkdirAll(P("top/a/sub"), 0755));
  Write("top/a-b", "1");
  Write("top/a.x", "22");
  Write("top/a/z", "3");
  Write("top/a/m", "4");
  Write("top/a/sub/deep", "5");
  Write("top/B", "6");

  auto top = fs().ReadDir(P("top"));
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const auto& e : *top) names.push_back(e.name);
  // Byte order: 'B' (0x42) precedes 'a' (0x61), a name precedes longer ones it begins, and '-'
  // (0x2D) precedes '.' (0x2E). The indexes below rely on this: 1 is the directory "a", and 3 is
  // "a.x" with its two bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-b", "a.x"}));
  EXPECT_TRUE((*top)[1].IsDir());
  EXPECT_EQ((*top)[3].info.size, 2);

  auto a = fs().ReadDir(P("top/a"));
  ASSERT_TRUE(a);
  names.clear();
  for (const auto& e : *a) names.push_back(e.name);
  // "deep" must not show up here, since it is a grandchild.
  EXPECT_EQ(names, (std::vector<std::string>{"m", "sub", "z"}));

  auto of_file = fs().ReadDir(P("top/B"));
  ASSERT_FALSE(of_file);
  EXPECT_EQ(of_file.error().Errno(), ENOTDIR);
  auto missing = fs().ReadDir(P("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
}

TEST_P(VfsBehaviour, OpenFlags) {
  Write("f", "hello");
  auto excl = fs().OpenFile(P("f"), kOpenWrite | kOpenCreate | kOpenExclusive, 0644);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(excl.error().Is(kExist));

  {
    // Each open file has a block of its own, so it is destroyed, and thereby closed, before the
    // content is read back. perm is 0 because nothing is created.
    auto f = fs().OpenFile(P("f"), kOpenWrite | kOpenAppend, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(" world"));
  }
  EXPECT_EQ(Read("f"), "hello world");

  {
    auto f = fs().OpenFile(P("f"), kOpenRead, 0);
    ASSERT_TRUE(f);
    EXPECT_FALSE((*f)->Write("x")) << "read-only file accepted a write";
    char buf[5];
    // "hello world" has 11 bytes, so offset 6 gives all of "world", while offset 9 leaves only
    // "ld".
    auto n = (*f)->ReadAt(buf, 5, 6);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "world");
    auto past = (*f)->ReadAt(buf, 5, 9);
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, 2u);  // short only at the end
    // ReadAt leaves the offset alone.
    auto first = (*f)->Read(buf, 5);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buf, *first), "hello");
  }

  {
    auto f = fs().OpenFile(P("f"), kOpenReadWrite, 0);
    ASSERT_TRUE(f);
    // Five back from the end of 11 is 6. Writing "WORLD" brings the offset to 11 again, which the
    // zero-length SEEK_CUR reads out. "LL" then replaces bytes 2 and 3, so the size stays 11.
    EXPECT_EQ((*f)->Seek(-5, SEEK_END).value_or(-1), 6);
    ASSERT_TRUE((*f)->Write("WORLD"));
    EXPECT_EQ((*f)->Seek(0, SEEK_CUR).value_or(-1), 11);
    EXPECT_EQ((*f)->Seek(2, SEEK_SET).value_or(-1), 2);
    ASSERT_TRUE((*f)->Write("LL"));
    auto info = (*f)->Stat();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 11);
    ASSERT_TRUE((*f)->Sync());
    ASSERT_TRUE((*f)->Close());
    EXPECT_FALSE((*f)->Close()) << "second close succeeded";
    char c;
    EXPECT_FALSE((*f)->Read(&c, 1)) << "read after close succeeded";
  }
  EXPECT_EQ(Read("f"), "heLLo WORLD");

  // Writing past the end leaves a zero-filled gap.
  {
    auto f = fs().OpenFile(P("gap"), kOpenWrite | kOpenCreate, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Seek(3, SEEK_SET));
    ASSERT_TRUE((*f)->Write("x"));
  }
  EXPECT_EQ(Read("gap"), std::string("\0\0\0x", 4));

  ASSERT_TRUE(fs().Mkdir(P("dir"), 0755));
  auto dir_for_write = fs().OpenFile(P("dir"), kOpenWrite, 0);
  ASSERT_FALSE(dir_for_write);
  EXPECT_EQ(dir_for_write.error().Errno(), EISDIR);
  // On disk a directory can be opened for reading and it is the first read that fails; ReadFile
  // passes on either error, so the test checks only the errno.
  auto dir_read = ReadFile(fs(), P("dir"));
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().Errno(), EISDIR);
}

TEST_P(VfsBehaviour, RemoveAndRemoveAll) {
  ASSERT_TRUE(fs().MkdirAll(P("d/e"), 0755));
  Write("d/e/f", "x");
  // Shares the leading "d" with the tree removed below, so an implementation that matched plain
  // string prefixes would delete it too.
  Write("d-sibling", "keep");

  auto not_empty = fs().Remove(P("d"));
  ASSERT_FALSE(not_empty);
  // On disk this is the rmdir error, which Remove prefers to the one from unlink.
  EXPECT_EQ(not_empty.error().Errno(), ENOTEMPTY);
  ASSERT_TRUE(fs().Remove(P("d/e/f")));
  ASSERT_TRUE(fs().Remove(P("d/e")));  // now empty
  auto gone = fs().Remove(P("d/e"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kNotExist));
  EXPECT_EQ(gone.error().Message(), "remove " + P("d/e") + ": no such file or directory");

  ASSERT_TRUE(fs().MkdirAll(P("d/x/y"), 0755));
  Write("d/x/y/z", "x");
  ASSERT_TRUE(fs().RemoveAll(P("d")));
  EXPECT_TRUE(fs().Stat(P("d")).error().Is(kNotExist));
  EXPECT_TRUE(fs().Stat(P("d/x/y/z")).error().Is(kNotExist));
  EXPECT_EQ(Read("d-sibling"), "keep");
  // A path that never existed is a success for RemoveAll, unlike for Remove.
  EXPECT_TRUE(fs().RemoveAll(P("never-was")));
}

TEST_P(VfsBehaviour, RenameMovesFilesAndWholeTrees) {
  Write("a", "A");
  Write("b", "B");
  ASSERT_TRUE(fs().Rename(P("a"), P("b")));  // replaces
  EXPECT_EQ(Read("b"), "A");
  EXPECT_TRUE(fs().Stat(P("a")).error().Is(kNotExist));

  ASSERT_TRUE(fs().MkdirAll(P("src/in"), 0755));
  Write("src/in/f", "deep");
  // Begins with "src" but lies outside that directory, so it must stay when the tree moves.
  Write("src-other", "stay");
  ASSERT_TRUE(fs().Rename(P("src"), P("dst")));
  EXPECT_EQ(Read("dst/in/f"), "deep");
  EXPECT_EQ(Read("src-other"), "stay");
  EXPECT_TRUE(fs().Stat(P("src/in")).error().Is(kNotExist));

  // A directory cannot move into its own subtree, which would cut it off from the root; rename
  // answers EINVAL.
  auto into_self = fs().Rename(P("dst"), P("dst/in/self"));
  ASSERT_FALSE(into_self);
  EXPECT_EQ(into_self.error().Errno(), EINVAL);

  auto missing = fs().Rename(P("none"), P("x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  EXPECT_EQ(missing.error().Message(),
            "rename " + P("none") + " " + P("x") + ": no such file or directory");

  auto file_onto_dir = fs().Rename(P("b"), P("dst"));
  ASSERT_FALSE(file_onto_dir);
  EXPECT_EQ(file_onto_dir.error().Errno(), EISDIR);
}

TEST_P(VfsBehaviour, ChmodAndChtimesKeepNanoseconds) {
  Write("f", "x");
  ASSERT_TRUE(fs().Chmod(P("f"), 0600));
  EXPECT_EQ(fs().Stat(P("f"))->Perm(), 0600u);

  // The part below a second, 123,456,789 ns, uses all nine digits, so rounding to microseconds or
  // coarser anywhere on the way breaks the comparison. The disk under the test must store
  // nanoseconds as well.
  TimePoint t(std::chrono::nanoseconds(1'767'225'600'123'456'789));
  ASSERT_TRUE(fs().Chtimes(P("f"), t, t));
  EXPECT_EQ(fs().Stat(P("f"))->mod_time, t);

  ASSERT_TRUE(fs().Mkdir(P("d"), 0700));
  // Setting times must leave a directory's type and permission bits alone, which the checks below
  // confirm.
  ASSERT_TRUE(fs().Chtimes(P("d"), t, t));
  auto d = fs().Stat(P("d"));
  EXPECT_EQ(d->mod_time, t);
  EXPECT_TRUE(d->IsDir());
  EXPECT_EQ(d->Perm(), 0700u);

  EXPECT_TRUE(fs().Chmod(P("none"), 0600).error().Is(kNotExist));
  EXPECT_TRUE(fs().Chtimes(P("none"), t, t).error().Is(kNotExist));
}

TEST_P(VfsBehaviour, WritingUpdatesModTime) {
  // A date in 2001, far enough back that the next write is later without any sleeping.
  TimePoint old(std::chrono::seconds(1'000'000'000));
  Write("f", "x");
  ASSERT_TRUE(fs().Chtimes(P("f"), old, old));
  Write("f", "y");
  EXPECT_GT(fs().Stat(P("f"))->mod_time, old);
}

// Each thread works on names of its own, but all share one directory, so listings run while other
// threads add and remove entries. Workers only count failures; the main thread checks the total
// after joining them.
TEST_P(VfsBehaviour, ConcurrentUseFromManyThreads) {
  ASSERT_TRUE(fs().Mkdir(P("c"), 0755));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string name = P("c/" + std::to_string(t) + "-" + std::to_string(i));
        std::string data(static_cast<size_t>(i), static_cast<char>('a' + t));
        if (!WriteFile(fs(), name, data, 0644)) failures++;
        auto back = ReadFile(fs(), name);
        if (!back || *back != data) failures++;
        if (!fs().ReadDir(P("c"))) failures++;
        if (i % 3 == 0 && !fs().Remove(name)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = fs().ReadDir(P("c"));
  ASSERT_TRUE(list);
  // Each thread removes its files where i is 0, 3, ... 39, which is 14 of 40. That leaves 26 for
  // each of the 6 threads, 156 in all.
  EXPECT_EQ(list->size(), 6u * (40 - 14));
}

INSTANTIATE_TEST_SUITE_P(AllFileSystems, VfsBehaviour, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what only one implementation does ----

TEST(MemMapFsTest, RelativeAndUncleanPathsResolveFromTheTop) {
  auto fs = NewMemMapFs();
  ASSERT_TRUE(fs->MkdirAll("a/b", 0755));
  // Cleans to a/b/f, the same file as "/a/b/f". Leading ".." parts stop at the root, so
  // "../../a/b/f" reaches it too.
  ASSERT_TRUE(WriteFile(*fs, "a/./b/../b/f", "x", 0644));
  EXPECT_EQ(ReadFile(*fs, "/a/b/f").value_or(""), "x");
  EXPECT_EQ(ReadFile(*fs, "../../a/b/f").value_or(""), "x");
  EXPECT_TRUE(fs->Stat("/")->IsDir());
  EXPECT_EQ(fs->Name(), "MemMapFs");
  // Files in memory have no path on disk to name, and nothing lies beneath this file system.
  EXPECT_FALSE(fs->RealPath("/a").has_value());
  EXPECT_EQ(UnderlyingOf(*fs), nullptr);
}

TEST(MemMapFsTest, OpenFileSeesLaterWritesAndSurvivesRemoval) {
  auto fs = NewMemMapFs();
  ASSERT_TRUE(WriteFile(*fs, "/f", "abc", 0644));
  // Has to come before the Remove: afterwards the name is gone, and an open without kOpenCreate
  // would fail.
  auto reader = fs->OpenFile("/f", kOpenRead, 0);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(fs->Remove("/f"));
  char buf[8];
  auto n = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");  // as an unlinked file on disk still reads
}

TEST(OsFsTest, LstatSeesSymlinksAndReadDirDoesNotFollowThem) {
  vorlan::testing::TempDir dir{"vfs"};
  auto fs = NewOsFs();
  ASSERT_TRUE(WriteFile(*fs, dir.Str() + "/target", "t", 0644));
  // The link's target is relative, so it resolves from the directory that holds the link, not from
  // the working directory.
  ASSERT_EQ(::symlink("target", (dir.Str() + "/link").c_str()), 0);
  EXPECT_TRUE(fs->Lstat(dir.Str() + "/link")->IsSymlink());
  EXPECT_TRUE(fs->Stat(dir.Str() + "/link")->IsRegular());
  auto list = fs->ReadDir(dir.Str());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "link");
  EXPECT_TRUE((*list)[0].info.IsSymlink());
  // Nothing exists at this path; RealPath on the disk does not look.
  EXPECT_EQ(fs->RealPath("/x/y").value_or(""), "/x/y");
}

TEST(OsFsTest, FifoIsNotRegular) {
  vorlan::testing::TempDir dir{"vfs"};
  std::string p = dir.Str() + "/pipe";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // Stat never opens the pipe, so the test does not wait for a writer.
  auto info = NewOsFs()->Stat(p);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->IsRegular());
  EXPECT_TRUE(info->mode & kModeNamedPipe);
}

TEST(BasePathFsTest, DotDotCannotClimbOutAndErrorsHideTheRoot) {
  auto mem = NewMemMapFs();
  // Placed outside the base on purpose: if one of the paths below got out, it would find this file
  // and the read would succeed.
  ASSERT_TRUE(WriteFile(*mem, "/secret", "s", 0644));
  ASSERT_TRUE(mem->MkdirAll("/jail/sub", 0755));
  auto fs = NewBasePathFs(mem, "/jail/");

  // Each of these ends up as /jail/secret, which does not exist. The error must show the path
  // exactly as given, neither cleaned nor with "/jail" in front.
  for (const char* escape : {"../secret", "/../secret", "sub/../../secret", "/secret"}) {
    auto r = ReadFile(*fs, escape);
    ASSERT_FALSE(r) << escape;
    EXPECT_TRUE(r.error().Is(kNotExist));
    EXPECT_EQ(r.error().Message(), fmt::format("open {}: no such file or directory", escape));
  }
  ASSERT_TRUE(WriteFile(*fs, "../../x", "in", 0644));
  EXPECT_EQ(ReadFile(*mem, "/jail/x").value_or(""), "in");
  ASSERT_TRUE(WriteFile(*fs, "sub/y", "rel", 0644));
  EXPECT_EQ(ReadFile(*mem, "/jail/sub/y").value_or(""), "rel");

  EXPECT_EQ(fs->Name(), "BasePathFs");
  EXPECT_EQ(UnderlyingOf(*fs), mem);
  // The trailing slash given at construction is gone.
  EXPECT_EQ(BasePathOf(*fs).value_or(""), "/jail");
  EXPECT_FALSE(fs->RealPath("x").has_value());
  EXPECT_EQ(fs->Stat("/")->name, "jail");
}

// With keep_rooted_absolute, an absolute path already under the base is used as it stands instead
// of getting the base a second time. The match is by whole components: "/w/a" stays "/w/a", but
// "/w-evil" only shares letters with "/w" and becomes "/w/w-evil".
TEST(BasePathFsTest, KeepRootedAbsoluteTakesOnlyWholeComponentMatches) {
  auto mem = NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w", 0755));
  auto fs = NewBasePathFs(mem, "/w", {.keep_rooted_absolute = true});
  struct Case {
    const char* given;
    const char* lands;
  } cases[] = {
      {"/w/a", "/w/a"},
      {"/w", "/w"},
      {"a", "/w/a"},
      {"/w/../w/b", "/w/b"},
      {"/w-evil", "/w/w-evil"},
      {"/wx", "/w/wx"},
      {"/etc/hosts", "/w/etc/hosts"},
  };
  // Needed for "/etc/hosts", since writing a file does not create its parent.
  ASSERT_TRUE(mem->MkdirAll("/w/etc", 0755));
  for (const auto& c : cases) {
    if (std::string(c.given) == "/w") continue;  // a directory, checked below
    // The content is the given path itself. "/w/a" and "a" land on the same file, and the
    // differing content shows that each write really arrived.
    ASSERT_TRUE(WriteFile(*fs, c.given, c.given, 0644)) << c.given;
    EXPECT_EQ(ReadFile(*mem, c.lands).value_or("<missing>"), c.given) << c.given;
  }
  // Prefixing the base again would look for /w/w, which does not exist.
  EXPECT_TRUE(fs->Stat("/w")->IsDir());
}

TEST(BasePathFsTest, RealPathOverTheDiskNamesTheDiskPath) {
  vorlan::testing::TempDir dir{"vfs"};
  auto fs = NewBasePathFs(NewOsFs(), dir.Str());
  // The path is cleaned first and the base put in front afterwards, so ".." cannot remove part of
  // the base. No file needs to exist.
  EXPECT_EQ(fs->RealPath("/a/../b").value_or(""), dir.Str() + "/b");
  EXPECT_EQ(fs->RealPath("../../c").value_or(""), dir.Str() + "/c");
}

}  // namespace
}  // namespace vorlan::base
