// The duplicate-code engine over a whole tree, beside jscpd (the npm
// package pinned in peers/npm) on the same files in the same run.
//
// The tree is every .js and .ts file of .deps/npm/node_modules, copied into
// a scratch folder with each folder name prefixed "d_" (so that no folder is
// dropped by either tool's list of dependency and build folders, and both
// see the same files). Both sides run as a process of their own under
// /usr/bin/time -v, five times each, taking turns (which goes first
// alternates); ours_ms, jscpd_ms and the RSS figures are each side's median,
// wall_ratio and rss_ratio the medians of the pairs' ours / jscpd:
//   ours   bench/dupscan_run: IndexDirectory (cold) then ScanAll, defaults
//          (50 tokens, 5 lines, mild, 100 KiB, 1000 lines)
//   jscpd  --silent --min-tokens 50 --min-lines 5 --mode mild --max-size
//          100kb --max-lines 1000 --reporters json --output <tmp>
//          --format javascript,typescript
// Each round also runs each of the engine's two whole-folder operations
// alone, in a process of its own (dupscan_run index, dupscan_run scan),
// paired with the same round's jscpd: IndexDirectory is what the duplicate
// tool runs over a folder (it then checks edited files against that index),
// ScanAll the whole-folder report that jscpd's run is. Targets: each
// operation alone at most 0.5 of jscpd's wall time and memory, on a quiet
// machine and on a loaded one; the two together at most 0.5 of jscpd's on a
// machine whose processors are not all taken (with every processor taken the
// pair's wall time follows its CPU time, about jscpd's, as the two
// operations each do the work of a detection).
// Counters of BM_WholeTree: ours_ms, jscpd_ms, wall_ratio (ours / jscpd),
// cpu_ratio (user + system, ours / jscpd: the work apart from how many
// processors a loaded machine leaves free), ours_rss_mb, jscpd_rss_mb,
// rss_ratio, ours_clones, jscpd_clones, ours_files, jscpd_sources; for each
// operation alone (index_, scan_): _ms, _wall_ratio, _cpu_ratio, _rss_mb and
// _rss_ratio.
//
// Correctness: every timed run's clones (CloneListDigest, in order), the
// scan's alone included, must be those of a reference scan in this process
// that follows the engine's parts one by one: each listed file in list order,
// its token map (MD5 frame ids) walked against one index that keeps every
// frame; an index alone must hold as many frames as the index of a whole
// run. BM_WholeTree fails when any run differs.
//
// In this process, over an engine that has indexed the tree: the snapshot's
// size, its save and its load (LoadSnapshot and LoadIndex), and CheckFile of
// a 1000-line file of the tree against the full index.
//
// A missing jscpd, dupscan_run or /usr/bin/time ends the run before any
// benchmark.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "clone_digest.h"
#include "paired.h"
#include "tools/duplicate/dupengine/engine.h"
#include "temp_dir.h"

#ifndef VORLAN_SOURCE_DIR
#error "VORLAN_SOURCE_DIR must name the source folder (bench/CMakeLists.txt sets it)"
#endif
#ifndef VORLAN_DUPSCAN_RUN
#error "VORLAN_DUPSCAN_RUN must name bench/dupscan_run (bench/CMakeLists.txt sets it)"
#endif

namespace {

namespace fs = std::filesystem;
namespace dupe = vorlan::tools::duplicate::dupengine;
namespace base = vorlan::base;

const fs::path kModules = fs::path(VORLAN_SOURCE_DIR) / ".deps/npm/node_modules";
const fs::path kJscpd = kModules / ".bin/jscpd";
constexpr const char* kTime = "/usr/bin/time";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TimedRun {
  double wall_s = -1;
  double cpu_s = 0;  // user + system
  double rss_mb = 0;
  std::string out;
};

// Runs args under /usr/bin/time -v; its report goes to a file of its own.
TimedRun RunTimed(const std::vector<std::string>& args, const fs::path& report) {
  base::ProcessSpec spec;
  spec.program = kTime;
  spec.args = {"-v", "-o", report.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  TimedRun run;
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r || !r->Succeeded()) {
    std::fprintf(stderr, "dupscan_bench: %s failed: %s\n", args[0].c_str(),
                 r ? (r->StatusText() + " " + r->err).c_str() : r.error().Message().c_str());
    return run;
  }
  run.out = r->out;
  std::istringstream lines(ReadAll(report));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Elapsed (wall clock) time") != std::string::npos) {
      // "...: m:ss.cc" or "...: h:mm:ss"
      const std::string v = line.substr(line.rfind(' ') + 1);
      double total = 0;
      std::istringstream parts(v);
      for (std::string part; std::getline(parts, part, ':');) total = total * 60 + std::stod(part);
      run.wall_s = total;
    } else if (line.find("User time (seconds)") != std::string::npos ||
               line.find("System time (seconds)") != std::string::npos) {
      run.cpu_s += std::stod(line.substr(line.rfind(' ') + 1));
    } else if (line.find("Maximum resident set size") != std::string::npos) {
      run.rss_mb = std::stod(line.substr(line.rfind(' ') + 1)) / 1024.0;
    }
  }
  return run;
}

