// The root folder a language server is given, and the process-wide cache of
// root-marker searches.
//
// A Go server's root is the folder of the active go.work, else go.mod, as
// `go env` reports them. Any other server's root is the first folder from
// the workspace root upward that holds one of its markers; failing that,
// the shallowest folder at most six levels below that holds one; failing
// that, the workspace root. Marker searches are remembered per project in
// the project state (lsp_marker_cache of state.json), one store per
// project-state root shared by every caller of the process, so a workspace
// is searched once.
//
// Threads: every function may run on any thread. The map of stores has one
// mutex; each store a reader-writer lock over its entries; state.json is
// read and written outside both. `go` runs with no time limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/config.h"

namespace vorlan::lsp {

bool IsGoLSP(std::string_view name, std::string_view command);
// `go env <variable>` run in folder, trimmed; empty on any failure.
std::string GoEnvPath(const std::string& folder, const std::string& variable);
// The folder of the active go.work (unless "off"), else of the active
// go.mod (unless /dev/null), for a path; empty when neither.
std::string ResolveGoWorkspaceRoot(std::string_view path);

// Trimmed, without empty entries and without ".git".
std::vector<std::string> FilterRootMarkers(const std::vector<std::string>& markers);
bool IsSimpleMarker(std::string_view marker);

struct MarkerMatcher {
  std::string pattern;     // trimmed, one leading "./" removed
  bool baseOnly = false;   // no "/": matched against an entry's own name
  bool isLiteral = false;  // baseOnly without * ? [: compared for equality
};
std::vector<MarkerMatcher> BuildMarkerMatchers(const std::vector<std::string>& markers);

// A slash-separated glob: * ? [...] within one element, ** across any
// number of elements. An invalid pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view path);

bool DirHasAnyMarker(const std::string& folder, const std::vector<std::string>& markers);
std::string FindMarkerRootInParents(const std::string& start,
                                    const std::vector<std::string>& markers);
std::string FindMarkerRootInParentsCached(const std::string& start,
                                          const std::vector<std::string>& markers);
std::string FindMarkerRootInTree(const std::string& root, const std::vector<std::string>& markers,
                                 int max_depth);
std::string ResolveMarkerRoot(const std::string& start, const std::vector<std::string>& markers,
                              int max_depth);
std::string ResolveRootForConfig(const std::string& workspace_root, std::string_view name,
                                 const Config& config);

bool ShouldSkipMarkerPath(std::string_view rel);
int MarkerDepth(const std::string& root, const std::string& folder);

std::string MarkerCacheStartRoot(const std::string& start);
std::string MarkerCacheKey(const std::string& start, const std::vector<std::string>& markers,
                           std::string_view mode, int max_depth);
// The cached answer, or empty.
std::string GetCachedMarkerRoot(const std::string& start, const std::vector<std::string>& markers,
                                std::string_view mode, int max_depth);
void SetCachedMarkerRoot(const std::string& start, const std::vector<std::string>& markers,
                         const std::string& answer, std::string_view mode, int max_depth);

namespace internal {
// Folders read (or tested for a marker) by the searches so far, for tests
// that check a cached answer costs no walk.
uint64_t MarkerSearchReads();
// Forgets every store, as a new process would.
void ResetMarkerCacheStores();
}  // namespace internal

}  // namespace vorlan::lsp
