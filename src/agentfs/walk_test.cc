#include <gtest/gtest.h>
#include <unistd.h>

#include "agentfs/agentfs.h"

namespace vorlan::agentfs {
namespace {

using base::Ok;

// Memory, except that listing one folder fails.
class FailingListFs : public FileSystem {
 public:
  FailingListFs(FileSystemPtr inner, std::string bad) : in_(std::move(inner)), bad_(std::move(bad)) {}
  std::string Name() const override { return "MemMapFs"; }
  Result<base::FileInfo> Stat(const std::string& p) override { return in_->Stat(p); }
  Result<base::FileInfo> Lstat(const std::string& p) override { return in_->Lstat(p); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& p) override {
    if (p == bad_) return base::Fail("open {}: input/output error", p);
    return in_->ReadDir(p);
  }
  Result<std::unique_ptr<base::File>> OpenFile(const std::string& p, int f, uint32_t m) override {
    return in_->OpenFile(p, f, m);
  }
  Result<void> Mkdir(const std::string& p, uint32_t m) override { return in_->Mkdir(p, m); }
  Result<void> MkdirAll(const std::string& p, uint32_t m) override { return in_->MkdirAll(p, m); }
  Result<void> Remove(const std::string& p) override { return in_->Remove(p); }
  Result<void> RemoveAll(const std::string& p) override { return in_->RemoveAll(p); }
  Result<void> Rename(const std::string& a, const std::string& b) override {
    return in_->Rename(a, b);
  }
  Result<void> Chmod(const std::string& p, uint32_t m) override { return in_->Chmod(p, m); }
  Result<void> Chtimes(const std::string& p, TimePoint a, TimePoint m) override {
    return in_->Chtimes(p, a, m);
  }

 private:
  FileSystemPtr in_;
  std::string bad_;
};

FileSystemPtr Tree() {
  auto fs = base::NewMemMapFs();
  for (const char* d : {"/r/a", "/r/b", "/r/d/e"}) EXPECT_TRUE(fs->MkdirAll(d, 0755));
  for (const char* f : {"/r/a/x", "/r/a/y", "/r/b/z", "/r/c", "/r/d/e/f"}) {
    EXPECT_TRUE(base::WriteFile(*fs, f, "", 0644));
  }
  return fs;
}

using Paths = std::vector<std::string>;

// Walks fs from start, answering `answer` at the path `at`, and returns the
// paths visited.
Paths Walk(FileSystem& fs, const std::string& start, const std::string& at, const Error& answer,
           Result<void>* result) {
  Paths seen;
  *result = WalkDir(fs, start, [&](const std::string& p, const DirEntry* e, const Error* err) {
    seen.push_back(p);
    EXPECT_EQ(e == nullptr, err != nullptr) << p;
    if (p == at) return Result<void>(base::Fail(answer));
    return Ok();
  });
  return seen;
}

TEST(WalkDirTest, SkipAndStopAnswers) {
  auto fs = Tree();
  const Error stop("stop here");
  struct Case {
    const char* name;
    std::string at;
    const Error* answer;
    Paths want;
    bool want_ok;
  } cases[] = {
      {"full walk, parents first, listing order", "", &kSkipDir,
       {"/r", "/r/a", "/r/a/x", "/r/a/y", "/r/b", "/r/b/z", "/r/c", "/r/d", "/r/d/e", "/r/d/e/f"},
       true},
      {"skip a folder prunes it", "/r/b", &kSkipDir,
       {"/r", "/r/a", "/r/a/x", "/r/a/y", "/r/b", "/r/c", "/r/d", "/r/d/e", "/r/d/e/f"}, true},
      {"skip a file skips only that file", "/r/a/x", &kSkipDir,
       {"/r", "/r/a", "/r/a/x", "/r/a/y", "/r/b", "/r/b/z", "/r/c", "/r/d", "/r/d/e", "/r/d/e/f"},
       true},
      {"skip a nested folder", "/r/d/e", &kSkipDir, {"/r", "/r/a", "/r/a/x", "/r/a/y", "/r/b",
                                                     "/r/b/z", "/r/c", "/r/d", "/r/d/e"},
       true},
      {"skip the start ends with no error", "/r", &kSkipDir, {"/r"}, true},
      {"another error stops everything", "/r/b", &stop,
       {"/r", "/r/a", "/r/a/x", "/r/a/y", "/r/b"}, false},
  };
  for (const auto& c : cases) {
    Result<void> r;
    EXPECT_EQ(Walk(*fs, "/r", c.at, *c.answer, &r), c.want) << c.name;
    EXPECT_EQ(r.has_value(), c.want_ok) << c.name;
    if (!c.want_ok && !r) {
      EXPECT_TRUE(r.error().SameAs(stop)) << c.name;
    }
  }
}

TEST(WalkDirTest, StartOnAFileVisitsJustIt) {
  auto fs = Tree();
  Result<void> r;
  EXPECT_EQ(Walk(*fs, "/r/c", "", kSkipDir, &r), Paths{"/r/c"});
  EXPECT_TRUE(r);
}

TEST(WalkDirTest, MissingStartIsHandedToTheVisitor) {
  auto fs = Tree();
  int calls = 0;
  auto r = WalkDir(*fs, "/none", [&](const std::string& p, const DirEntry* e, const Error* err) {
    ++calls;
    EXPECT_EQ(p, "/none");
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(err != nullptr && err->Is(base::kNotExist));
    return Result<void>(base::Fail(*err));
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kNotExist));

  auto swallowed = WalkDir(*fs, "/none", [](auto&&...) { return Ok(); });
  EXPECT_TRUE(swallowed);
}

TEST(WalkDirTest, ListingErrorStopsTheWalkWithoutASecondVisit) {
  FailingListFs fs(Tree(), "/r/b");
  Paths seen;
  auto r = WalkDir(fs, "/r", [&](const std::string& p, const DirEntry*, const Error* err) {
    EXPECT_EQ(err, nullptr) << p;
    seen.push_back(p);
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /r/b: input/output error");
  EXPECT_EQ(seen, (Paths{"/r", "/r/a", "/r/a/x", "/r/a/y", "/r/b"}));
}

TEST(WalkDirTest, DiskSymlinkedFoldersAreNotEntered) {
  char tmpl[] = "/tmp/vorlan-walk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string top = tmpl;
  auto os = base::NewOsFs();
  ASSERT_TRUE(os->MkdirAll(top + "/d", 0755));
  ASSERT_TRUE(base::WriteFile(*os, top + "/d/f", "", 0644));
  ASSERT_EQ(::symlink(top.c_str(), (top + "/loop").c_str()), 0);
  Paths seen;
  auto r = WalkDir(*os, top, [&](const std::string& p, const DirEntry* e, const Error*) {
    seen.push_back(p);
    if (p == top + "/loop") {
      EXPECT_TRUE(e->info.IsSymlink());
    }
    return Ok();
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(seen, (Paths{top, top + "/d", top + "/d/f", top + "/loop"}));
  (void)os->RemoveAll(top);
}

}  // namespace
}  // namespace vorlan::agentfs
