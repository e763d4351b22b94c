// The layers of the tree, read from the tree itself: a package is a folder
// whose CMakeLists.txt calls vorlan_package, and its place is what its DEPS
// say it stands on. A package's code includes only headers of the packages
// its DEPS reach (its tests also what TEST_DEPS reach), and the DEPS form no
// circle, so no include climbs from a lower package to a higher one and no
// two packages include each other. Nothing here names today's packages or
// files: a folder split into packages is read as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/source_text_testing.h"

namespace vorlan::base {
namespace {

namespace fs = std::filesystem;

// Each file of the tree the check reads, by its path under src/.
using LayerTree = std::map<std::string, std::string>;

struct LayerPackage {
  std::set<std::string> deps;      // the packages its library links
  std::set<std::string> testDeps;  // the packages its test program links besides
  std::set<std::string> doors;     // the headers other packages may include, as vorlan_doors names them
};

std::string parentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// ---- CMake ----

// The CMake text without its comments (a # outside a quoted argument).
std::string cmakeCode(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      out += text.substr(i, 2);
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == '#' && !quoted) {
      while (i < text.size() && text[i] != '\n') ++i;
      out.push_back('\n');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The arguments of every call of `command` in the code, split on blanks.
std::vector<std::vector<std::string>> cmakeCalls(const std::string& code, const std::string& command) {
  std::vector<std::vector<std::string>> calls;
  const auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (size_t at = code.find(command); at != std::string::npos; at = code.find(command, at + 1)) {
    if (at > 0 && nameChar(code[at - 1])) continue;
    size_t i = at + command.size();
    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i])) != 0) ++i;
    if (i >= code.size() || code[i] != '(') continue;
    std::vector<std::string> args;
    std::string word;
    int depth = 1;
    bool quoted = false;
    for (++i; i < code.size() && depth > 0; ++i) {
      const char c = code[i];
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '(') ++depth;
      if (!quoted && c == ')' && --depth == 0) break;
      if (!quoted && std::isspace(static_cast<unsigned char>(c)) != 0) {
        if (!word.empty()) args.push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (!word.empty()) args.push_back(std::move(word));
    calls.push_back(std::move(args));
  }
  return calls;
}

std::string targetOf(const std::string& dir) {
  std::string flat = dir;
  for (char& c : flat) {
    if (c == '/') c = '_';
  }
  return "vorlan_" + flat;
}

// Every package of the tree by its folder, with what it declares it links.
std::map<std::string, LayerPackage> layerPackages(const LayerTree& tree) {
  std::map<std::string, std::string> codeOf;  // folder -> its CMakeLists.txt without comments
  for (const auto& [path, text] : tree) {
    if (path != "CMakeLists.txt" && !endsWith(path, "/CMakeLists.txt")) continue;
    std::string code = cmakeCode(text);
    if (!cmakeCalls(code, "vorlan_package").empty()) codeOf[parentFolder(path)] = std::move(code);
  }
  std::map<std::string, std::string> byTarget;
  for (const auto& [dir, code] : codeOf) byTarget[targetOf(dir)] = dir;

  std::map<std::string, LayerPackage> packages;
  for (const auto& [dir, code] : codeOf) {
    LayerPackage& pkg = packages[dir];
    const auto add = [&](std::set<std::string>& into, const std::string& target) {
      if (auto it = byTarget.find(target); it != byTarget.end() && it->second != dir) into.insert(it->second);
    };
    const std::set<std::string> keywords = {"DEPS",  "TEST_DEPS", "SOURCES", "LABELS", "SHARDS",
                                            "COST", "PROCESSORS", "GUI",     "ISOLATED"};
    for (const auto& args : cmakeCalls(code, "vorlan_package")) {
      std::string section;
      for (const std::string& arg : args) {
        if (keywords.contains(arg)) {
          section = arg;
        } else if (section == "DEPS") {
          add(pkg.deps, arg);
        } else if (section == "TEST_DEPS") {
          add(pkg.testDeps, arg);
        }
      }
    }
    for (const auto& args : cmakeCalls(code, "vorlan_doors")) pkg.doors.insert(args.begin(), args.end());
    // Links given beside the declaration count as declared too.
    for (const auto& args : cmakeCalls(code, "target_link_libraries")) {
      if (args.empty()) continue;
      const bool library = args[0] == targetOf(dir);
      if (!library && args[0] != targetOf(dir) + "_test") continue;
      for (size_t i = 1; i < args.size(); ++i) add(library ? pkg.deps : pkg.testDeps, args[i]);
    }
  }
  return packages;
}

