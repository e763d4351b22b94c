/*
 * Tests the grep tool from its pure helpers up to whole searches. The helpers for shaping and
 * patterns run on values alone. The disk tests search a temporary folder with the process-wide
 * native service, or put in a searcher that fails, so that the path through rg is taken. The
 * service tests check locking and the single instance with threads, and the last test searches a
 * file system in memory. Several fallback tests run the real rg, which must then be on PATH.
 */
#include "tools/filesystem/grep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentfs/agentfs.h"
#include "pathpolicy/pathpolicy.h"
#include "testing/temp_dir.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {
namespace {

namespace stdfs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Triple = std::tuple<std::string, std::string, std::string>;
// Being a set, it leaves the order of matches out of the comparison and merges equal ones; tests
// that care about counts check the numbers separately.
std::set<Triple> Triples(const Json& r) {
  std::set<Triple> out;
  for (auto& m : r["matches"]) {
    out.insert({m["file"].get<std::string>(), m["line"].get<std::string>(),
                m["content"].get<std::string>()});
  }
  return out;
}

std::vector<grepCommandMatch> Records(size_t n, size_t content_size = 1) {
  std::vector<grepCommandMatch> v;
  for (size_t i = 0; i < n; i++)
    v.push_back({"f", std::to_string(i + 1), std::string(content_size, 'x')});
  return v;
}

TEST(GrepShapingTest, CountAndByteCaps) {
  struct Case {
    std::vector<grepCommandMatch> matches;
    GrepCount count;  // total 0: the number of matches
    size_t returned;
    bool truncated;
    size_t total;
  };
  // With one byte of content, 100 records cost 692 bytes, so those rows meet only the cap on
  // matches. In the row of 60, nine records cost 1,836 bytes and the next 39 cost 7,995, 9,831 in
  // all; the 49th would make 10,036. The row with {5, true} drops nothing and is still truncated,
  // because its count is a lower bound.
  const Case cases[] = {
      {Records(100), {}, 100, false, 100},
      {Records(101), {}, 100, true, 101},
      {Records(5), {5, true}, 5, true, 5},
      {{}, {}, 0, false, 0},
      // file 1 + line 1 + content 9995 + 3 = 10000 fits; one more byte does not.
      {{{"f", "1", std::string(9995, 'x')}}, {}, 1, false, 1},
      {{{"f", "1", std::string(9996, 'x')}}, {}, 0, true, 1},
      // 204 bytes a record up to line 9, 205 after: 48 fit.
      {Records(60, 199), {}, 48, true, 60},
      // Counted past the kept matches: the count is the total, not the kept.
      {Records(500), {2600, false}, 100, true, 2600},
      {Records(500), {1000, true}, 100, true, 1000},
  };
  for (const Case& c : cases) {
    GrepCount count = c.count;
    // buildGrepResult would raise a total of 0 to the number of matches by itself; filling it in
    // here passes what a real engine would.
    if (count.total == 0) count.total = c.matches.size();
    Json r = buildGrepResult("q", c.matches, count);
    EXPECT_EQ(r["matches"].size(), c.returned);
    EXPECT_EQ(r["matches_returned"], c.returned);
    EXPECT_EQ(r["total_matches"], c.total);
    EXPECT_EQ(r["was_truncated"], c.truncated) << c.matches.size();
    EXPECT_EQ(r["total_is_lower_bound"], c.count.lower_bound);
    EXPECT_EQ(r["query"], "q");
    // Six keys and no more: a "note" is added by the callers, not by the shaping.
    EXPECT_EQ(r.size(), 6u);
  }
  Json one = truncateGrepMatches("q", {{"a.c", "7", "text"}});
  EXPECT_EQ(one["matches"][0], Json({{"file", "a.c"}, {"line", "7"}, {"content", "text"}}));
  // The line number is text in the answer, so a change to a JSON number would break readers.
  EXPECT_TRUE(one["matches"][0]["line"].is_string());
}

TEST(GrepPatternTest, NormalizeBasicToExtended) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},     {"foo\\|bar", "foo|bar"}, {"\\(a\\)\\+", "(a)+"},
      {"a\\\\|b", "a\\\\|b"}, {"\\d+\\.x", "\\d+\\.x"}, {"x\\{2\\}\\?", "x{2}?"},
      {"end\\", "end\\"},     {"f\\(x", "f(x"},
  };
  // The pair in a\\|b has to survive, \d and \. are not operators and keep their backslash, and a
  // lone backslash at the end is copied. The unbalanced result f(x is expected: the function
  // rewrites and does not validate.
  for (auto [in, want] : cases) EXPECT_EQ(normalizeBREToERE(in), want) << in;
}

