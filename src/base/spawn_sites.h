// Every place of the program that starts a child, and the door of this
// package it goes through. A child starts only through one of these doors:
//
//   RunProcess     a program run to its end (subprocess.h)
//   StartKept      a long-lived program under a keeper (kept.h)
//   ForkKeeper     a shell on a pseudo-terminal under a keeper (kept.h)
//   StartDetached  a program that is to outlive this one (subprocess.h)
//
// and gets the child environment of child_env.h: RunProcess and
// StartDetached build it themselves unless a caller hands a whole one; the
// keeper doors take a whole environment, which the file named in env_from
// builds with ChildEnvironment. A source scan (spawn_sites_test.cc) keeps
// this list and the tree in step: a new call of a door must be listed here,
// and a start of a child outside the doors fails it.
#pragma once

#include <span>
#include <string_view>

namespace vorlan::base {

struct SpawnSite {
  std::string_view file;  // below src/
  std::string_view door;  // "RunProcess", "StartKept", "ForkKeeper", "StartDetached"
  std::string_view what;  // what it starts
  // The file (below src/) that builds the whole environment the site hands
  // its door; empty when the door builds it (the caller at most adds to it).
  std::string_view env_from;
};

std::span<const SpawnSite> SpawnSites();

}  // namespace vorlan::base