// ---- includes ----

struct LayerInclude {
  int line = 0;
  std::string written;  // as the directive spells it
  std::string file;     // the file of the tree it names
};

// The quoted includes of a C++ file that name a file of the tree, found as
// the compiler does: beside the including file first, then under src/. An
// include of a generated header or of an outside library names none.
std::vector<LayerInclude> layerIncludes(const LayerTree& tree, const std::string& path, const std::string& text) {
  std::vector<LayerInclude> out;
  const std::string code = testing::CodeOnly(text);
  std::istringstream codeLines(code);
  std::istringstream textLines(text);
  std::string codeLine;
  std::string textLine;
  for (int n = 1; std::getline(codeLines, codeLine) && std::getline(textLines, textLine); ++n) {
    size_t i = codeLine.find_first_not_of(" \t");
    if (i == std::string::npos || codeLine[i] != '#') continue;
    i = codeLine.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || codeLine.compare(i, 7, "include") != 0) continue;
    i = codeLine.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || codeLine[i] != '"') continue;
    const size_t open = textLine.find('"', textLine.find("include"));
    const size_t close = open == std::string::npos ? open : textLine.find('"', open + 1);
    if (close == std::string::npos) continue;
    const std::string written = textLine.substr(open + 1, close - open - 1);
    const std::string beside = fs::path(parentFolder(path) + "/" + written).lexically_normal().generic_string();
    const std::string rooted = fs::path(written).lexically_normal().generic_string();
    if (tree.contains(beside)) {
      out.push_back({n, written, beside});
    } else if (tree.contains(rooted)) {
      out.push_back({n, written, rooted});
    }
  }
  return out;
}

bool cppSource(const std::string& path) {
  for (const char* ext : {".h", ".cc", ".hpp", ".inc", ".ipp"}) {
    if (endsWith(path, ext)) return true;
  }
  return false;
}

// ---- the check ----

struct LayerReport {
  std::vector<std::string> faults;  // sorted
  size_t packages = 0;
  size_t crossIncludes = 0;  // includes of another package's header
  size_t doors = 0;          // headers other packages may include
};

// The layers a drawing shows, top first: a line that starts with one blank
// and a word names a layer (the words up to the next gap of two blanks)
// and may list packages after it; a line indented further goes on with the
// layer above it. A word is a package when it names a package's folder
// (punctuation around it aside); "x/*" stands for every package below x
// that the drawing does not name itself; any other word (a note, a file, an
// interface between two layers) is none.
struct DrawnLayer {
  std::string name;
  std::set<std::string> packages;
};

std::vector<DrawnLayer> drawnLayers(const std::string& drawing, const std::set<std::string>& packageDirs) {
  std::vector<DrawnLayer> layers;
  std::vector<std::pair<size_t, std::string>> wildcards;  // (layer, "x/")
  std::istringstream lines(drawing);
  for (std::string line; std::getline(lines, line);) {
    std::string rest = line;
    if (line.size() > 1 && line[0] == ' ' && std::isalpha(static_cast<unsigned char>(line[1])) != 0) {
      const size_t gap = line.find("  ", 1);
      layers.push_back({line.substr(1, gap == std::string::npos ? std::string::npos : gap - 1), {}});
      rest = gap == std::string::npos ? "" : line.substr(gap);
    }
    if (layers.empty()) continue;
    std::istringstream words(rest);
    for (std::string word; words >> word;) {
      const auto edge = [](char c) { return c == '.' || c == ',' || c == ';' || c == '(' || c == ')'; };
      while (!word.empty() && edge(word.back())) word.pop_back();
      while (!word.empty() && edge(word.front())) word.erase(0, 1);
      if (packageDirs.contains(word)) layers.back().packages.insert(word);
      if (word.size() > 2 && word.ends_with("/*")) wildcards.emplace_back(layers.size() - 1, word.substr(0, word.size() - 1));
    }
  }
  std::set<std::string> named;
  for (const DrawnLayer& layer : layers) named.insert(layer.packages.begin(), layer.packages.end());
  for (const auto& [layer, prefix] : wildcards) {
    for (const std::string& dir : packageDirs) {
      if (dir.starts_with(prefix) && !named.contains(dir)) layers[layer].packages.insert(dir);
    }
  }
  return layers;
}

