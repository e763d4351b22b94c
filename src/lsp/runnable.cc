// The look-up of what an interpreter would load, without starting it.
#include "lsp/runnable.h"

#include <fmt/format.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "base/file_io.h"
#include "base/gostr.h"

namespace vorlan::lsp {

namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// No match or an error gives an empty list. The order is left open, which is enough for callers
// that only ask whether some match holds what they want.
std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// A path that can't be resolved is returned as given. realpath allocates its result, which is
// freed here.
std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return p;
  std::string out(r);
  ::free(r);
  return out;
}

// The variable from the server's own environment, else from ours.
std::string EnvOf(const Config& config, const char* name) {
  // A variable set to an empty string in the config still hides ours.
  if (auto it = config.Env.find(name); it != config.Env.end()) return it->second;
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= s.size()) {
    size_t colon = s.find(':', from);
    if (colon == std::string::npos) colon = s.size();
    if (colon > from) out.push_back(s.substr(from, colon - from));
    from = colon + 1;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(std::move(l));
  return out;
}

std::string Home() {
  const char* h = ::getenv("HOME");
  return h ? h : "";
}

// The prefixes an interpreter found at path belongs to: its own (the
// folder above its bin, as found and as resolved), a virtual environment's
// base, and for a pyenv shim every installed version.
std::vector<std::string> Prefixes(const std::string& interpreter) {
  std::vector<std::string> out;
  // Keeps the first of equal prefixes, since the path as found and as resolved often lead to the
  // same one.
  auto add = [&](const std::string& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  // /v/bin/python gives the bin folder /v/bin and the prefix /v.
  const std::string bin = base::PathDir(interpreter);
  add(base::PathDir(bin));
  // A virtual environment keeps pyvenv.cfg beside its bin folder. A line "home = /usr/bin" in it
  // names the base's bin folder, so /usr is added.
  if (auto cfg = base::ReadWholeFile(base::PathJoin({base::PathDir(bin), "pyvenv.cfg"}))) {
    for (const std::string& line : Lines(*cfg)) {
      const std::string l = base::TrimSpace(line);
      if (l.rfind("home", 0) != 0) continue;
      const size_t eq = l.find('=');
      if (eq != std::string::npos) add(base::PathDir(base::TrimSpace(l.substr(eq + 1))));
    }
  }
  // Shims lie in <root>/shims and the real interpreters in <root>/versions. The shim's path
  // doesn't tell which version would run, so all are taken.
  if (base::PathBase(bin) == "shims") {
    for (const auto& v : Glob(base::PathJoin({base::PathDir(bin), "versions", "*"}))) add(v);
  }
  add(base::PathDir(base::PathDir(RealPath(interpreter))));
  return out;
}

// The folders python searches: PYTHONPATH, each prefix's library folders,
// the user's site folder, and what their .pth files add.
bool PythonModuleFound(const Config& config, const std::string& interpreter, const std::string& module) {
  // Only the top package is looked for: pylsp.server is found as soon as pylsp is. A name that
  // starts with a dot leaves nothing to look for and counts as found.
  const std::string top = module.substr(0, module.find('.'));
  if (top.empty()) return true;
  std::vector<std::string> dirs = SplitList(EnvOf(config, "PYTHONPATH"));
  std::vector<std::string> sites;
  for (const auto& prefix : Prefixes(interpreter)) {
    for (const char* lib : {"lib", "lib64", "local/lib"}) {
      // Each python version folder of the prefix counts, whichever version the interpreter is.
      for (const auto& d : Glob(base::PathJoin({prefix, lib, "python[0-9]*"}))) {
        dirs.push_back(d);
        dirs.push_back(d + "/lib-dynload");
        for (const char* s : {"site-packages", "dist-packages"}) sites.push_back(base::PathJoin({d, s}));
      }
    }
  }
  for (const auto& d : Glob(Home() + "/.local/lib/python[0-9]*/site-packages")) sites.push_back(d);
  // Only site folders have their .pth files read; those from PYTHONPATH do not, as in python
  // itself. This is why sites are gathered apart from dirs.
  for (const auto& site : sites) {
    if (!IsDir(site)) continue;
    dirs.push_back(site);
    // An editable install or a namespace of folders names them in a .pth.
    for (const auto& pth : Glob(site + "/*.pth")) {
      auto text = base::ReadWholeFile(pth);
      if (!text || text->size() > (1 << 20)) continue;
      for (const std::string& line : Lines(*text)) {
        const std::string l = base::TrimSpace(line);
        // Python runs a line that starts with import as code, so it names no folder; nothing is
        // run here.
        if (l.empty() || l[0] == '#' || l.rfind("import", 0) == 0) continue;
        // A relative line counts from the site folder that holds the file.
        dirs.push_back(base::PathIsAbs(l) ? l : base::PathJoin({site, l}));
      }
    }
  }
  for (const auto& d : dirs) {
    const std::string at = base::PathJoin({d, top});
    // A package is a folder, with or without __init__.py. A module is a source file, a compiled
    // one or an extension, whose name may carry a tag, as in foo.cpython-311-x86_64-linux-gnu.so.
    if (IsDir(at) || Exists(at + ".py") || Exists(at + ".pyc") || Exists(at + ".so") || !Glob(at + ".*.so").empty())
      return true;
  }
  return false;
}

bool PerlModuleFound(const Config& config, const std::string& interpreter, const std::string& module) {
  // Perl::LanguageServer becomes Perl/LanguageServer.pm, the path perl looks for below each
  // library folder.
  std::string rel;
  for (size_t i = 0; i < module.size(); ++i) {
    if (module.compare(i, 2, "::") == 0) {
      rel += '/';
      ++i;
    } else {
      rel += module[i];
    }
  }
  rel += ".pm";
  std::vector<std::string> dirs = SplitList(EnvOf(config, "PERL5LIB"));
  for (const auto& d : SplitList(EnvOf(config, "PERLLIB"))) dirs.push_back(d);
  for (const auto& prefix : Prefixes(interpreter)) {
    // Layouts differ between systems. A * stands where a version or platform name goes, as in
    // share/perl/5.34 or lib/x86_64-linux-gnu/perl5.
    for (const char* pattern : {"share/perl5", "share/perl/*", "lib/perl5", "lib/perl5/*", "lib/perl5/site_perl/*",
                                "lib/*/perl5", "lib/*/perl5/*", "lib/*/perl/*", "local/share/perl/*",
                                "local/lib/*/perl/*", "local/lib/site_perl", "local/share/perl5"}) {
      for (const auto& d : Glob(base::PathJoin({prefix, pattern}))) dirs.push_back(d);
    }
  }
  dirs.push_back(Home() + "/perl5/lib/perl5");
  for (const auto& d : dirs) {
    if (Exists(base::PathJoin({d, rel}))) return true;
  }
  return false;
}

bool JuliaPackageFound(const Config& config, const std::string& name) {
  // A depot holds installed packages under packages and those checked out for work under dev. The
  // home depot is searched even when JULIA_DEPOT_PATH is set.
  std::vector<std::string> depots = SplitList(EnvOf(config, "JULIA_DEPOT_PATH"));
  depots.push_back(Home() + "/.julia");
  for (const auto& d : depots) {
    if (IsDir(base::PathJoin({d, "packages", name})) || IsDir(base::PathJoin({d, "dev", name}))) return true;
  }
  return false;
}

bool RPackageFound(const Config& config, const std::string& interpreter, const std::string& name) {
  std::vector<std::string> dirs;
  for (const char* v : {"R_LIBS", "R_LIBS_USER", "R_LIBS_SITE"}) {
    for (const auto& d : SplitList(EnvOf(config, v))) dirs.push_back(d);
  }
  for (const auto& prefix : Prefixes(interpreter)) {
    for (const char* pattern : {"lib/R/library", "lib/R/site-library", "local/lib/R/site-library", "lib64/R/library"})
      dirs.push_back(base::PathJoin({prefix, pattern}));
  }
  for (const auto& d : Glob(Home() + "/R/*/*")) dirs.push_back(d);
  for (const auto& d : dirs) {
    // An installed R package has a DESCRIPTION file, so a leftover empty folder doesn't count.
    if (Exists(base::PathJoin({d, name, "DESCRIPTION"}))) return true;
  }
  return false;
}

bool RacketCollectionFound(const Config& config, const std::string& interpreter, const std::string& name) {
  std::vector<std::string> dirs = Glob(Home() + "/.local/share/racket/*/pkgs");
  if (const std::string addon = EnvOf(config, "PLTADDONDIR"); !addon.empty()) {
    for (const auto& d : Glob(addon + "/*/pkgs")) dirs.push_back(d);
  }
  for (const auto& prefix : Prefixes(interpreter)) {
    dirs.push_back(base::PathJoin({prefix, "share/racket/pkgs"}));
    dirs.push_back(base::PathJoin({prefix, "share/racket/collects"}));
  }
  for (const auto& d : dirs) {
    if (Exists(base::PathJoin({d, name}))) return true;
  }
  return false;
}

// Tells the interpreter from the command's file name. An empty result means one it doesn't know,
// whose program then goes unchecked.
std::string KindOf(const std::string& command) {
  const std::string name = base::PathBase(base::TrimSpace(command));
  // The stem may be followed by digits and dots only: python3.11 passes, python3-config does not.
  auto versioned = [&](std::string_view stem) {
    if (name.rfind(stem, 0) != 0) return false;
    return name.find_first_not_of("0123456789.", stem.size()) == std::string::npos;
  };
  if (versioned("python") || versioned("pypy")) return "python";
  if (versioned("perl")) return "perl";
  if (name == "node" || name == "nodejs") return "node";
  if (versioned("julia")) return "julia";
  if (name == "R" || name == "Rscript") return "r";
  if (name == "racket") return "racket";
  return "";
}

// The first identifier after `word` in code ("using LanguageServer; ..."),
// or before "::" for R ("languageserver::run()").
std::string IdentifierAfter(const std::string& code, const std::string& word) {
  // Both are compiled once, at the first call. "using LanguageServer; runserver()" gives
  // LanguageServer and "languageserver::run()" gives languageserver; with several matches the
  // first counts.
  static const std::regex using_re(R"(\busing\s+([A-Za-z_][A-Za-z0-9_]*))");
  static const std::regex r_re(R"(\b([A-Za-z][A-Za-z0-9._]*)::)");
  std::smatch m;
  if (word == "using" && std::regex_search(code, m, using_re)) return m[1];
  if (word == "::" && std::regex_search(code, m, r_re)) return m[1];
  return "";
}

}  // namespace