// The tree's clones through the engine's parts alone (no readers, lanes or
// scan keys): DetectInFiles over each listed file's token map in list order.
std::vector<dupe::Clone> ReferenceClones(const fs::path& tree) {
  const dupe::Options o = dupe::WithDefaults({});
  auto files = dupe::WalkFiles(tree.string(), dupe::NewIgnoreRules(tree.string(), o.ExtraIgnore, o.UseGitignore, o.IgnoreTests),
                               o.MaxFileSize, o.MaxLines);
  std::vector<dupe::Clone> out;
  if (!files) return out;
  dupe::Index index;
  for (const dupe::WalkFile& f : *files) {
    auto content = base::ReadWholeFile((tree / f.RelPath).string());
    if (!content) continue;
    std::optional<dupe::TokensMap> map = dupe::PrepareTokensMap(f.RelPath, *content, f.Format, o);
    if (!map) continue;
    std::vector<dupe::TokensMap> one;
    one.push_back(std::move(*map));
    for (dupe::Clone& c : dupe::DetectInFiles(one, index, o.MinLines)) out.push_back(std::move(c));
  }
  return out;
}

struct Fixture {
  fs::path dir;
  fs::path tree;
  TimedRun ours, peer;  // the last run of each that succeeded
  vorlan::bench::Pairs wall, cpu, rss;
  // Each operation alone against the same round's jscpd.
  vorlan::bench::Pairs indexWall, indexCpu, indexRss, scanWall, scanCpu, scanRss;
  std::vector<double> indexFrames, wholeFrames;  // of every timed run that indexed
  base::Json oursOut;
  size_t peerClones = 0, peerSources = 0;
  std::string referenceDigest;
  size_t referenceClones = 0;
  std::vector<std::string> digests;  // of every timed run of ours
};

void CopyTree(const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kModules, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string ext = p.extension().string();
    if (ext != ".js" && ext != ".ts") continue;
    fs::path out = to;
    const fs::path rel = fs::relative(p, kModules);
    for (auto part = rel.begin(); part != rel.end(); ++part) {
      if (std::next(part) == rel.end()) {
        out /= *part;
      } else {
        out /= "d_" + part->string();
      }
    }
    fs::create_directories(out.parent_path());
    fs::copy_file(p, out, fs::copy_options::overwrite_existing, ec);
  }
}