TEST(GrepPatternTest, InvalidRegexDetailTakesMarkersInListOrder) {
  EXPECT_EQ(invalidRegexDetail(nullptr), "");
  base::Error none("something else");
  EXPECT_EQ(invalidRegexDetail(&none), "");
  // "regex parse error:" comes first in the text, but "invalid regex:" is
  // first in the list.
  base::Error both("x: regex parse error: a; invalid regex: b");
  EXPECT_EQ(invalidRegexDetail(&both), "invalid regex: b");
  base::Error parse("status 4: regex parse error: missing )");
  EXPECT_EQ(invalidRegexDetail(&parse), "regex parse error: missing )");
  // The marker in the list is "error parsing regex", which also matches the longer word "regexp"
  // used here.
  base::Error go("error parsing regexp: x");
  EXPECT_EQ(invalidRegexDetail(&go), "error parsing regexp: x");
}

// Records what the tool asks of the engine and answers with a fixed error.
class FakeSearcher : public GrepSearcher {
 public:
  // Never calls the callback, so a match in a result can only have come from the fallback.
  base::Result<void> SearchStream(std::string_view p, std::string_view path, std::string_view,
                                  const ggrep::MatchCallback&) override {
    calls.push_back(std::string(p));
    return base::Fail(err);
  }
  base::Result<void> SearchStreamFixed(std::string_view p, std::string_view path, std::string_view,
                                       const ggrep::MatchCallback&) override {
    calls.push_back(std::string(p));
    return base::Fail(err);
  }
  // Both methods append here, so a test sees the patterns in the order asked, whichever kind of
  // search it was.
  std::vector<std::string> calls;
  // Contains none of the markers of invalidRegexDetail, so it reads as an engine failure and leads
  // to rg, not as a bad pattern.
  base::Error err{"native search is broken"};
};

// Gives each test an empty folder on disk and a GrepEnv over it, with the real path policy and an
// empty allow-list. The native service is the default; a test that wants the fallback points
// env_.searcher at a FakeSearcher.
class GrepDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = agentfs::NewOSWithRoot(root_);
    env_.fs = fs_.get();
    env_.root = root_;
    env_.resolve = [this](const std::string& p) {
      return pathpolicy::ResolvePathWithAllowlist(*fs_, root_, p, {});
    };
    // The raw pointer stays valid because the function's static shared_ptr keeps the service
    // alive.
    env_.searcher = GlobalGGrepService().get();
    saved_runner_ = ripgrepRunner();
  }
  // The runner is shared by the whole process, so a replacement left in place would reach later
  // tests and could refer to locals that are gone.
  void TearDown() override { ripgrepRunner() = saved_runner_; }
  void Write(const std::string& rel, const std::string& content) {
    stdfs::path p = stdfs::path(root_) / rel;
    stdfs::create_directories(p.parent_path());
    // Replaces an existing file. The stream is a temporary and closes at the end of the statement,
    // so the content is written out before a search starts; binary mode keeps line ends as given.
    std::ofstream(p, std::ios::binary) << content;
  }
  base::Result<Json> Grep(Json args) { return execGrep(env_, args); }
  static std::vector<std::string> Contents(const Json& r) {
    std::vector<std::string> out;
    for (auto& m : r["matches"]) out.push_back(m["content"].get<std::string>());
    // Sorted so that tests do not depend on the order in which the engine visits files.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before root_, which is initialised from it; members are initialised in the order of
  // declaration.
  vorlan::testing::TempDir tmp_{"grep"};
  const std::string root_ = tmp_.Str();
  base::FileSystemPtr fs_;
  GrepEnv env_;
  RipgrepRunner saved_runner_;
};