std::optional<InterpretedProgram> InterpretedProgramOf(const std::string& command,
                                                       const std::vector<std::string>& args) {
  // The arguments are read from left to right, and the first that names a module or script
  // decides. nullopt means there is nothing to look up, and Missing then reports nothing.
  const std::string kind = KindOf(command);
  if (kind.empty()) return std::nullopt;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string next = i + 1 < args.size() ? args[i + 1] : "";
    if (kind == "python") {
      if (a == "-m") return next.empty() ? std::nullopt : std::optional(InterpretedProgram{kind, next});
      if (a.rfind("-m", 0) == 0 && a.size() > 2 && a[1] == 'm') return InterpretedProgram{kind, a.substr(2)};
      // Inline code names no module to look up, and the arguments after it are its own.
      if (a == "-c") return std::nullopt;
      if (!a.empty() && a[0] != '-') return InterpretedProgram{kind, a};  // a script
    } else if (kind == "perl") {
      // -MModule, -MModule=import,list; -M-Module unloads.
      if (a.rfind("-M", 0) == 0 && a.size() > 2 && a[2] != '-') {
        // For "-MFoo=bar" the = is at index 5, so 5 - 2 = 3 characters from index 2 give Foo;
        // without a = the whole rest is taken.
        return InterpretedProgram{kind, a.substr(2, a.find('=') == std::string::npos ? std::string::npos
                                                                                       : a.find('=') - 2)};
      }
    } else if (kind == "node") {
      if (!a.empty() && a[0] != '-') return InterpretedProgram{kind, a};
    } else if (kind == "julia" || kind == "r") {
      if (a == "-e" && !next.empty()) {
        // Code that names no package gives an empty name, and the loop goes on to a later -e.
        std::string name = IdentifierAfter(next, kind == "julia" ? "using" : "::");
        if (!name.empty()) return InterpretedProgram{kind, name};
      }
    } else if (kind == "racket") {
      if ((a == "--lib" || a == "-l") && !next.empty()) return InterpretedProgram{kind, next};
    }
  }
  return std::nullopt;
}

