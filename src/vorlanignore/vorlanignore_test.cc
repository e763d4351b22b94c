/*
 * Checks how ignore files are parsed, anchored and matched, and how loading fails. Most tests
 * write a file into a temporary folder on disk, load it and compare a table of paths with the
 * expected answers. The read failures are also produced by an in-memory file system that fails on
 * request, so they do not depend on the user's permissions.
 */
#include "vorlanignore/vorlanignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vorlan::vorlanignore {
namespace {

namespace stdfs = std::filesystem;

struct Dir {
  Dir() {
    char tmpl[] = "/tmp/vorlan-vi-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // string literal.
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { stdfs::remove_all(path); }
  // Replaces any earlier content, so a test can call it again and load anew. The stream is closed
  // on return, which puts the text on disk before load reads it.
  void Ignore(const std::string& content) const {
    std::ofstream(path + "/.vorlanignore", std::ios::binary) << content;
  }
  std::string path;
};

TEST(VorlanIgnoreTest, RulesAreAnchoredAtTheFolder) {
  Dir d;
  d.Ignore("# comment\nsecrets.txt\n   \n**/deep.txt\n!keep/deep.txt\nlogs/\n");
  auto v = VorlanIgnore::load(d.path);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // The comment and the blank line leave no entry, the order of the file is kept, and "logs/" has
  // lost its slash in the path join.
  EXPECT_EQ((*v)->Rules(),
            (std::vector<std::string>{d.path + "/secrets.txt", d.path + "/**/deep.txt",
                                      "!" + d.path + "/keep/deep.txt", d.path + "/logs"}));
  struct {
    std::string path;
    bool ignored;
  } rows[] = {
      {"secrets.txt", true},
      {"secrets.txt/inner", true},  // a folder of that name covers its contents
      {"sub/secrets.txt", false},
      {"deep.txt", true},
      {"a/b/deep.txt", true},
      {"keep/deep.txt", false},
      {"logs/x", true},
      {d.path + "/secrets.txt", true},
      {"/other/secrets.txt", false},
      {"plain.txt", false},
  };
  for (const auto& r : rows) EXPECT_EQ((*v)->Ignore(r.path), r.ignored) << r.path;
}

TEST(VorlanIgnoreTest, LaterLinesOverrideEarlierOnes) {
  Dir d;
  // "keep/secrets.txt" is hit by the second rule and then released by the third, while
  // "keep/other.txt" is hit by none.
  d.Ignore("secrets.txt\n\n**/secrets.txt\n!keep/secrets.txt\n");
  auto v = VorlanIgnore::load(d.path);
  ASSERT_TRUE(v.has_value());
  struct {
    std::string path;
    bool ignored;
  } rows[] = {
      {"secrets.txt", true},       {"sub/secrets.txt", true}, {"a/b/secrets.txt", true},
      {"keep/secrets.txt", false}, {"keep/other.txt", false},
  };
  for (const auto& r : rows) EXPECT_EQ((*v)->Ignore(r.path), r.ignored) << r.path;
}

TEST(VorlanIgnoreTest, MissingFileHasNoRules) {
  Dir d;
  auto v = VorlanIgnore::load(d.path);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)->Rules().empty());
  // With no rules, each path is answered with false.
  EXPECT_FALSE((*v)->Ignore("anything"));
}

TEST(VorlanIgnoreTest, OverlongLineFailsTheWholeFile) {
  Dir d;
  // The first line is valid on its own, yet the load must fail as a whole and not return the rules
  // read so far.
  d.Ignore("secrets.txt\n" + std::string(70000, 'a') + "\n");
  EXPECT_FALSE(VorlanIgnore::load(d.path).has_value());
  // Exactly at the limit. Neither the newline nor the folder put in front of the rule counts
  // towards it.
  d.Ignore("secrets.txt\n" + std::string(65535, 'a') + "\n");
  EXPECT_TRUE(VorlanIgnore::load(d.path).has_value());
}

TEST(VorlanIgnoreTest, UnreadableFileFails) {
  // Permission bits do not stop root, so the load would succeed; the faulty file system below
  // covers this failure for any user.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  Dir d;
  d.Ignore("x\n");
  // The folder can still be removed afterwards, since deleting a file needs write permission on
  // its folder and not on the file.
  stdfs::permissions(d.path + "/.vorlanignore", stdfs::perms::none);
  EXPECT_FALSE(VorlanIgnore::load(d.path).has_value());
}

// An in-memory folder whose ignore file cannot be opened, or breaks while it
// is read, so the failure path runs whoever runs the test.
class UnreadableIgnoreFs final : public base::FileSystem {
 public:
  // kOpen fails in OpenFile itself; kRead lets the open succeed and fails from the second Read on.
  enum class Fault { kOpen, kRead };
  explicit UnreadableIgnoreFs(Fault fault) : fault_(fault) {}

