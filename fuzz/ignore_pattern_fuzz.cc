// Ignore-file patterns: the text before the first NUL byte is the ignore
// file, each line after it a path to match, as a file and as a folder. The
// backtracking matcher and the linear one must agree.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "ignorer/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const fuzz::Parts in = fuzz::SplitAtNul(fuzz::Text(data, size));
  const ignorer::Matcher m = ignorer::Matcher::Parse(in.first);
  std::string_view paths = in.rest;
  while (!paths.empty()) {
    const size_t nl = paths.find('\n');
    const std::string_view path = paths.substr(0, nl);
    for (bool is_dir : {false, true}) {
      if (m.Matched(path, is_dir) != m.MatchedLinear(path, is_dir)) std::abort();
    }
    if (nl == std::string_view::npos) break;
    paths.remove_prefix(nl + 1);
  }
  return 0;
}