// Gives an empty string when the program is found or can't be judged, else the message to show.
// Answers, the empty ones too, are kept until Clear, so a module installed meanwhile is noticed
// only after it.
std::string RunnableCheck::Missing(const Config& config, const std::string& interpreter) {
  auto program = InterpretedProgramOf(config.Command, config.Args);
  if (!program) return "";
  std::string key = fmt::format("{}\n{}\n{}", interpreter, program->kind, program->module);
  // The server's Env is part of the key because it can add search folders. Our own environment is
  // not, so a change to it also needs Clear.
  for (const auto& [k, v] : config.Env) key += fmt::format("\n{}={}", k, v);
  {
    // Held for this look-up and again for the store, but not for the disk search between them. Two
    // threads may therefore search for the same key, and the later answer stays.
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  }
  bool found = true;
  std::string what;
  const std::string& m = program->module;
  if (program->kind == "python") {
    // server.py and /opt/x/server are scripts, pylsp is a module. A relative script counts as
    // found; an absolute one has to exist.
    const bool script = m.find('/') != std::string::npos || m.ends_with(".py");
    found = script ? !base::PathIsAbs(m) || Exists(m) : PythonModuleFound(config, interpreter, m);
    what = fmt::format("python {} {}", script ? "script" : "module", m);
  } else if (program->kind == "perl") {
    found = PerlModuleFound(config, interpreter, m);
    what = fmt::format("perl module {}", m);
  } else if (program->kind == "node") {
    // A relative script is the server root's, which only the start knows.
    found = !base::PathIsAbs(m) || Exists(m);
    what = fmt::format("node script {}", m);
  } else if (program->kind == "julia") {
    found = JuliaPackageFound(config, m);
    what = fmt::format("julia package {}", m);
  } else if (program->kind == "r") {
    found = RPackageFound(config, interpreter, m);
    what = fmt::format("R package {}", m);
  } else if (program->kind == "racket") {
    found = RacketCollectionFound(config, interpreter, m);
    what = fmt::format("racket collection {}", m);
  }
  std::string answer = found ? "" : fmt::format("{} is not installed for {}", what, interpreter);
  std::lock_guard lock(mu_);
  answers_[key] = answer;
  return answer;
}

// After this the next Missing searches the disk again for each key.
void RunnableCheck::Clear() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

}  // namespace vorlan::lsp