// The layer a package may not reach below: tests only, whose packages
// the others' tests link but no library does.
constexpr std::string_view kTestsOnlyLayer = "tests only";

// The tree's includes and DEPS against themselves, against the layers the
// drawing shows (every package drawn once; DEPS only to its own layer or
// below, never into the tests' layer) and against each package's doors (a
// header of another package included by the program is the package's main
// header, <folder>/<last part of the folder>.h, or one its vorlan_doors
// names; a test may also include another package's headers that only tests
// include).
LayerReport checkLayers(const LayerTree& tree, const std::string& drawing) {
  LayerReport report;
  const std::map<std::string, LayerPackage> packages = layerPackages(tree);
  report.packages = packages.size();
  const auto packageOf = [&](const std::string& path) {
    for (std::string dir = parentFolder(path);; dir = parentFolder(dir)) {
      if (packages.contains(dir)) return dir;
      if (dir.empty()) return std::string();
    }
  };

  // Circles in the declared dependencies, each reported once, and each
  // package's rank: 0 when it stands on no package, else one above the
  // highest it stands on.
  std::map<std::string, int> rank;
  std::set<std::string> open;
  std::set<std::set<std::string>> circles;
  std::vector<std::string> stack;
  std::function<int(const std::string&)> rankOf = [&](const std::string& dir) -> int {
    if (auto it = rank.find(dir); it != rank.end()) return it->second;
    open.insert(dir);
    stack.push_back(dir);
    int r = 0;
    for (const std::string& dep : packages.at(dir).deps) {
      if (open.contains(dep)) {
        std::vector<std::string> circle(std::find(stack.begin(), stack.end(), dep), stack.end());
        if (circles.insert(std::set<std::string>(circle.begin(), circle.end())).second) {
          std::string text;
          for (const std::string& p : circle) text += p + " -> ";
          std::string files;
          for (const std::string& p : circle) files += (files.empty() ? "src/" : ", src/") + p + "/CMakeLists.txt";
          report.faults.push_back("the DEPS go round in a circle: " + text + dep + " (" + files + ")");
        }
        continue;
      }
      r = std::max(r, rankOf(dep) + 1);
    }
    stack.pop_back();
    open.erase(dir);
    rank[dir] = r;
    return r;
  };
  for (const auto& entry : packages) rankOf(entry.first);

  const auto reach = [&](const std::set<std::string>& from) {
    std::set<std::string> seen;
    std::vector<std::string> todo(from.begin(), from.end());
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      if (!seen.insert(dir).second) continue;
      for (const std::string& dep : packages.at(dir).deps) todo.push_back(dep);
    }
    return seen;
  };
  std::map<std::string, std::set<std::string>> below;      // what a package's library may include
  std::map<std::string, std::set<std::string>> belowTest;  // what its tests may include
  for (const auto& [dir, pkg] : packages) {
    below[dir] = reach(pkg.deps);
    std::set<std::string> both = pkg.deps;
    both.insert(pkg.testDeps.begin(), pkg.testDeps.end());
    belowTest[dir] = reach(both);
  }

  std::map<std::string, std::vector<LayerInclude>> includes;
  for (const auto& [path, text] : tree) {
    if (cppSource(path) && !packageOf(path).empty()) includes[path] = layerIncludes(tree, path, text);
  }
  // The program's side: every source that is not a test and what it
  // includes, however deep. A header only tests include is a test's.
  std::set<std::string> program;
  std::vector<std::string> todo;
  for (const auto& [path, found] : includes) {
    if (endsWith(path, ".cc") && !endsWith(path, "_test.cc")) todo.push_back(path);
  }
  while (!todo.empty()) {
    std::string path = std::move(todo.back());
    todo.pop_back();
    if (!program.insert(path).second) continue;
    if (auto it = includes.find(path); it != includes.end()) {
      for (const LayerInclude& inc : it->second) todo.push_back(inc.file);
    }
  }

  // The drawn layers.
  std::set<std::string> dirs;
  for (const auto& entry : packages) dirs.insert(entry.first);
  const std::vector<DrawnLayer> layers = drawnLayers(drawing, dirs);
  std::map<std::string, size_t> layerOf;  // 0 the top
  for (size_t i = 0; i < layers.size(); ++i) {
    for (const std::string& dir : layers[i].packages) {
      if (auto [it, fresh] = layerOf.emplace(dir, i); !fresh) {
        report.faults.push_back("the map draws " + dir + " in two layers: " + layers[it->second].name + " and " +
                                layers[i].name + " (docs/architecture.md, Layers)");
      }
    }
  }
  for (const auto& [dir, pkg] : packages) {
    auto at = layerOf.find(dir);
    if (at == layerOf.end()) {
      report.faults.push_back("the map draws no layer for " + dir + " (docs/architecture.md, Layers)");
      continue;
    }
    for (const std::string& dep : pkg.deps) {
      auto depAt = layerOf.find(dep);
      if (depAt == layerOf.end()) continue;
      const std::string where = " (DEPS in src/" + dir + "/CMakeLists.txt; docs/architecture.md, Layers)";
      if (layers[depAt->second].name == kTestsOnlyLayer && layers[at->second].name != kTestsOnlyLayer) {
        report.faults.push_back(dir + " depends on " + dep + " of the layer " + std::string(kTestsOnlyLayer) +
                                ", which only tests may link: name it in TEST_DEPS" + where);
      } else if (depAt->second < at->second && layers[at->second].name != kTestsOnlyLayer) {
        report.faults.push_back(dir + " (layer " + layers[at->second].name + ") depends on " + dep + " (layer " +
                                layers[depAt->second].name + ", above it)" + where);
      }
    }
  }

  // The doors.
  const auto doorOf = [&](const std::string& file, const std::string& to) {
    const std::string inPackage = file.substr(to.size() + 1);
    const std::string last = to.substr(to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1);
    return inPackage == last + ".h" || packages.at(to).doors.contains(inPackage);
  };
  for (const auto& [dir, pkg] : packages) {
    report.doors += pkg.doors.size();
    for (const std::string& door : pkg.doors) {
      if (!tree.contains(dir + "/" + door)) {
        report.faults.push_back("src/" + dir + "/CMakeLists.txt: vorlan_doors names " + door + ", which is no file of " +
                                dir);
      }
    }
  }

  for (const auto& [path, found] : includes) {
    const std::string from = packageOf(path);
    const bool test = !program.contains(path);
    const std::set<std::string>& allowed = test ? belowTest.at(from) : below.at(from);
    for (const LayerInclude& inc : found) {
      const std::string to = packageOf(inc.file);
      if (to.empty() || to == from) continue;
      ++report.crossIncludes;
      if (allowed.contains(to)) {
        const bool testHeader = !program.contains(inc.file);
        if (!doorOf(inc.file, to) && !(test && testHeader)) {
          report.faults.push_back("src/" + path + ":" + std::to_string(inc.line) + ": includes " + inc.written +
                                  ", which is no door of " + to + ": include its main header or another door, or "
                                  "name the header in vorlan_doors in src/" + to + "/CMakeLists.txt");
        }
        continue;
      }
      std::string fault = "src/" + path + ":" + std::to_string(inc.line) + ": includes " + inc.written +
                          " of package " + to + ", which " + from + (test ? "'s tests do" : " does") +
                          " not depend on (" + (test ? "DEPS and TEST_DEPS" : "DEPS") + " in src/" + from +
                          "/CMakeLists.txt); ";
      if (test) {
        // A test program is linked on top of everything; it only says so.
        fault += "name " + to + " in TEST_DEPS";
      } else if (below.at(to).contains(from)) {
        fault += to + " depends on " + from + ", so the two include each other: move what both use down to " +
                 from + " or below it";
      } else {
        fault += to + " (rank " + std::to_string(rank.at(to)) + ") is no dependency of " + from + " (rank " +
                 std::to_string(rank.at(from)) + "): name it in DEPS if " + from + " may stand on it";
      }
      report.faults.push_back(std::move(fault));
    }
  }
  std::sort(report.faults.begin(), report.faults.end());
  return report;
}