Fixture& TheFixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    fx->dir = vorlan::bench::NewTempDir("vorlan-dupscan-bench");
    vorlan::bench::RemoveAtExit(fx->dir);
    fx->tree = fx->dir / "tree";
    CopyTree(fx->tree);
    const std::vector<std::string> ours = {VORLAN_DUPSCAN_RUN, fx->tree.string()};
    const std::vector<std::string> oursIndex = {VORLAN_DUPSCAN_RUN, "index", fx->tree.string()};
    const std::vector<std::string> oursScan = {VORLAN_DUPSCAN_RUN, "scan", fx->tree.string()};
    const std::vector<std::string> peer = {kJscpd.string(), "--silent", "--min-tokens", "50", "--min-lines", "5",
                                           "--mode", "mild", "--max-size", "100kb", "--max-lines", "1000",
                                           "--reporters", "json", "--output", (fx->dir / "jscpd").string(),
                                           "--format", "javascript,typescript", fx->tree.string()};
    for (int i = 0; i < 5; i++) {
      TimedRun o, oi, os, p;
      auto runOurs = [&] {
        o = RunTimed(ours, fx->dir / "time-ours.txt");
        oi = RunTimed(oursIndex, fx->dir / "time-ours.txt");
        os = RunTimed(oursScan, fx->dir / "time-ours.txt");
      };
      if (fx->wall.OursFirst()) {
        runOurs();
        p = RunTimed(peer, fx->dir / "time-jscpd.txt");
      } else {
        p = RunTimed(peer, fx->dir / "time-jscpd.txt");
        runOurs();
      }
      if (o.wall_s < 0 || oi.wall_s < 0 || os.wall_s < 0 || p.wall_s < 0) continue;
      fx->wall.Add(o.wall_s, p.wall_s);
      fx->cpu.Add(o.cpu_s, p.cpu_s);
      fx->rss.Add(o.rss_mb, p.rss_mb);
      fx->indexWall.Add(oi.wall_s, p.wall_s);
      fx->indexCpu.Add(oi.cpu_s, p.cpu_s);
      fx->indexRss.Add(oi.rss_mb, p.rss_mb);
      fx->scanWall.Add(os.wall_s, p.wall_s);
      fx->scanCpu.Add(os.cpu_s, p.cpu_s);
      fx->scanRss.Add(os.rss_mb, p.rss_mb);
      fx->ours = o;
      fx->peer = p;
      for (const TimedRun* r : {&o, &os}) {
        if (auto j = base::ParseJSON(r->out)) fx->digests.push_back(j->value("clones_sha256", std::string()));
      }
      if (auto j = base::ParseJSON(o.out)) fx->wholeFrames.push_back(j->value("frames", 0.0));
      if (auto j = base::ParseJSON(oi.out)) fx->indexFrames.push_back(j->value("frames", 0.0));
    }
    if (auto j = base::ParseJSON(fx->ours.out)) fx->oursOut = *j;
    const std::vector<dupe::Clone> reference = ReferenceClones(fx->tree);
    fx->referenceDigest = vorlan::bench::CloneListDigest(reference);
    fx->referenceClones = reference.size();
    if (auto j = base::ParseJSON(ReadAll(fx->dir / "jscpd/jscpd-report.json"))) {
      fx->peerClones = (*j)["duplicates"].size();
      fx->peerSources = (*j)["statistics"]["total"].value("sources", 0);
    }
    return fx;
  }();
  return *f;
}

void BM_WholeTree(benchmark::State& state) {
  Fixture& fx = TheFixture();
  if (fx.wall.Size() == 0) {
    state.SkipWithError("no pair of runs where both succeeded (see stderr)");
    return;
  }
  for (const std::string& d : fx.digests) {
    if (d != fx.referenceDigest) {
      state.SkipWithError(fmt::format("a run's clones differ from the reference scan's {} (digest {} against {})",
                                      fx.referenceClones, d, fx.referenceDigest)
                              .c_str());
      return;
    }
  }
  for (const double frames : fx.indexFrames) {
    if (fx.wholeFrames.empty() || frames != fx.wholeFrames.front()) {
      state.SkipWithError(fmt::format("an index alone holds {} frames, the index of a whole run {}", frames,
                                      fx.wholeFrames.empty() ? 0.0 : fx.wholeFrames.front())
                              .c_str());
      return;
    }
  }
  for (auto _ : state) state.SetIterationTime(fx.wall.OursMedian());
  state.counters["pairs"] = static_cast<double>(fx.wall.Size());
  state.counters["ours_ms"] = fx.wall.OursMedian() * 1e3;
  state.counters["jscpd_ms"] = fx.wall.PeerMedian() * 1e3;
  state.counters["wall_ratio"] = fx.wall.Ratio();
  state.counters["cpu_ratio"] = fx.cpu.Ratio();
  state.counters["ours_rss_mb"] = fx.rss.OursMedian();
  state.counters["jscpd_rss_mb"] = fx.rss.PeerMedian();
  state.counters["rss_ratio"] = fx.rss.Ratio();
  state.counters["ours_clones"] = fx.oursOut.value("clones", 0.0);
  state.counters["jscpd_clones"] = static_cast<double>(fx.peerClones);
  state.counters["ours_files"] = fx.oursOut.value("files", 0.0);
  state.counters["jscpd_sources"] = static_cast<double>(fx.peerSources);
  state.counters["ours_index_ms"] = fx.oursOut.value("index_ms", 0.0);
  state.counters["ours_scan_ms"] = fx.oursOut.value("scan_ms", 0.0);
  for (const auto& [name, wall, cpu, rss] :
       {std::tuple{"index", &fx.indexWall, &fx.indexCpu, &fx.indexRss}, std::tuple{"scan", &fx.scanWall, &fx.scanCpu, &fx.scanRss}}) {
    const std::string n = name;
    state.counters[n + "_ms"] = wall->OursMedian() * 1e3;
    state.counters[n + "_wall_ratio"] = wall->Ratio();
    state.counters[n + "_cpu_ratio"] = cpu->Ratio();
    state.counters[n + "_rss_mb"] = rss->OursMedian();
    state.counters[n + "_rss_ratio"] = rss->Ratio();
  }
}

