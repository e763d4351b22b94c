// The search service behind "grep": one native search at a time per process.
//
// GrepSearcher is what the grep tool needs of a search engine: a regular
// expression or a literal search of a file or folder tree that hands each
// match to a callback. GGrepService implements it over the ggrep bridge and
// holds its lock for a whole search, so native searches of all tool sets in
// the process never overlap; a second caller waits for the first.
//
// Threads: GlobalGGrepService is created once, on first call, race-free, and
// lives for the rest of the process. A service may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "ggrep/ggrep.h"

namespace vorlan::tools::filesystem {

// top: where ignore files count from outside a repository (ggrep.h).
class GrepSearcher {
 public:
  virtual ~GrepSearcher() = default;
  virtual base::Result<void> SearchStream(std::string_view pattern, std::string_view path,
                                          std::string_view top,
                                          const ggrep::MatchCallback& callback) = 0;
  virtual base::Result<void> SearchStreamFixed(std::string_view pattern, std::string_view path,
                                               std::string_view top,
                                               const ggrep::MatchCallback& callback) = 0;
};

class GGrepService : public GrepSearcher {
 public:
  using SearchFn = std::function<base::Result<void>(std::string_view, std::string_view,
                                                    std::string_view, const ggrep::MatchCallback&)>;
  // The bridge's functions; tests may pass instrumented ones.
  GGrepService();
  GGrepService(SearchFn regex, SearchFn fixed);

  base::Result<void> SearchStream(std::string_view pattern, std::string_view path,
                                  std::string_view top,
                                  const ggrep::MatchCallback& callback) override;
  base::Result<void> SearchStreamFixed(std::string_view pattern, std::string_view path,
                                       std::string_view top,
                                       const ggrep::MatchCallback& callback) override;

 private:
  std::mutex mu_;  // held for a whole search; guards nothing else
  const SearchFn regex_;
  const SearchFn fixed_;
};

std::shared_ptr<GGrepService> GlobalGGrepService();

}  // namespace vorlan::tools::filesystem