// ---- the tree ----

fs::path layerSourceRoot() { return fs::path(VORLAN_TEST_SOURCE_DIR).parent_path(); }

LayerTree readLayerTree(const fs::path& root) {
  LayerTree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Fixture folders hold other programs' sources, never built here.
    if (it->is_directory() && it->path().filename() == "testdata") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string path = fs::relative(it->path(), root).generic_string();
    if (!cppSource(path) && it->path().filename() != "CMakeLists.txt") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    tree[path] = text.str();
  }
  return tree;
}

// The code block under "## Layers" in the map.
std::string drawnMap() {
  std::ifstream in(layerSourceRoot().parent_path() / "docs" / "architecture.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string map = text.str();
  const size_t heading = map.find("\n## Layers\n");
  const size_t open = heading == std::string::npos ? heading : map.find("```\n", heading);
  const size_t close = open == std::string::npos ? open : map.find("```", open + 4);
  return close == std::string::npos ? "" : map.substr(open + 4, close - open - 4);
}

TEST(Layering, NoIncludeOfTheTreeReachesAPackageItsIncluderDoesNotStandOn) {
  const std::string drawing = drawnMap();
  ASSERT_FALSE(drawing.empty()) << "no drawing of the layers in docs/architecture.md";
  const LayerReport report = checkLayers(readLayerTree(layerSourceRoot()), drawing);
  ASSERT_GT(report.packages, 1u) << "no packages found under " << layerSourceRoot();
  ASSERT_GT(report.crossIncludes, 0u) << "no include of one package by another found under " << layerSourceRoot();
  for (const std::string& fault : report.faults) ADD_FAILURE() << fault;
}

// Every file the map names by its path (a word in backquotes with a slash
// and a file's ending, under src/ or from the top of the tree) is a file of
// the tree, so a move that leaves the map behind fails here.
TEST(Layering, EveryFileTheMapNamesIsThere) {
  std::ifstream in(layerSourceRoot().parent_path() / "docs" / "architecture.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string map = text.str();
  ASSERT_FALSE(map.empty());
  const std::vector<std::string> endings = {".h", ".cc", ".ts", ".tsx", ".mjs", ".md", ".txt", ".cmake"};
  size_t named = 0;
  for (size_t open = map.find('`'); open != std::string::npos; open = map.find('`', open + 1)) {
    const size_t close = map.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string word = map.substr(open + 1, close - open - 1);
    open = close;
    if (word.find('/') == std::string::npos || word.find_first_of(" *<>") != std::string::npos) continue;
    if (std::none_of(endings.begin(), endings.end(), [&](const std::string& e) { return endsWith(word, e); })) continue;
    ++named;
    EXPECT_TRUE(fs::exists(layerSourceRoot() / word) || fs::exists(layerSourceRoot().parent_path() / word))
        << "docs/architecture.md names " << word << ", which is not there";
  }
  EXPECT_GT(named, 50u);
}

// The check itself, on small trees: three packages stacked (low, mid on low,
// high on mid, its tests also on top) and top on high, drawn in three
// layers; each case changes or adds files (or draws the layers otherwise)
// and names the faults it must find, in order.
TEST(Layering, TheCheckFindsEveryClimbCircleAndClosedDoorAndNothingElse) {
  const LayerTree stacked = {
      {"low/CMakeLists.txt", "vorlan_package(DEPS OpenSSL::Crypto)\n"},
      {"low/low.h", "#pragma once\n"},
      {"low/low.cc", "#include \"low/low.h\"\n"},
      {"mid/CMakeLists.txt", "vorlan_package(DEPS vorlan_low)\n"},
      {"mid/mid.h", "#pragma once\n#include \"low/low.h\"\n"},
      {"mid/mid.cc", "#include \"mid/mid.h\"\n"},
      {"high/CMakeLists.txt", "vorlan_package(DEPS vorlan_mid\n               TEST_DEPS vorlan_top)\n"},
      {"high/high.h", "#pragma once\n#include \"mid/mid.h\"\n#include \"low/low.h\"\n"},
      {"high/high.cc", "#include \"high/high.h\"\n"},
      {"high/high_test.cc", "#include \"high/high.h\"\n#include \"top/top.h\"\n"},
      {"top/CMakeLists.txt", "vorlan_package(DEPS vorlan_high)\n"},
      {"top/top.h", "#pragma once\n#include \"high/high.h\"\n"},
      {"top/top.cc", "#include \"top/top.h\"\n"},
  };
  const std::string drawn =
      " upper      top (the program)\n"
      "      |  top::Run                  top/top.h\n"
      " middle     high . mid, side\n"
      " lower      low . low/*\n"
      "              kit-less words and (notes) are no packages\n"
      " tests only  kit\n";
  struct Case {
    const char* what;
    LayerTree changes;
    std::vector<std::string> faults;
    std::string drawing = "";  // the one above when empty
  };
  const Case cases[] = {
      {"the stack as declared, a dependency's dependency included too", {}, {}},
      {"a lower package includes a higher one that stands on it",
       {{"low/low.h", "#pragma once\n#include \"top/top.h\"\n"}},
       {"src/low/low.h:2: includes top/top.h of package top, which low does not depend on (DEPS in "
        "src/low/CMakeLists.txt); top depends on low, so the two include each other: move what both use down to "
        "low or below it"}},
      {"a package includes one beside it that it does not stand on",
       {{"side/CMakeLists.txt", "vorlan_package(DEPS vorlan_low)\n"},
        {"side/side.h", "#pragma once\n"},
        {"mid/mid.cc", "#include \"mid/mid.h\"\n#include \"side/side.h\"\n"}},
       {"src/mid/mid.cc:2: includes side/side.h of package side, which mid does not depend on (DEPS in "
        "src/mid/CMakeLists.txt); side (rank 1) is no dependency of mid (rank 1): name it in DEPS if mid may stand on it"}},
      {"includes in comments and literals are not includes",
       {{"low/low.h", "#pragma once\n// #include \"top/top.h\"\n/*\n#include \"top/top.h\"\n*/\n"
                      "const char* k = R\"cc(\n#include \"top/top.h\"\n)cc\";\n"
                      "const char* j = \"#include \\\"top/top.h\\\"\";\n"}},
       {}},
      {"a digit separator opens no character literal, and lines keep their numbers",
       {{"low/low.cc", "#include \"low/low.h\"\nconstexpr long kBig = 1'000; /* not\n#include \"top/top.h\"\n"
                       "*/ constexpr char kQuote = '\\'';\n#include \"mid/mid.h\"\n"}},
       {"src/low/low.cc:5: includes mid/mid.h of package mid"}},
      {"a test may include what TEST_DEPS add, another package's test may not",
       {{"mid/mid_test.cc", "#include \"mid/mid.h\"\n#include \"top/top.h\"\n"}},
       {"src/mid/mid_test.cc:2: includes top/top.h of package top, which mid's tests do not depend on (DEPS and "
        "TEST_DEPS in src/mid/CMakeLists.txt); name top in TEST_DEPS"}},
      {"a header only tests include is a test's",
       {{"mid/CMakeLists.txt", "vorlan_package(DEPS vorlan_low TEST_DEPS vorlan_top)\n"},
        {"mid/mid_testing.h", "#pragma once\n#include \"top/top.h\"\n"},
        {"mid/mid_test.cc", "#include \"mid/mid_testing.h\"\n"}},
       {}},
      {"a header a library includes is the library's, wherever the library is",
       {{"mid/CMakeLists.txt", "vorlan_package(DEPS vorlan_low TEST_DEPS vorlan_top)\n"},
        {"mid/mid_testing.h", "#pragma once\n#include \"top/top.h\"\n"},
        {"mid/mid_test.cc", "#include \"mid/mid_testing.h\"\n"},
        {"high/high.cc", "#include \"high/high.h\"\n#include \"mid/mid_testing.h\"\n"}},
       {"src/high/high.cc:2: includes mid/mid_testing.h, which is no door of mid",
        "src/mid/mid_testing.h:2: includes top/top.h of package top, which mid does not depend on (DEPS in"}},
      {"a folder with a package of its own is that package; one without belongs to the package around it",
       {{"low/inner/CMakeLists.txt", "vorlan_package(DEPS vorlan_low)\n"},
        {"low/inner/inner.h", "#pragma once\n#include \"low/low.h\"\n"},
        {"low/low.cc", "#include \"low/low.h\"\n#include \"low/inner/inner.h\"\n"},
        {"mid/parts/part.h", "#pragma once\n#include \"high/high.h\"\n"},
        {"mid/mid.cc", "#include \"mid/parts/part.h\"\n"}},
       {"src/low/low.cc:2: includes low/inner/inner.h of package low/inner, which low does not depend on",
        "src/mid/parts/part.h:2: includes high/high.h of package high, which mid does not depend on"}},
      {"an include is found beside its file first; a generated header names no file of the tree",
       {{"low/top/top.h", "#pragma once\n"},
        {"low/low.cc", "#include \"low/low.h\"\n#include \"top/top.h\"\n#include \"top/top.pb.h\"\n"}},
       {}},
      {"links beside the declaration count, commented ones do not",
       {{"side/CMakeLists.txt", "vorlan_package(DEPS vorlan_low)\n"},
        {"side/side.h", "#pragma once\n"},
        {"mid/CMakeLists.txt",
         "vorlan_package(DEPS vorlan_low\n               # vorlan_top (\"its tests\")\n               )\n"
         "target_link_libraries(vorlan_mid PRIVATE vorlan_side)\n# target_link_libraries(vorlan_mid PRIVATE vorlan_top)\n"},
        {"mid/mid.cc", "#include \"side/side.h\"\n#include \"top/top.h\"\n"}},
       {"src/mid/mid.cc:2: includes top/top.h of package top, which mid does not depend on"}},
      {"a circle in the DEPS, which also climbs the drawn layers",
       {{"low/CMakeLists.txt", "vorlan_package(DEPS vorlan_top)\n"}},
       {"low (layer lower) depends on top (layer upper, above it) (DEPS in src/low/CMakeLists.txt",
        "the DEPS go round in a circle: high -> mid -> low -> top -> high (src/high/CMakeLists.txt, "
        "src/mid/CMakeLists.txt, src/low/CMakeLists.txt, src/top/CMakeLists.txt)"}},
      {"DEPS to a package the map draws above, beside a package of the same layer",
       {},
       {"high (layer middle) depends on mid (layer upper, above it)"},
       " upper      top . mid\n middle     high\n lower      low\n"},
      {"a package the map leaves out, and one it draws twice",
       {{"extra/CMakeLists.txt", "vorlan_package(DEPS vorlan_low)\n"}, {"extra/extra.h", "#pragma once\n"}},
       {"the map draws mid in two layers: middle and lower", "the map draws no layer for extra"},
       " upper      top\n middle     high . mid\n lower      low . mid\n"},
      {"a library may not link the tests' layer, its tests may",
       {{"kit/CMakeLists.txt", "vorlan_package(DEPS vorlan_high)\n"},
        {"kit/kit.h", "#pragma once\n#include \"high/high.h\"\n"},
        {"mid/CMakeLists.txt", "vorlan_package(DEPS vorlan_low vorlan_kit)\n"},
        {"high/CMakeLists.txt", "vorlan_package(DEPS vorlan_mid\n               TEST_DEPS vorlan_top vorlan_kit)\n"}},
       {"mid depends on kit of the layer tests only, which only tests may link: name it in TEST_DEPS",
        "the DEPS go round in a circle: high -> mid -> kit -> high"}},
      {"the program includes another package's main header and its named doors only",
       {{"mid/mid_impl.h", "#pragma once\n"},
        {"mid/detail/part.h", "#pragma once\n"},
        {"mid/CMakeLists.txt", "vorlan_package(DEPS vorlan_low)\nvorlan_doors(detail/part.h gone.h)\n"},
        {"high/high.cc", "#include \"high/high.h\"\n#include \"mid/mid_impl.h\"\n#include \"mid/detail/part.h\"\n"}},
       {"src/high/high.cc:2: includes mid/mid_impl.h, which is no door of mid: include its main header or another "
        "door, or name the header in vorlan_doors in src/mid/CMakeLists.txt",
        "src/mid/CMakeLists.txt: vorlan_doors names gone.h, which is no file of mid"}},
      {"a test may include another package's test helpers, not its private program headers",
       {{"mid/mid_impl.h", "#pragma once\n"},
        {"mid/mid.cc", "#include \"mid/mid.h\"\n#include \"mid/mid_impl.h\"\n"},
        {"mid/mid_testing.h", "#pragma once\n#include \"mid/mid.h\"\n"},
        {"high/high_test.cc", "#include \"high/high.h\"\n#include \"mid/mid_testing.h\"\n#include \"mid/mid_impl.h\"\n"}},
       {"src/high/high_test.cc:3: includes mid/mid_impl.h, which is no door of mid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerTree tree = stacked;
    for (const auto& [path, text] : c.changes) tree[path] = text;
    const LayerReport report = checkLayers(tree, c.drawing.empty() ? drawn : c.drawing);
    ASSERT_EQ(report.faults.size(), c.faults.size()) << ::testing::PrintToString(report.faults);
    for (size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_NE(report.faults[i].find(c.faults[i]), std::string::npos)
          << "fault " << i << ": " << report.faults[i] << "\nwanted: " << c.faults[i];
    }
  }
}

}  // namespace
}  // namespace vorlan::base
