// ListFilesOnlyMaxDepth: the file tools' one walk with the built-in tables
// as product rules.
#include "base/gostr.h"
#include "fileops/fileops.h"
#include "ignorer/ignorer.h"
#include "llog/llog.h"

namespace vorlan::fileops {

base::Result<std::vector<std::string>> FileOps::ListFilesOnlyMaxDepth(
    int maxDepth, size_t* trackedLeftOut) const {
  ignorer::WalkOptions o;
  // An empty CheckoutDir means the process's current folder.
  o.root = base::PathClean(CheckoutDir.empty() ? "." : CheckoutDir);
  o.top = RulesTop;
  o.product_rules = ListingProductRules();
  o.keep_endings = AllowedExts;
  o.max_depth = maxDepth;
  // Passed as a raw pointer; listingFs keeps ownership.
  o.fs = listingFs.get();
  auto listed = ignorer::ListFiles(o);
  if (!listed) {
    llog::CaptureError(listed.error());
    return base::Fail(listed.error());
  }
  // Written on success only; after a failure the caller's variable keeps its old value. Null means
  // the count is not wanted.
  if (trackedLeftOut != nullptr) *trackedLeftOut = listed->stats.tracked_left_out;
  // The explicit move avoids copying the list, since a member of a local is not moved implicitly
  // on return.
  return std::move(listed->files);
}

}  // namespace vorlan::fileops