  std::string Name() const override { return "MemMapFs"; }
  // This and the other plain overrides pass straight to the memory file system, so the injected
  // faults sit only in OpenFile and the file it returns.
  base::Result<base::FileInfo> Stat(const std::string& p) override { return mem_->Stat(p); }
  base::Result<base::FileInfo> Lstat(const std::string& p) override { return mem_->Lstat(p); }
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& p) override {
    return mem_->ReadDir(p);
  }
  base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& p, int flags,
                                                     uint32_t perm) override {
    if (fault_ == Fault::kOpen) return base::Fail(base::Error::FromErrno(EACCES, "open", p));
    auto f = mem_->OpenFile(p, flags, perm);
    // A real open failure is passed on as it is; only an opened file can be wrapped.
    if (!f) return f;
    return std::unique_ptr<base::File>(std::make_unique<BreakingFile>(std::move(*f)));
  }
  base::Result<void> Mkdir(const std::string& p, uint32_t m) override { return mem_->Mkdir(p, m); }
  base::Result<void> MkdirAll(const std::string& p, uint32_t m) override {
    return mem_->MkdirAll(p, m);
  }
  base::Result<void> Remove(const std::string& p) override { return mem_->Remove(p); }
  base::Result<void> RemoveAll(const std::string& p) override { return mem_->RemoveAll(p); }
  base::Result<void> Rename(const std::string& a, const std::string& b) override {
    return mem_->Rename(a, b);
  }
  base::Result<void> Chmod(const std::string& p, uint32_t m) override { return mem_->Chmod(p, m); }
  base::Result<void> Chtimes(const std::string& p, base::TimePoint a, base::TimePoint m) override {
    return mem_->Chtimes(p, a, m);
  }

  // Public so that a test can create the ignore file behind the fault; opening it through this
  // class would already fail under kOpen.
  base::FileSystemPtr mem_ = base::NewMemMapFs();

 private:
  // The first read gives a few bytes, the next one fails.
  class BreakingFile final : public base::File {
   public:
    explicit BreakingFile(std::unique_ptr<base::File> f) : f_(std::move(f)) {}
    base::Result<size_t> Read(char* b, size_t n) override {
      if (reads_++ > 0) return base::Fail(base::Error::FromErrno(EIO, "read", "/w/.vorlanignore"));
      // At most 4 bytes, so a longer file such as "secrets.txt\nlogs/\n" cannot be finished in one
      // call and its reader has to run into the failing second one.
      return f_->Read(b, std::min<size_t>(n, 4));
    }
    // Not made to fail: the fault is in Read alone, so a loader that read through ReadAt would not
    // meet it.
    base::Result<size_t> ReadAt(char* b, size_t n, int64_t o) override { return f_->ReadAt(b, n, o); }
    base::Result<size_t> Write(std::string_view d) override { return f_->Write(d); }
    base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
    base::Result<base::FileInfo> Stat() override { return f_->Stat(); }
    base::Result<void> Sync() override { return f_->Sync(); }
    base::Result<void> Close() override { return f_->Close(); }

   private:
    std::unique_ptr<base::File> f_;
    int reads_ = 0;
  };

  const Fault fault_;
};

TEST(VorlanIgnoreTest, UnreadableFileFailsOnAFaultyFileSystem) {
  for (auto fault : {UnreadableIgnoreFs::Fault::kOpen, UnreadableIgnoreFs::Fault::kRead}) {
    UnreadableIgnoreFs fs(fault);
    ASSERT_TRUE(fs.mem_->MkdirAll("/w", 0755));
    ASSERT_TRUE(base::WriteFile(*fs.mem_, "/w/.vorlanignore", "secrets.txt\nlogs/\n", 0644));
    auto v = VorlanIgnore::load(fs, "/w");
    ASSERT_FALSE(v.has_value()) << static_cast<int>(fault);
    // load has to hand on the cause unchanged, so the error number still tells a refused open from
    // a broken read.
    EXPECT_EQ(v.error().Errno(), fault == UnreadableIgnoreFs::Fault::kOpen ? EACCES : EIO);
  }
  // The same folder read whole, and a missing file, load.
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w", 0755));
  // Runs before the file is written, so the folder exists and only the ignore file is missing.
  auto none = VorlanIgnore::load(*mem, "/w");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)->Rules().empty());
  ASSERT_TRUE(base::WriteFile(*mem, "/w/.vorlanignore", "secrets.txt\n", 0644));
  auto loaded = VorlanIgnore::load(*mem, "/w");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE((*loaded)->Ignore("/w/secrets.txt"));
}

}  // namespace
}  // namespace vorlan::vorlanignore