TEST_F(GrepDiskTest, FindsLinesWithPathsRelativeToTheSearchedFolder) {
  Write("src/a.c", "one\nint foo;\nthree foo\n");
  Write("src/deep/b.c", "foo\r\n");
  Write("top.txt", "foo\n");
  // No folder has the name with its blanks, so the trimmed one is used. top.txt lies outside src
  // and must not appear.
  auto r = Grep({{"query", "foo"}, {"directory", "  src  "}});
  ASSERT_TRUE(r) << r.error().Message();
  // Paths start at the searched folder, so a.c and not src/a.c. The file b.c ends its line with
  // \r\n, yet the expected content is the bare word.
  EXPECT_EQ(Triples(*r),
            (std::set<Triple>{
                {"a.c", "2", "int foo;"}, {"a.c", "3", "three foo"}, {"deep/b.c", "1", "foo"}}));
  EXPECT_EQ((*r)["was_truncated"], false);

  // When the directory argument names a file, that file alone is searched and reported by its base
  // name.
  auto file = Grep({{"query", "foo"}, {"directory", "src/a.c"}});
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ((*file)["matches"][0]["file"], "a.c");
}

// The count says what was found: exact past the kept matches, and "at
// least" only where counting stopped.
TEST_F(GrepDiskTest, CountsPastTheKeptMatchesUpToTheCountLimit) {
  struct Case {
    int lines;
    int total;
    bool lower_bound;
  };
  // 700 lies past the 500 kept matches and must still be exact. 999 is the highest exact count, as
  // the 1,000th match stops the search, and 2,500 lines therefore give 1,000 as a lower bound.
  const Case cases[] = {{700, 700, false}, {999, 999, false}, {2500, 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string many;
    for (int i = 0; i < c.lines; i++) many += "line\n";
    // Overwrites the file of the round before, so each count comes from one file only.
    Write("many.txt", many);
    auto r = Grep({{"query", "line"}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["total_matches"], c.total);
    EXPECT_EQ((*r)["matches_returned"], 100);
    EXPECT_EQ((*r)["was_truncated"], true);
    EXPECT_EQ((*r)["total_is_lower_bound"], c.lower_bound);
  }
}

TEST_F(GrepDiskTest, EmptyQueryMatchesEveryLine) {
  std::string many;
  for (int i = 0; i < 700; i++) many += "line\n";
  Write("many.txt", many);
  auto r = Grep({{"query", ""}});
  ASSERT_TRUE(r) << r.error().Message();
  // 700 lines and the empty piece after the last newline is no line to rg.
  EXPECT_EQ((*r)["total_matches"], 700);
  EXPECT_EQ((*r)["matches_returned"], 100);
  EXPECT_EQ((*r)["was_truncated"], true);
  // The query is not trimmed: a blank finds only lines with a blank.
  Write("blank.txt", "a b\n");
  // many.txt is still there, but its lines hold no blank, so the one match is "a b". A trimmed
  // query would be empty and match every line.
  auto blank = Grep({{"query", " "}});
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["total_matches"], 1);
}

TEST_F(GrepDiskTest, BasicDialectThroughItsCandidates) {
  Write("a.txt", "foo\nbar\nbaz\nf(x)\n");
  // Rewritten to foo|bar, which finds both words but not baz. Taken literally, the escaped bar
  // would find nothing.
  auto alt = Grep({{"query", "foo\\|bar"}, {"use_regex", true}});
  ASSERT_TRUE(alt) << alt.error().Message();
  EXPECT_EQ(Contents(*alt), (std::vector<std::string>{"bar", "foo"}));
  // The rewritten f(x does not parse, so this passes only if the pattern as written is tried next.
  auto paren = Grep({{"query", "f\\(x"}, {"use_regex", true}});
  ASSERT_TRUE(paren) << paren.error().Message();
  EXPECT_EQ(Contents(*paren), std::vector<std::string>{"f(x)"});
  // No line has a digit: a valid pattern without matches is a success with a count of 0, not an
  // error.
  auto digits = Grep({{"query", "\\d+"}, {"use_regex", true}});
  ASSERT_TRUE(digits);
  EXPECT_EQ((*digits)["total_matches"], 0);
}

TEST_F(GrepDiskTest, UnsupportedConstructsAreRefusedBeforeAnySearch) {
  FakeSearcher fake;
  env_.searcher = &fake;
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"(?=x)",
       "invalid regex: look-around assertions like (?=...), (?!...), (?<=...), and "
       "(?<!...) are not supported"},
      {"a(?<!b)",
       "invalid regex: look-around assertions like (?=...), (?!...), (?<=...), and "
       "(?<!...) are not supported"},
      {"(a)\\1", "invalid regex: backreferences like \\1 are not supported"},
      {"\\1", "invalid regex: backreferences like \\1 are not supported"},
  };
  for (const Case& c : cases) {
    auto r = Grep({{"query", c.query}, {"use_regex", true}});
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().Message(), c.error);
    // The message alone would not be enough; callers recognise a bad pattern by the sentinel.
    EXPECT_TRUE(r.error().Is(kErrInvalidRegex));
  }
  // Neither kind of search was asked for, so the refusal came from the check of the pattern
  // itself.
  EXPECT_TRUE(fake.calls.empty());
  // An escaped backslash before the digit is a literal backslash and a 1;
  // a literal search never checks.
  ripgrepRunner() = [](const std::string&, const std::vector<std::string>&) {
    // The fake engine fails on the two accepted queries and sends them to rg; this stands in for a
    // run that succeeds and prints nothing.
    return RipgrepRun{"", std::nullopt, 0};
  };
  EXPECT_TRUE(Grep({{"query", "\\\\1"}, {"use_regex", true}}));
  EXPECT_TRUE(Grep({{"query", "(?=x)"}}));
  // One call each: neither query is changed by the rewriting in a way that adds a second
  // candidate, and the literal one is passed as written.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"\\\\1", "(?=x)"}));
}

