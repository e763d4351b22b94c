// The source scan that keeps the list of the places holding descriptors of
// their own (disk_sites.cc) and the tree in step: no program file reads or
// writes through iostreams, every own open/openat/fopen is in a listed file,
// and every listed file still opens one.
#include "base/disk_sites.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/source_text_testing.h"

namespace vorlan::base {
namespace {

namespace fs = std::filesystem;

fs::path sourceRoot() { return fs::path(VORLAN_TEST_SOURCE_DIR).parent_path(); }


struct Scanned {
  std::map<std::string, std::vector<std::string>> ownOpens;  // file -> calls
  std::vector<std::string> streams;                          // "file: use"
  size_t files = 0;
};

// What the scan takes for each kind, in code with comments and literals
// blanked: a call of the C library's openers, and any use of a file stream.
// A plain open( is the library's when it is written ::open or passes O_
// flags; otherwise it is a member or a local function of that name.
struct Patterns {
  std::regex opener{
      R"((^|[^\w.>:])(?:(?:std)?::)?(openat|openat2|creat|fopen|fdopen|freopen)\s*\(|(^|[^\w.>:])(?:::(open)\s*\(|(open)\s*\([^;]*\bO_[A-Z]))"};
  std::regex stream{R"(\b(?:std::)?(ifstream|ofstream|fstream|basic_[io]?fstream|filebuf)\b|#\s*include\s*<fstream>)"};
};

void scanCode(const std::string& file, const std::string& code, const Patterns& p, Scanned& out) {
  for (std::sregex_iterator it(code.begin(), code.end(), p.opener), end; it != end; ++it) {
    const auto& m = *it;
    out.ownOpens[file].push_back(m[2].matched ? m[2].str() : "open");
  }
  for (std::sregex_iterator it(code.begin(), code.end(), p.stream), end; it != end; ++it) {
    out.streams.push_back(file + ": " + (*it)[0].str());
  }
}

// The program's files: every source file that is not a test's (test
// programs, their helpers and fakes go to the disk as they like), and the
// headers they include, followed through quoted includes from src/. A header
// only tests include (a fixture's, a fake registry's) is not the program's.
std::vector<fs::path> programFiles() {
  std::vector<fs::path> pending;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot())) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), sourceRoot());
    const std::string ext = rel.extension().string();
    if ((ext == ".cc" || ext == ".cpp" || ext == ".c") && !testing::TestOnlyFile(rel)) pending.push_back(rel);
  }
  const std::regex include(R"re(#\s*include\s*"([^"]+)")re");
  std::set<fs::path> seen(pending.begin(), pending.end());
  std::vector<fs::path> out;
  while (!pending.empty()) {
    const fs::path rel = pending.back();
    pending.pop_back();
    out.push_back(rel);
    auto text = ReadWholeFile((sourceRoot() / rel).string());
    if (!text) continue;
    for (std::sregex_iterator it(text->begin(), text->end(), include, std::regex_constants::match_default), end;
         it != end; ++it) {
      for (const fs::path& cand : {fs::path((*it)[1].str()), rel.parent_path() / (*it)[1].str()}) {
        const fs::path norm = cand.lexically_normal();
        if (seen.contains(norm) || !fs::is_regular_file(sourceRoot() / norm)) continue;
        seen.insert(norm);
        pending.push_back(norm);
        break;
      }
    }
  }
  return out;
}

Scanned scanTree() {
  const Patterns patterns;
  Scanned out;
  for (const fs::path& rel : programFiles()) {
    auto text = ReadWholeFile((sourceRoot() / rel).string());
    if (!text) {
      ADD_FAILURE() << rel << ": " << text.error().Message();
      continue;
    }
    ++out.files;
    scanCode(rel.generic_string(), testing::CodeOnly(*text), patterns, out);
  }
  return out;
}

TEST(DiskSites, TheScanTellsAnOwnDescriptorAndAStreamFromLookAlikes) {
  const Patterns patterns;
  struct Case {
    const char* code;
    size_t opens;
    size_t streams;
  };
  const Case cases[] = {
      {"int fd = ::open(path, O_RDONLY);", 1, 0},
      {"int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW);", 1, 0},
      {"const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);", 1, 0},
      {"FILE* f = std::fopen(p, \"w\"); FILE* g = fopen(q, \"r\");", 2, 0},
      {"file.open(path); sock->open(); reopen(x); Opener::open(x); open(url); auto s = open(ctx);", 0, 0},
      {"std::ifstream in(path);", 0, 1},
      {"#include <fstream>\nstd::ofstream out(p);", 0, 2},
      {"std::istringstream in(text);", 0, 0},
  };
  for (const Case& c : cases) {
    Scanned out;
    scanCode("x.cc", testing::CodeOnly(c.code), patterns, out);
    size_t opens = 0;
    for (const auto& [file, calls] : out.ownOpens) opens += calls.size();
    EXPECT_EQ(opens, c.opens) << c.code;
    EXPECT_EQ(out.streams.size(), c.streams) << c.code;
  }
}

TEST(DiskSites, EveryOwnDescriptorIsListedAndNoProgramFileUsesIostreams) {
  const Scanned tree = scanTree();
  ASSERT_GT(tree.files, 100U) << "no source found under " << sourceRoot();
  for (const std::string& use : tree.streams) {
    ADD_FAILURE() << "a file stream in program code (use base/file_io.h): " << use;
  }
  std::set<std::string> listed;
  for (const DiskSite& site : DiskSites()) {
    EXPECT_FALSE(site.why.empty()) << site.file;
    EXPECT_TRUE(listed.insert(std::string(site.file)).second) << site.file << " is listed twice";
  }
  for (const auto& [file, calls] : tree.ownOpens) {
    EXPECT_TRUE(listed.contains(file)) << file << " opens a descriptor of its own (" << calls.front()
                                       << ") but is not in disk_sites.cc";
  }
  for (const std::string& file : listed) {
    EXPECT_TRUE(tree.ownOpens.contains(file)) << "disk_sites.cc lists " << file << ", which no longer opens one";
  }
}

}  // namespace
}  // namespace vorlan::base
