/*
 * Serialises native searches behind one lock and hands out the one service instance the process
 * shares. Both search methods only lock and forward, so the engine can be replaced by passing
 * other functions.
 */
#include "tools/filesystem/ggrep_service.h"

namespace vorlan::tools::filesystem {

// The lambdas reorder arguments: a SearchFn takes top before the callback, the bridge takes it
// last.
GGrepService::GGrepService()
    : GGrepService(
          [](std::string_view p, std::string_view path, std::string_view top,
             const ggrep::MatchCallback& cb) { return ggrep::SearchStream(p, path, cb, top); },
          [](std::string_view p, std::string_view path, std::string_view top,
             const ggrep::MatchCallback& cb) { return ggrep::SearchStreamFixed(p, path, cb, top); }) {
}

GGrepService::GGrepService(SearchFn regex, SearchFn fixed)
    : regex_(std::move(regex)), fixed_(std::move(fixed)) {}

base::Result<void> GGrepService::SearchStream(std::string_view pattern, std::string_view path,
                                              std::string_view top,
                                              const ggrep::MatchCallback& callback) {
  // Held until the search returns, callbacks included, so a callback that searches through the
  // same service would deadlock.
  std::lock_guard lock(mu_);
  return regex_(pattern, path, top, callback);
}

base::Result<void> GGrepService::SearchStreamFixed(std::string_view pattern, std::string_view path,
                                                   std::string_view top,
                                                   const ggrep::MatchCallback& callback) {
  std::lock_guard lock(mu_);
  return fixed_(pattern, path, top, callback);
}

std::shared_ptr<GGrepService> GlobalGGrepService() {
  static const std::shared_ptr<GGrepService> service = std::make_shared<GGrepService>();
  return service;
}

}  // namespace vorlan::tools::filesystem