TEST_F(GrepDiskTest, InvalidPatternFailsWithoutTheFallback) {
  int runs = 0;
  ripgrepRunner() = [&](const std::string&, const std::vector<std::string>&) {
    runs++;
    // Has no error set, so a wrong fallback would come back as an empty success and fail the next
    // assertion as well as the count of runs.
    return RipgrepRun{};
  };
  auto r = Grep({{"query", "("}, {"use_regex", true}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("invalid regex: regex parse error:"));
  // Searching from position 1 skips the prefix at the start and shows that it was not added twice.
  EXPECT_EQ(r.error().Message().find("invalid regex:", 1), std::string::npos);
  EXPECT_EQ(runs, 0);
}

TEST_F(GrepDiskTest, FallsBackToRipgrepWhenTheNativeSearchFails) {
  Write("a.txt", "x -n y\nnothing\n");
  Write("sub/b.txt", "-n\n");
  FakeSearcher fake;
  env_.searcher = &fake;
  // The query looks like an option of rg, so it also tests that the "--" before the pattern is in
  // place.
  auto r = Grep({{"query", "-n"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Triples(*r), (std::set<Triple>{{"a.txt", "1", "x -n y"}, {"sub/b.txt", "1", "-n"}}));
  // rg's rules are not the workspace's; the result says whose they were.
  EXPECT_EQ((*r)["note"],
            "searched by rg, as the in-process search failed: rg leaves out files git tracks "
            "that a .gitignore pattern covers, and does not read .vorlanignore");

  // rg exits with 1 here, which has to become an empty result rather than "grep failed".
  auto none = Grep({{"query", "absent"}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["total_matches"], 0);

  auto bad = Grep({{"query", "a{2,1}"}, {"use_regex", true}});
  ASSERT_FALSE(bad);
  // The fake's own error says nothing about the pattern, so this text can only come from what rg
  // printed, merged into its output.
  EXPECT_THAT(bad.error().Message(), StartsWith("invalid regex: regex parse error:"));

  // rg cannot run inside a file.
  auto file = Grep({{"query", "x"}, {"directory", "a.txt"}});
  // The searched path becomes the child's working directory, so a file there makes the start
  // itself fail.
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().Message(), StartsWith("grep failed: chdir "));
}

// rg stops each file at 500 matches, so a file that reached them makes the
// count a lower bound.
TEST_F(GrepDiskTest, FallbackCountIsALowerBoundWhenAFileReachedItsLimit) {
  FakeSearcher fake;
  env_.searcher = &fake;
  std::string many;
  for (int i = 0; i < 600; i++) many += "hit\n";
  Write("many.txt", many);
  Write("few.txt", "hit\nhit\n");
  auto full = Grep({{"query", "hit"}});
  ASSERT_TRUE(full) << full.error().Message();
  // 500 matches from many.txt, where rg stops, and the 2 of few.txt.
  EXPECT_EQ((*full)["total_matches"], 502);
  EXPECT_EQ((*full)["total_is_lower_bound"], true);
  EXPECT_EQ((*full)["was_truncated"], true);

  // With the full file gone no file reaches 500, and the same query gives an exact count.
  stdfs::remove(stdfs::path(root_) / "many.txt");
  auto exact = Grep({{"query", "hit"}});
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ((*exact)["total_matches"], 2);
  EXPECT_EQ((*exact)["total_is_lower_bound"], false);
  EXPECT_EQ((*exact)["was_truncated"], false);
}

TEST_F(GrepDiskTest, BothEnginesUnavailable) {
  FakeSearcher fake;
  env_.searcher = &fake;
  const char* old = getenv("PATH");
  // Copied, because the pointer from getenv may stop being valid once setenv changes the variable.
  std::string saved = old ? old : "";
  // The workspace folder is empty, so looking up rg there finds nothing.
  setenv("PATH", root_.c_str(), 1);
  auto r = Grep({{"query", "x"}});
  // Put back before the assertions, as a failing ASSERT returns at once and would leave the
  // changed PATH to later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ggrep and ripgrep are both unavailable: native search is broken");
  // The cause is the native failure, not the missing rg.
  EXPECT_TRUE(r.error().Is(fake.err));
}

TEST_F(GrepDiskTest, MissingDirectoryIsAnEmptyResult) {
  auto r = Grep({{"query", "x"}, {"directory", "nope"}});
  // A name inside the root that nothing has is no error, unlike the folder outside the root in the
  // next test.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["total_matches"], 0);
  EXPECT_EQ((*r)["was_truncated"], false);
}

TEST_F(GrepDiskTest, ArgumentAndPathErrorsPassThrough) {
  auto missing = Grep(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("query"));
  auto outside = Grep({{"query", "x"}, {"directory", "../elsewhere"}});
  ASSERT_FALSE(outside);
  // The error must reach the caller with its type intact, so that a path outside the workspace can
  // be told from other failures.
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(outside.error()).has_value());
}

TEST_F(GrepDiskTest, TheToolSetRoutesGrep) {
  Write("a.txt", "needle\n");
  auto tool = New(root_, false, nullptr, nullptr);
  // Goes in by the tool's name, so the GrepEnv is the one the tool set builds and not the
  // fixture's.
  auto r = tool->Exec("grep", {{"query", "needle"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["matches"][0]["file"], "a.txt");
}

// Eight threads make five searches each, odd ones by regex and even ones literal. Both kinds must
// share one lock, or the counter would reach 2.
TEST(GGrepServiceTest, SearchesNeverOverlap) {
  std::atomic<int> inside{0}, most{0};
  auto slow = [&](std::string_view, std::string_view, std::string_view,
                  const ggrep::MatchCallback&) {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Holds each search open long enough for the other threads to arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return base::Result<void>{};
  };
  // The same function serves as both engines, so one counter sees all searches.
  GGrepService service(slow, slow);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; k++) {
        auto cb = [](const ggrep::RipgrepMatch&) { return base::Result<void>{}; };
        if (i % 2) {
          (void)service.SearchStream("x", ".", "", cb);
        } else {
          (void)service.SearchStreamFixed("x", ".", "", cb);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(GGrepServiceTest, GlobalServiceIsOneInstance) {
  // Sized before the threads start; each thread writes its own slot, so no lock is needed.
  std::vector<GGrepService*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] { seen[i] = GlobalGGrepService().get(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

// Leaves searcher and read_file unset: the search has to stay in execGrepManual and read through
// the file system.
TEST(GrepVirtualTest, WalksTheWorkspaceItself) {
  auto fs = base::NewMemMapFs();
  auto put = [&](const std::string& p, const std::string& c) {
    // The parent folder is formed as the path joined with "..".
    ASSERT_TRUE(fs->MkdirAll(agentfs::Join({p, ".."}), 0755));
    ASSERT_TRUE(base::WriteFile(*fs, p, c, 0644));
  };
  put("/ws/src/a.txt", "hit one\nmiss\nhit\r\n");
  put("/ws/.hidden/h.txt", "hit hidden\n");
  put("/ws/node_modules/m/x.txt", "hit module\n");
  put("/ws/.git/c", "hit git\n");
  put("/ws/src/__pycache__/p", "hit cache\n");
  GrepEnv env;
  env.fs = fs.get();
  env.root = "/ws";
  env.resolve = [&](const std::string& p) { return pathpolicy::ResolvePathWithAllowlist(*fs, "/ws", p, {}); };

  auto r = execGrep(env, {{"query", "hit"}});
  ASSERT_TRUE(r) << r.error().Message();
  // Hidden folders are searched, while node_modules and __pycache__ are skipped by name. .git is
  // not in that list of names, so its absence depends on the walk. The carriage return stays in
  // the content here, unlike in the native search.
  EXPECT_EQ(Triples(*r), (std::set<Triple>{{"src/a.txt", "1", "hit one"},
                                           {"src/a.txt", "3", "hit\r"},
                                           {".hidden/h.txt", "1", "hit hidden"}}));

  // Paths stay relative to the root when a folder is searched; the empty
  // line after the last newline is tested too.
  auto sub = execGrep(env, {{"query", "^$"}, {"use_regex", true}, {"directory", "src"}});
  ASSERT_TRUE(sub) << sub.error().Message();
  // The text of a.txt has three newlines and so a fourth, empty piece, the only one that matches.
  // The file under src/__pycache__ ends the same way and would add a second match if it were
  // searched.
  ASSERT_EQ((*sub)["matches"].size(), 1u);
  EXPECT_EQ((*sub)["matches"][0]["file"], "src/a.txt");
  EXPECT_EQ((*sub)["matches"][0]["line"], "4");

  // Look-around is the virtual engine's compiler's business.
  auto bad = execGrep(env, {{"query", "("}, {"use_regex", true}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("invalid regex: "));
  auto none = execGrep(env, {{"query", "hit"}, {"directory", "missing"}});
  // Stat finds nothing, so no walk starts and the answer is an empty success.
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["total_matches"], 0);
}

}  // namespace
}  // namespace vorlan::tools::filesystem