// An engine that has indexed the tree, with HOME at a scratch folder.
struct InProcess {
  std::unique_ptr<dupe::Engine> engine;
  std::string snapshot;
  std::string bigPath;
  std::string bigText;
};

InProcess& TheEngine() {
  static InProcess* p = [] {
    auto* ip = new InProcess();
    Fixture& fx = TheFixture();
    const fs::path home = fx.dir / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ip->engine = dupe::New({});
    (void)ip->engine->IndexDirectory(base::Context::Background(), fx.tree.string());
    ip->snapshot = ip->engine->SnapshotPath();
    // The indexed .js file whose line count is nearest 1000.
    int best = -1;
    for (const auto& e : fs::recursive_directory_iterator(fx.tree)) {
      if (!e.is_regular_file() || e.path().extension() != ".js") continue;
      const std::string rel = fs::relative(e.path(), fx.tree).string();
      if (!ip->engine->Entry(rel)) continue;
      const std::string text = ReadAll(e.path());
      const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      if (best < 0 || std::abs(lines - 1000) < std::abs(best - 1000)) {
        best = lines;
        ip->bigPath = rel;
        ip->bigText = text;
      }
    }
    return ip;
  }();
  return *p;
}

void BM_SaveSnapshot(benchmark::State& state) {
  InProcess& ip = TheEngine();
  for (auto _ : state) {
    auto r = ip.engine->SaveSnapshot();
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["snapshot_mb"] = static_cast<double>(fs::file_size(ip.snapshot)) / (1024.0 * 1024.0);
  state.counters["frames"] = static_cast<double>(ip.engine->FrameCount());
}

void BM_LoadSnapshot(benchmark::State& state) {
  InProcess& ip = TheEngine();
  (void)ip.engine->SaveSnapshot();
  size_t frames = 0;
  for (auto _ : state) {
    auto snap = dupe::LoadSnapshot(ip.snapshot);
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      break;
    }
    auto index = dupe::LoadIndex(*snap);
    frames = index->FrameCount();
  }
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_CheckFile1000Lines(benchmark::State& state) {
  InProcess& ip = TheEngine();
  size_t clones = 0;
  for (auto _ : state) clones = ip.engine->CheckFile(ip.bigPath, ip.bigText, "javascript").size();
  state.counters["lines"] = static_cast<double>(std::count(ip.bigText.begin(), ip.bigText.end(), '\n'));
  state.counters["clones"] = static_cast<double>(clones);
  state.counters["frames_indexed"] = static_cast<double>(ip.engine->FrameCount());
}

int Register() {
  for (const std::string& need : {kJscpd.string(), std::string(VORLAN_DUPSCAN_RUN), std::string(kTime)}) {
    if (::access(need.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "dupscan_bench: %s is missing (scripts/setup installs it)\n", need.c_str());
      std::exit(1);
    }
  }
  benchmark::RegisterBenchmark("BM_WholeTree", BM_WholeTree)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SaveSnapshot", BM_SaveSnapshot)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_LoadSnapshot", BM_LoadSnapshot)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_CheckFile1000Lines", BM_CheckFile1000Lines)->Unit(benchmark::kMillisecond);
  return 0;
}

const int kRegistered = Register();

}  // namespace
